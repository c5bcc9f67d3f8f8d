// The browser's side of NPAPI as the plug-in sees it: one copy of the browser's function table,
// written by NP_Initialize, and the NPN_* wrappers that call through it.
#pragma once

#include "npfunctions.h"

// Kept fields of the browser's table; the Java entries and everything after setexception are left
// null. Written once by NP_Initialize before any other entry, read without a lock afterwards.
extern NPNetscapeFuncs browser;

// Copies the kept fields. A table too short to reach setexception, the last entry the plug-in
// calls, is refused: reading past its end would take whatever follows it in the browser's memory.
NPError NPBrowserKeep(const NPNetscapeFuncs* table);
void NPBrowserForget();

// Each wrapper answers failure (null, false or an error) when the browser left its entry empty.
NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value);
NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value);
NPError NPN_GetURL(NPP instance, const char* url, const char* target);
void NPN_Status(NPP instance, const char* message);
void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* ptr);
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
NPObject* NPN_RetainObject(NPObject* object);
void NPN_ReleaseObject(NPObject* object);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
NPIdentifier NPN_GetIntIdentifier(int32_t intid);
bool NPN_IdentifierIsString(NPIdentifier identifier);
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
bool NPN_Invoke(NPP npp, NPObject* object, NPIdentifier method, const NPVariant* args, uint32_t argCount,
                NPVariant* result);
bool NPN_InvokeDefault(NPP npp, NPObject* object, const NPVariant* args, uint32_t argCount,
                       NPVariant* result);
bool NPN_Evaluate(NPP npp, NPObject* object, NPString* script, NPVariant* result);
bool NPN_GetProperty(NPP npp, NPObject* object, NPIdentifier name, NPVariant* result);
bool NPN_SetProperty(NPP npp, NPObject* object, NPIdentifier name, const NPVariant* value);
void NPN_ReleaseVariantValue(NPVariant* variant);
void NPN_SetException(NPObject* object, const NPUTF8* message);
