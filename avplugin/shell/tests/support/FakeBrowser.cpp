/*
 * Plays the browser's part of NPAPI inside a test process. load hands the plug-in a table of
 * static functions, which find the live browser through g_current. In the other direction, a
 * test's script calls go to the object's NPClass, and take turns the returned variant and any new
 * exception into a CallResult. PageObject supplies the page's own objects and functions, whose
 * calls end up in recordCall. Texts that change owner are malloc'd, objects are reference counted,
 * and m_lock guards the shared records. The expected order is load, newInstance, scriptableObject,
 * destroyInstance, unload.
 */
#include "FakeBrowser.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "MainRunLoop.h"

namespace kvtest {

namespace {

// Set by the constructor and cleared by the destructor. A second browser would take over the table
// functions, and destroying either one would leave them with none.
FakeBrowser* g_current = nullptr;

// Goes by the stored length, since an NPString need not end in a zero byte. A null pointer gives
// empty text.
std::string copyText(const NPVariant& v) {
    const NPString& s = v.value.stringValue;
    return s.UTF8Characters ? std::string(s.UTF8Characters, s.UTF8Length) : std::string();
}

// A copy the holder owns: texts in malloc'd memory, objects retained.
NPVariant ownedCopy(const NPVariant& v) {
    // The plain copy is enough for numbers, booleans, null and void; the branches below deal with
    // the types that own something.
    NPVariant copy = v;
    if (NPVARIANT_IS_STRING(v)) {
        std::string text = copyText(v);
        // This must be malloc, because ReleaseVariantValue frees texts with free. The extra byte
        // holds a terminator that the length does not count, so even an empty text gets a non-null
        // pointer.
        auto* bytes = static_cast<NPUTF8*>(std::malloc(text.size() + 1));
        std::memcpy(bytes, text.c_str(), text.size() + 1);
        STRINGN_TO_NPVARIANT(bytes, static_cast<uint32_t>(text.size()), copy);
    } else if (NPVARIANT_IS_OBJECT(v)) {
        FakeBrowser::RetainObject(v.value.objectValue);
    }
    return copy;
}

}  // namespace

// A page-side object whose property map owns its values. It has C++ members, so allocate uses new
// and deallocate must use delete; the bare malloc fallback in CreateObject would not construct the
// map.
class PageObject : public NPObject {
  public:
    bool isFunction = false;
    std::map<std::string, NPVariant> properties;

    static NPClass npclass;

