// A C++ object behind an NPObject: the browser calls its methods and properties by identifier,
// looked up in a table that the derived class provides.
#pragma once

#include <cstdint>
#include <string>

#include "NPBrowser.h"
#include "NPVariantExt.h"

class NPScriptable;

// Name and identifier of one table entry; the identifier is resolved at start-up.
struct NPScriptableIdent {
    const char* name = nullptr;
    NPIdentifier identifier = nullptr;

    void init() { identifier = NPN_GetStringIdentifier(name); }
};

// One method or property. A method has a method pointer; a property has a getter.
struct NPScriptableEntry : NPScriptableIdent {
    using Method = bool (NPScriptable::*)(const NPVariantExt* args, uint32_t argc, NPVariantExt& result);
    using Getter = bool (NPScriptable::*)(NPVariantExt& result);
    using Setter = bool (NPScriptable::*)(const NPVariantExt& value);
    using Remover = bool (NPScriptable::*)();

    Method method = nullptr;
    uint16_t minArgs = 0;
    Getter getter = nullptr;
    Setter setter = nullptr;
    Remover remover = nullptr;
};

class NPScriptable {
  public:
    explicit NPScriptable(NPP npp);
    NPScriptable(const NPScriptable&) = delete;
    NPScriptable& operator=(const NPScriptable&) = delete;

    virtual const NPScriptableEntry* getPropTable() const { return nullptr; }
    virtual uint32_t getPropTableSize() const { return 0; }
    virtual ~NPScriptable();
    virtual void Invalidate() {}
    // Calling the object itself as a function.
    virtual bool Invoke(const NPVariant* args, uint32_t argc, NPVariant* result) { return false; }
    // Null while the object serves its table. A text once it no longer can (what it drove is gone
    // while the host still holds the object): every method and property then fails with it.
    virtual const char* refusal() const { return nullptr; }

    // Makes an object of class T through the browser; the caller owns the reference it answers.
    template <class T>
    static T* newInstance(NPP npp);

    // The NPObject handed to the browser, and the object behind one of ours.
    NPObject* npobject() { return &m_object; }
    static NPScriptable* fromObject(NPObject* object);

    NPP npp() const { return m_npp; }
    NPObject* windowObject() const { return m_window; }

    // Sets a script exception on this object.
    void setException(const std::string& message);

    // Reads a dotted property path from the window object; the value is the caller's to release.
    bool getWindowProperty(const std::string& path, NPVariantExt& result);
    bool newJSObject(NPVariantExt& result);
    bool newJSArray(NPVariantExt& result);

    // NPClass callbacks.
    template <class T>
    static NPObject* NPP_Allocate(NPP npp, NPClass* aClass);
    static void NPP_Deallocate(NPObject* object);
    static void NPP_Invalidate(NPObject* object);
    static bool NPP_HasMethod(NPObject* object, NPIdentifier name);
    static bool NPP_Invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t argc,
                           NPVariant* result);
    static bool NPP_InvokeDefault(NPObject* object, const NPVariant* args, uint32_t argc, NPVariant* result);
    static bool NPP_HasProperty(NPObject* object, NPIdentifier name);
    static bool NPP_GetProperty(NPObject* object, NPIdentifier name, NPVariant* result);
    static bool NPP_SetProperty(NPObject* object, NPIdentifier name, const NPVariant* value);
    static bool NPP_RemoveProperty(NPObject* object, NPIdentifier name);

  private:
    // The record the browser sees, with the way back to its owner.
    struct Embedded : NPObject {
        NPScriptable* owner;
    };

    const NPScriptableEntry* find(NPIdentifier name) const;
    // Sets the refusal as the script exception when there is one.
    bool refused();
    bool invokeEntry(const NPScriptableEntry& entry, NPIdentifier name, const NPVariant* args, uint32_t argc,
                     NPVariant* result);
    bool evaluateNew(const char* script, const char* failure, NPVariantExt& result);

    Embedded m_object;
    NPP m_npp;
    NPObject* m_window = nullptr;  // one reference held
};

template <class T>
NPObject* NPScriptable::NPP_Allocate(NPP npp, NPClass*) {
    try {
        return static_cast<NPScriptable*>(new T(npp))->npobject();
    } catch (...) {
        return nullptr;
    }
}

template <class T>
T* NPScriptable::newInstance(NPP npp) {
    static NPClass npclass = {NP_CLASS_STRUCT_VERSION,
                              &NPScriptable::NPP_Allocate<T>,
                              &NPScriptable::NPP_Deallocate,
                              &NPScriptable::NPP_Invalidate,
                              &NPScriptable::NPP_HasMethod,
                              &NPScriptable::NPP_Invoke,
                              &NPScriptable::NPP_InvokeDefault,
                              &NPScriptable::NPP_HasProperty,
                              &NPScriptable::NPP_GetProperty,
                              &NPScriptable::NPP_SetProperty,
                              &NPScriptable::NPP_RemoveProperty,
                              nullptr,
                              nullptr};
    NPObject* object = NPN_CreateObject(npp, &npclass);
    // A browser that ignores our allocate callback hands back an object that is not ours.
    if (object && object->_class == &npclass && object->referenceCount > 0) {
        return static_cast<T*>(fromObject(object));
    }
    if (object) NPN_ReleaseObject(object);
    return nullptr;
}
