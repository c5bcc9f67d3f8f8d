#include "CQvtThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "IceLog.h"

const std::string CQvtThread::s_threadLogger = "QvtThread";

struct CQvtThread::State {
    explicit State(const std::string& threadName) : name(threadName) {}
    const std::string name;
    std::mutex lock;
    std::condition_variable ended;  // the end condition
    bool handle = false;            // a worker the object still answers for
    int32_t workers = 0;            // workers inside the routine, forgotten ones included
    bool destroyed = false;         // the object is gone or going; workers must not touch it
    uint64_t launches = 0;          // workers made so far
    uint64_t opened = 0;            // workers allowed to begin
    std::condition_variable gate;
};

namespace {
// The object whose ExecutingFunc runs on this thread, so that its destructor can tell that it is
// being destroyed by its own worker.
thread_local const CQvtThread* t_current = nullptr;
}  // namespace

CQvtThread::CQvtThread(const std::string& name) : m_state(std::make_shared<State>(name)) {}

CQvtThread::~CQvtThread() {
    // A worker that destroys its own object cannot wait for itself to end.
    const int32_t self = (t_current == this) ? 1 : 0;
    if (self != 0) {
        setStop();
    } else {
        Stop(5000);
    }
    // Freeing the object now would pull it from under a worker that is still inside it (one that
    // ignored the stop, or one that Break forgot): wait for it, unless the destroying thread is that
    // worker, which must then not touch the object again.
    std::unique_lock<std::mutex> hold(m_state->lock);
    m_state->destroyed = true;
    while (
        !m_state->ended.wait_for(hold, std::chrono::seconds(5), [&] { return m_state->workers <= self; })) {
        hold.unlock();
        IceLog::Instance().W(s_threadLogger, "Waiting for thread: " + m_state->name);
        hold.lock();
    }
}

const std::string& CQvtThread::GetName() const {
    return m_state->name;
}

bool CQvtThread::Run() {
    std::shared_ptr<State> state = m_state;
    uint64_t launch = 0;
    {
        Object::Synchronized hold(m_guard);
        {
            std::lock_guard<std::mutex> held(state->lock);
            if (state->handle) return true;
        }
        // A short worker may already have ended when this returns, so the handle cannot tell
        // whether one was made.
        if (!StartWorker(launch)) return false;
    }
    // The worker waits for this: it may destroy the object, guard included, and must not do so
    // before the guard is left.
    OpenGate(*state, launch);
    return true;
}

void CQvtThread::CreateThread() {
    uint64_t launch = 0;
    if (StartWorker(launch)) OpenGate(*m_state, launch);
}

bool CQvtThread::StartWorker(uint64_t& launch) {
    m_running.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        m_state->handle = true;
        ++m_state->workers;
        launch = ++m_state->launches;
    }
    try {
        std::thread(&CQvtThread::Routine, m_state, this, launch).detach();
    } catch (const std::system_error&) {
        m_running.store(false, std::memory_order_release);
        std::lock_guard<std::mutex> hold(m_state->lock);
        m_state->handle = false;
        --m_state->workers;
        --m_state->launches;
        return false;
    }
    return true;
}

void CQvtThread::OpenGate(State& state, uint64_t launch) {
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.opened < launch) state.opened = launch;
    state.gate.notify_all();
}

void CQvtThread::Routine(std::shared_ptr<State> state, CQvtThread* thread, uint64_t launch) {
    {
        std::unique_lock<std::mutex> hold(state->lock);
        state->gate.wait(hold, [&] { return state->opened >= launch; });
    }
    IceLog::Instance().I(s_threadLogger, "Begin: " + state->name);
    t_current = thread;
    thread->ExecutingFunc();
    t_current = nullptr;
    IceLog::Instance().I(s_threadLogger, "End: " + state->name);
    // The object may have been destroyed by its own worker; otherwise its destructor is waiting for
    // the count below, so it is still there while the lock is held.
    std::lock_guard<std::mutex> hold(state->lock);
    if (!state->destroyed) thread->m_running.store(false, std::memory_order_release);
    state->handle = false;
    --state->workers;
    state->ended.notify_all();
}

int32_t CQvtThread::Stop(int32_t ms) {
    setStop();
    const bool late = Wait(ms);
    if (!late) Break();
    return late ? 1 : 0;
}

bool CQvtThread::Wait(int32_t ms) {
    std::unique_lock<std::mutex> hold(m_state->lock);
    if (!m_state->handle) return false;
    return !m_state->ended.wait_for(hold, std::chrono::milliseconds(ms > 0 ? ms : 0),
                                    [&] { return !m_state->handle; });
}

void CQvtThread::Break() {
    setStop();
    Object::Synchronized hold(m_guard);
    bool forgotten = false;
    {
        std::lock_guard<std::mutex> state(m_state->lock);
        if (m_state->handle) {
            m_state->handle = false;
            forgotten = true;
        }
    }
    if (forgotten) IceLog::Instance().W(s_threadLogger, "Break thread: " + m_state->name);
}

void CQvtThread::CloseHandle() {
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->handle = false;
}

void CQvtThread::condBroadcast() {
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->ended.notify_all();
}