    static NPObject* allocate(NPP, NPClass*) { return new PageObject(); }
    static void deallocate(NPObject* object) {
        auto* self = static_cast<PageObject*>(object);
        // Releasing an object value may deallocate that object in turn. Page objects that hold
        // each other in a cycle do not reach a count of zero unless a property is removed or
        // replaced.
        for (auto& [name, value] : self->properties) FakeBrowser::ReleaseVariantValue(&value);
        delete self;
    }
    // Page objects have no named methods. To call a page function stored in a property, a plug-in
    // reads the property and then uses NPN_InvokeDefault on it.
    static bool hasMethod(NPObject*, NPIdentifier) { return false; }
    static bool invoke(NPObject*, NPIdentifier, const NPVariant*, uint32_t, NPVariant*) { return false; }
    static bool invokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result) {
        auto* self = static_cast<PageObject*>(object);
        FakeBrowser* browser = FakeBrowser::current();
        if (!self->isFunction || !browser) return false;
        // The call is recorded before the answer is chosen, so a test that sets pageCallAnswer to
        // false still sees it. Calls on an object that is not a function are refused unrecorded.
        browser->recordCall(self, args, count);
        if (result) VOID_TO_NPVARIANT(*result);
        return browser->pageCallAnswer;
    }
    // Maps both kinds of identifier to one key space: the integer 5 and the string "5" reach the
    // same property. A null identifier becomes the empty key.
    static std::string key(NPIdentifier id) {
        if (!id) return std::string();
        if (FakeBrowser::IdentifierIsString(id)) {
            NPUTF8* name = FakeBrowser::UTF8FromIdentifier(id);
            std::string text = name ? name : "";
            std::free(name);
            return text;
        }
        return std::to_string(FakeBrowser::IntFromIdentifier(id));
    }
    static bool hasProperty(NPObject* object, NPIdentifier id) {
        return static_cast<PageObject*>(object)->properties.count(key(id)) != 0;
    }
    // The result is an owned copy, so the caller has to release it, and it stays valid if the
    // property is replaced later.
    static bool getProperty(NPObject* object, NPIdentifier id, NPVariant* result) {
        auto* self = static_cast<PageObject*>(object);
        auto it = self->properties.find(key(id));
        if (it == self->properties.end() || !result) return false;
        *result = ownedCopy(it->second);
        return true;
    }
    static bool setProperty(NPObject* object, NPIdentifier id, const NPVariant* value) {
        auto* self = static_cast<PageObject*>(object);
        if (!value) return false;
        auto& slot = self->properties[key(id)];
        // The new value is copied before the old one is released. If the property is set to the
        // object it already holds and that was the last reference, releasing first would destroy
        // the object. A new key starts as a zeroed variant, which is void, so nothing is released
        // for it.
        NPVariant old = slot;
        slot = ownedCopy(*value);
        if (old.type == NPVariantType_String || old.type == NPVariantType_Object)
            FakeBrowser::ReleaseVariantValue(&old);
        return true;
    }
    static bool removeProperty(NPObject* object, NPIdentifier id) {
        auto* self = static_cast<PageObject*>(object);
        auto it = self->properties.find(key(id));
        if (it == self->properties.end()) return false;
        // An NPVariant has no destructor, so erasing the entry alone would leak its text or
        // reference.
        FakeBrowser::ReleaseVariantValue(&it->second);
        self->properties.erase(it);
        return true;
    }
};

// The entries follow the member order of NPClass; the null ones are invalidate, enumerate and
// construct. The address of this table also serves asPageObject as the mark of a page object.
NPClass PageObject::npclass = {NP_CLASS_STRUCT_VERSION,
                               &PageObject::allocate,
                               &PageObject::deallocate,
                               nullptr,
                               &PageObject::hasMethod,
                               &PageObject::invoke,
                               &PageObject::invokeDefault,
                               &PageObject::hasProperty,
                               &PageObject::getProperty,
                               &PageObject::setProperty,
                               &PageObject::removeProperty,
                               nullptr,
                               nullptr};

// Failure to open does not throw: isOpen answers false and error holds the reason. An export that
// is not found just stays null, and load checks the two it cannot do without.
PluginModule::PluginModule(const std::string& path) {
    // RTLD_NOW makes unresolved symbols fail here instead of at a first call, and RTLD_LOCAL keeps
    // the module's exports out of symbol lookup for libraries loaded later.
    m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* e = ::dlerror();
        m_error = e ? e : "dlopen failed";
        return;
    }
    m_entry.initialize = reinterpret_cast<NP_InitializeFunc>(::dlsym(m_handle, "NP_Initialize"));
    m_entry.getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(::dlsym(m_handle, "NP_GetEntryPoints"));
    m_entry.shutdown = reinterpret_cast<NP_ShutdownFunc>(::dlsym(m_handle, "NP_Shutdown"));
    m_entry.mimeDescription =
        reinterpret_cast<NP_GetMIMEDescriptionFunc>(::dlsym(m_handle, "NP_GetMIMEDescription"));
}

PluginModule::~PluginModule() {
    close();
}

// A second call does nothing, which the destructor relies on after an explicit close. The entry
// points are cleared because their code may be unmapped. A FakeBrowser keeps its own copies of
// them, so its unload has to come before this.
void PluginModule::close() {
    if (m_handle) ::dlclose(m_handle);
    m_handle = nullptr;
    m_entry = PluginEntryPoints{};
}

