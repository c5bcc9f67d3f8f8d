/*
 * Stands in for the desktop with state held in the process: the screen frame and mouse position
 * are whatever the setters last stored, copied in and out under one lock. The bundle queries share
 * no state; they work from the executable's path and read the property list afresh on each call.
 * An alert waits for nobody: it is printed to stderr and answered with its default button.
 */
#include "Desktop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kv::appkit {
namespace {

std::mutex g_lock;
Rect g_screen{0, 0, 1920, 1080};
Point g_mouse{};

// Purely textual: "/A/Contents/MacOS/app" gives "/A/Contents/", whatever the folders are called. A
// path with fewer than two slashes gives an empty string.
std::string contentsFolder(const std::string& executablePath) {
    // .../Contents/MacOS/<executable> -> .../Contents/
    auto slash = executablePath.rfind('/');
    if (slash == std::string::npos) return {};
    std::string macos = executablePath.substr(0, slash);
    slash = macos.rfind('/');
    if (slash == std::string::npos) return {};
    return macos.substr(0, slash + 1);
}

std::string plistValue(const std::string& plist, const std::string& key) {
    auto at = plist.find("<key>" + key + "</key>");
    if (at == std::string::npos) return {};
    auto open = plist.find("<string>", at);
    if (open == std::string::npos) return {};
    // Steps over the opening tag, which is 8 characters long.
    open += 8;
    auto close = plist.find("</string>", open);
    if (close == std::string::npos) return {};
    return plist.substr(open, close - open);
}

}  // namespace

Rect Desktop::mainScreenFrame() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_screen;
}

void Desktop::setMainScreenFrame(const Rect& frame) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_screen = frame;
}

Point Desktop::mouseLocation() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_mouse;
}

void Desktop::setMouseLocation(const Point& where) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_mouse = where;
}

std::string Desktop::processName() {
    return program_invocation_short_name;
}

std::string Desktop::bundleResourceFolder(const std::string& executablePath) {
    // The environment overrides the path, and an empty value counts as unset. Both branches return
    // a trailing slash, so callers can append a file name directly.
    if (const char* folder = std::getenv("KV_BUNDLE_RESOURCES"); folder && *folder) {
        std::string path(folder);
        if (path.back() != '/') path += '/';
        return path;
    }
    std::string contents = contentsFolder(executablePath);
    return contents.empty() ? std::string() : contents + "Resources/";
}

std::string Desktop::bundleVersion(const std::string& executablePath) {
    std::string contents = contentsFolder(executablePath);
    if (contents.empty()) return {};
    std::ifstream in(contents + "Info.plist");
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    std::string version = plistValue(text.str(), "CFBundleShortVersionString");
    // An absent key and an empty value look alike here, and both fall back to the second key.
    return version.empty() ? plistValue(text.str(), "CFBundleVersion") : version;
}

int Desktop::alert(const std::string& title, const std::string& message,
                   const std::vector<std::string>& buttons, int defaultButton) {
    // The label is only for the log line; an index out of range prints an empty one and is still
    // returned unchanged.
    std::string answer = defaultButton >= 0 && static_cast<size_t>(defaultButton) < buttons.size()
                             ? buttons[static_cast<size_t>(defaultButton)]
                             : std::string();
    std::fprintf(stderr, "alert: %s: %s [%s]\n", title.c_str(), message.c_str(), answer.c_str());
    return defaultButton;
}

}  // namespace kv::appkit
