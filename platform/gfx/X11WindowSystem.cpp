/*
 * Shows windows and pop-up menus on an X display and turns X input into Events. A watcher thread
 * polls the connection without reading it; when data arrives it posts a drain task, and the main
 * thread reads the queue and hands each X event to handle. From there events go to deliver, to the
 * open menu or into the window records. The watcher and the main thread share the drain flags
 * under one lock. X counts y downwards from the top while Rect and Point count upwards from the
 * bottom, so positions are flipped at each crossing.
 */
#include "X11WindowSystem.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Canvas.h"
#include "GfxLog.h"
#include "MainRunLoop.h"
#include "Menu.h"
#include "Window.h"

namespace kv::gfx {
namespace {

// The action codes a _NET_WM_STATE message carries in its first data word.
constexpr long kStateRemove = 0, kStateAdd = 1;
constexpr double kMenuItemHeight = 22, kMenuWidth = 200;

// Key codes of the keyboard the controls were written for, for the keys worth naming.
unsigned short macKeyCode(KeySym sym) {
    static const std::map<KeySym, unsigned short> table = {
        {XK_a, 0},       {XK_s, 1},      {XK_d, 2},       {XK_f, 3},      {XK_h, 4},      {XK_g, 5},
        {XK_z, 6},       {XK_x, 7},      {XK_c, 8},       {XK_v, 9},      {XK_b, 11},     {XK_q, 12},
        {XK_w, 13},      {XK_e, 14},     {XK_r, 15},      {XK_y, 16},     {XK_t, 17},     {XK_o, 31},
        {XK_u, 32},      {XK_i, 34},     {XK_p, 35},      {XK_l, 37},     {XK_j, 38},     {XK_k, 40},
        {XK_n, 45},      {XK_m, 46},     {XK_Return, 36}, {XK_Tab, 48},   {XK_space, 49}, {XK_BackSpace, 51},
        {XK_Escape, 53}, {XK_Left, 123}, {XK_Right, 124}, {XK_Down, 125}, {XK_Up, 126},   {XK_Delete, 117},
    };
    // Keys outside the table, digits for instance, come out as kKeyCodeUnknown rather than being
    // dropped.
    auto it = table.find(sym);
    return it == table.end() ? kKeyCodeUnknown : it->second;
}

// Xlib's own handler ends the process on any protocol error; ours logs it. Errors of requests that
// may fail by design (a key another client has grabbed) are only logged.
int logXError(Display* dpy, XErrorEvent* error) {
    char text[256];
    XGetErrorText(dpy, error->error_code, text, sizeof text);
    GfxLog::error(std::string("X error: ") + text + " (request " + std::to_string(int(error->request_code)) +
                  ")");
    // Xlib ignores the value an error handler returns.
    return 0;
}

// Seconds on a steady clock, so the intervals measured from lastRequest are not upset when the
// wall clock is set. The origin is arbitrary: compare these values only with each other.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Half a pixel of tolerance absorbs the rounding to whole pixels: a requested x of 100.4 goes to
// the server as 100 and is still recognised when it comes back.
bool sameRect(const Rect& a, const Rect& b) {
    return std::abs(a.x - b.x) < 0.5 && std::abs(a.y - b.y) < 0.5 && std::abs(a.width - b.width) < 0.5 &&
           std::abs(a.height - b.height) < 0.5;
}

}  // namespace

// The connection and everything known about the windows on it. Apart from the drain flags, its
// records are used on the main thread.
struct X11WindowSystem::Impl {
    struct Win {
        ::Window xwin = 0;
        // In screen coordinates with the origin at the bottom left, as last requested by us or
        // accepted from the window manager.
        Rect content;
        unsigned style = 0;
        bool above = false;
        bool fullScreen = false;
        // Decides how states reach the window manager: by property while false, by message while
        // true.
        bool mapped = false;
        // The height the server last reported, which may differ from content for a while; event
        // positions are flipped with this one.
        int nativeHeight = 0;
        std::deque<Rect> requested;  // our own recent geometry requests, whose echoes are no news
        double lastRequest = 0;      // when we last placed the window
        // Times we have put our geometry back since the last request; it stops at 10.
        int reasserted = 0;
        // Kept so that Expose can repaint without asking the window to draw again.
        Image image;
    };
    // The one menu that can be open; xwin is 0 when there is none.
    struct ShownMenu {
        ::Window xwin = 0;
        // Runs parallel to titles, index for index. The titles are copies, so the menu can be
        // drawn even after an item has been destroyed.
        std::vector<std::weak_ptr<MenuItem>> items;
        std::vector<std::string> titles;
        // Index of the row under the pointer, or -1 for none.
        int highlighted = -1;
        Image image;
    };

