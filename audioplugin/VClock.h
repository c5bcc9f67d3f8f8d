// The plug-in's timers run on a clock that never steps: a wall clock set back or forward must neither
// stall the recorder nor make a timer loop. Each user passes its own test shift.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t monotonicMs(int64_t shiftMs) {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000 + shiftMs;
}
