// A small browser for tests of NPAPI plug-ins: identifiers, objects with reference counts, memory,
// a window object with properties, page functions that record their calls, script exceptions, and
// the calls a plug-in makes at start (values, URLs). It drives a plug-in linked into the test or a
// bundle loaded with dlopen (PluginModule). One browser at a time per process: the browser
// functions handed to the plug-in are plain C functions that reach the current browser.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "npfunctions.h"

namespace kvtest {

// The four exports of a plug-in module.
struct PluginEntryPoints {
    NP_InitializeFunc initialize = nullptr;
    NP_GetEntryPointsFunc getEntryPoints = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    NP_GetMIMEDescriptionFunc mimeDescription = nullptr;
};

// A bundle's executable opened with dlopen (local binding), closed by the destructor or close().
class PluginModule {
  public:
    explicit PluginModule(const std::string& path);
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    bool isOpen() const { return m_handle != nullptr; }
    const std::string& error() const { return m_error; }
    const PluginEntryPoints& entryPoints() const { return m_entry; }
    void close();

  private:
    void* m_handle = nullptr;
    PluginEntryPoints m_entry;
    std::string m_error;
};

// A script object of the page: properties by name, calls recorded.
class PageObject;

// What a call into a page function received.
struct PageCall {
    std::vector<std::string> args;  // String arguments as text; other types as "<type n>"
    bool onMainThread = false;
};

// Variant helpers for building arguments.
NPVariant Str(const char* text);
NPVariant Int(int32_t value);
NPVariant Dbl(double value);
NPVariant Bool(bool value);
NPVariant Obj(NPObject* object);
NPVariant Null();

// The outcome of a scripting call: the browser's bool, the variant (texts copied out and freed) and
// the script exception the call left, if any.
struct CallResult {
    bool ok = false;
    NPVariantType type = NPVariantType_Void;
    std::string text;
    int32_t intValue = 0;
    double doubleValue = 0;
    bool boolValue = false;
    NPObject* object = nullptr;  // one reference, the caller's to release
    bool nullText = false;       // a String whose characters pointer was null
    std::optional<std::string> exception;
};

class FakeBrowser {
  public:
    FakeBrowser();
    ~FakeBrowser();
    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    static FakeBrowser* current();

    // Settings a test changes before the calls it tests.
    std::optional<bool> coreAnimation = true;  // nothing: the query answers an error
    NPError drawingModelAnswer = NPERR_NO_ERROR;
    bool hasWindow = true;         // NPNVWindowNPObject answers the window object
    bool memAllocFails = false;    // NPN_MemAlloc answers null for every size
    bool memAllocZeroNull = true;  // NPN_MemAlloc(0) answers null, as some hosts do
    bool pageCallAnswer = true;    // what NPN_InvokeDefault on a page function answers
    uint16_t tableSize = sizeof(NPNetscapeFuncs);

    // The function table as a plug-in receives it.
    NPNetscapeFuncs table() const;

    // NP_Initialize then NP_GetEntryPoints; answers the first error.
    NPError load(const PluginEntryPoints& entry);
    NPError unload();
    const NPPluginFuncs& pluginFuncs() const { return m_pluginFuncs; }

    // An instance: NPP_New with the MIME type; then its scriptable object through NPP_GetValue.
    NPError newInstance(NPP_t& npp, const char* mimeType = "application/npKestrelvaneAV-plugin-GIPS");
    NPError destroyInstance(NPP_t& npp);
    NPObject* scriptableObject(NPP_t& npp);  // one reference, the caller's to release

    // Calls on a script object through the browser's own functions.
    CallResult invoke(NPObject* object, const std::string& method, const std::vector<NPVariant>& args = {});
    CallResult invokeDefault(NPObject* object, const std::vector<NPVariant>& args = {});
    CallResult getProperty(NPObject* object, const std::string& name);
    bool setProperty(NPObject* object, const std::string& name, const NPVariant& value);
    bool removeProperty(NPObject* object, const std::string& name);
    bool hasMethod(NPObject* object, const std::string& name);
    bool hasProperty(NPObject* object, const std::string& name);

