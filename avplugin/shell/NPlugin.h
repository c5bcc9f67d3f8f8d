// The base of plug-in instance classes and the NPP gates that route the browser's instance calls
// to the instance object kept in the NPP's pdata.
#pragma once

#include <new>

#include "NPBrowser.h"

// Base of the module's instance class T. NPP_New and NPP_Destroy create and delete the object; the
// other gates look it up in pdata and call the matching virtual method, so a derived class
// overrides only the calls it needs and the defaults below answer the rest.
class NPlugin {
  public:
    explicit NPlugin(NPP npp) : m_npp(npp) {}
    // pdata points at this one object, so a copy would carry an NPP that does not lead back to it.
    NPlugin(const NPlugin&) = delete;
    NPlugin& operator=(const NPlugin&) = delete;

    // NPP_Destroy deletes through an NPlugin pointer; without a virtual destructor the derived
    // part would not be destroyed properly.
    virtual ~NPlugin() = default;
    virtual NPError Init(char* mimeType, uint16_t mode, uint16_t argc, char** argn, char** argv,
                         NPSavedData* saved) {
        return NPERR_NO_ERROR;
    }
    virtual NPError Destroy(NPSavedData** save) { return NPERR_NO_ERROR; }
    virtual NPError SetWindow(NPWindow* window) { return NPERR_NO_ERROR; }
    virtual NPError NewStream(char* type, NPStream* stream, NPBool seekable, uint16_t* stype) {
        return NPERR_NO_ERROR;
    }
    virtual NPError DestroyStream(NPStream* stream, NPReason reason) { return NPERR_NO_ERROR; }
    // By default up to 2048 bytes may be offered at a time, yet Write below consumes none, so a
    // class that wants the data overrides Write.
    virtual int32_t WriteReady(NPStream* stream) { return 2048; }
    virtual int32_t Write(NPStream* stream, int32_t offset, int32_t len, void* buffer) { return 0; }
    virtual void StreamAsFile(NPStream* stream, const char* fname) {}
    virtual void Print(NPPrint* print) {}
    virtual int16_t HandleEvent(void* event) { return 0; }
    virtual void URLNotify(const char* url, NPReason reason, void* notifyData) {}
    virtual NPError GetValue(NPPVariable variable, void* value) { return NPERR_GENERIC_ERROR; }
    virtual NPError SetValue(NPNVariable variable, void* value) { return NPERR_GENERIC_ERROR; }

    NPP npp() const { return m_npp; }

    // The gates, instantiated on the module's instance class. Nothing thrown inside an instance
    // crosses into the browser: a gate answers a generic failure instead.
    template <class T>
    static NPError NPP_New(NPMIMEType mimeType, NPP npp, uint16_t mode, int16_t argc, char* argn[],
                           char* argv[], NPSavedData* saved);
    template <class T>
    static NPError NPP_Destroy(NPP npp, NPSavedData** save);
    template <class T>
    static NPError NPP_SetWindow(NPP npp, NPWindow* window) {
        // A missing instance and a throw get different error codes here; the other NPError gates
        // built on call() use the same pair.
        return call<T>(npp, NPERR_INVALID_INSTANCE_ERROR, NPERR_GENERIC_ERROR,
                       [&](T& p) { return p.SetWindow(window); });
    }
    template <class T>
    static NPError NPP_NewStream(NPP npp, NPMIMEType type, NPStream* stream, NPBool seekable,
                                 uint16_t* stype) {
        return call<T>(npp, NPERR_INVALID_INSTANCE_ERROR, NPERR_GENERIC_ERROR,
                       [&](T& p) { return p.NewStream(type, stream, seekable, stype); });
    }
    template <class T>
    static NPError NPP_DestroyStream(NPP npp, NPStream* stream, NPReason reason) {
        return call<T>(npp, NPERR_INVALID_INSTANCE_ERROR, NPERR_GENERIC_ERROR,
                       [&](T& p) { return p.DestroyStream(stream, reason); });
    }
    template <class T>
    static void NPP_StreamAsFile(NPP npp, NPStream* stream, const char* fname) {
        // This gate returns nothing, but call() needs a value to pass through, hence the dummy 0;
        // Print and URLNotify do the same.
        call<T>(npp, 0, 0, [&](T& p) {
            p.StreamAsFile(stream, fname);
            return 0;
        });
    }
    template <class T>
    static int32_t NPP_WriteReady(NPP npp, NPStream* stream) {
        // 0 says that no data can be taken now, which fits both a missing instance and a throw.
        return call<T>(npp, int32_t{0}, int32_t{0}, [&](T& p) { return p.WriteReady(stream); });
    }
    template <class T>
    static int32_t NPP_Write(NPP npp, NPStream* stream, int32_t offset, int32_t len, void* buffer) {
        // A negative answer makes the browser end the stream.
        return call<T>(npp, int32_t{-1}, int32_t{-1},
                       [&](T& p) { return p.Write(stream, offset, len, buffer); });
    }
    template <class T>
    static void NPP_Print(NPP npp, NPPrint* print) {
        call<T>(npp, 0, 0, [&](T& p) {
            p.Print(print);
            return 0;
        });
    }
    template <class T>
    static int16_t NPP_HandleEvent(NPP npp, void* event) {
        return call<T>(npp, int16_t{0}, int16_t{0}, [&](T& p) { return p.HandleEvent(event); });
    }
    template <class T>
    static void NPP_URLNotify(NPP npp, const char* url, NPReason reason, void* notifyData) {
        call<T>(npp, 0, 0, [&](T& p) {
            p.URLNotify(url, reason, notifyData);
            return 0;
        });
    }
    template <class T>
    static NPError NPP_GetValue(NPP npp, NPPVariable variable, void* value) {
        return call<T>(npp, NPERR_INVALID_INSTANCE_ERROR, NPERR_GENERIC_ERROR,
                       [&](T& p) { return p.GetValue(variable, value); });
    }
    template <class T>
    static NPError NPP_SetValue(NPP npp, NPNVariable variable, void* value) {
        return call<T>(npp, NPERR_INVALID_INSTANCE_ERROR, NPERR_GENERIC_ERROR,
                       [&](T& p) { return p.SetValue(variable, value); });
    }

