// A leg's store as the audio-only playout reads it, for the benchmarks that feed it a sent signal:
// which samples of `sent` came, by stream position (starting at 0).
#pragma once

#include "VPlayout.h"

#include <cstdint>
#include <vector>

namespace kvbench {

struct PlayoutStore : VPlayoutSource {
    std::vector<int16_t> const* sent = nullptr;
    std::vector<uint8_t> present;
    uint32_t newest = 0;
    unsigned pull(uint32_t position, unsigned count, int16_t* out) const override {
        unsigned got = 0;
        for (unsigned k = 0; k < count; ++k) {
            bool const held = position + k < present.size() && present[position + k];
            out[k] = held ? (*sent)[position + k] : 0;
            got += held ? 1 : 0;
        }
        return got;
    }
    bool came(uint32_t position, unsigned count) const override {
        for (unsigned k = 0; k < count; ++k)
            if (position + k >= present.size() || !present[position + k]) return false;
        return true;
    }
    uint32_t end() const override { return newest; }
};

}  // namespace kvbench
