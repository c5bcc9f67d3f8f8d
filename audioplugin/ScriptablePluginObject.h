// The page's view of an audio-only plug-in instance: one scriptable object with 18 methods, each a
// row of `methodDescrs`, turned into operations on the instance's legs (`CPlugin`) and media clients.
//
// The object is an NPObject with a virtual interface; the NPObject part does not sit at the start of
// such a class, so every conversion between the two goes through static_cast (never a reinterpret).
#pragma once

#include "npfunctions.h"

#include <cstdint>

class ScriptablePluginObjectBase : public NPObject {
  public:
    explicit ScriptablePluginObjectBase(NPP npp) : instance(npp) {}
    virtual ~ScriptablePluginObjectBase() = default;
    ScriptablePluginObjectBase(ScriptablePluginObjectBase const&) = delete;
    ScriptablePluginObjectBase& operator=(ScriptablePluginObjectBase const&) = delete;

    virtual void Invalidate() {}
    virtual bool HasMethod(NPIdentifier) { return false; }
    virtual bool Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*) { return false; }
    virtual bool InvokeDefault(const NPVariant*, uint32_t, NPVariant*) { return false; }
    virtual bool HasProperty(NPIdentifier) { return false; }
    virtual bool GetProperty(NPIdentifier, NPVariant*) { return false; }
    virtual bool SetProperty(NPIdentifier, const NPVariant*) { return false; }
    virtual bool RemoveProperty(NPIdentifier) { return false; }

    static void _Deallocate(NPObject* object);
    static void _Invalidate(NPObject* object);
    static bool _HasMethod(NPObject* object, NPIdentifier name);
    static bool _Invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                        NPVariant* result);
    static bool _InvokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result);
    static bool _HasProperty(NPObject* object, NPIdentifier name);
    static bool _GetProperty(NPObject* object, NPIdentifier name, NPVariant* result);
    static bool _SetProperty(NPObject* object, NPIdentifier name, const NPVariant* value);
    static bool _RemoveProperty(NPObject* object, NPIdentifier name);

  protected:
    NPP instance;
};

struct MethodDescr {
    char const* name;
    unsigned params;
    bool legFirst;
    NPVariantType types[10];
};

constexpr unsigned kMethodCount = 18;
extern MethodDescr const methodDescrs[kMethodCount];

class ScriptablePluginObject : public ScriptablePluginObjectBase {
  public:
    explicit ScriptablePluginObject(NPP npp);
    ~ScriptablePluginObject() override;

    bool HasMethod(NPIdentifier name) override;
    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) override;

  private:
    NPIdentifier* identifiers;
};

NPObject* AllocateScriptablePluginObject(NPP npp, NPClass* aClass);
extern NPClass sScriptablePluginObject_NPClass;

// Script values of the plug-in's answers: an Int32 slot's number (a Double saturates at the Int32
// limits, NaN gives 0); a String result in browser memory (false when the browser has none for it).
int32_t IntArgument(NPVariant const& value);
bool SetStringResult(char const* text, uint32_t length, NPVariant* result);
