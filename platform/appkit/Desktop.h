// Desktop services a plug-in asks its host platform for: screen, mouse, process, bundles, alerts.
#pragma once

#include <string>
#include <vector>

namespace kv::appkit {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct Point {
    double x = 0;
    double y = 0;
};

class Desktop {
  public:
    // Frame of the main screen, origin at the bottom left. Headless: 1920 x 1080 unless a window
    // system has reported its own.
    static Rect mainScreenFrame();
    static void setMainScreenFrame(const Rect& frame);

    // Last mouse location the window system reported, in screen coordinates.
    static Point mouseLocation();
    static void setMouseLocation(const Point& where);

    static std::string processName();

    // A bundle is the folder layout <name>.<ext>/Contents/MacOS/<executable>; these take the path of
    // the executable. The resource folder is Contents/Resources beside it unless the environment
    // variable KV_BUNDLE_RESOURCES names another folder.
    static std::string bundleResourceFolder(const std::string& executablePath);
    // The CFBundleShortVersionString (else CFBundleVersion) of Contents/Info.plist; empty when none.
    static std::string bundleVersion(const std::string& executablePath);

    // Headless alert: logged on standard error and answered with the default button at once.
    static int alert(const std::string& title, const std::string& message,
                     const std::vector<std::string>& buttons, int defaultButton);
};

}  // namespace kv::appkit
