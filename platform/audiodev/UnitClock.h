#pragma once
// The monotonic clock that paces an output unit's callback thread. The steady clock runs in real
// time; a manual clock only moves when a test advances it, and advance() returns once every thread
// that the step woke has finished its work and gone back to sleep, so a test sees the callbacks of
// a step as done when the step returns.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace kv::audiodev {

class UnitClock {
  public:
    using Nanos = std::chrono::nanoseconds;
    virtual ~UnitClock() = default;

    virtual Nanos now() = 0;
    // A callback thread announces itself before its first sleepUntil and leaves after its last.
    virtual void attach() = 0;
    virtual void detach() = 0;
    // Blocks until now() >= deadline or wake() was called since the thread last slept and `stop`
    // holds; answers false when stopping.
    virtual bool sleepUntil(Nanos deadline, const bool& stop) = 0;
    // Makes sleepers look at their stop flag; the flag is written under lock().
    virtual void wake() = 0;
    virtual std::mutex& lock() = 0;

    // The process's real-time clock (std::chrono::steady_clock).
    static UnitClock& steady();
};

class ManualUnitClock final : public UnitClock {
  public:
    Nanos now() override;
    void attach() override;
    void detach() override;
    bool sleepUntil(Nanos deadline, const bool& stop) override;
    void wake() override;
    std::mutex& lock() override { return mutex_; }

    // Moves time on and waits (at most `limit` of real time) until the threads it woke sleep again
    // or have left; false when they did not within the limit.
    bool advance(Nanos step, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Waits until every attached thread sleeps on a deadline still ahead.
    bool settle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  private:
    bool idleLocked() const;
    std::mutex mutex_;
    std::condition_variable sleepers_;  // threads in sleepUntil wait on this
    std::condition_variable steppers_;  // advance/settle wait on this
    Nanos now_{0};
    int running_ = 0;  // attached threads not sleeping
    std::multiset<Nanos> deadlines_;
};

}  // namespace kv::audiodev
