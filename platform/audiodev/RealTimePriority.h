#pragma once
// The device layer's own threads (an output unit's callback thread, the voice engine's audio clock)
// stand in for the I/O threads a sound system runs at real-time priority: on a loaded machine a
// thread at normal priority waits its turn behind every busy process and the speaker starves, or the
// microphone hands its audio over late. Each asks for real-time scheduling when it starts and goes
// on without it where the system refuses (no privilege, a container without the capability).
#include <string>

namespace kv::audiodev {

class RealTimePriority {
  public:
    // Told once per process, by the first thread that asks after it is set, what it got: `granted`, and in
    // words
    // ("SCHED_FIFO priority 40", or the reason it was refused). Called on that thread, without any
    // lock of the device layer held; set it before the first device starts.
    using Report = void (*)(bool granted, const std::string& what);
    static void setReport(Report report);

    // Raises the calling thread; true when it runs at real-time priority now.
    static bool raiseCurrentThread();

    static constexpr int kPriority = 40;
};

}  // namespace kv::audiodev
