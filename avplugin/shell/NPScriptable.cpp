/*
 * Bridges browser calls on an NPObject to member functions of a C++ object. The static callbacks
 * recover the owner from the record and, for named members, look the identifier up in the derived
 * class's table; invoking, reading, writing or removing one also asks refusal() before calling
 * through the entry's member pointer. C++ exceptions raised by those members become script
 * exceptions here, since they must not unwind into the browser. The remaining helpers reach into
 * the page through the window object taken in the constructor, which may be missing.
 */
#include "NPScriptable.h"

#include <cstring>
#include <exception>

namespace {

// Empty for an integer identifier as well as for a failed lookup. The text comes from the
// browser's allocator, so it is copied and given back with NPN_MemFree.
std::string identifierName(NPIdentifier name) {
    if (!NPN_IdentifierIsString(name)) return std::string();
    NPUTF8* text = NPN_UTF8FromIdentifier(name);
    if (!text) return std::string();
    std::string copy(text);
    NPN_MemFree(text);
    return copy;
}

}  // namespace

NPScriptable::NPScriptable(NPP npp) : m_npp(npp) {
    // The browser fills in class and reference count after the allocate callback returns;
    // newInstance checks both to tell that this happened.
    m_object._class = nullptr;
    m_object.referenceCount = 0;
    m_object.owner = this;
    NPObject* window = nullptr;
    // A successful answer carries a reference that the destructor gives back. On failure m_window
    // stays null, and the helpers that need it set a script exception.
    if (NPN_GetValue(npp, NPNVWindowNPObject, &window) == NPERR_NO_ERROR) m_window = window;
}

NPScriptable::~NPScriptable() {
    NPN_ReleaseObject(m_window);
}

NPScriptable* NPScriptable::fromObject(NPObject* object) {
    return object ? static_cast<Embedded*>(object)->owner : nullptr;
}

void NPScriptable::setException(const std::string& message) {
    NPN_SetException(npobject(), message.c_str());
}

const NPScriptableEntry* NPScriptable::find(NPIdentifier name) const {
    const NPScriptableEntry* table = getPropTable();
    uint32_t size = getPropTableSize();
    for (uint32_t i = 0; table && i < size; ++i) {
        if (table[i].identifier == name) return &table[i];
    }
    return nullptr;
}

bool NPScriptable::refused() {
    const char* why = refusal();
    if (why) setException(why);
    return why != nullptr;
}

void NPScriptable::NPP_Deallocate(NPObject* object) {
    // The record is a member of its owner, so deleting the owner through the virtual destructor
    // frees both.
    delete fromObject(object);
}

void NPScriptable::NPP_Invalidate(NPObject* object) {
    if (NPScriptable* self = fromObject(object)) self->Invalidate();
}

bool NPScriptable::NPP_HasMethod(NPObject* object, NPIdentifier name) {
    NPScriptable* self = fromObject(object);
    const NPScriptableEntry* entry = self ? self->find(name) : nullptr;
    return entry && entry->method;
}

bool NPScriptable::NPP_HasProperty(NPObject* object, NPIdentifier name) {
    NPScriptable* self = fromObject(object);
    const NPScriptableEntry* entry = self ? self->find(name) : nullptr;
    return entry && entry->getter;
}

bool NPScriptable::NPP_Invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t argc,
                              NPVariant* result) {
    NPScriptable* self = fromObject(object);
    const NPScriptableEntry* entry = self ? self->find(name) : nullptr;
    if (!entry || !entry->method || !result) return false;
    // Refusal comes ahead of the argument checks, so the script hears why the object no longer
    // serves and not a complaint about parameters.
    if (self->refused()) return false;
    if (argc > 0 && !args) return false;
    // Only too few arguments are refused: with minArgs 2 and one argument the script gets "2
    // parameters expected, got 1", while surplus ones reach the method, which sees them through
    // argc.
    if (argc < entry->minArgs) {
        self->setException(std::to_string(entry->minArgs) + " parameters expected, got " +
                           std::to_string(argc));
        return false;
    }
    return self->invokeEntry(*entry, name, args, argc, result);
}

bool NPScriptable::invokeEntry(const NPScriptableEntry& entry, NPIdentifier name, const NPVariant* args,
                               uint32_t argc, NPVariant* result) {
    try {
        return (this->*entry.method)(NPVariantExt::from(args), argc, NPVariantExt::from(*result));
    } catch (const std::exception& e) {
        setException(e.what());
    } catch (...) {
        std::string method = identifierName(name);
        setException(method.empty() ? std::string("Exception") : "Exception in " + method);
    }
    return false;
}