    X11WindowSystem* owner;
    Display* dpy = nullptr;
    int screen = 0;
    ::Window root = 0;
    int screenWidth = 0, screenHeight = 0;
    GC gc = nullptr;
    Atom wmProtocols, wmDelete, wmState, stateAbove, stateFullScreen, motifHints, netWmName, utf8;
    WindowId nextId = 1;
    std::map<WindowId, Win> windows;
    // The reverse of windows, used to route events; both maps must be changed together.
    std::map<::Window, WindowId> byNative;
    ShownMenu menu;
    bool keyGrabbed = false;

    // Watcher thread and its hand-over to the main thread.
    int wakeFd = -1;
    std::thread watcher;
    // Guards drainPending and stopping, the two flags the watcher shares with the main thread.
    std::mutex lock;
    std::condition_variable drained;
    // True from the moment a drain is requested until the queue has been emptied; the watcher does
    // not poll meanwhile.
    bool drainPending = false;
    bool stopping = false;
    // Posted drains hold a weak reference to this and do nothing once the Impl is gone.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    explicit Impl(X11WindowSystem* o) : owner(o) {}

    // False means that the atom is created if the server does not have it yet.
    Atom atom(const char* name) { return XInternAtom(dpy, name, False); }
    // Turns a top edge measured downwards into a bottom edge measured upwards: on a screen 1080
    // high, a window 300 high with its top at 100 has its bottom at 1080 - 100 - 300 = 680. With 0
    // as yTop and a rectangle's maxY as height it works the other way: 1080 - 980 = 100.
    double flipY(double yTop, double height) const { return screenHeight - yTop - height; }

    void watch();
    void requestDrain();
    void drain();
    void handle(XEvent& ev);
    void handleConfigure(WindowId id, Win& w, XConfigureEvent& ev);
    void handleKey(XKeyEvent& ev, bool release);
    void handleMenuEvent(XEvent& ev);
    void closeMenu();
    void drawMenu();
    void netWmState(Win& w, Atom state, bool on);
    void writeStateProperty(Win& w);
    void applyMotif(Win& w);
    void applySizeHints(Win& w);
    void put(::Window xwin, const Image& image);
    // A call that waits for the server's reply may move events from the socket into Xlib's queue.
    // The descriptor then no longer looks readable and the watcher would sleep on, so a drain is
    // requested here.
    void afterRoundTrip() {
        if (XQLength(dpy) > 0) requestDrain();
    }
};

// Throws when the display cannot be opened, before any thread or window exists;
// WindowSystem::shared then falls back to the headless system.
X11WindowSystem::X11WindowSystem(const std::string& displayName) : d(std::make_unique<Impl>(this)) {
    d->dpy = XOpenDisplay(displayName.c_str());
    if (!d->dpy) throw std::runtime_error("cannot open X display " + displayName);
    // The handler applies to the whole process, not just to this connection.
    XSetErrorHandler(logXError);
    d->screen = DefaultScreen(d->dpy);
    d->root = RootWindow(d->dpy, d->screen);
    d->screenWidth = DisplayWidth(d->dpy, d->screen);
    d->screenHeight = DisplayHeight(d->dpy, d->screen);
    d->gc = XCreateGC(d->dpy, d->root, 0, nullptr);
    d->wmProtocols = d->atom("WM_PROTOCOLS");
    d->wmDelete = d->atom("WM_DELETE_WINDOW");
    d->wmState = d->atom("_NET_WM_STATE");
    d->stateAbove = d->atom("_NET_WM_STATE_ABOVE");
    d->stateFullScreen = d->atom("_NET_WM_STATE_FULLSCREEN");
    d->motifHints = d->atom("_MOTIF_WM_HINTS");
    d->netWmName = d->atom("_NET_WM_NAME");
    d->utf8 = d->atom("UTF8_STRING");
    XSelectInput(d->dpy, d->root, KeyPressMask | KeyReleaseMask);
    XSync(d->dpy, False);
    d->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because the watcher uses the connection and wakeFd straight away.
    d->watcher = std::thread([impl = d.get()] { impl->watch(); });
}

// The watcher may be waiting on the condition or inside poll, so both are woken. It has to be
// joined before the descriptor and the display it uses are closed.
X11WindowSystem::~X11WindowSystem() {
    {
        std::lock_guard<std::mutex> guard(d->lock);
        d->stopping = true;
    }
    d->drained.notify_all();
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(d->wakeFd, &one, sizeof one);
    d->watcher.join();
    ::close(d->wakeFd);
    d->closeMenu();
    for (auto& [id, w] : d->windows) XDestroyWindow(d->dpy, w.xwin);
    XFreeGC(d->dpy, d->gc);
    XCloseDisplay(d->dpy);
}

// Waits for input without reading it, so that Xlib's queue is handled on the main thread alone.
// Each round first waits for the previous drain to finish.
void X11WindowSystem::Impl::watch() {
    int fd = ConnectionNumber(dpy);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock);
            // The main thread reads the connection; wait until it has, or the descriptor stays readable.
            drained.wait(guard, [this] { return stopping || !drainPending; });
            if (stopping) return;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // A poll interrupted by a signal ends up here and is simply tried again.
        if (::poll(fds, 2, -1) < 0) continue;
        // Nothing but the destructor writes to wakeFd, so activity on it means stop.
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            GfxLog::error("the X display connection has closed");
            return;
        }
        if (fds[0].revents & POLLIN) requestDrain();
    }
}