    // Page side.
    PageObject* window() const { return m_window; }
    PageObject* newPageObject();                   // one reference, the test's
    PageObject* newPageFunction();                 // records calls made through NPN_InvokeDefault
    static NPObject* asNPObject(PageObject* o);    // the same object as an NPObject
    static PageObject* asPageObject(NPObject* o);  // a page object the browser made
    std::vector<PageCall> callsOf(PageObject* function) const;
    // Sets a property of a page object (objects are retained by the holder).
    void setPageProperty(PageObject* object, const std::string& name, const NPVariant& value);
    std::optional<NPVariant> pageProperty(PageObject* object, const std::string& name) const;

    // What the plug-in did.
    std::vector<std::string> exceptions() const;
    void clearExceptions();
    std::vector<std::pair<std::string, std::string>> urlRequests() const;  // url, target (or "")
    std::map<int, intptr_t> valuesSet() const;                             // NPN_SetValue variable -> value
    uint32_t referenceCount(NPObject* object) const { return object->referenceCount; }
    // Objects made through NPN_CreateObject that have not been deallocated yet.
    std::size_t liveObjects() const;

    NPIdentifier identifier(const std::string& name);

    // Browser functions (reach current()).
    static NPError GetValue(NPP, NPNVariable, void*);
    static NPError SetValue(NPP, NPPVariable, void*);
    static NPError GetURL(NPP, const char*, const char*);
    static void* MemAlloc(uint32_t);
    static void MemFree(void*);
    static NPIdentifier GetStringIdentifier(const NPUTF8*);
    static void GetStringIdentifiers(const NPUTF8**, int32_t, NPIdentifier*);
    static NPIdentifier GetIntIdentifier(int32_t);
    static bool IdentifierIsString(NPIdentifier);
    static NPUTF8* UTF8FromIdentifier(NPIdentifier);
    static int32_t IntFromIdentifier(NPIdentifier);
    static NPObject* CreateObject(NPP, NPClass*);
    static NPObject* RetainObject(NPObject*);
    static void ReleaseObject(NPObject*);
    static bool Invoke(NPP, NPObject*, NPIdentifier, const NPVariant*, uint32_t, NPVariant*);
    static bool InvokeDefault(NPP, NPObject*, const NPVariant*, uint32_t, NPVariant*);
    static bool Evaluate(NPP, NPObject*, NPString*, NPVariant*);
    static bool GetProperty(NPP, NPObject*, NPIdentifier, NPVariant*);
    static bool SetProperty(NPP, NPObject*, NPIdentifier, const NPVariant*);
    static bool RemoveProperty(NPP, NPObject*, NPIdentifier);
    static bool HasProperty(NPP, NPObject*, NPIdentifier);
    static bool HasMethod(NPP, NPObject*, NPIdentifier);
    static void ReleaseVariantValue(NPVariant*);
    static void SetException(NPObject*, const NPUTF8*);
    static void PluginThreadAsyncCall(NPP, void (*)(void*), void*);

  private:
    friend class PageObject;
    struct Identifier {
        bool isString;
        std::string name;
        int32_t number;
    };

    CallResult take(bool ok, NPVariant& result, std::size_t exceptionsBefore);
    void recordCall(PageObject* function, const NPVariant* args, uint32_t count);

    mutable std::mutex m_lock;
    std::map<std::string, std::unique_ptr<Identifier>> m_strings;
    std::map<int32_t, std::unique_ptr<Identifier>> m_ints;
    std::vector<std::string> m_exceptions;
    std::vector<std::pair<std::string, std::string>> m_urls;
    std::map<int, intptr_t> m_values;
    std::map<PageObject*, std::vector<PageCall>> m_calls;
    std::size_t m_liveObjects = 0;
    PluginEntryPoints m_entry;
    NPPluginFuncs m_pluginFuncs{};
    PageObject* m_window = nullptr;
    bool m_loaded = false;
};

}  // namespace kvtest