// The variant borrows the characters, so the text must outlive the call it is used in, and the
// variant must not go to ReleaseVariantValue, which would free memory that was not malloc'd.
NPVariant Str(const char* text) {
    NPVariant v;
    STRINGN_TO_NPVARIANT(text, static_cast<uint32_t>(std::strlen(text)), v);
    return v;
}
NPVariant Int(int32_t value) {
    NPVariant v;
    INT32_TO_NPVARIANT(value, v);
    return v;
}
NPVariant Dbl(double value) {
    NPVariant v;
    DOUBLE_TO_NPVARIANT(value, v);
    return v;
}
NPVariant Bool(bool value) {
    NPVariant v;
    BOOLEAN_TO_NPVARIANT(value, v);
    return v;
}
// Takes no reference: the caller's own must last as long as the variant is in use.
NPVariant Obj(NPObject* object) {
    NPVariant v;
    OBJECT_TO_NPVARIANT(object, v);
    return v;
}
NPVariant Null() {
    NPVariant v;
    NULL_TO_NPVARIANT(v);
    return v;
}

FakeBrowser::FakeBrowser() {
    // This comes first because CreateObject counts the new window object in the current browser.
    g_current = this;
    m_window = newPageObject();
}

FakeBrowser::~FakeBrowser() {
    // The window goes while g_current is still set, so its release and that of its properties are
    // still counted.
    ReleaseObject(m_window);
    g_current = nullptr;
}

FakeBrowser* FakeBrowser::current() {
    return g_current;
}

NPNetscapeFuncs FakeBrowser::table() const {
    NPNetscapeFuncs t{};
    // A test can announce a shorter table through tableSize; the pointers are filled in
    // regardless, and functions not listed here stay null.
    t.size = tableSize;
    t.version = NP_VERSION_MINOR;
    t.geturl = &GetURL;
    t.memalloc = &MemAlloc;
    t.memfree = &MemFree;
    t.getvalue = &GetValue;
    t.setvalue = &SetValue;
    t.getstringidentifier = &GetStringIdentifier;
    t.getstringidentifiers = &GetStringIdentifiers;
    t.getintidentifier = &GetIntIdentifier;
    t.identifierisstring = &IdentifierIsString;
    t.utf8fromidentifier = &UTF8FromIdentifier;
    t.intfromidentifier = &IntFromIdentifier;
    t.createobject = &CreateObject;
    t.retainobject = &RetainObject;
    t.releaseobject = &ReleaseObject;
    t.invoke = &Invoke;
    t.invokeDefault = &InvokeDefault;
    t.evaluate = &Evaluate;
    t.getproperty = &GetProperty;
    t.setproperty = &SetProperty;
    t.removeproperty = &RemoveProperty;
    t.hasproperty = &HasProperty;
    t.hasmethod = &HasMethod;
    t.releasevariantvalue = &ReleaseVariantValue;
    t.setexception = &SetException;
    t.pluginthreadasynccall = &PluginThreadAsyncCall;
    return t;
}

// If initialize fails, m_loaded stays false and unload will not call shutdown. If only
// getEntryPoints fails, the module counts as loaded and unload still shuts it down.
NPError FakeBrowser::load(const PluginEntryPoints& entry) {
    m_entry = entry;
    if (!entry.initialize || !entry.getEntryPoints) return NPERR_INVALID_PLUGIN_ERROR;
    // The plug-in may keep a pointer into the table: it lives as long as this browser.
    static NPNetscapeFuncs kept;
    // The table is filled at load, so a later change to tableSize does not reach the plug-in.
    // Answers such as memAllocFails are read at each call and can change at any time.
    kept = table();
    NPError error = entry.initialize(&kept);
    if (error != NPERR_NO_ERROR) return error;
    m_loaded = true;
    m_pluginFuncs = NPPluginFuncs{};
    m_pluginFuncs.size = sizeof(NPPluginFuncs);
    return entry.getEntryPoints(&m_pluginFuncs);
}

NPError FakeBrowser::unload() {
    if (!m_loaded || !m_entry.shutdown) return NPERR_NO_ERROR;
    // Cleared before the shutdown call, so a repeated unload answers no error without shutting
    // down twice.
    m_loaded = false;
    return m_entry.shutdown();
}

