/*
 * Puts threads to sleep until a deadline, on real time or on a time that moves only through
 * advance(). A set stop flag ends the sleep early and makes it return false. The manual clock
 * counts attached threads that are not asleep, so advance() and settle() can wait until none has
 * work left at the current time.
 */
#include "UnitClock.h"

namespace kv::audiodev {
namespace {

class SteadyUnitClock final : public UnitClock {
  public:
    Nanos now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    void attach() override {}
    void detach() override {}
    bool sleepUntil(Nanos deadline, const bool& stop) override {
        std::unique_lock<std::mutex> l(mutex_);
        const std::chrono::steady_clock::time_point until(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
        wakeup_.wait_until(l, until, [&] { return stop; });
        return !stop;
    }
    void wake() override { wakeup_.notify_all(); }
    // Hold this while setting a stop flag: if the flag changed between a sleeper's test and its
    // wait, the wake() would be missed.
    std::mutex& lock() override { return mutex_; }

  private:
    std::mutex mutex_;
    std::condition_variable wakeup_;
};

}  // namespace

UnitClock& UnitClock::steady() {
    static SteadyUnitClock clock;
    return clock;
}

UnitClock::Nanos ManualUnitClock::now() {
    std::lock_guard<std::mutex> l(mutex_);
    return now_;
}

void ManualUnitClock::attach() {
    std::lock_guard<std::mutex> l(mutex_);
    ++running_;
}

void ManualUnitClock::detach() {
    // Notified under the lock: once a stepper sees the thread gone, the thread no longer touches
    // the clock, so a test may destroy it.
    std::lock_guard<std::mutex> l(mutex_);
    --running_;
    steppers_.notify_all();
}

bool ManualUnitClock::sleepUntil(Nanos deadline, const bool& stop) {
    std::unique_lock<std::mutex> l(mutex_);
    --running_;
    const auto it = deadlines_.insert(deadline);
    steppers_.notify_all();
    sleepers_.wait(l, [&] { return stop || now_ >= deadline; });
    deadlines_.erase(it);
    ++running_;
    return !stop;
}

void ManualUnitClock::wake() {
    sleepers_.notify_all();
}

// A sleeper whose deadline has come counts as busy, though running_ leaves it out until it wakes.
// Stepping from 0 to 10 ms with a deadline at 10, this stays false until that thread has woken and
// then slept towards a later deadline or detached.
bool ManualUnitClock::idleLocked() const {
    return running_ == 0 && (deadlines_.empty() || *deadlines_.begin() > now_);
}

bool ManualUnitClock::advance(Nanos step, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mutex_);
    now_ += step;
    sleepers_.notify_all();
    return steppers_.wait_for(l, limit, [&] { return idleLocked(); });
}

bool ManualUnitClock::settle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mutex_);
    return steppers_.wait_for(l, limit, [&] { return idleLocked(); });
}

}  // namespace kv::audiodev
