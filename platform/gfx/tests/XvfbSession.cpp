/*
 * Runs a private X server and window manager for a test and queries windows there through
 * command-line tools. The constructor first gets a display name from the server, because openbox
 * and later commands need it in DISPLAY, then waits until the window manager really handles
 * windows. A failed start leaves a text in m_error. The destructor takes things down in reverse:
 * probe connection, window manager, server.
 */
#include "XvfbSession.h"

#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace kv::gfx::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Asks the child to end, reaps it, and kills it if it outlasts five seconds. waitpid answers 0
// while the child runs, so its pid or an error ends the loop. The reset to -1 keeps a second call
// from signalling a reused process id.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

}  // namespace

pid_t XvfbSession::spawn(const std::vector<std::string>& argv, int keepFd, const std::string& errorFile) {
    // Everything the child needs is made before the fork: this process has threads.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    // An inherited DISPLAY is dropped, since with two entries the child could find the wrong one.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) envText.emplace_back(*e);
    if (!m_display.empty()) envText.push_back("DISPLAY=" + m_display);
    std::vector<char*> env;
    // Pointers are taken only once envText is complete: a growing vector moves its strings and
    // would leave earlier pointers dangling.
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = ::fork();
    // The parent leaves here, also with -1 when fork fails, a value stop() ignores.
    if (pid != 0) return pid;
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    int errors = errorFile.empty() ? devnull : ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(errors < 0 ? devnull : errors, 2);
    // Keeps the child from holding the test process's pipes and sockets open; a keepFd of -1
    // spares none.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keepFd) ::close(fd);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
}

// Xvfb picks a free display number itself and writes it to the descriptor; two servers starting at
// once can both pick one number, and the loser exits: it is started again.
std::string XvfbSession::startServer(const std::string& screen) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::string errorFile = "/tmp/kv-xvfb-" + std::to_string(::getpid()) + ".log";
    m_xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                    "-noreset"},
                   fds[1], errorFile);
    ::close(fds[1]);
    std::string number;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && (number.empty() || number.back() != '\n')) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        // The parent has closed its write end, so a server that exits early gives end of file here
        // and the wait ends at once, not after 20 seconds.
        if (::read(fds[0], &c, 1) != 1) break;
        number.push_back(c);
    }
    ::close(fds[0]);
    // Without the newline the number may be cut short: "9" could be the start of "99\n", which
    // becomes ":99".
    if (number.empty() || number.back() != '\n') {
        stop(m_xvfb);
        FILE* log = std::fopen(errorFile.c_str(), "r");
        char line[256];
        while (log && std::fgets(line, sizeof line, log)) m_serverLog = line;
        if (log) std::fclose(log);
        std::remove(errorFile.c_str());
        return {};
    }
    std::remove(errorFile.c_str());
    number.pop_back();
    return ":" + number;
}

XvfbSession::XvfbSession(int width, int height) {
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    for (int attempt = 0; attempt < 8 && m_display.empty(); ++attempt) {
        // The process id spreads out test processes that collided: pid 1000 at attempt 1 gives
        // 37101 % 400 = 301, so a wait of 351 ms.
        if (attempt > 0)
            std::this_thread::sleep_for(
                std::chrono::milliseconds(50 + (::getpid() * 37 + attempt * 101) % 400));
        m_display = startServer(screen);
    }
    if (m_display.empty()) {
        m_error = "Xvfb did not start (is it installed?): " + m_serverLog;
        return;
    }
    m_wm = spawn({"openbox", "--sm-disable"}, -1, {});
    if (!waitForWindowManager()) m_error = "openbox did not take over the display";
}

XvfbSession::~XvfbSession() {
    // Closed while the server still runs: Xlib's default handler ends the process when a
    // connection is lost.
    if (m_probe) XCloseDisplay(m_probe);
    stop(m_wm);
    stop(m_xvfb);
}

// openbox announces itself before it manages windows, and drops a map request that comes in
// between: it counts as ready once it has shown a probe window of its own.
bool XvfbSession::waitForWindowManager() {
    // Both waits share this deadline; if the property never appears, no probe is made and the
    // answer is false.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline &&
           run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Display* dpy = m_probe = XOpenDisplay(m_display.c_str());
    if (!dpy) return false;
    bool ready = false;
    // Each round maps a new window, because one whose map request was dropped would not become
    // viewable later.
    while (!ready && Clock::now() < deadline) {
        ::Window probe = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
        XMapWindow(dpy, probe);
        XSync(dpy, False);
        auto retry = Clock::now() + std::chrono::seconds(1);
        while (!ready && Clock::now() < retry) {
            XWindowAttributes attrs;
            ready = XGetWindowAttributes(dpy, probe, &attrs) && attrs.map_state == IsViewable;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        XDestroyWindow(dpy, probe);
        XSync(dpy, False);
    }
    return ready;
}

std::string XvfbSession::run(const std::string& command) const {
    // The shell parses this line: in a pipeline the assignment reaches only the first command, the
    // redirection only the last.
    std::string line = "DISPLAY=" + m_display + " " + command + " 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 512> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

WindowGeometry XvfbSession::geometry(unsigned long xid) const {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", xid);
    std::string info = run(std::string("xwininfo -id ") + id);
    WindowGeometry g;
    // Answers -1 for a missing label, as when xwininfo fails and info is empty. The search is
    // case-sensitive, so "Width:" does not match "Border width:".
    auto number = [&](const std::string& label) {
        auto at = info.find(label);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
    };
    g.x = number("Absolute upper-left X:");
    g.y = number("Absolute upper-left Y:");
    g.width = number("Width:");
    g.height = number("Height:");
    g.viewable = info.find("IsViewable") != std::string::npos;
    // xwininfo: Window id: 0x400002 "Video Window"
    auto open = info.find('"');
    auto close = open == std::string::npos ? open : info.find('"', open + 1);
    if (close != std::string::npos) g.title = info.substr(open + 1, close - open - 1);
    return g;
}

}  // namespace kv::gfx::testing