// The instance is created with no page attributes. The NPP_t stays the caller's and must keep its
// address until destroyInstance, since that address identifies the instance.
NPError FakeBrowser::newInstance(NPP_t& npp, const char* mimeType) {
    npp.pdata = nullptr;
    npp.ndata = this;
    if (!m_pluginFuncs.newp) return NPERR_INVALID_FUNCTABLE_ERROR;
    return m_pluginFuncs.newp(const_cast<char*>(mimeType), &npp, NP_EMBED, 0, nullptr, nullptr, nullptr);
}

NPError FakeBrowser::destroyInstance(NPP_t& npp) {
    if (!m_pluginFuncs.destroy) return NPERR_INVALID_FUNCTABLE_ERROR;
    NPError error = m_pluginFuncs.destroy(&npp, nullptr);
    // PluginThreadAsyncCall posts under the instance's address, and the purge names the same
    // address. It comes after destroy so that calls posted during destruction are covered too.
    kv::appkit::MainRunLoop::main().purge(&npp);
    return error;
}

NPObject* FakeBrowser::scriptableObject(NPP_t& npp) {
    // Starting from null means that a plug-in which reports success without writing an object also
    // gives null here.
    NPObject* object = nullptr;
    if (!m_pluginFuncs.getvalue ||
        m_pluginFuncs.getvalue(&npp, NPPVpluginScriptableNPObject, &object) != NPERR_NO_ERROR)
        return nullptr;
    return object;
}

// Consumes the variant: a text is copied and its memory freed, while an object's reference passes
// to the CallResult. An exception belongs to this call if the list grew: with 3 before and 4
// after, the fourth is reported. If several were added, the last one wins.
CallResult FakeBrowser::take(bool ok, NPVariant& result, std::size_t exceptionsBefore) {
    CallResult r;
    r.ok = ok;
    r.type = result.type;
    switch (result.type) {
        case NPVariantType_String:
            // The copied text is empty for a null pointer and for a zero-length string alike, so
            // this flag keeps the difference.
            r.nullText = result.value.stringValue.UTF8Characters == nullptr;
            r.text = copyText(result);
            MemFree(const_cast<NPUTF8*>(result.value.stringValue.UTF8Characters));
            break;
        case NPVariantType_Int32:
            r.intValue = result.value.intValue;
            break;
        case NPVariantType_Double:
            r.doubleValue = result.value.doubleValue;
            break;
        case NPVariantType_Bool:
            r.boolValue = result.value.boolValue;
            break;
        case NPVariantType_Object:
            r.object = result.value.objectValue;
            break;
        default:
            break;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_exceptions.size() > exceptionsBefore) r.exception = m_exceptions.back();
    return r;
}

CallResult FakeBrowser::invoke(NPObject* object, const std::string& method,
                               const std::vector<NPVariant>& args) {
    // The count is taken before the call, so exceptions left by earlier calls are not blamed on
    // this one.
    std::size_t before = exceptions().size();
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    bool ok = Invoke(nullptr, object, identifier(method), args.empty() ? nullptr : args.data(),
                     static_cast<uint32_t>(args.size()), &result);
    return take(ok, result, before);
}

CallResult FakeBrowser::invokeDefault(NPObject* object, const std::vector<NPVariant>& args) {
    std::size_t before = exceptions().size();
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    // Calls the class directly, with the same null checks as the static InvokeDefault, so an
    // object that cannot be called gives ok false and a void result.
    bool ok = object && object->_class && object->_class->invokeDefault &&
              object->_class->invokeDefault(object, args.empty() ? nullptr : args.data(),
                                            static_cast<uint32_t>(args.size()), &result);
    return take(ok, result, before);
}

CallResult FakeBrowser::getProperty(NPObject* object, const std::string& name) {
    std::size_t before = exceptions().size();
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    bool ok = GetProperty(nullptr, object, identifier(name), &result);
    return take(ok, result, before);
}

bool FakeBrowser::setProperty(NPObject* object, const std::string& name, const NPVariant& value) {
    return SetProperty(nullptr, object, identifier(name), &value);
}

bool FakeBrowser::removeProperty(NPObject* object, const std::string& name) {
    return RemoveProperty(nullptr, object, identifier(name));
}

bool FakeBrowser::hasMethod(NPObject* object, const std::string& name) {
    return HasMethod(nullptr, object, identifier(name));
}

