#pragma once
// WAV images made by sox, for the sound streams and the channels' sounds.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PeerSupport.h"

namespace avcore_test {

// `seconds` of a sine of `hz` in the given format; empty when sox failed.
inline std::vector<uint8_t> soxWav(int rate, int channels, int bits, double seconds, int hz = 440) {
    const std::string path = kvtest::tempFile("sox_" + std::to_string(rate) + "_" + std::to_string(channels) +
                                              "_" + std::to_string(bits) + "_" + std::to_string(seconds) +
                                              "_" + std::to_string(hz) + ".wav");
    kvsupport::ChildProcess sox({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                                 "-b", std::to_string(bits), "-e",
                                 bits == 8 ? "unsigned-integer" : "signed-integer", path, "synth",
                                 std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"});
    if (sox.wait(30000) != 0) return {};
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace avcore_test