// May be called from the watcher or the main thread. Requests made while one is pending collapse
// into it, so at most one drain is queued.
void X11WindowSystem::Impl::requestDrain() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (drainPending || stopping) return;
        drainPending = true;
    }
    std::weak_ptr<int> token = alive;
    appkit::MainRunLoop::main().post(
        [this, token] {
            if (token.expired()) return;
            drain();
        },
        WindowSystem::taskOwner());
}

// Handling an event can bring more into the queue, so the loop asks again each time. The flag is
// cleared only after the queue is empty; the watcher then resumes polling.
void X11WindowSystem::Impl::drain() {
    while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        drainPending = false;
    }
    drained.notify_all();
}

void X11WindowSystem::Impl::handle(XEvent& ev) {
    // While a menu is shown the pointer is grabbed for it: its events all name the menu's window.
    if (menu.xwin && ev.xany.window == menu.xwin) {
        handleMenuEvent(ev);
        return;
    }
    // Key events named after the root come from the global Escape grab and have no window of ours
    // yet; handleKey finds the target.
    if ((ev.type == KeyPress || ev.type == KeyRelease) && ev.xkey.window == root) {
        handleKey(ev.xkey, ev.type == KeyRelease);
        return;
    }
    auto found = byNative.find(ev.xany.window);
    // Events still queued for a window that destroyWindow has already removed end here.
    if (found == byNative.end()) return;
    WindowId id = found->second;
    // The reference points into the map, so it must not be used after a call that may destroy the
    // window.
    Win& w = windows[id];
    Event e;
    e.timestamp = now();
    // Flips y to count from the window's bottom edge: in a window 300 high, a click 20 below the
    // top is at y = 280.
    auto at = [&](int x, int y) { return Point{double(x), double(w.nativeHeight - y)}; };
    switch (ev.type) {
        case ButtonPress:
        case ButtonRelease: {
            bool press = ev.type == ButtonPress;
            // Buttons other than left and right are dropped, including 4 and 5, which X uses for
            // the wheel.
            if (ev.xbutton.button == Button1) {
                e.type = press ? Event::Type::LeftMouseDown : Event::Type::LeftMouseUp;
            } else if (ev.xbutton.button == Button3) {
                e.type = press ? Event::Type::RightMouseDown : Event::Type::RightMouseUp;
            } else {
                return;
            }
            e.locationInWindow = at(ev.xbutton.x, ev.xbutton.y);
            owner->deliver(id, e);
            return;
        }
        case MotionNotify:
            e.type =
                (ev.xmotion.state & Button1Mask) ? Event::Type::LeftMouseDragged : Event::Type::MouseMoved;
            e.locationInWindow = at(ev.xmotion.x, ev.xmotion.y);
            owner->deliver(id, e);
            return;
        case EnterNotify:
        case LeaveNotify:
            // Crossings caused by a pointer grab starting or ending, as when a menu opens, are not
            // real movements of the pointer.
            if (ev.xcrossing.mode != NotifyNormal) return;
            e.type = ev.type == EnterNotify ? Event::Type::MouseEntered : Event::Type::MouseExited;
            e.locationInWindow = at(ev.xcrossing.x, ev.xcrossing.y);
            owner->deliver(id, e);
            return;
        case KeyPress:
        case KeyRelease:
            handleKey(ev.xkey, ev.type == KeyRelease);
            return;
        case ConfigureNotify:
            handleConfigure(id, w, ev.xconfigure);
            return;
        case MapNotify:
            w.mapped = true;
            return;
        case UnmapNotify:
            w.mapped = false;
            return;
        case Expose:
            // count is the number of Expose events still to follow; the whole image is redrawn
            // once, at the last of them.
            if (ev.xexpose.count == 0 && !w.image.isEmpty()) put(w.xwin, w.image);
            return;
        case ClientMessage:
            // The window manager's close button hides the window; the application decides its end.
            if (ev.xclient.message_type == wmProtocols && Atom(ev.xclient.data.l[0]) == wmDelete) {
                // An id without a registered window is ignored.
                if (auto* window = owner->windowWithId(id)) window->orderOut();
            }
            return;
        default:
            return;
    }
}

