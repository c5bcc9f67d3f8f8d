#include "RealTimePriority.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>

namespace kv::audiodev {
namespace {

std::atomic<RealTimePriority::Report> reportTo{nullptr};
std::atomic<bool> reported{false};

}  // namespace

void RealTimePriority::setReport(Report report) {
    reportTo.store(report);
    reported.store(false);
}

bool RealTimePriority::raiseCurrentThread() {
    sched_param param{};
    // Above the plug-ins' own threads (31): the device must never wait for the work that feeds it,
    // which only has to keep up on average.
    param.sched_priority = kPriority;
    int const rc = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    Report const report = reportTo.load();
    if (report && !reported.exchange(true)) {
        if (rc == 0)
            report(true, "SCHED_FIFO priority " + std::to_string(kPriority));
        else
            report(false, std::string("normal priority: real-time scheduling refused: ") + std::strerror(rc));
    }
    return rc == 0;
}

}  // namespace kv::audiodev