  protected:
    NPP m_npp;

  private:
    // Shared body of the gates. pdata is a void pointer, so it is first cast back to NPlugin*, the
    // type NPP_New stored, and only then down to T; a direct cast to T* could give a wrong address
    // where NPlugin is not the first base. The downcast is unchecked, so the gates must be
    // instantiated on the same T as NPP_New.
    template <class T, class R, class Call>
    static R call(NPP npp, R noInstance, R failed, Call work) {
        if (!npp || !npp->pdata) return noInstance;
        try {
            return static_cast<R>(work(*static_cast<T*>(static_cast<NPlugin*>(npp->pdata))));
        } catch (...) {
            return failed;
        }
    }
};

template <class T>
NPError NPlugin::NPP_New(NPMIMEType mimeType, NPP npp, uint16_t mode, int16_t argc, char* argn[],
                         char* argv[], NPSavedData* saved) {
    if (!npp) return NPERR_INVALID_INSTANCE_ERROR;
    T* plugin = nullptr;
    try {
        // nothrow turns a lack of memory into null and the handler does the same for a throwing
        // constructor, so both end as NPERR_OUT_OF_MEMORY_ERROR.
        plugin = new (std::nothrow) T(npp);
    } catch (...) {
        plugin = nullptr;
    }
    if (!plugin) return NPERR_OUT_OF_MEMORY_ERROR;
    // Set before Init, so that a gate entered while Init is still running already finds the
    // object.
    npp->pdata = static_cast<NPlugin*>(plugin);
    NPError error;
    try {
        error = plugin->Init(mimeType, mode, argc, argn, argv, saved);
    } catch (...) {
        error = NPERR_GENERIC_ERROR;
    }
    // A failed or throwing Init leaves no instance behind: pdata is null again and the object is
    // gone before the browser sees the error.
    if (error != NPERR_NO_ERROR) {
        npp->pdata = nullptr;
        delete plugin;
    }
    return error;
}

// The object is deleted whatever its Destroy answers or throws; the error is only passed on.
template <class T>
NPError NPlugin::NPP_Destroy(NPP npp, NPSavedData** save) {
    // Nothing to destroy counts as success, so a second call does no harm.
    if (!npp || !npp->pdata) return NPERR_NO_ERROR;
    auto* plugin = static_cast<NPlugin*>(npp->pdata);
    NPError error;
    try {
        error = plugin->Destroy(save);
    } catch (...) {
        error = NPERR_GENERIC_ERROR;
    }
    // Cleared before the delete, so that a gate entered from the destructor finds no instance
    // instead of a half-destroyed one.
    npp->pdata = nullptr;
    delete plugin;
    return error;
}

// Module hooks, supplied by the plug-in module.
NPError InitPlugin();
NPError ShutdownPlugin();
const char* GetPluginMimeType();
// NP_GetEntryPoints checks the table for null first, but calls this outside any try block, so it
// must not throw.
void InitPluginDescriptor(NPPluginFuncs* funcs);
