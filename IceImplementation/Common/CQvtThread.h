#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "CQvtEvent.h"
#include "Object.h"

// A detached worker: ExecutingFunc loops while IsRunning() is true; the owner ends it with Stop(ms),
// a cooperative stop with a bounded wait.
//
// A subclass must call Stop in its own destructor: by the time this class's destructor runs, the
// subclass's members are gone. The destructor does not free the object while a worker still runs in
// it; a worker that releases the last reference to its own object may do so as its last action.
class CQvtThread {
  public:
    explicit CQvtThread(const std::string& name);
    virtual ~CQvtThread();
    CQvtThread(const CQvtThread&) = delete;
    CQvtThread& operator=(const CQvtThread&) = delete;

    // Starts the worker unless one is running; true when there is one afterwards.
    bool Run();
    void CreateThread();
    virtual void ExecutingFunc() = 0;

    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
    void setStop() { m_running.store(false, std::memory_order_release); }

    // Clears the running flag and waits at most `ms` for the worker: 0 when it ended in time, 1 when not.
    int32_t Stop(int32_t ms);
    // False at once without a worker, false when the worker ended within `ms`, true on time-out.
    bool Wait(int32_t ms);
    // Clears the running flag and forgets a worker that is still there, with the warning
    // "Break thread: " + name.
    void Break();

    static void Sleep(int32_t ms) { __msleep(ms); }
    const std::string& GetName() const;

    void SetThreadName(const char*) {}
    void CloseHandle();
    void condBroadcast();

    static const std::string s_threadLogger;

  private:
    struct State;
    bool StartWorker(uint64_t& launch);
    static void OpenGate(State& state, uint64_t launch);
    static void Routine(std::shared_ptr<State> state, CQvtThread* thread, uint64_t launch);

    // Shared with the workers, which touch only this once ExecutingFunc has returned, so the object
    // may be gone by then.
    std::shared_ptr<State> m_state;
    Object m_guard;
    std::atomic<bool> m_running{false};
};
