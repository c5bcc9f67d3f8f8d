// Private to the dictionary sources: the bisection that every key search runs.
#pragma once

#include <cstdint>

// Index when found, else the complement of the insert position (always negative).
template <class Compare>
inline int bisect(uint32_t n, Compare cmp) {
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int c = cmp(mid);
        if (c == 0) return int(mid);
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return ~int(lo);
}
