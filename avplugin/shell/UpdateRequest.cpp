/*
 * Runs one version check at a time for the whole module. Request records the asking instance and
 * has the browser fetch the version text; SetAvailableVersion collects the blocks and StreamDone
 * cuts the text to its first line, compares it with the module's own version and shows an alert if
 * it is newer. m_instance marks the check as open: while it is null, or belongs to another
 * instance, blocks and stream ends are ignored. Showing the alert also destroys the singleton.
 */
#include "UpdateRequest.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "AvLog.h"
#include "Desktop.h"
#include "NPBrowser.h"

namespace quorvant::util {

const char* const UpdateRequest::VersionPath = "/MediaPluginGIPS/update.info";
const char* const UpdateRequest::AlertTitle =
    "Update available for Kestrelvane Pro AV Plugin (GIPS Video Version)";

namespace {

std::unique_ptr<UpdateRequest>& singleton() {
    static std::unique_ptr<UpdateRequest> instance;
    return instance;
}

// A version answer is one short line; anything longer is no version, and collecting it without a
// bound would let the server grow our memory at will.
constexpr std::size_t kMaxAnswer = 1024;
constexpr std::size_t kMaxVersion = 1023;

}  // namespace

UpdateRequest* UpdateRequest::Instance() {
    // The constructor is private, so the object is made here with new and not through make_unique.
    auto& instance = singleton();
    if (!instance) instance.reset(new UpdateRequest());
    return instance.get();
}

void UpdateRequest::Release() {
    singleton().reset();
}

void UpdateRequest::InstanceGone(NPP instance) {
    auto& request = singleton();
    // Only the instance that asked can withdraw the check; the end of another one leaves it
    // running.
    if (request && request->m_instance == instance) {
        request->m_instance = nullptr;
        request->m_availableVersion.clear();
    }
}

UpdateRequest::UpdateRequest() : m_currentVersion(CurrentVersionRequest()) {}

std::string UpdateRequest::UpdateHost() {
    const char* host = std::getenv("KV_AVPLUGIN_UPDATE_HOST");
    return host ? std::string(host) : std::string();
}

void UpdateRequest::Request(NPP instance, const std::string& processName) {
    // Both early returns come before any member changes, so a refused request leaves an earlier
    // check as it was.
    if (!instance) return;
    std::string host = UpdateHost();
    if (host.empty()) return;
    // From here on, blocks meant for an earlier requester no longer match and are dropped.
    m_instance = instance;
    m_availableVersion.clear();
    if (processName == "PluginProcess") {
        m_browserType = BrowserPluginProcess;
    } else if (processName == "plugin-container" || processName == "firefox" ||
               processName == "firefox-bin") {
        m_browserType = BrowserFirefox;
    } else if (processName == "Google Chrome Helper EH") {
        m_browserType = BrowserChromeHelper;
    } else {
        m_browserType = BrowserOther;
    }
    std::string url = "http://" + host + VersionPath;
    avcore::LogInfo("UpdateRequest::Request " + url + "\n");
    // With a null target the browser delivers the answer to the instance as a stream, so
    // m_instance has to be set before this call.
    NPN_GetURL(instance, url.c_str(), nullptr);
}

void UpdateRequest::SetAvailableVersion(NPP instance, const std::string& text) {
    if (!m_instance || instance != m_instance) return;
    // Tested before appending: with 1000 characters collected, a block of 24 still fits and one of
    // 25 ends the check.
    if (m_availableVersion.size() + text.size() > kMaxAnswer) {
        m_instance = nullptr;  // no version: the check ends silently
        m_availableVersion.clear();
        return;
    }
    m_availableVersion += text;
}

void UpdateRequest::StreamDone(NPP instance, NPReason reason) {
    if (!m_instance || instance != m_instance) return;
    // Closed before the comparison, so a repeated stream end does nothing.
    m_instance = nullptr;
    if (reason != NPRES_DONE) {
        m_availableVersion.clear();
        return;
    }
    // The answer may end with a line break; the version is its first line.
    auto end = m_availableVersion.find_first_of("\r\n");
    if (end != std::string::npos) m_availableVersion.resize(end);
    if (!CheckUpdate()) return;
    // Must stay the last step: it releases the singleton and with it this object.
    StartUpdateInfoApp();
}

// A single empty side counts as version 0, so with no own version an available "1.2.3" is newer (0
// < 1020300).
bool UpdateRequest::CheckUpdate() const {
    if (m_currentVersion.empty() && m_availableVersion.empty()) return false;
    return ConvertStringToIntVersion(m_currentVersion) < ConvertStringToIntVersion(m_availableVersion);
}

int UpdateRequest::ConvertStringToIntVersion(const std::string& text) {
    // Three or four dotted numbers; each part is bounded so that the weighted sum always fits
    // an int whatever the server writes.
    static const long kLimits[] = {2000, 99, 99, 99};
    // "1.2.3" becomes 1000000 + 20000 + 300 = 1020300. With all parts at their limits the sum is
    // 2000999999, still below the int maximum of 2147483647.
    static const long kWeights[] = {1000000, 10000, 100, 1};
    std::vector<long> parts;
    std::size_t at = 0;
    // <= lets a trailing dot yield an empty last part, so "1.2." has the parts 1, 2 and 0. A fifth
    // part is enough to refuse the text.
    while (at <= text.size() && parts.size() < 5) {
        std::size_t dot = text.find('.', at);
        std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        long value = 0;
        std::size_t i = 0;
        while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
        for (; i < part.size() && std::isdigit(static_cast<unsigned char>(part[i])); ++i) {
            value = value * 10 + (part[i] - '0');
            // Capped at each digit, so a long run of digits cannot overflow value.
            if (value > 100000) value = 100000;
        }
        parts.push_back(value);
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    if (parts.size() < 3 || parts.size() > 4) return 0;
    long number = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        number += std::min(parts[i], kLimits[i]) * kWeights[i];
    }
    return static_cast<int>(number);
}

std::string UpdateRequest::CurrentVersionRequest() {
    // Asks the loader for the file this very function was loaded from, which is the plug-in's
    // library and not the browser's program.
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&UpdateRequest::CurrentVersionRequest), &info) || !info.dli_fname) {
        return std::string();
    }
    std::string version = kv::appkit::Desktop::bundleVersion(info.dli_fname);
    if (version.size() > kMaxVersion) version.resize(kMaxVersion);
    return version;
}

void UpdateRequest::StartUpdateInfoApp() {
    std::string message =
        "Current version:\t" + m_currentVersion + "\n" + "Available version:\t" + m_availableVersion;
    kv::appkit::Desktop::alert(AlertTitle, message, {"Update now", "Cancel"}, 0);
    // The download steps (installer, browser extension) have no meaning on this platform: nothing
    // is fetched or run. The check is over either way.
    Release();
}

}  // namespace quorvant::util