void X11WindowSystem::Impl::handleKey(XKeyEvent& key, bool release) {
    // A key repeat arrives as a release followed at once by a press of the same key: not a release.
    if (release && XEventsQueued(dpy, QueuedAfterReading) > 0) {
        XEvent next;
        XPeekEvent(dpy, &next);
        // Peeking leaves the press in the queue, so a held key gives a run of KeyDown events and a
        // single KeyUp at the end.
        if (next.type == KeyPress && next.xkey.time == key.time && next.xkey.keycode == key.keycode) return;
    }
    Event e;
    e.type = release ? Event::Type::KeyUp : Event::Type::KeyDown;
    // Index 0 is the unshifted symbol, so letters arrive in lower case, as the table has them,
    // whatever Shift is doing.
    e.keyCode = macKeyCode(XLookupKeysym(&key, 0));
    e.timestamp = now();
    ::Window target = key.window;
    if (key.window == root) {
        // A grabbed key: for our focused window it is an ordinary key, else another application's.
        int revert = 0;
        // Replaces target with the window that has the keyboard focus.
        XGetInputFocus(dpy, &target, &revert);
    }
    auto found = byNative.find(target);
    if (found != byNative.end()) {
        Win& w = windows[found->second];
        e.locationInWindow = {double(key.x), double(w.nativeHeight - key.y)};
        owner->deliver(found->second, e);
    } else if (release) {
        // Focus is in none of our windows. Monitors hear of releases only, so a press is dropped
        // here.
        owner->deliverGlobalKeyUp(e);
    }
}

// Sorts a reported geometry into three cases: an echo of our own request, which is ignored; a
// quick override by the window manager, which is answered with our geometry; or a real change,
// which is stored and passed on to the window.
void X11WindowSystem::Impl::handleConfigure(WindowId id, Win& w, XConfigureEvent& ev) {
    // Taken over before any early return, since even a geometry we are about to contest is the one
    // mouse events refer to for now.
    w.nativeHeight = ev.height;
    int x = ev.x, y = ev.y;
    // A synthetic event from the window manager already speaks in root coordinates.
    if (!ev.send_event) {
        // A real event speaks in the decorating parent's coordinates; ask for the root's.
        ::Window child;
        XTranslateCoordinates(dpy, w.xwin, root, 0, 0, &x, &y, &child);
        afterRoundTrip();
    }
    Rect content{double(x), flipY(y, ev.height), double(ev.width), double(ev.height)};
    for (const Rect& r : w.requested)
        if (sameRect(r, content)) return;
    // Right after we placed the window, a different geometry is the window manager still acting on
    // an earlier state (leaving full screen restores its own idea of the frame): ours stands.
    if (now() - w.lastRequest < 2.0 && w.reasserted < 10) {
        // Counted so that a window manager that insists cannot keep this going: after ten
        // attempts, or two seconds after the last request, its geometry is accepted.
        ++w.reasserted;
        XMoveResizeWindow(dpy, w.xwin, int(w.content.x), int(flipY(0, w.content.maxY())),
                          unsigned(std::max(1.0, w.content.width)),
                          unsigned(std::max(1.0, w.content.height)));
        XFlush(dpy);
        return;
    }
    // Stored before the window is told, so that if it asks for the same rectangle in reply,
    // setContentRect finds nothing to do.
    w.content = content;
    owner->nativeContentChanged(id, content);
}