bool FakeBrowser::hasProperty(NPObject* object, const std::string& name) {
    return HasProperty(nullptr, object, identifier(name));
}

// Going through CreateObject gives the object a count of one and includes it in liveObjects. The
// cast holds because this class's allocate makes a PageObject.
PageObject* FakeBrowser::newPageObject() {
    return static_cast<PageObject*>(CreateObject(nullptr, &PageObject::npclass));
}

PageObject* FakeBrowser::newPageFunction() {
    PageObject* f = newPageObject();
    f->isFunction = true;
    return f;
}

NPObject* FakeBrowser::asNPObject(PageObject* o) {
    return o;
}

// The class pointer decides, so the plug-in's own script objects give null instead of a wrong
// cast.
PageObject* FakeBrowser::asPageObject(NPObject* o) {
    return o && o->_class == &PageObject::npclass ? static_cast<PageObject*>(o) : nullptr;
}

// Returns a copy made under the lock, so a test can read it while other threads go on recording. A
// function that was not called gives an empty list.
std::vector<PageCall> FakeBrowser::callsOf(PageObject* function) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_calls.find(function);
    return it == m_calls.end() ? std::vector<PageCall>() : it->second;
}

void FakeBrowser::recordCall(PageObject* function, const NPVariant* args, uint32_t count) {
    PageCall call;
    // Taken on the calling thread, which lets a test check where the plug-in made its callback.
    call.onMainThread = kv::appkit::MainRunLoop::isMainThread();
    for (uint32_t i = 0; args && i < count; ++i) {
        if (NPVARIANT_IS_STRING(args[i])) {
            call.args.push_back(copyText(args[i]));
        } else {
            // Other types keep just their number, so an Int32 argument shows as "<type 3>".
            call.args.push_back("<type " + std::to_string(args[i].type) + ">");
        }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // The key is the function's address and holds no reference, so keep the function alive until
    // its calls have been read.
    m_calls[function].push_back(std::move(call));
}

// Writes directly, without the function table. The value is copied or retained, so the caller
// still owns what it passed in.
void FakeBrowser::setPageProperty(PageObject* object, const std::string& name, const NPVariant& value) {
    PageObject::setProperty(object, identifier(name), &value);
}

std::optional<NPVariant> FakeBrowser::pageProperty(PageObject* object, const std::string& name) const {
    auto it = object->properties.find(name);
    if (it == object->properties.end()) return std::nullopt;
    // The variant is borrowed: its text or object still belongs to the page object, so it must not
    // be released and is good until the property changes.
    return it->second;
}

std::vector<std::string> FakeBrowser::exceptions() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_exceptions;
}

void FakeBrowser::clearExceptions() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_exceptions.clear();
}

std::vector<std::pair<std::string, std::string>> FakeBrowser::urlRequests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_urls;
}

std::map<int, intptr_t> FakeBrowser::valuesSet() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_values;
}

std::size_t FakeBrowser::liveObjects() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_liveObjects;
}

NPIdentifier FakeBrowser::identifier(const std::string& name) {
    return GetStringIdentifier(name.c_str());
}

// Browser functions.

