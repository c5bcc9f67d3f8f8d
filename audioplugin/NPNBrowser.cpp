/*
 * Keeps a copy of the browser's function table and forwards the plug-in's NPN_ calls through it.
 * NPNKeepTable() has to run before the other functions are of use, and after NPNForgetTable() they
 * are back to their fallback answers. A call whose entry is null does not reach the browser: it
 * answers an error, false, null or a similar neutral value, or does nothing. Calls for
 * notification and for writing streams first compare the browser's minor version.
 */
#include "NPNBrowser.h"

#include <cstring>

NPNetscapeFuncs NPNFuncs;

// Copies no more than the browser says it has and no more than is kept here. Clearing first
// matters with a shorter table: the entries past its end stay null, and their functions answer the
// fallback. `table` must not be null, and kBrowserTableKept must not exceed the size of NPNFuncs.
void NPNKeepTable(NPNetscapeFuncs const* table) {
    std::memset(&NPNFuncs, 0, sizeof NPNFuncs);
    std::size_t const size = table->size < kBrowserTableKept ? table->size : kBrowserTableKept;
    std::memcpy(&NPNFuncs, table, size);
}

// The version becomes 0 as well, so the calls that check it answer as for a browser that is too
// old.
void NPNForgetTable() {
    std::memset(&NPNFuncs, 0, sizeof NPNFuncs);
}

namespace {

// Browser minor versions from which the notifying and stream-writing entries exist.
constexpr int kHasNotification = 9;
constexpr int kHasStreamOutput = 8;
// The NPAPI version this plug-in was written for.
constexpr int kPluginMajor = 0;
constexpr int kPluginMinor = 16;

// The low byte of the version is the minor number and the high byte the major: 0x001B is 0 and 27.
// The checks below compare the minor number alone.
int minorVersion() {
    return NPNFuncs.version & 0xFF;
}

}  // namespace

// Calls the entry when the table has it, else answers `fallback`.
#define KV_NPN_CALL(entry, fallback, ...)               \
    return NPNFuncs.entry ? NPNFuncs.entry(__VA_ARGS__) \
                          : static_cast<decltype(NPNFuncs.entry(__VA_ARGS__))>(fallback)
// Expands to a bare `if`, so use it as a statement of its own: an `else` written after it would
// belong to this `if`.
#define KV_NPN_DO(entry, ...) \
    if (NPNFuncs.entry) NPNFuncs.entry(__VA_ARGS__)

// The browser's numbers come from the kept table, so they are 0 before it is kept and after it is
// forgotten. All four pointers are written without a check.
void NPN_Version(int* pluginMajor, int* pluginMinor, int* netscapeMajor, int* netscapeMinor) {
    *pluginMajor = kPluginMajor;
    *pluginMinor = kPluginMinor;
    *netscapeMajor = NPNFuncs.version >> 8;
    *netscapeMinor = NPNFuncs.version & 0xFF;
}

NPError NPN_GetURL(NPP instance, const char* url, const char* target) {
    // The macro contains the `return`, so nothing after it would run. Its cast gives the fallback
    // the entry's own return type; the call inside decltype is never made.
    KV_NPN_CALL(geturl, NPERR_GENERIC_ERROR, instance, url, target);
}

NPError NPN_GetURLNotify(NPP instance, const char* url, const char* target, void* notifyData) {
    // Checked before the entry, so a caller can tell a browser that is too old from one that
    // merely lacks the function.
    if (minorVersion() < kHasNotification) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    KV_NPN_CALL(geturlnotify, NPERR_GENERIC_ERROR, instance, url, target, notifyData);
}

NPError NPN_PostURL(NPP instance, const char* url, const char* target, uint32_t len, const char* buf,
                    NPBool file) {
    KV_NPN_CALL(posturl, NPERR_GENERIC_ERROR, instance, url, target, len, buf, file);
}

NPError NPN_PostURLNotify(NPP instance, const char* url, const char* target, uint32_t len, const char* buf,
                          NPBool file, void* notifyData) {
    if (minorVersion() < kHasNotification) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    KV_NPN_CALL(posturlnotify, NPERR_GENERIC_ERROR, instance, url, target, len, buf, file, notifyData);
}

NPError NPN_RequestRead(NPStream* stream, NPByteRange* rangeList) {
    KV_NPN_CALL(requestread, NPERR_GENERIC_ERROR, stream, rangeList);
}

NPError NPN_NewStream(NPP instance, NPMIMEType type, const char* target, NPStream** stream) {
    if (minorVersion() < kHasStreamOutput) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    KV_NPN_CALL(newstream, NPERR_GENERIC_ERROR, instance, type, target, stream);
}

int32_t NPN_Write(NPP instance, NPStream* stream, int32_t len, void* buffer) {
    // The result is a byte count, not an NPError, so both an old browser and a missing entry
    // answer -1.
    if (minorVersion() < kHasStreamOutput) return -1;
    KV_NPN_CALL(write, -1, instance, stream, len, buffer);
}

NPError NPN_DestroyStream(NPP instance, NPStream* stream, NPReason reason) {
    // The same minimum as in NPN_NewStream(), so a browser that can open such a stream also passes
    // the check for ending it.
    if (minorVersion() < kHasStreamOutput) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    KV_NPN_CALL(destroystream, NPERR_GENERIC_ERROR, instance, stream, reason);
}

void NPN_Status(NPP instance, const char* message) {
    KV_NPN_DO(status, instance, message);
}

