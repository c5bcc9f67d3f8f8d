#pragma once
// A device's output shared by every unit that plays to it, as a sound card mixes its clients: each
// unit writes into a queue of its own and the sum of what all of them have written goes to the
// device. One sink per output locator, so two units on one file device never open the file twice.
#include "AudioDevices.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kv::audiodev {

class SharedPlayout {
  public:
    // The sink for `locator`, opened at `rate` by its first user. Throws what openPlayout throws.
    static std::shared_ptr<SharedPlayout> acquire(const std::string& locator, int rate);
    ~SharedPlayout();

    void join(const void* writer);
    // Flushes what this writer queued and forgets it.
    void leave(const void* writer);
    void write(const void* writer, const int16_t* samples, size_t count);

    SharedPlayout(std::unique_ptr<PlayoutDevice> device, int rate)
        : device_(std::move(device)), rate_(rate) {}

  private:
    void flushLocked(bool all);
    std::mutex mutex_;
    std::unique_ptr<PlayoutDevice> device_;
    int rate_;
    std::map<const void*, std::deque<int16_t>> queues_;
};

}  // namespace kv::audiodev