NPError FakeBrowser::GetValue(NPP, NPNVariable variable, void* value) {
    FakeBrowser* b = g_current;
    if (!b || !value) return NPERR_GENERIC_ERROR;
    if (variable == NPNVsupportsCoreAnimationBool) {
        // There are three cases: unset answers an error, as a browser that does not know the query
        // would, while true and false succeed with 1 and 0.
        if (!b->coreAnimation) return NPERR_GENERIC_ERROR;
        *static_cast<NPBool*>(value) = *b->coreAnimation ? 1 : 0;
        return NPERR_NO_ERROR;
    }
    if (variable == NPNVWindowNPObject && b->hasWindow) {
        *static_cast<NPObject**>(value) = RetainObject(b->m_window);
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

NPError FakeBrowser::SetValue(NPP, NPPVariable variable, void* value) {
    FakeBrowser* b = g_current;
    if (!b) return NPERR_GENERIC_ERROR;
    {
        std::lock_guard<std::mutex> guard(b->m_lock);
        // NPAPI passes small values in the pointer itself, so the pointer is stored as an integer
        // and not followed. It is recorded even when drawingModelAnswer then refuses the model.
        b->m_values[variable] = reinterpret_cast<intptr_t>(value);
    }
    return variable == NPPVpluginDrawingModel ? b->drawingModelAnswer : NPError{NPERR_NO_ERROR};
}

NPError FakeBrowser::GetURL(NPP, const char* url, const char* target) {
    FakeBrowser* b = g_current;
    if (!b || !url) return NPERR_INVALID_URL;
    std::lock_guard<std::mutex> guard(b->m_lock);
    // The request is just noted and nothing is fetched. A missing target is stored as "".
    b->m_urls.emplace_back(url, target ? target : "");
    return NPERR_NO_ERROR;
}

void* FakeBrowser::MemAlloc(uint32_t size) {
    FakeBrowser* b = g_current;
    // This setting wins over the zero-size rule. Otherwise a size of 0 gives null by default, or a
    // one-byte block when memAllocZeroNull is off.
    if (b && b->memAllocFails) return nullptr;
    if (size == 0 && (!b || b->memAllocZeroNull)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void FakeBrowser::MemFree(void* ptr) {
    std::free(ptr);
}

NPIdentifier FakeBrowser::GetStringIdentifier(const NPUTF8* name) {
    FakeBrowser* b = g_current;
    if (!b || !name) return nullptr;
    std::lock_guard<std::mutex> guard(b->m_lock);
    // One identifier per name, so equal names give equal pointers, which plug-ins may compare
    // directly. The unique_ptr keeps the address fixed while the map grows, but identifiers die
    // with the browser and must not be kept for the next one.
    auto& slot = b->m_strings[name];
    if (!slot) slot.reset(new Identifier{true, name, 0});
    return slot.get();
}

void FakeBrowser::GetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
    for (int32_t i = 0; names && ids && i < count; ++i) ids[i] = GetStringIdentifier(names[i]);
}

NPIdentifier FakeBrowser::GetIntIdentifier(int32_t intid) {
    FakeBrowser* b = g_current;
    if (!b) return nullptr;
    std::lock_guard<std::mutex> guard(b->m_lock);
    auto& slot = b->m_ints[intid];
    if (!slot) slot.reset(new Identifier{false, std::string(), intid});
    return slot.get();
}

bool FakeBrowser::IdentifierIsString(NPIdentifier id) {
    return id && static_cast<Identifier*>(id)->isString;
}

// The caller owns the copy and frees it with MemFree. An integer or null identifier gives null.
NPUTF8* FakeBrowser::UTF8FromIdentifier(NPIdentifier id) {
    if (!IdentifierIsString(id)) return nullptr;
    const std::string& name = static_cast<Identifier*>(id)->name;
    auto* copy = static_cast<NPUTF8*>(std::malloc(name.size() + 1));
    std::memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

int32_t FakeBrowser::IntFromIdentifier(NPIdentifier id) {
    // A string or null identifier also gives 0, so ask IdentifierIsString first if 0 matters.
    return id && !static_cast<Identifier*>(id)->isString ? static_cast<Identifier*>(id)->number : 0;
}

NPObject* FakeBrowser::CreateObject(NPP npp, NPClass* aClass) {
    if (!aClass) return nullptr;
    NPObject* object = aClass->allocate ? aClass->allocate(npp, aClass)
                                        : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    if (!object) return nullptr;
    // Set after allocate, which returns the object without class or count. The initial reference
    // belongs to the caller.
    object->_class = aClass;
    object->referenceCount = 1;
    if (FakeBrowser* b = g_current) {
        std::lock_guard<std::mutex> guard(b->m_lock);
        ++b->m_liveObjects;
    }
    return object;
}

NPObject* FakeBrowser::RetainObject(NPObject* object) {
    // Atomic, so that references can be taken and dropped on different threads.
    if (object) __atomic_add_fetch(&object->referenceCount, 1, __ATOMIC_ACQ_REL);
    return object;
}

void FakeBrowser::ReleaseObject(NPObject* object) {
    if (!object) return;
    // Just the thread that takes the count to zero goes on to destroy the object.
    if (__atomic_sub_fetch(&object->referenceCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (FakeBrowser* b = g_current) {
        // The lock is given up before deallocate runs. A PageObject releases its properties there,
        // which can come back into this method, and a std::mutex cannot be locked twice by one
        // thread.
        std::lock_guard<std::mutex> guard(b->m_lock);
        --b->m_liveObjects;
    }
    if (object->_class && object->_class->deallocate) {
        object->_class->deallocate(object);
    } else {
        std::free(object);
    }
}

bool FakeBrowser::Invoke(NPP, NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                         NPVariant* result) {
    if (!object || !object->_class || !object->_class->invoke) return false;
    return object->_class->invoke(object, name, args, count, result);
}

bool FakeBrowser::InvokeDefault(NPP, NPObject* object, const NPVariant* args, uint32_t count,
                                NPVariant* result) {
    if (!object || !object->_class || !object->_class->invokeDefault) return false;
    return object->_class->invokeDefault(object, args, count, result);
}

bool FakeBrowser::Evaluate(NPP, NPObject* object, NPString* script, NPVariant* result) {
    FakeBrowser* b = g_current;
    if (!b || !object || !script || !result || object != b->m_window) return false;
    std::string text(script->UTF8Characters, script->UTF8Length);
    // There is no script engine: these two exact texts, evaluated on the window object, are the
    // ones understood. Both give a plain page object, so an "array" is a property map whose
    // indexes become decimal keys.
    if (text != "new Object();" && text != "new Array();") return false;
    OBJECT_TO_NPVARIANT(b->newPageObject(), *result);
    return true;
}

bool FakeBrowser::GetProperty(NPP, NPObject* object, NPIdentifier name, NPVariant* result) {
    if (!object || !object->_class || !object->_class->getProperty) return false;
    return object->_class->getProperty(object, name, result);
}

bool FakeBrowser::SetProperty(NPP, NPObject* object, NPIdentifier name, const NPVariant* value) {
    if (!object || !object->_class || !object->_class->setProperty) return false;
    return object->_class->setProperty(object, name, value);
}

bool FakeBrowser::RemoveProperty(NPP, NPObject* object, NPIdentifier name) {
    if (!object || !object->_class || !object->_class->removeProperty) return false;
    return object->_class->removeProperty(object, name);
}

bool FakeBrowser::HasProperty(NPP, NPObject* object, NPIdentifier name) {
    if (!object || !object->_class || !object->_class->hasProperty) return false;
    return object->_class->hasProperty(object, name);
}

bool FakeBrowser::HasMethod(NPP, NPObject* object, NPIdentifier name) {
    if (!object || !object->_class || !object->_class->hasMethod) return false;
    return object->_class->hasMethod(object, name);
}

void FakeBrowser::ReleaseVariantValue(NPVariant* variant) {
    if (!variant) return;
    if (NPVARIANT_IS_STRING(*variant)) {
        std::free(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
    } else if (NPVARIANT_IS_OBJECT(*variant)) {
        ReleaseObject(variant->value.objectValue);
    }
    // Frees the contents, not the variant itself. Marking it void makes a second release do
    // nothing.
    VOID_TO_NPVARIANT(*variant);
}

void FakeBrowser::SetException(NPObject*, const NPUTF8* message) {
    FakeBrowser* b = g_current;
    if (!b) return;
    std::lock_guard<std::mutex> guard(b->m_lock);
    // Nothing is thrown: take finds the exception by the longer list. A null message is stored as
    // "" and so still counts as one.
    b->m_exceptions.push_back(message ? message : "");
}

void FakeBrowser::PluginThreadAsyncCall(NPP npp, void (*func)(void*), void* userData) {
    if (!func) return;
    // The call is queued even when made on the main thread, so a test has to let the main run loop
    // run before it sees the effect, and userData must live until then.
    kv::appkit::MainRunLoop::main().post([func, userData] { func(userData); }, npp);
}

}  // namespace kvtest
