#pragma once
// The tests against other programs: child processes (the shared ones), tone checks of their
// recordings and the arguments of the kit's own voice peer.
#include "ChildProcess.h"
#include "KvMediaProbe.h"
#include "PeerPrograms.h"
#include "TestSupport.h"
#include "WavFile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace kvtest {

// Files of one test process live in a folder of their own, removed when the process ends
// (kept with KV_KEEP_TEST_FILES=1 for a look at the captures and recordings).
inline std::string tempFile(const std::string& name) {
    struct Dir {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("kv_voice_tests_" + std::to_string(::getpid()));
        Dir() { std::filesystem::create_directories(path); }
        ~Dir() {
            std::error_code ec;
            if (!std::getenv("KV_KEEP_TEST_FILES")) std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return (dir.path / name).string();
}

inline std::vector<std::string> peerArgs(int port, int peerPort, std::vector<std::string> more) {
    std::vector<std::string> a{KV_VOICE_PEER, "--port", std::to_string(port), "--peer-port",
                               std::to_string(peerPort)};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// Level of `hz` in the last `ms` of a WAV file, and whether it stands well above its
// neighbours a third of an octave away and the other tone of the call.
struct ToneCheck {
    double level = 0, below = 0, above = 0;
    bool clear() const { return level > 500 && level > 8 * below && level > 8 * above; }
};

// The window of `ms` where the tone is strongest is judged, so that silence before the peer
// started or after it stopped does not count.
inline ToneCheck checkTone(const std::string& wavPath, double hz, int ms = 600) {
    ToneCheck best;
    try {
        auto img = kv::audiodev::readWavFile(wavPath);
        auto s = kv::audiodev::resample(img.mono, img.format.sampleRate, 16000);
        const size_t n = std::min(s.size(), size_t(ms) * 16);
        for (size_t start = 0; start + n <= s.size(); start += 1600) {
            std::vector<int16_t> w(s.begin() + long(start), s.begin() + long(start + n));
            ToneCheck t;
            t.level = kv::mediakit::probe::toneLevel(w, hz, 16000);
            if (t.level <= best.level) continue;
            t.below = kv::mediakit::probe::toneLevel(w, hz / 1.26, 16000);
            t.above = kv::mediakit::probe::toneLevel(w, hz * 1.26, 16000);
            best = t;
        }
    } catch (const std::exception&) {
    }
    return best;
}

inline std::string hexKey(const unsigned char* k) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 30; ++i) {
        s += d[k[i] >> 4];
        s += d[k[i] & 15];
    }
    return s;
}

inline std::string base64(const unsigned char* data, size_t n) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (i + 1 < n ? uint32_t(data[i + 1]) << 8 : 0) |
                           (i + 2 < n ? data[i + 2] : 0);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < n ? t[(v >> 6) & 63] : '=';
        out += i + 2 < n ? t[v & 63] : '=';
    }
    return out;
}

// A counter the peer program printed as "name=N" in its output; 0 when it printed none.
inline uint64_t counterOf(const std::string& output, const std::string& name) {
    std::smatch m;
    if (std::regex_search(output, m, std::regex(name + "=(\\d+)"))) return std::stoull(m[1]);
    return 0;
}

}  // namespace kvtest
