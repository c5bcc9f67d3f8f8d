#include "MainRunLoop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace kv::appkit {

MainRunLoop& MainRunLoop::main() {
    static MainRunLoop loop;
    return loop;
}

MainRunLoop::MainRunLoop() = default;

bool MainRunLoop::isMainThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

void MainRunLoop::post(Task task, Owner owner) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.push_back(Item{std::move(task), owner});
    }
    m_wake.notify_all();
}

void MainRunLoop::postCoalesced(const void* key, Task task, Owner owner) {
    if (!key) {
        post(std::move(task), owner);
        return;
    }
    // Destroyed outside the lock, as purge does: its captures may post or take other locks.
    Task replaced;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_keys.insert(key).second) {
            auto waiting = std::find_if(m_queue.begin(), m_queue.end(),
                                        [key](const Item& item) { return item.key == key; });
            if (waiting != m_queue.end()) {
                replaced = std::move(waiting->task);
                m_queue.erase(waiting);
            }
        }
        m_queue.push_back(Item{std::move(task), owner, key});
    }
    m_wake.notify_all();
}

namespace {

// What a waiting caller learns about its task: done once it has run or once it can never run.
struct WaitState {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;

    void finish(bool hasRun) {
        std::lock_guard<std::mutex> guard(lock);
        if (done) return;
        done = true;
        ran = hasRun;
        cv.notify_all();
    }
};

// Lives inside the posted task: when a purge drops the task unrun, its destruction releases the
// waiter with a failure instead of leaving an unlimited wait hanging for ever.
struct WaitRelease {
    explicit WaitRelease(std::shared_ptr<WaitState> waiter) : state(std::move(waiter)) {}
    WaitRelease(const WaitRelease&) = delete;
    WaitRelease& operator=(const WaitRelease&) = delete;
    ~WaitRelease() { state->finish(false); }
    std::shared_ptr<WaitState> state;
};

}  // namespace

bool MainRunLoop::postAndWait(Task task, Owner owner, std::chrono::milliseconds limit) {
    if (isMainThread()) {
        task();
        return true;
    }
    // Shared, so that a task that runs after the caller gave up still has somewhere to report.
    auto state = std::make_shared<WaitState>();
    auto release = std::make_shared<WaitRelease>(state);
    post(
        [task = std::move(task), release] {
            task();
            release->state->finish(true);
        },
        owner);
    release.reset();
    std::unique_lock<std::mutex> lock(state->lock);
    if (limit == std::chrono::milliseconds::max()) {
        state->cv.wait(lock, [&] { return state->done; });
        return state->ran;
    }
    return state->cv.wait_for(lock, limit, [&] { return state->done; }) && state->ran;
}

MainRunLoop::TimerId MainRunLoop::addTimer(std::chrono::milliseconds interval, bool repeating, Task task,
                                           Owner owner) {
    TimerId id;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        id = m_nextTimer++;
        m_timers.emplace(id, Timer{nowLocked() + interval, interval, repeating, std::move(task), owner});
    }
    m_wake.notify_all();
    return id;
}

void MainRunLoop::invalidateTimer(TimerId id) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_timers.erase(id);
}

std::size_t MainRunLoop::purge(Owner owner) {
    std::size_t dropped = 0;
    // Destroy the dropped work outside the lock: its captures may post or take other locks.
    std::vector<Task> graveyard;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (it->owner == owner) {
                graveyard.push_back(std::move(it->task));
                if (it->key) m_keys.erase(it->key);
                it = m_queue.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        for (auto it = m_timers.begin(); it != m_timers.end();) {
            if (it->second.owner == owner) {
                graveyard.push_back(std::move(it->second.task));
                it = m_timers.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
    }
    return dropped;
}

int MainRunLoop::addEventMonitor(EventMonitor monitor) {
    std::lock_guard<std::mutex> guard(m_lock);
    int id = m_nextMonitor++;
    m_monitors.emplace(id, std::move(monitor));
    return id;
}

void MainRunLoop::removeEventMonitor(int id) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_monitors.erase(id);
}

void MainRunLoop::postWindowEvent(const WindowMouseEvent& event) {
    post([this, event] {
        std::vector<EventMonitor> monitors;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (auto& [id, monitor] : m_monitors) monitors.push_back(monitor);
        }
        for (auto& monitor : monitors) monitor(event);
    });
}

MainRunLoop::Clock::time_point MainRunLoop::nowLocked() const {
    return m_clock ? m_clock() : Clock::now();
}

MainRunLoop::Clock::time_point MainRunLoop::now() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return nowLocked();
}

void MainRunLoop::setClock(std::function<Clock::time_point()> now) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_clock = std::move(now);
    }
    m_wake.notify_all();
}

std::size_t MainRunLoop::pendingTasks() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queue.size();
}

// Takes the next thing to run: posted tasks first (they are what callers wait for), then the
// earliest timer that is due. nextDue tells the caller how long it may sleep otherwise.
bool MainRunLoop::takeDue(std::unique_lock<std::mutex>& lock, Task& task, Clock::time_point& nextDue) {
    (void)lock;
    nextDue = Clock::time_point::max();
    auto now = nowLocked();
    auto earliest = m_timers.end();
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        if (earliest == m_timers.end() || it->second.due < earliest->second.due) earliest = it;
    }
    const bool timerDue = earliest != m_timers.end() && earliest->second.due <= now;
    // Posted work comes first, but a due timer runs after at most one more task: work that keeps
    // coming faster than a busy main thread serves it (a stream's redraws) would otherwise hold the
    // timers (the no-video check, the call clocks) off for as long as it lasts.
    if (!m_queue.empty() && !(timerDue && m_servedTask)) {
        task = std::move(m_queue.front().task);
        if (m_queue.front().key) m_keys.erase(m_queue.front().key);
        m_queue.pop_front();
        m_servedTask = true;
        return true;
    }
    m_servedTask = false;
    if (earliest == m_timers.end()) return false;
    if (!timerDue) {
        nextDue = earliest->second.due;
        return false;
    }
    Timer& timer = earliest->second;
    if (timer.repeating) {
        task = timer.task;
        timer.due = now + (timer.interval.count() > 0 ? timer.interval : std::chrono::milliseconds(1));
    } else {
        task = std::move(timer.task);
        m_timers.erase(earliest);
    }
    return true;
}

bool MainRunLoop::pumpOnce(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_lock);
    Task task;
    Clock::time_point nextDue;
    auto deadline = Clock::now() + wait;
    while (!takeDue(lock, task, nextDue)) {
        if (m_stop) return false;
        auto realNow = Clock::now();
        if (realNow >= deadline) return false;
        auto until = deadline;
        if (nextDue != Clock::time_point::max()) {
            auto untilTimer = realNow + (nextDue - nowLocked());
            if (untilTimer < until) until = untilTimer;
        }
        m_wake.wait_until(lock, until);
    }
    lock.unlock();
    task();
    return true;
}

void MainRunLoop::run() {
    // A stop() that came before run() is kept: the caller asked the loop to end, not to skip it.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stop) {
                m_stop = false;
                return;
            }
        }
        pumpOnce(std::chrono::milliseconds(1000));
    }
}

void MainRunLoop::stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
}

bool MainRunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return done();
        pumpOnce(std::min(left, std::chrono::milliseconds(50)));
    }
    return true;
}

}  // namespace kv::appkit
