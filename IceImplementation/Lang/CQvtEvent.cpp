#include "CQvtEvent.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

struct CQvtEvent::State {
    std::mutex mutex;
    std::condition_variable condition;
    std::condition_variable drained;
    int32_t value = 0;
    // A waiter may only take a wake-up issued after it began waiting: it remembers the generation it
    // arrived in, and each Unlock that finds an unserved waiter opens a new generation.
    uint64_t generation = 0;
    int32_t waiters = 0;
    int32_t wakeups = 0;
    bool closing = false;
};

CQvtEvent::CQvtEvent() = default;

CQvtEvent::~CQvtEvent() {
    State* state = m_state.load(std::memory_order_acquire);
    if (state == nullptr) return;
    {
        std::unique_lock<std::mutex> hold(state->mutex);
        state->closing = true;
        state->condition.notify_all();
        state->drained.wait(hold, [state] { return state->waiters == 0; });
    }
    delete state;
}

CQvtEvent::State* CQvtEvent::Acquire() {
    State* state = m_state.load(std::memory_order_acquire);
    if (state != nullptr) return state;
    auto* made = new State();
    if (m_state.compare_exchange_strong(state, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return made;
    }
    // Another waiter made it first; `state` now holds theirs.
    delete made;
    return state;
}

int CQvtEvent::Wait(int32_t ms) {
    if (ms <= 0) {
        if (State* state = m_state.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> hold(state->mutex);
            state->value = -1;
        }
        return -1;
    }
    // A monotonic deadline: changing the system clock must not stretch or cut a wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    State* state = Acquire();
    std::unique_lock<std::mutex> hold(state->mutex);
    const uint64_t arrival = state->generation;
    ++state->waiters;
    const bool woken = state->condition.wait_until(hold, deadline, [&] {
        return state->closing || (state->generation != arrival && state->wakeups > 0);
    });
    int result = -1;
    if (woken) {
        result = 0;
        if (!state->closing) --state->wakeups;
    }
    --state->waiters;
    state->value = result;
    if (state->closing && state->waiters == 0) state->drained.notify_all();
    return result;
}

int CQvtEvent::Unlock(int32_t value) {
    // No state means nobody has ever waited, so nobody is waiting: the signal is lost as it would be.
    State* state = m_state.load(std::memory_order_acquire);
    if (state == nullptr) return 0;
    std::lock_guard<std::mutex> hold(state->mutex);
    state->value = value;
    if (state->waiters > state->wakeups) {
        ++state->wakeups;
        ++state->generation;
        state->condition.notify_all();
    }
    return 0;
}

void CQvtEvent::Reset() {}

int32_t CQvtEvent::WaitingThreads() const {
    State* state = m_state.load(std::memory_order_acquire);
    if (state == nullptr) return 0;
    std::lock_guard<std::mutex> hold(state->mutex);
    return state->waiters;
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