// Sends the whole image to the window's top-left corner without scaling it. The pixels are passed
// on unconverted, so the visual has to have the matching layout: red in bits 16 to 23 and blue in
// the lowest eight.
void X11WindowSystem::Impl::put(::Window xwin, const Image& image) {
    Visual* visual = DefaultVisual(dpy, screen);
    if (DefaultDepth(dpy, screen) < 24 || visual->red_mask != 0xff0000 || visual->blue_mask != 0xff) {
        GfxLog::error("X display has no 24-bit true-colour visual; nothing shown");
        return;
    }
    // The image's bytes B, G, R, A are the visual's pixels on a little-endian server; alpha is ignored,
    // which shows the premultiplied colours over black.
    XImage* xi = XCreateImage(dpy, visual, unsigned(DefaultDepth(dpy, screen)), ZPixmap, 0,
                              reinterpret_cast<char*>(const_cast<std::uint8_t*>(image.data())),
                              unsigned(image.width()), unsigned(image.height()), 32, image.stride());
    if (!xi) return;
    // States the order of the bytes in memory, so that Xlib can swap them if the server wants
    // another.
    xi->byte_order = LSBFirst;
    XPutImage(dpy, xwin, gc, xi, 0, 0, 0, 0, unsigned(image.width()), unsigned(image.height()));
    xi->data = nullptr;  // the image's bytes stay the Image's
    // Frees the data pointer as well when it is set, hence the null above.
    XDestroyImage(xi);
    XFlush(dpy);
}

// Replaces the whole list, so an empty one clears earlier states. Xlib takes format 32 items as
// longs, even where a long has 64 bits, which is why the vector holds long.
void X11WindowSystem::Impl::writeStateProperty(Win& w) {
    std::vector<long> states;
    if (w.above) states.push_back(long(stateAbove));
    if (w.fullScreen) states.push_back(long(stateFullScreen));
    XChangeProperty(dpy, w.xwin, wmState, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.data()), int(states.size()));
}

// The caller must update above or fullScreen in w first: for an unmapped window the property is
// rebuilt from those fields, and state and on are not looked at.
void X11WindowSystem::Impl::netWmState(Win& w, Atom state, bool on) {
    if (!w.mapped) {
        // Before mapping the window manager reads the property itself.
        writeStateProperty(w);
        return;
    }
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w.xwin;
    ev.xclient.message_type = wmState;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = on ? kStateAdd : kStateRemove;
    ev.xclient.data.l[1] = long(state);
    ev.xclient.data.l[3] = 1;  // a normal application
    // Requests to the window manager go to the root window with these two masks, which is where it
    // listens for them.
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy);
}

// Asks for a frame when the style has kTitled and for a bare window otherwise.
void X11WindowSystem::Impl::applyMotif(Win& w) {
    // flags: decorations given; decorations: all of them, or none.
    long hints[5] = {2, 0, (w.style & Window::kTitled) ? 1 : 0, 0, 0};
    XChangeProperty(dpy, w.xwin, motifHints, motifHints, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(hints), 5);
}

// Must be repeated whenever content, style or fullScreen changes, because the hints are computed
// from them.
void X11WindowSystem::Impl::applySizeHints(Win& w) {
    XSizeHints* hints = XAllocSizeHints();
    // Static gravity: the window manager keeps the content where we put it and decorates around it.
    hints->flags = USPosition | USSize | PWinGravity;
    hints->x = int(w.content.x);
    hints->y = int(flipY(0, w.content.maxY()));
    hints->width = int(w.content.width);
    hints->height = int(w.content.height);
    hints->win_gravity = StaticGravity;
    // Equal minimum and maximum sizes fix the window's size. Full screen is exempt, or the window
    // manager could not enlarge a fixed window to the screen.
    if (!(w.style & Window::kResizable) && !w.fullScreen) {
        hints->flags |= PMinSize | PMaxSize;
        hints->min_width = hints->max_width = hints->width;
        hints->min_height = hints->max_height = hints->height;
    }
    XSetWMNormalHints(dpy, w.xwin, hints);
    XFree(hints);
}

