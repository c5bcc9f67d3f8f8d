#include "CQvtEvent.h"

#include <cerrno>
#include <chrono>

CQvtEvent::CQvtEvent() = default;

CQvtEvent::~CQvtEvent() {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_closing = true;
    m_condition.notify_all();
    m_drained.wait(hold, [this] { return m_waiters == 0; });
}

int CQvtEvent::Wait(int32_t ms) {
    if (ms <= 0) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_value = -1;
        return -1;
    }
    // A monotonic deadline: changing the system clock must not stretch or cut a wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> hold(m_mutex);
    const uint64_t arrival = m_generation;
    ++m_waiters;
    const bool woken = m_condition.wait_until(hold, deadline, [&] {
        return m_closing || (m_generation != arrival && m_wakeups > 0);
    });
    int result = -1;
    if (woken) {
        result = 0;
        if (!m_closing) --m_wakeups;
    }
    --m_waiters;
    m_value = result;
    if (m_closing && m_waiters == 0) m_drained.notify_all();
    return result;
}

int CQvtEvent::Unlock(int32_t value) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_value = value;
    if (m_waiters > m_wakeups) {
        ++m_wakeups;
        ++m_generation;
        m_condition.notify_all();
    }
    return 0;
}

void CQvtEvent::Reset() {}

int32_t CQvtEvent::WaitingThreads() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_waiters;
}

int __nsleep(const struct timespec* delay, struct timespec* rest) {
    struct timespec left = *delay;
    while (nanosleep(&left, rest) == -1 && errno == EINTR) {
        left = *rest;
    }
    return 1;
}

int __msleep(int32_t ms) {
    struct timespec delay {};
    struct timespec rest {};
    delay.tv_sec = ms / 1000;
    delay.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (ms <= 0) return 1;
    return __nsleep(&delay, &rest);
}

struct timespec msec_to_timespec(int32_t ms, const struct timeval& now) {
    struct timespec at {};
    at.tv_sec = now.tv_sec + ms / 1000;
    at.tv_nsec = static_cast<long>(ms % 1000) * 1000000L + static_cast<long>(now.tv_usec) * 1000L;
    if (at.tv_nsec > 999999999L) {
        at.tv_nsec -= 1000000000L;
        at.tv_sec += 1;
    }
    return at;
}

struct timespec msec_to_timespec(int32_t ms) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return msec_to_timespec(ms, now);
}
