/*
 * Runs an object's Run on a detached system thread and lets other threads wait for its end. Start
 * passes a strong pointer to Routine, which calls Run and then, under m_endLock, clears m_handle,
 * counts the run and wakes Join and Destroy. Stopping is cooperative: Interrupt and Destroy only
 * signal m_interrupt, so a long Run has to watch that event.
 */
#include "Thread.h"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "IceLog.h"

const std::string Thread::s_threadLogger = "Thread";

Thread::Thread() = default;

Thread::Thread(const std::string& name) : m_name(name) {}

Thread::~Thread() {
    Destroy();
}

int32_t Thread::Start() {
    m_interrupt.Reset();
    CQvtSmartPtr<Thread> self = ThisPtr<Thread>(true);
    {
        std::lock_guard<std::mutex> hold(m_endLock);
        // Set before the thread exists; set afterwards, it could overwrite the clearing done by a
        // run that had already ended.
        m_handle = true;
    }
    try {
        // Detached: the routine ends on its own and may delete this object there, so nobody could
        // join it, and an unjoined thread would keep its record until the process ends.
        std::thread(&Thread::Routine, self).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> hold(m_endLock);
        m_handle = false;
        throw std::runtime_error("Thread::Start can't create thread");
    }
    return 0;
}

void Thread::Routine(CQvtSmartPtr<Thread> self) {
    Thread* thread = self.get();
    IceLog::Instance().I(s_threadLogger, "Begin: " + thread->m_name);
    thread->Run();
    IceLog::Instance().I(s_threadLogger, "End: " + thread->m_name);
    {
        std::lock_guard<std::mutex> hold(thread->m_endLock);
        thread->m_handle = false;
        ++thread->m_runsEnded;
        thread->m_endCondition.notify_all();
    }
    thread->NotifyAll();
    // Releasing the last reference deletes the object here, on its own thread.
    self = CQvtSmartPtr<Thread>();
}

void Thread::Join(int32_t ms) {
    std::unique_lock<std::mutex> hold(m_endLock);
    // The count is compared instead of m_handle, because a quick restart would set m_handle again
    // and hide the end from this waiter.
    const uint64_t ended = m_runsEnded;
    m_endCondition.wait_for(hold, std::chrono::milliseconds(ms > 0 ? ms : 0),
                            [&] { return m_runsEnded != ended; });
}

void Thread::Interrupt() {
    m_interrupt.Unlock(0);
}

void Thread::Destroy() {
    {
        std::lock_guard<std::mutex> hold(m_endLock);
        if (!m_handle) return;
    }
    // Signalled without m_endLock held. If the run ends before the lock is taken again, the
    // condition below already holds and the wait returns at once.
    m_interrupt.Unlock(0);
    std::unique_lock<std::mutex> hold(m_endLock);
    m_endCondition.wait_for(hold, std::chrono::milliseconds(500), [&] { return !m_handle; });
    if (m_handle) {
        // Forgets the thread, so that a second Destroy returns at once.
        m_handle = false;
        hold.unlock();
        IceLog::Instance().W(s_threadLogger, "Break thread: " + m_name);
    }
}

void Thread::SetDaemon(bool) {
    m_daemon.store(true, std::memory_order_relaxed);
}

void Thread::CloseHandle() {
    std::lock_guard<std::mutex> hold(m_endLock);
    m_handle = false;
}

void Thread::condBroadcast() {
    std::lock_guard<std::mutex> hold(m_endLock);
    m_endCondition.notify_all();
}

bool Thread::WaitWithInterrupt(CQvtEvent& event, int32_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (m_interrupt.Wait(ms) != 0) return true;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Gets only what is left: with 1000 ms and an interrupt after 300, about 700. Its result is
    // dropped, so false says nothing about whether `event` was signalled.
    event.Wait(static_cast<int32_t>(left.count()));
    return false;
}
