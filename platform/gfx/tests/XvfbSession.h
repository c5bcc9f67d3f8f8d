// A private X display for a test: Xvfb on a display number of its own choosing, with openbox as the
// window manager, and the outside tools (xwininfo, xprop, xdotool) run against it.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

struct _XDisplay;

namespace kv::gfx::testing {

// What xwininfo says of a window: its place from the screen's top left, its size, whether it is
// viewable, and its title.
struct WindowGeometry {
    int x = -1, y = -1, width = -1, height = -1;
    bool viewable = false;
    std::string title;
};

class XvfbSession {
  public:
    // Starts both; check ok() and error().
    XvfbSession(int width, int height);
    ~XvfbSession();
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    const std::string& display() const { return m_display; }  // ":N"

    // Runs a command line with DISPLAY set to this session; answers its standard output.
    std::string run(const std::string& command) const;
    // xwininfo of the X window `xid`.
    WindowGeometry geometry(unsigned long xid) const;

  private:
    pid_t spawn(const std::vector<std::string>& argv, int keepFd, const std::string& errorFile);
    std::string startServer(const std::string& screen);
    bool waitForWindowManager();

    std::string m_display;
    std::string m_error;
    std::string m_serverLog;  // the last line Xvfb wrote when it failed
    pid_t m_xvfb = -1;
    pid_t m_wm = -1;
    // The connection that made the window manager's probe windows stays open for the session: a
    // window manager still working through a closed client's windows would otherwise act on the
    // next client's windows, which the server gives the same ids.
    _XDisplay* m_probe = nullptr;
};

}  // namespace kv::gfx::testing
