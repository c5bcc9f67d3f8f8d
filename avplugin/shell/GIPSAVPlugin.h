// The plug-in instance: one per embedding of the MIME type (the bridge makes one). All instances of
// the process share one engine facade, made by the first and deleted by the last.
// All entries run on the host's main thread.
#pragma once

#include <functional>

#include "NPlugin.h"

class GIPSAV;
class GIPSAVScriptable;

class GIPSAVPlugin : public NPlugin {
  public:
    static const char* const MimeType;
    static const char* const Name;

    explicit GIPSAVPlugin(NPP npp);
    ~GIPSAVPlugin() override;

    NPError SetWindow(NPWindow* window) override;
    NPError NewStream(char* type, NPStream* stream, NPBool seekable, uint16_t* stype) override;
    NPError DestroyStream(NPStream* stream, NPReason reason) override;
    int32_t Write(NPStream* stream, int32_t offset, int32_t len, void* buffer) override;
    int16_t HandleEvent(void* event) override;
    NPError GetValue(NPPVariable variable, void* value) override;
    // The instance start; NPlugin::NPP_New calls this one (its argc is signed, as the gate's is).
    // The base's form, with an unsigned argc, stays visible beside it.
    using NPlugin::Init;
    virtual NPError Init(char* mimeType, uint16_t mode, int16_t argc, char** argn, char** argv,
                         NPSavedData* saved);

    GIPSAVScriptable* scriptable() const { return m_scriptable; }

    // Module state, for tests: the facade's use count (-1 after a failed start) and the facade.
    static int UseCount();
    static GIPSAV* Facade();
    // How the first instance makes the facade; empty: the engines' own start.
    using FacadeFactory = std::function<GIPSAV*()>;
    static void SetFacadeFactory(FacadeFactory factory);
    // Forgets a failed start, so that a test can start again in the same process.
    static void ResetFailedStart();
    // Owner tag of module-wide work on the main run loop, purged in NP_Shutdown.
    static const void* ModuleToken();

  private:
    NPError takeFacadeUse();
    void dropFacadeUse();

    GIPSAVScriptable* m_scriptable = nullptr;  // one reference held
    GIPSAV* m_facade = nullptr;                // shared by all instances; set while a use is held
    bool m_holdsUse = false;
};
