// The browser's side of NPAPI as the audio-only plug-in sees it: one copy of the browser's function
// table, kept by NP_Initialize, and the NPN_* calls through it. An entry the browser's table did not
// reach is left empty, and its call answers failure (an error, NULL or false) instead of jumping to
// whatever followed the table in the browser's memory.
#pragma once

#include "npfunctions.h"

#include <cstddef>

extern NPNetscapeFuncs NPNFuncs;

// Bytes of the browser table that are copied at most: through the pop-popups entry.
constexpr std::size_t kBrowserTableKept =
    offsetof(NPNetscapeFuncs, poppopupsenabledstate) + sizeof(NPNetscapeFuncs::poppopupsenabledstate);
// Bytes a table must hold to reach every entry the plug-in calls (the last is releaseobject).
constexpr std::size_t kBrowserTableNeeded =
    offsetof(NPNetscapeFuncs, releaseobject) + sizeof(NPNetscapeFuncs::releaseobject);

// Copies min(size, kBrowserTableKept) bytes of the table; the rest of the copy is cleared.
void NPNKeepTable(NPNetscapeFuncs const* table);
void NPNForgetTable();

void NPN_Version(int* pluginMajor, int* pluginMinor, int* netscapeMajor, int* netscapeMinor);
NPError NPN_GetURL(NPP instance, const char* url, const char* target);
NPError NPN_GetURLNotify(NPP instance, const char* url, const char* target, void* notifyData);
NPError NPN_PostURL(NPP instance, const char* url, const char* target, uint32_t len, const char* buf,
                    NPBool file);
NPError NPN_PostURLNotify(NPP instance, const char* url, const char* target, uint32_t len, const char* buf,
                          NPBool file, void* notifyData);
NPError NPN_RequestRead(NPStream* stream, NPByteRange* rangeList);
NPError NPN_NewStream(NPP instance, NPMIMEType type, const char* target, NPStream** stream);
int32_t NPN_Write(NPP instance, NPStream* stream, int32_t len, void* buffer);
NPError NPN_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
void NPN_Status(NPP instance, const char* message);
const char* NPN_UserAgent(NPP instance);
void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* ptr);
uint32_t NPN_MemFlush(uint32_t size);
void NPN_ReloadPlugins(NPBool reloadPages);
void* NPN_GetJavaEnv();
void* NPN_GetJavaPeer(NPP instance);
NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value);
NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value);
void NPN_InvalidateRect(NPP instance, NPRect* invalidRect);
void NPN_InvalidateRegion(NPP instance, NPRegion invalidRegion);
void NPN_ForceRedraw(NPP instance);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
NPIdentifier NPN_GetStringIdentifier(int32_t intid);
void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers);
bool NPN_IdentifierIsString(NPIdentifier identifier);
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
int32_t NPN_IntFromIdentifier(NPIdentifier identifier);
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
NPObject* NPN_RetainObject(NPObject* object);
void NPN_ReleaseObject(NPObject* object);
bool NPN_Invoke(NPP npp, NPObject* object, NPIdentifier method, const NPVariant* args, uint32_t argCount,
                NPVariant* result);
bool NPN_InvokeDefault(NPP npp, NPObject* object, const NPVariant* args, uint32_t argCount,
                       NPVariant* result);
bool NPN_Evaluate(NPP npp, NPObject* object, NPString* script, NPVariant* result);
bool NPN_GetProperty(NPP npp, NPObject* object, NPIdentifier name, NPVariant* result);
bool NPN_SetProperty(NPP npp, NPObject* object, NPIdentifier name, const NPVariant* value);
bool NPN_RemoveProperty(NPP npp, NPObject* object, NPIdentifier name);
bool NPN_HasProperty(NPP npp, NPObject* object, NPIdentifier name);
bool NPN_HasMethod(NPP npp, NPObject* object, NPIdentifier name);
void NPN_ReleaseVariantValue(NPVariant* variant);
void NPN_SetException(NPObject* object, const NPUTF8* message);