bool NPScriptable::NPP_InvokeDefault(NPObject* object, const NPVariant* args, uint32_t argc,
                                     NPVariant* result) {
    NPScriptable* self = fromObject(object);
    if (!self) return false;
    try {
        return self->Invoke(args, argc, result);
    } catch (const std::exception& e) {
        self->setException(e.what());
    } catch (...) {
        self->setException("Exception");
    }
    return false;
}

namespace {

// One accessor call with the framework's exception texts.
template <class Call>
bool guarded(NPScriptable* self, const char* failure, Call call) {
    try {
        return call();
    } catch (const std::exception& e) {
        self->setException(e.what());
    } catch (...) {
        self->setException(failure);
    }
    return false;
}

}  // namespace

bool NPScriptable::NPP_GetProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
    NPScriptable* self = fromObject(object);
    const NPScriptableEntry* entry = self ? self->find(name) : nullptr;
    // Refusal is asked before the getter is checked, so on a refusing object even reading a
    // method's name sets the exception; an unknown name fails without one.
    if (!entry || !result || self->refused() || !entry->getter) return false;
    return guarded(self, "Exception while getting property",
                   [&] { return (self->*entry->getter)(NPVariantExt::from(*result)); });
}

bool NPScriptable::NPP_SetProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
    NPScriptable* self = fromObject(object);
    const NPScriptableEntry* entry = self ? self->find(name) : nullptr;
    if (!entry || !value || self->refused() || !entry->setter) return false;
    return guarded(self, "Exception while setting property",
                   [&] { return (self->*entry->setter)(*NPVariantExt::from(value)); });
}

bool NPScriptable::NPP_RemoveProperty(NPObject* object, NPIdentifier name) {
    NPScriptable* self = fromObject(object);
    const NPScriptableEntry* entry = self ? self->find(name) : nullptr;
    if (!entry || !entry->remover || self->refused()) return false;
    return guarded(self, "Exception while removing property", [&] { return (self->*entry->remover)(); });
}

bool NPScriptable::getWindowProperty(const std::string& path, NPVariantExt& result) {
    if (!m_window) {
        setException("No window object");
        return false;
    }
    NPObject* current = m_window;
    NPObject* held = nullptr;  // the intermediate object we own, released once we move past it
    auto release = [&held] {
        NPN_ReleaseObject(held);
        held = nullptr;
    };
    std::size_t start = 0;
    for (;;) {
        // For "location.href" the first round finds the dot at 8, fetches "location" and continues
        // at 9; the second finds none, so "href" is the last name and its value is the result.
        std::size_t dot = path.find('.', start);
        std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        NPVariant value;
        VOID_TO_NPVARIANT(value);
        if (!NPN_GetProperty(m_npp, current, NPN_GetStringIdentifier(name.c_str()), &value)) {
            release();
            result.setVoid();
            return false;
        }
        if (dot == std::string::npos) {
            release();
            result = NPVariantExt::from(value);
            return true;
        }
        if (!NPVARIANT_IS_OBJECT(value)) {
            // The type is read before the release, which may reset the variant. Null gives a
            // script exception and false; other non-objects, undefined included, throw, and
            // invokeEntry or guarded turns that into a script exception when the call came through
            // them.
            bool isNull = NPVARIANT_IS_NULL(value);
            NPN_ReleaseVariantValue(&value);
            release();
            if (isNull) {
                setException("Object has no such property");
                return false;
            }
            throw NPVariantExt::cast_exception_Object();
        }
        if (!value.value.objectValue) {
            release();
            setException("Object has no such property");
            return false;
        }
        release();
        // The reference that came with the value moves to held. The window itself is never put
        // there, so release() cannot drop the one m_window holds.
        held = value.value.objectValue;
        current = held;
        start = dot + 1;
    }
}

bool NPScriptable::evaluateNew(const char* script, const char* failure, NPVariantExt& result) {
    if (!m_window) {
        setException("No window object");
        return false;
    }
    NPString text{script, static_cast<uint32_t>(std::strlen(script))};
    NPVariant value;
    VOID_TO_NPVARIANT(value);
    if (!NPN_Evaluate(m_npp, m_window, &text, &value)) {
        setException(failure);
        return false;
    }
    // The value is not released here: the new object's reference goes out with the result, for the
    // caller to release.
    result = NPVariantExt::from(value);
    return true;
}

bool NPScriptable::newJSObject(NPVariantExt& result) {
    return evaluateNew("new Object();", "Error instantiating JS object", result);
}

bool NPScriptable::newJSArray(NPVariantExt& result) {
    return evaluateNew("new Array();", "Error instantiating JS array", result);
}
