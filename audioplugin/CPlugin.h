// One NPAPI instance of the audio-only plug-in: its scriptable object and its table of legs, each a
// media client by name. Every member runs on the host's thread.
#pragma once

#include "ZBDictionary.h"
#include "ZTString.h"
#include "npfunctions.h"

class MediaClient;

class CPlugin {
  public:
    explicit CPlugin(NPP npp);
    ~CPlugin();
    CPlugin(CPlugin const&) = delete;
    CPlugin& operator=(CPlugin const&) = delete;

    // One reference for the caller; NULL when the browser could not make the object.
    NPObject* GetScriptableObject();
    ZTString const* CreateLeg(NPString name, NPString inputDevice, NPString outputDevice);
    ZTString const* DestroyLeg(NPString name);
    // The leg named by exactly these bytes, or NULL (borrowed).
    MediaClient* findLeg(NPString name) const;
    // Closes and drops every leg (library stop with instances still alive).
    void closeAllLegs();

    static ZTErrorConst const DuplicatedLegNameError, UnknownLegNameError;

  private:
    NPP instance;
    NPObject* scriptableObject = nullptr;
    ZBSDictionary legs;
};

// Library-level log lines under the name "MAIN".
void DLLLog(int level, char const* format, ...);
