#pragma once
// Bridge processes hosting a plug-in, driven through the line protocol: a bridge for trying its
// methods, requests that must succeed, a process's resources read from /proc, a fixture for calls between
// bridges, and the audio of a captured wire judged (μ-law payloads, the power of one tone). KV_BRIDGE_BINARY
// names the bridge.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "BridgeLink.h"

namespace bridgetest {

// One bridge whose microphone is a 700 Hz tone and whose speaker is silent.
inline std::unique_ptr<kvdriver::BridgeLink> StartBridge() {
    auto b = std::make_unique<kvdriver::BridgeLink>(
        "bridge", KV_BRIDGE_BINARY,
        std::map<std::string, std::string>{{"KV_AUDIO_INPUT", "tone:700"}, {"KV_AUDIO_OUTPUT", "null"}});
    b->start(std::chrono::seconds(20));
    return b;
}

// A request that must succeed.
inline void Ok(kvdriver::BridgeLink& b, const std::string& command,
               const std::vector<std::string>& params = {},
               const std::optional<std::string>& block = std::nullopt) {
    kvdriver::Reply r = b.request(command, params, block);
    ASSERT_EQ(r.code, 200) << b.name() << " " << command << ": " << r.text;
}

// The share of the signal's power at `hz` (0..1), by the Goertzel filter, at `rate` (8000 Hz: a
// call's G.711 payloads).
inline double ToneShare(const std::vector<double>& x, double hz, double rate = 8000) {
    if (x.empty()) return 0;
    const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, total = 0;
    for (double v : x) {
        const double s = v + c * s1 - s2;
        s2 = s1;
        s1 = s;
        total += v * v;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return total <= 0 ? 0 : 2 * power / (total * static_cast<double>(x.size()));
}

// μ-law bytes (hex, as tshark prints them, with or without colons) to samples.
inline std::vector<double> ULaw(const std::string& hex) {
    std::vector<double> samples;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ':') {
            ++i;
            continue;
        }
        const auto byte = static_cast<uint8_t>(~std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
        const int sign = byte & 0x80, exponent = (byte >> 4) & 7, mantissa = byte & 0x0F;
        const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
        samples.push_back(sign ? -magnitude : magnitude);
    }
    return samples;
}

// A process's open descriptors, threads and resident memory.
struct Resources {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
    long residentKb = -1;

    static std::size_t Entries(const std::string& folder) {
        std::size_t n = 0;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (::readdir(d)) ++n;
            ::closedir(d);
        }
        return n;
    }
    static Resources Of(pid_t pid) {
        Resources r;
        const std::string proc = "/proc/" + std::to_string(pid);
        r.descriptors = Entries(proc + "/fd");
        r.threads = Entries(proc + "/task");
        std::ifstream status(proc + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) r.residentKb = std::stol(line.substr(6));
        }
        return r;
    }
};

// Calls between bridges: a folder of the test's own for what they write (removed afterwards), and
// each bridge's events kept under its name.
class CallTest : public ::testing::Test {
  protected:
    // The folder is <temp>/<prefix>-<pid>.
    void MakeFolder(const std::string& prefix) {
        dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    // A started bridge named `name` (its events' key); `launcher` as BridgeLink takes it.
    std::unique_ptr<kvdriver::BridgeLink> Start(const std::string& name,
                                                std::map<std::string, std::string> env,
                                                std::vector<std::string> launcher = {}) {
        auto b = std::make_unique<kvdriver::BridgeLink>(name, KV_BRIDGE_BINARY, std::move(env),
                                                        std::move(launcher));
        b->onEvent(
            [this](const std::string& side, const std::string& line) { events[side].push_back(line); });
        b->start(std::chrono::seconds(20));
        return b;
    }
    // Whether an event of `side` holds `text`.
    bool SawEvent(const std::string& side, const std::string& text) {
        for (const std::string& e : events[side])
            if (e.find(text) != std::string::npos) return true;
        return false;
    }

    std::filesystem::path dir;
    std::map<std::string, std::vector<std::string>> events;
};

}  // namespace bridgetest
