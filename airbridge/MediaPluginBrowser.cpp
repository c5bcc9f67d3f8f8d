// The browser functions a plug-in calls back into the host.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "MainRunLoop.h"
#include "MediaPlugin.h"

namespace quorvant::media {
namespace {

// A plug-in calls these on the thread that runs its scripting method or its start, which is the
// thread that reads them back once the call has returned.
thread_local std::string scriptException;
// Both slots keep one text per thread: a later report overwrites an earlier one, and a text set on
// one thread can't be taken from another.
thread_local std::string statusMessage;

// The host offers no URL loading or streams, so these functions do no work. Each still fills its
// slot in the table, since a plug-in that calls an empty slot would jump through a null pointer.
NPError NPN_GetURLProc(NPP, const char*, const char*) {
    return NPERR_NO_ERROR;
}
NPError NPN_PostURLProc(NPP, const char*, const char*, uint32_t, const char*, NPBool) {
    return NPERR_NO_ERROR;
}
NPError NPN_RequestReadProc(NPStream*, NPByteRange*) {
    return NPERR_NO_ERROR;
}
NPError NPN_NewStreamProc(NPP, NPMIMEType, const char*, NPStream**) {
    return NPERR_NO_ERROR;
}
int32_t NPN_WriteProc(NPP, NPStream*, int32_t, void*) {
    return 0;
}
NPError NPN_DestroyStreamProc(NPP, NPStream*, NPReason) {
    return NPERR_NO_ERROR;
}
// The text is copied because the plug-in owns the buffer and may reuse it after the call. A null
// message clears what was kept before.
void NPN_StatusProc(NPP, const char* message) {
    statusMessage = message ? message : "";
}
const char* NPN_UserAgentProc(NPP) {
    return nullptr;
}
uint32_t NPN_MemFlushProc(uint32_t) {
    return 0;
}
void NPN_ReloadPluginsProc(NPBool) {}
void* NPN_GetJavaEnvProc() {
    return nullptr;
}
void* NPN_GetJavaPeerProc(NPP) {
    return nullptr;
}
NPError NPN_GetURLNotifyProc(NPP, const char*, const char*, void*) {
    return NPERR_NO_ERROR;
}
NPError NPN_PostURLNotifyProc(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*) {
    return NPERR_NO_ERROR;
}
void NPN_InvalidateRectProc(NPP, NPRect*) {}
void NPN_InvalidateRegionProc(NPP, NPRegion) {}
void NPN_ForceRedrawProc(NPP) {}
// Scripting reaches objects through methods only, so evaluation and property access are refused.
// The result variant is left unwritten, and false is what tells the plug-in not to read it.
bool NPN_EvaluateProc(NPP, NPObject*, NPString*, NPVariant*) {
    return false;
}
bool NPN_GetPropertyProc(NPP, NPObject*, NPIdentifier, NPVariant*) {
    return false;
}
bool NPN_SetPropertyProc(NPP, NPObject*, NPIdentifier, const NPVariant*) {
    return false;
}
bool NPN_RemovePropertyProc(NPP, NPObject*, NPIdentifier) {
    return false;
}
bool NPN_HasPropertyProc(NPP, NPObject*, NPIdentifier) {
    return false;
}
// The object is ignored: the reason belongs to the thread, not to an object. A null message is
// stored as an empty text, which a reader can't tell from no exception at all.
void NPN_SetExceptionProc(NPObject*, const NPUTF8* message) {
    scriptException = message ? message : "";
}
void NPN_PushPopupsEnabledStateProc(NPP, NPBool) {}
void NPN_PopPopupsEnabledStateProc(NPP) {}
bool NPN_EnumerateProc(NPP, NPObject*, NPIdentifier**, uint32_t*) {
    return false;
}
bool NPN_ConstructProc(NPP, NPObject*, const NPVariant*, uint32_t, NPVariant*) {
    return false;
}
NPError NPN_GetValueForURL(NPP, NPNURLVariable, const char*, char**, uint32_t*) {
    return NPERR_NO_ERROR;
}
NPError NPN_SetValueForURL(NPP, NPNURLVariable, const char*, const char*, uint32_t) {
    return NPERR_NO_ERROR;
}
NPError NPN_GetAuthenticationInfo(NPP, const char*, const char*, int32_t, const char*, const char*, char**,
                                  uint32_t*, char**, uint32_t*) {
    return NPERR_NO_ERROR;
}

// Builds the text from the stored length, because an NPString need not end in a zero byte. A
// variant of another type gives an empty string, the same as an empty text does.
std::string variantText(const NPVariant& v) {
    if (!NPVARIANT_IS_STRING(v) || !v.value.stringValue.UTF8Characters) return std::string();
    return std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
}

}  // namespace

// Reading and clearing happen together, so a reason left by one call can't be reported for a later
// call that set none.
std::string TakeScriptException() {
    return std::exchange(scriptException, std::string());
}

std::string TakeStatusMessage() {
    return std::exchange(statusMessage, std::string());
}

NPError NPN_GetValueProc(NPP, NPNVariable variable, void* value) {
    if (variable == NPNVsupportsCoreGraphicsBool || variable == NPNVsupportsCoreAnimationBool) {
        // Both variables are answered through an NPBool, so exactly that type is written. For
        // other variables the error is returned with value untouched.
        if (!value) return NPERR_INVALID_PARAM;
        *static_cast<NPBool*>(value) = 1;
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

NPError NPN_SetValueProc(NPP, NPPVariable, void*) {
    return NPERR_NO_ERROR;
}

NPIdentifier NPN_GetStringIdentifierProc(const NPUTF8* name) {
    if (!name) return nullptr;
    NPIdentifier id = StringIdentifier(name);
    // An identifier doesn't carry its name, so the pair is recorded here. The reverse lookups
    // below depend on that record.
    CMediaPlugin::Instance()->AppendIdForString(id, name);
    return id;
}

void NPN_GetStringIdentifiersProc(const NPUTF8** names, int32_t count, NPIdentifier* identifiers) {
    if (!names || !identifiers) return;
    // A null name puts a null identifier at its own index, so results stay aligned with names. A
    // count of zero or less writes nothing.
    for (int32_t i = 0; i < count; ++i) identifiers[i] = NPN_GetStringIdentifierProc(names[i]);
}

NPIdentifier NPN_GetIntIdentifierProc(int32_t intid) {
    NPIdentifier id = IntIdentifier(intid);
    CMediaPlugin::Instance()->AppendIdForInt(id, intid);
    return id;
}

bool NPN_IdentifierIsStringProc(NPIdentifier identifier) {
    return CMediaPlugin::Instance()->IsIdIsString(identifier);
}

NPUTF8* NPN_UTF8FromIdentifierProc(NPIdentifier identifier) {
    // NPAPI has the plug-in release this text with NPN_MemFree, which is std::free here, so the
    // buffer has to come from malloc.
    return CMediaPlugin::Instance()->getStringForId(identifier);
}

int32_t NPN_IntFromIdentifierProc(NPIdentifier identifier) {
    // Set first so that a failed lookup doesn't return an indeterminate number. A result of 0 may
    // therefore also be the real integer 0.
    int value = 0;
    CMediaPlugin::Instance()->getIntForId(identifier, value);
    return value;
}

NPObject* NPN_CreateObjectProc(NPP npp, NPClass* aClass) {
    if (!aClass) return nullptr;
    // A class with its own allocate can return a larger structure that begins with an NPObject. If
    // it has allocate but no deallocate, its memory must come from malloc, because the last
    // release then uses std::free.
    NPObject* object = aClass->allocate ? aClass->allocate(npp, aClass)
                                        : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    if (!object) return nullptr;
    // Written after allocate, so these values replace any it put there. The count of 1 is the
    // caller's reference.
    object->_class = aClass;
    object->referenceCount = 1;
    return object;
}

NPObject* NPN_RetainObjectProc(NPObject* object) {
    if (object) __atomic_add_fetch(&object->referenceCount, 1, __ATOMIC_ACQ_REL);
    return object;
}

void NPN_ReleaseObjectProc(NPObject* object) {
    if (!object) return;
    // A failed exchange reloads count with the current value, so the zero test is repeated on
    // fresh data before each new attempt.
    uint32_t count = __atomic_load_n(&object->referenceCount, __ATOMIC_ACQUIRE);
    do {
        // An unbalanced release must not wrap the count round and free the object twice.
        if (count == 0) return;
    } while (!__atomic_compare_exchange_n(&object->referenceCount, &count, count - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    // Here count is the value before the decrement. From 2 the object keeps one reference and
    // stays; from 1 this call dropped the last one and goes on to destroy it.
    if (count != 1) return;
    if (object->_class && object->_class->deallocate) {
        object->_class->deallocate(object);
    } else {
        std::free(object);
    }
}

bool NPN_InvokeProc(NPP, NPObject* object, NPIdentifier method, const NPVariant* args, uint32_t count,
                    NPVariant* result) {
    // Refused before the class is called, so a false from this line leaves the result unwritten.
    if (!object || !object->_class || !object->_class->invoke || !result) return false;
    return object->_class->invoke(object, method, args, count, result);
}

bool NPN_HasMethodProc(NPP, NPObject* object, NPIdentifier method) {
    // A class without a hasMethod function gives false too, so false alone doesn't prove that the
    // method is missing.
    if (!object || !object->_class || !object->_class->hasMethod) return false;
    return object->_class->hasMethod(object, method);
}

// Plug-in callbacks arrive here. The object isn't looked at, so the number of arguments alone
// picks the event: three go to OnUserAction, two to OnIceAction, and other counts are ignored. An
// event whose first argument is empty or not a string is dropped, while later arguments that
// aren't strings are passed on as empty texts.
bool NPN_InvokeDefaultProc(NPP, NPObject*, const NPVariant* args, uint32_t count, NPVariant*) {
    if (!args) return true;
    if (count == 3) {
        std::string a0 = variantText(args[0]);
        if (!a0.empty())
            CMediaPlugin::Instance()->OnUserAction(a0, variantText(args[1]), variantText(args[2]));
    } else if (count == 2) {
        std::string a0 = variantText(args[0]);
        if (!a0.empty()) CMediaPlugin::Instance()->OnIceAction(a0, variantText(args[1]));
    }
    return true;
}

void NPN_ReleaseVariantValueProc(NPVariant* variant) {
    if (!variant) return;
    if (NPVARIANT_IS_STRING(*variant)) {
        // String memory in a variant must come from NPN_MemAlloc or malloc, since it is freed
        // directly.
        std::free(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
    } else if (NPVARIANT_IS_OBJECT(*variant)) {
        NPN_ReleaseObjectProc(variant->value.objectValue);
    }
    // Making the variant void turns a second release of it into a no-op.
    VOID_TO_NPVARIANT(*variant);
}

void* NPN_MemAllocProc(uint32_t size) {
    return size == 0 ? nullptr : std::malloc(size);
}

void NPN_MemFreeProc(void* ptr) {
    if (ptr) std::free(ptr);
}

void NPN_PluginThreadAsyncCallProc(NPP npp, void (*func)(void*), void* userData) {
    // The userData pointer is passed on as it is, so it must stay valid until func has run.
    if (!func) return;
    // Tagged with the instance, so that unloading the plug-in can drop calls not yet run.
    kv::appkit::MainRunLoop::main().post([func, userData] { func(userData); }, npp);
}

// A slot not assigned here keeps its earlier value, so the table should arrive zeroed, as
// m_browserFuncs does.
void FillBrowserFuncs(NPNetscapeFuncs& t) {
    t.size = sizeof(NPNetscapeFuncs);
    // NPAPI keeps the major version in the high byte, and that is 0, so the minor number alone is
    // the whole value.
    t.version = NP_VERSION_MINOR;
    t.geturl = NPN_GetURLProc;
    t.posturl = NPN_PostURLProc;
    t.requestread = NPN_RequestReadProc;
    t.newstream = NPN_NewStreamProc;
    t.write = NPN_WriteProc;
    t.destroystream = NPN_DestroyStreamProc;
    t.status = NPN_StatusProc;
    t.uagent = NPN_UserAgentProc;
    t.memalloc = NPN_MemAllocProc;
    t.memfree = NPN_MemFreeProc;
    t.memflush = NPN_MemFlushProc;
    t.reloadplugins = NPN_ReloadPluginsProc;
    t.getJavaEnv = NPN_GetJavaEnvProc;
    t.getJavaPeer = NPN_GetJavaPeerProc;
    t.geturlnotify = NPN_GetURLNotifyProc;
    t.posturlnotify = NPN_PostURLNotifyProc;
    t.getvalue = NPN_GetValueProc;
    t.setvalue = NPN_SetValueProc;
    t.invalidaterect = NPN_InvalidateRectProc;
    t.invalidateregion = NPN_InvalidateRegionProc;
    t.forceredraw = NPN_ForceRedrawProc;
    t.getstringidentifier = NPN_GetStringIdentifierProc;
    t.getstringidentifiers = NPN_GetStringIdentifiersProc;
    t.getintidentifier = NPN_GetIntIdentifierProc;
    t.identifierisstring = NPN_IdentifierIsStringProc;
    t.utf8fromidentifier = NPN_UTF8FromIdentifierProc;
    t.intfromidentifier = NPN_IntFromIdentifierProc;
    t.createobject = NPN_CreateObjectProc;
    t.retainobject = NPN_RetainObjectProc;
    t.releaseobject = NPN_ReleaseObjectProc;
    t.invoke = NPN_InvokeProc;
    t.invokeDefault = NPN_InvokeDefaultProc;
    t.evaluate = NPN_EvaluateProc;
    t.getproperty = NPN_GetPropertyProc;
    t.setproperty = NPN_SetPropertyProc;
    t.removeproperty = NPN_RemovePropertyProc;
    t.hasproperty = NPN_HasPropertyProc;
    t.hasmethod = NPN_HasMethodProc;
    t.releasevariantvalue = NPN_ReleaseVariantValueProc;
    t.setexception = NPN_SetExceptionProc;
    t.pushpopupsenabledstate = NPN_PushPopupsEnabledStateProc;
    t.poppopupsenabledstate = NPN_PopPopupsEnabledStateProc;
    t.enumerate = NPN_EnumerateProc;
    t.pluginthreadasynccall = NPN_PluginThreadAsyncCallProc;
    t.construct = NPN_ConstructProc;
    t.getvalueforurl = NPN_GetValueForURL;
    t.setvalueforurl = NPN_SetValueForURL;
    t.getauthenticationinfo = NPN_GetAuthenticationInfo;
}

}  // namespace quorvant::media