// Creates the window unmapped; setVisible shows it later. Properties the window manager looks at
// on mapping, such as size hints and decorations, are set before that.
WindowSystem::WindowId X11WindowSystem::createWindow(const Rect& content, unsigned style,
                                                     const std::string& title) {
    Impl::Win w;
    w.content = content;
    // Lets handleConfigure recognise the first report of this geometry as our own.
    w.requested.push_back(content);
    w.style = style;
    // Stands in until the first ConfigureNotify brings the real height.
    w.nativeHeight = std::max(1, int(content.height));
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(d->dpy, d->screen);
    attrs.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | EnterWindowMask | LeaveWindowMask | KeyPressMask | KeyReleaseMask;
    int top = int(d->flipY(0, content.maxY()));
    // X rejects a width or height of zero, so both are raised to at least 1.
    w.xwin = XCreateWindow(d->dpy, d->root, int(content.x), top, unsigned(std::max(1.0, content.width)),
                           unsigned(std::max(1.0, content.height)), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    // With this protocol set, the close button sends a message, which handle answers, instead of
    // cutting the client off.
    XSetWMProtocols(d->dpy, w.xwin, &d->wmDelete, 1);
    XClassHint* classHint = XAllocClassHint();
    std::string resName = appkit::Desktop::processName();
    // The hint borrows the string's buffer, so resName has to live until XSetClassHint has run;
    // XFree releases the structure alone.
    classHint->res_name = resName.data();
    classHint->res_class = resName.data();
    XSetClassHint(d->dpy, w.xwin, classHint);
    XFree(classHint);
    // Window managers and desktop tools tell one process's windows from another's by this.
    const long pid = long(::getpid());
    XChangeProperty(d->dpy, w.xwin, d->atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    d->applySizeHints(w);
    d->applyMotif(w);
    WindowId id = d->nextId++;
    d->byNative[w.xwin] = id;
    // Has to come before setTitle, which looks the window up by id.
    d->windows[id] = w;
    setTitle(id, title);
    XFlush(d->dpy);
    return id;
}

void X11WindowSystem::destroyWindow(WindowId id) {
    auto it = d->windows.find(id);
    if (it == d->windows.end()) return;
    d->byNative.erase(it->second.xwin);
    XDestroyWindow(d->dpy, it->second.xwin);
    d->windows.erase(it);
    XFlush(d->dpy);
}

// Records the rectangle as an expected echo before asking the server for it, and restarts the
// period in which handleConfigure defends it.
void X11WindowSystem::setContentRect(WindowId id, const Rect& content) {
    auto it = d->windows.find(id);
    if (it == d->windows.end()) return;
    Impl::Win& w = it->second;
    if (sameRect(w.content, content)) return;
    w.content = content;
    w.requested.push_back(content);
    // Several requests can be under way at once while a window is dragged or animated; the last
    // eight are remembered.
    if (w.requested.size() > 8) w.requested.pop_front();
    w.lastRequest = now();
    w.reasserted = 0;
    d->applySizeHints(w);
    XMoveResizeWindow(d->dpy, w.xwin, int(content.x), int(d->flipY(0, content.maxY())),
                      unsigned(std::max(1.0, content.width)), unsigned(std::max(1.0, content.height)));
    XFlush(d->dpy);
}

// Sets the title twice: the old WM_NAME through XStoreName, and _NET_WM_NAME with its bytes marked
// as UTF-8.
void X11WindowSystem::setTitle(WindowId id, const std::string& title) {
    auto it = d->windows.find(id);
    if (it == d->windows.end()) return;
    XStoreName(d->dpy, it->second.xwin, title.c_str());
    XChangeProperty(d->dpy, it->second.xwin, d->netWmName, d->utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    XFlush(d->dpy);
}

void X11WindowSystem::setStyleMask(WindowId id, unsigned style) {
    auto it = d->windows.find(id);
    if (it == d->windows.end()) return;
    it->second.style = style;
    d->applyMotif(it->second);
    d->applySizeHints(it->second);
    XFlush(d->dpy);
}

// X gets just two levels, normal and above, so moving between two raised levels sends nothing.
void X11WindowSystem::setLevel(WindowId id, int level) {
    auto it = d->windows.find(id);
    if (it == d->windows.end()) return;
    bool above = level > Window::kNormalLevel;
    if (above == it->second.above) return;
    it->second.above = above;
    d->netWmState(it->second, d->stateAbove, above);
}

void X11WindowSystem::setVisible(WindowId id, bool visible) {
    auto it = d->windows.find(id);
    if (it == d->windows.end()) return;
    Impl::Win& w = it->second;
    if (visible) {
        // States changed while the window was hidden must be in the property before it is mapped,
        // because that is when the window manager reads them.
        d->writeStateProperty(w);
        // The window manager may place a window its own way when it first shows it: ours stands.
        w.lastRequest = now();
        w.reasserted = 0;
        XMapRaised(d->dpy, w.xwin);
        // Mapped windows take their states by message; take the map notification in first.
        XSync(d->dpy, False);
        // Set here because the MapNotify may still be waiting in the queue; a state change made
        // right after this call must already go by message.
        w.mapped = true;
    } else {
        XUnmapWindow(d->dpy, w.xwin);
        XSync(d->dpy, False);
        w.mapped = false;
    }
    d->afterRoundTrip();
}

// The flag is set first because both calls below read it, and the size limits are lifted before
// full screen is requested.
void X11WindowSystem::setFullScreen(WindowId id, bool on) {
    auto it = d->windows.find(id);
    if (it == d->windows.end()) return;
    if (on == it->second.fullScreen) return;
    it->second.fullScreen = on;
    d->applySizeHints(it->second);
    d->netWmState(it->second, d->stateFullScreen, on);
}

// Empty images are ignored and leave the previous picture in place. The image is stored as well as
// drawn, for later Expose events.
void X11WindowSystem::present(WindowId id, const Image& image) {
    auto it = d->windows.find(id);
    if (it == d->windows.end() || image.isEmpty()) return;
    it->second.image = image;
    d->put(it->second.xwin, image);
}

// Returns 0, which is no valid X window, for an unknown id.
unsigned long X11WindowSystem::nativeWindow(WindowId id) const {
    auto it = d->windows.find(id);
    return it == d->windows.end() ? 0 : it->second.xwin;
}

unsigned long X11WindowSystem::nativeMenuWindow() const {
    return d->menu.xwin;
}

Rect X11WindowSystem::mainScreenFrame() {
    return {0, 0, double(d->screenWidth), double(d->screenHeight)};
}

// X matches a grab's modifiers exactly, so each lock key combination needs a grab of its own, four
// in all.
void X11WindowSystem::globalKeyMonitoringChanged(bool on) {
    KeyCode escape = XKeysymToKeycode(d->dpy, XK_Escape);
    // Escape alone, with Caps Lock and with Num Lock: a grab of every modifier would collide with the
    // window manager's own key bindings.
    for (unsigned modifiers : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
        if (on && !d->keyGrabbed) {
            // The True lets an Escape meant for one of our own windows be reported there as usual;
            // otherwise the event names the root.
            XGrabKey(d->dpy, escape, modifiers, d->root, True, GrabModeAsync, GrabModeAsync);
        } else if (!on && d->keyGrabbed) {
            XUngrabKey(d->dpy, escape, modifiers, d->root);
        }
    }
    // Changed after the loop, since each of the four rounds tests the old value.
    d->keyGrabbed = on;
    XSync(d->dpy, False);
    d->afterRoundTrip();
}

// Replaces any open menu. The items must not be null, as their titles are read here.
void X11WindowSystem::popUpMenu(const std::vector<std::shared_ptr<MenuItem>>& items, Point screenPoint) {
    d->closeMenu();
    Impl::ShownMenu& m = d->menu;
    for (const auto& item : items) {
        m.items.push_back(item);
        m.titles.push_back(item->title());
    }
    // Two pixels of margin above and below the rows: three items give 22 * 3 + 4 = 70.
    int height = int(kMenuItemHeight * double(items.size())) + 4;
    XSetWindowAttributes attrs{};
    // Keeps the window manager from framing or moving the menu.
    attrs.override_redirect = True;
    attrs.background_pixel = WhitePixel(d->dpy, d->screen);
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    // The point is the menu's top-left corner.
    int top = d->screenHeight - int(screenPoint.y);
    m.xwin = XCreateWindow(d->dpy, d->root, int(screenPoint.x), top, unsigned(kMenuWidth), unsigned(height),
                           1, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(d->dpy, m.xwin);
    // With owner events off, clicks and movements anywhere on the screen are reported to the
    // menu's window, with coordinates relative to it; that is how a click outside can close it.
    XGrabPointer(d->dpy, m.xwin, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                 GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    d->drawMenu();
    XSync(d->dpy, False);
    d->afterRoundTrip();
}

// Redraws the whole menu into a fresh image, so no trace of an earlier highlight is left.
void X11WindowSystem::Impl::drawMenu() {
    if (!menu.xwin) return;
    int height = int(kMenuItemHeight * double(menu.titles.size())) + 4;
    menu.image = Image(int(kMenuWidth), height);
    {
        // The inner block ends the canvas before put reads the image.
        Canvas canvas(menu.image);
        canvas.setFillColor(Color{0.96, 0.96, 0.96, 1});
        canvas.fillRect({0, 0, kMenuWidth, double(height)});
        Font font{"Helvetica", 13};
        for (std::size_t i = 0; i < menu.titles.size(); ++i) {
            // The canvas counts y upwards. In a menu 70 high, row 1 has its top at 70 - 2 - 22 =
            // 46 and reaches down to 24, which matches the hit test in handleMenuEvent.
            double top = height - 2 - kMenuItemHeight * double(i);
            if (int(i) == menu.highlighted) {
                canvas.setFillColor(Color{0.2, 0.4, 0.85, 1});
                canvas.fillRect({0, top - kMenuItemHeight, kMenuWidth, kMenuItemHeight});
                canvas.setFillColor(Color{1, 1, 1, 1});
            } else {
                canvas.setFillColor(Color{0, 0, 0, 1});
            }
            canvas.drawText(menu.titles[i], font, {10, top - 16});
        }
    }
    put(menu.xwin, menu.image);
}

void X11WindowSystem::Impl::handleMenuEvent(XEvent& ev) {
    auto itemAt = [&](int x, int y) {
        if (x < 0 || x >= int(kMenuWidth) || y < 2) return -1;  // outside the menu
        // Undoes the layout of drawMenu: y = 30 gives (30 - 2) / 22, so row 1. In a menu of three,
        // y = 69 gives 3, which is past the last row and becomes -1.
        int index = int((y - 2) / kMenuItemHeight);
        return index < int(menu.titles.size()) ? index : -1;
    };
    switch (ev.type) {
        case Expose:
            drawMenu();
            return;
        case MotionNotify: {
            int index = itemAt(ev.xmotion.x, ev.xmotion.y);
            // Movement within one row does not cause a redraw.
            if (index != menu.highlighted) {
                menu.highlighted = index;
                drawMenu();
            }
            return;
        }
        case ButtonPress:
            // A press on a row does nothing yet; the choice is made on release.
            if (itemAt(ev.xbutton.x, ev.xbutton.y) < 0) closeMenu();
            return;
        case ButtonRelease: {
            int index = itemAt(ev.xbutton.x, ev.xbutton.y);
            if (index < 0) return;  // the release of the click that opened the menu, or a miss
            // Copied out first, because closeMenu empties the list.
            auto chosen = menu.items[std::size_t(index)];
            closeMenu();
            WindowSystem::chooseItem(chosen);
            return;
        }
        default:
            return;
    }
}

// Harmless when no menu is open. The reset sets xwin back to 0, which tells handle to route events
// normally again.
void X11WindowSystem::Impl::closeMenu() {
    if (!menu.xwin) return;
    XUngrabPointer(dpy, CurrentTime);
    XDestroyWindow(dpy, menu.xwin);
    XFlush(dpy);
    menu = ShownMenu{};
}

}  // namespace kv::gfx
