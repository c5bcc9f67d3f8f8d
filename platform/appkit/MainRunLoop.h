// The process's main run loop: posted tasks, timers and window events, served on the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace kv::appkit {

// A mouse event of one of the application's own windows, in window coordinates with the origin at
// the bottom left (as the window system reports it).
struct WindowMouseEvent {
    enum class Type { LeftDown, LeftUp, RightDown, RightUp, Moved, LeftDragged, Entered, Exited, Other };
    Type type = Type::Other;
    double x = 0;  // location in the window
    double y = 0;
    double contentHeight = 0;    // height of the window's content view
    std::uint64_t windowId = 0;  // 0: no window
};

class MainRunLoop {
  public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    // Tag naming who posted a task or made a timer, so that an unloading module can drop its own work.
    // A plug-in tags its work with its NPP instance: the host purges that tag before it unloads it.
    using Owner = const void*;
    using TimerId = std::uint64_t;
    using EventMonitor = std::function<void(const WindowMouseEvent&)>;

    // The process-wide loop.
    static MainRunLoop& main();

    MainRunLoop();
    MainRunLoop(const MainRunLoop&) = delete;
    MainRunLoop& operator=(const MainRunLoop&) = delete;

    // True on the process's main thread (the thread whose id is the process id).
    static bool isMainThread();

    // Queues a task at the end of the main thread's queue; any thread.
    void post(Task task, Owner owner = nullptr);
    // Queues a task at the end of the queue in place of the one of the same key still waiting there,
    // if any; any thread. Work that others cause at their own pace (a peer's packets) goes this
    // way: it holds one place per key in the queue whatever that pace, the latest request runs
    // after everything posted before it, and what was posted meanwhile (a page's request) runs
    // before it. The key names the work, not the owner; a purge of the owner drops it too.
    void postCoalesced(const void* key, Task task, Owner owner = nullptr);
    // Runs the task on the main thread and waits until it has run; runs inline on the main thread.
    // Answers false when the limit passed first (the task may still run later) or when the task was
    // purged before it ran.
    bool postAndWait(Task task, Owner owner = nullptr,
                     std::chrono::milliseconds limit = std::chrono::milliseconds::max());

    TimerId addTimer(std::chrono::milliseconds interval, bool repeating, Task task, Owner owner = nullptr);
    // Stops a timer; a timer whose task is running finishes that run. Unknown ids are ignored.
    void invalidateTimer(TimerId id);

    // Drops every queued task and every timer of the owner; answers how many were dropped. Callers
    // waiting in postAndWait for a dropped task are released with a failure.
    std::size_t purge(Owner owner);

    // Window events: the window system posts them; monitors see each one on the main thread in the
    // order they were added.
    int addEventMonitor(EventMonitor monitor);
    void removeEventMonitor(int id);
    void postWindowEvent(const WindowMouseEvent& event);

    // The loop itself; main thread only. run() serves until stop() is called (from any thread).
    void run();
    void stop();
    // Serves until the predicate holds (checked after each item) or the limit passes; answers the
    // predicate's last value.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Runs what is due, waiting at most `wait` for the first item; answers whether anything ran.
    // Posted tasks run in their order before timers, except that a due timer runs after at most
    // one more task.
    bool pumpOnce(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Tests replace the clock that timers follow; an empty function restores the steady clock.
    void setClock(std::function<Clock::time_point()> now);
    Clock::time_point now() const;

    std::size_t pendingTasks() const;

  private:
    struct Item {
        Task task;
        Owner owner;
        const void* key = nullptr;  // a coalesced task's
    };
    struct Timer {
        Clock::time_point due;
        std::chrono::milliseconds interval;
        bool repeating;
        Task task;
        Owner owner;
    };

    bool takeDue(std::unique_lock<std::mutex>& lock, Task& task, Clock::time_point& nextDue);
    Clock::time_point nowLocked() const;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    // The keys of the coalesced tasks in m_queue.
    std::set<const void*> m_keys;
    std::map<TimerId, Timer> m_timers;
    TimerId m_nextTimer = 1;
    std::map<int, EventMonitor> m_monitors;
    int m_nextMonitor = 1;
    bool m_stop = false;
    // Whether the last item served was a posted task: a timer due then goes next.
    bool m_servedTask = false;
    std::function<Clock::time_point()> m_clock;
};

}  // namespace kv::appkit
