/*
 * Keeps a private copy of the browser's function table in one global and passes each NPN_ call on
 * to the matching entry. NPBrowserKeep has to succeed first: until then, and again after
 * NPBrowserForget, the entries are null and the wrappers give their fallback answers instead of
 * jumping through a null pointer. The global has no lock, so filling or clearing it must not
 * overlap with calls through it.
 */
#include "NPBrowser.h"

#include <cstddef>
#include <cstring>

NPNetscapeFuncs browser{};

NPError NPBrowserKeep(const NPNetscapeFuncs* table) {
    if (!table) return NPERR_INVALID_FUNCTABLE_ERROR;
    // The size must reach the end of setexception, not just its start, because the copy below
    // reads that many bytes.
    if (table->size < offsetof(NPNetscapeFuncs, setexception) + sizeof(table->setexception))
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // Built in a zeroed local and assigned at the end, so a refused table leaves the previous one
    // in force. The size field is copied too and still tells the length of the browser's table,
    // not of what was kept.
    NPNetscapeFuncs kept{};
    std::memcpy(&kept, table, offsetof(NPNetscapeFuncs, setexception) + sizeof(table->setexception));
    kept.getJavaEnv = nullptr;
    kept.getJavaPeer = nullptr;
    browser = kept;
    return NPERR_NO_ERROR;
}

void NPBrowserForget() {
    // A release or free made after this does nothing, so objects and memory have to be given back
    // before.
    browser = NPNetscapeFuncs{};
}

NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value) {
    return browser.getvalue ? browser.getvalue(instance, variable, value) : NPError{NPERR_GENERIC_ERROR};
}

NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value) {
    return browser.setvalue ? browser.setvalue(instance, variable, value) : NPError{NPERR_GENERIC_ERROR};
}

void NPN_Status(NPP instance, const char* message) {
    if (browser.status) browser.status(instance, message);
}

NPError NPN_GetURL(NPP instance, const char* url, const char* target) {
    return browser.geturl ? browser.geturl(instance, url, target) : NPError{NPERR_GENERIC_ERROR};
}

void* NPN_MemAlloc(uint32_t size) {
    return browser.memalloc ? browser.memalloc(size) : nullptr;
}

void NPN_MemFree(void* ptr) {
    if (ptr && browser.memfree) browser.memfree(ptr);
}

NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) {
    return browser.createobject ? browser.createobject(npp, aClass) : nullptr;
}

NPObject* NPN_RetainObject(NPObject* object) {
    // With an empty entry the pointer comes back with no reference added, so a non-null answer
    // alone does not prove that one was taken.
    return object && browser.retainobject ? browser.retainobject(object) : object;
}

void NPN_ReleaseObject(NPObject* object) {
    if (object && browser.releaseobject) browser.releaseobject(object);
}

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
    return browser.getstringidentifier ? browser.getstringidentifier(name) : nullptr;
}

NPIdentifier NPN_GetIntIdentifier(int32_t intid) {
    return browser.getintidentifier ? browser.getintidentifier(intid) : nullptr;
}

bool NPN_IdentifierIsString(NPIdentifier identifier) {
    return browser.identifierisstring && browser.identifierisstring(identifier);
}

NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier) {
    return browser.utf8fromidentifier ? browser.utf8fromidentifier(identifier) : nullptr;
}

bool NPN_Invoke(NPP npp, NPObject* object, NPIdentifier method, const NPVariant* args, uint32_t argCount,
                NPVariant* result) {
    // An empty entry leaves result unwritten; read it only after true.
    return browser.invoke && browser.invoke(npp, object, method, args, argCount, result);
}

bool NPN_InvokeDefault(NPP npp, NPObject* object, const NPVariant* args, uint32_t argCount,
                       NPVariant* result) {
    return browser.invokeDefault && browser.invokeDefault(npp, object, args, argCount, result);
}

bool NPN_Evaluate(NPP npp, NPObject* object, NPString* script, NPVariant* result) {
    return browser.evaluate && browser.evaluate(npp, object, script, result);
}

bool NPN_GetProperty(NPP npp, NPObject* object, NPIdentifier name, NPVariant* result) {
    return browser.getproperty && browser.getproperty(npp, object, name, result);
}

bool NPN_SetProperty(NPP npp, NPObject* object, NPIdentifier name, const NPVariant* value) {
    return browser.setproperty && browser.setproperty(npp, object, name, value);
}

void NPN_ReleaseVariantValue(NPVariant* variant) {
    if (variant && browser.releasevariantvalue) browser.releasevariantvalue(variant);
}

void NPN_SetException(NPObject* object, const NPUTF8* message) {
    if (browser.setexception) browser.setexception(object, message);
}
