// A sound given by a page to the audio-only plug-in (RIFF/WAVE or ".snd"), as arbitrary bytes. What
// is refused must be refused with the format error; what is accepted is played the way the channel
// plays it: a loop or cut length and a start position, then 20 ms reads in the channel's format
// until the sound ends. A read never fills more than it was given, and a sound played once ends
// within its length.
#include "VWaveData.h"
#include "ZTString.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The formats the channel asks for.
ZTWaveDescr const kFormats[] = {{16, 1, 8000}, {16, 1, 16000}, {8, 1, 8000}, {16, 2, 48000}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 4) return 0;
    // The first four bytes choose the loop or cut length, the start and the channel's format.
    int const loopMs = int(int8_t(data[0])) * 40;
    int const startMs = data[1] * 20;
    ZTWaveDescr const format = kFormats[data[2] % 4];
    unsigned const readMs = 10u + data[3] % 4 * 10u;
    ZBData bytes(data + 4, size - 4, doCopy);
    ZTString const* error = nullptr;
    VWaveData* wave = VWaveData::readFromFile(&bytes, error);
    if (!wave) {
        check(error == VWaveData::WaveFileFormatError.get());
        return 0;
    }
    wave->setLoopMSecs(loopMs);
    wave->setPositionMSecs(startMs);
    unsigned long const room =
        readMs * format.sampleRate / 1000 * format.channels * (format.bitsPerSample / 8);
    std::vector<unsigned char> out(room);
    // A sound played once (or cut short) ends within its length, with room for rounding, unless
    // that is too long to wait for here; a looping one is read for a while. (A loop is counted down
    // by one pass per step, so a sound shorter than a step loops longer than asked.)
    ZTWaveDescr const own = wave->format();
    uint64_t const perSecond =
        uint64_t(own.sampleRate ? own.sampleRate : 1) *
        (own.channels * (own.bitsPerSample / 8u) ? own.channels * (own.bitsPerSample / 8u) : 1);
    uint64_t const ms =
        (uint64_t(wave->getPlayableLength()) + uint64_t(std::max(0, wave->getLoop()))) * 1000 / perSecond;
    uint64_t const expected = 2 * (ms / readMs) + 10;
    bool const bounded = loopMs >= 0 && wave->getLoop() == 0 && expected <= 5000;
    unsigned const limit = bounded ? unsigned(expected) : 300;
    unsigned rounds = 0;
    for (; rounds < limit; ++rounds) {
        check(wave->readWave(out.data(), out.size(), readMs, format) <= out.size());
        if (!wave->advancePosition(readMs)) break;
    }
    check(!bounded || rounds < limit);
    wave->release();
    return 0;
}