const char* NPN_UserAgent(NPP instance) {
    KV_NPN_CALL(uagent, nullptr, instance);
}

// Null also when the entry is missing, so the result has to be checked before use.
void* NPN_MemAlloc(uint32_t size) {
    KV_NPN_CALL(memalloc, nullptr, size);
}

// Without the entry the block is left as it is; it came from the browser's allocator and must not
// go to another one.
void NPN_MemFree(void* ptr) {
    KV_NPN_DO(memfree, ptr);
}

uint32_t NPN_MemFlush(uint32_t size) {
    KV_NPN_CALL(memflush, 0u, size);
}

void NPN_ReloadPlugins(NPBool reloadPages) {
    KV_NPN_DO(reloadplugins, reloadPages);
}

void* NPN_GetJavaEnv() {
    KV_NPN_CALL(getJavaEnv, nullptr);
}

void* NPN_GetJavaPeer(NPP instance) {
    KV_NPN_CALL(getJavaPeer, nullptr, instance);
}

// Without the entry `value` is not written, so look at the answer before reading it.
NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value) {
    KV_NPN_CALL(getvalue, NPERR_GENERIC_ERROR, instance, variable, value);
}

NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value) {
    KV_NPN_CALL(setvalue, NPERR_GENERIC_ERROR, instance, variable, value);
}

void NPN_InvalidateRect(NPP instance, NPRect* invalidRect) {
    KV_NPN_DO(invalidaterect, instance, invalidRect);
}

void NPN_InvalidateRegion(NPP instance, NPRegion invalidRegion) {
    KV_NPN_DO(invalidateregion, instance, invalidRegion);
}

void NPN_ForceRedraw(NPP instance) {
    KV_NPN_DO(forceredraw, instance);
}

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
    KV_NPN_CALL(getstringidentifier, nullptr, name);
}

// The integer overload, in spite of its name: it goes to getintidentifier. A literal 0 picks this
// one, not the string version.
NPIdentifier NPN_GetStringIdentifier(int32_t intid) {
    KV_NPN_CALL(getintidentifier, nullptr, intid);
}

// Without the entry `identifiers` keeps what it held, and no answer tells the caller; clear the
// array first if that matters.
void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers) {
    KV_NPN_DO(getstringidentifiers, names, nameCount, identifiers);
}

bool NPN_IdentifierIsString(NPIdentifier identifier) {
    KV_NPN_CALL(identifierisstring, false, identifier);
}

// The text is the caller's and goes back through NPN_MemFree().
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier) {
    KV_NPN_CALL(utf8fromidentifier, nullptr, identifier);
}

// 0 is also a proper integer identifier, so it does not show a failure. Ask
// NPN_IdentifierIsString() first.
int32_t NPN_IntFromIdentifier(NPIdentifier identifier) {
    KV_NPN_CALL(intfromidentifier, 0, identifier);
}

NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) {
    KV_NPN_CALL(createobject, nullptr, npp, aClass);
}

// The fallback is the object itself, so the caller goes on with the same pointer though no
// reference was added.
NPObject* NPN_RetainObject(NPObject* object) {
    KV_NPN_CALL(retainobject, object, object);
}

void NPN_ReleaseObject(NPObject* object) {
    KV_NPN_DO(releaseobject, object);
}

// Without the entry the answer is false and `result` is not written, so it must not be read or
// released then. The same holds for the default call, the script evaluation and the property read
// below.
bool NPN_Invoke(NPP npp, NPObject* object, NPIdentifier method, const NPVariant* args, uint32_t argCount,
                NPVariant* result) {
    KV_NPN_CALL(invoke, false, npp, object, method, args, argCount, result);
}

bool NPN_InvokeDefault(NPP npp, NPObject* object, const NPVariant* args, uint32_t argCount,
                       NPVariant* result) {
    KV_NPN_CALL(invokeDefault, false, npp, object, args, argCount, result);
}

bool NPN_Evaluate(NPP npp, NPObject* object, NPString* script, NPVariant* result) {
    KV_NPN_CALL(evaluate, false, npp, object, script, result);
}

bool NPN_GetProperty(NPP npp, NPObject* object, NPIdentifier name, NPVariant* result) {
    KV_NPN_CALL(getproperty, false, npp, object, name, result);
}

bool NPN_SetProperty(NPP npp, NPObject* object, NPIdentifier name, const NPVariant* value) {
    KV_NPN_CALL(setproperty, false, npp, object, name, value);
}

bool NPN_RemoveProperty(NPP npp, NPObject* object, NPIdentifier name) {
    KV_NPN_CALL(removeproperty, false, npp, object, name);
}

// False can mean that the property is absent or that the browser has no such entry; the two look
// alike here, as in NPN_HasMethod().
bool NPN_HasProperty(NPP npp, NPObject* object, NPIdentifier name) {
    KV_NPN_CALL(hasproperty, false, npp, object, name);
}

bool NPN_HasMethod(NPP npp, NPObject* object, NPIdentifier name) {
    KV_NPN_CALL(hasmethod, false, npp, object, name);
}

void NPN_ReleaseVariantValue(NPVariant* variant) {
    KV_NPN_DO(releasevariantvalue, variant);
}

// Without the entry the message is dropped, so the failure has to show in the caller's own return
// value too.
void NPN_SetException(NPObject* object, const NPUTF8* message) {
    KV_NPN_DO(setexception, object, message);
}
