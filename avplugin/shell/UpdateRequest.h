// The update check: asks the update server, through the browser, which version is available and
// tells the user when it is newer than this plug-in. The server's host name is a setting
// (environment variable KV_AVPLUGIN_UPDATE_HOST), empty by default: then nothing is asked.
// Main thread only.
#pragma once

#include <string>

#include "npapi.h"

namespace quorvant::util {

class UpdateRequest {
  public:
    enum BrowserType {
        BrowserOther = 0,
        BrowserPluginProcess = 1,
        BrowserChromeHelper = 2,
        BrowserFirefox = 3
    };

    static UpdateRequest* Instance();
    // Ends the singleton, if there is one; the next Instance() makes a new one.
    static void Release();
    // An instance that ends withdraws itself, so that no answer is taken or request made for it.
    static void InstanceGone(NPP instance);

    virtual ~UpdateRequest() = default;

    void Request(NPP instance, const std::string& processName);
    // One block of the server's answer for the given instance; blocks are collected until the
    // stream ends.
    void SetAvailableVersion(NPP instance, const std::string& text);
    // The answer is complete (NPRES_DONE) or broken off: the collected text is compared once.
    void StreamDone(NPP instance, NPReason reason);
    bool CheckUpdate() const;
    void StartUpdateInfoApp();

    static int ConvertStringToIntVersion(const std::string& text);
    static std::string CurrentVersionRequest();
    static std::string UpdateHost();

    const std::string& currentVersion() const { return m_currentVersion; }
    const std::string& availableVersion() const { return m_availableVersion; }
    BrowserType browserType() const { return m_browserType; }
    NPP requester() const { return m_instance; }

    static const char* const VersionPath;  // "/MediaPluginGIPS/update.info"
    static const char* const AlertTitle;

  private:
    UpdateRequest();

    std::string m_currentVersion;
    std::string m_availableVersion;
    NPP m_instance = nullptr;
    BrowserType m_browserType = BrowserOther;
};

}  // namespace quorvant::util
