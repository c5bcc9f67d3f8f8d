// Lost packets as a listener hears them, in each plug-in's receiver beside spandsp's concealment on
// the same packets: a minute of voiced speech in 20 ms packets on an even path (each arrives 5 ms
// after it is sent), packets lost at random or in bursts. For each receiver:
//   holes per 100 losses: runs of 10 ms and more at digital silence in what it played (the speech
//     never falls that quiet, its pauses keep a microphone's hiss);
//   LSD: the log-spectral distance (dB, 0-4 kHz) of what it played in each lost packet's place from
//     the audio lost, over the lost packets whose place could be found (the packet before played
//     as it came);
//   delay: what it played against what was sent, in the call's last seconds (ms).
// The anchor is spandsp's concealer fed the same packets in order with no delay at all: what the
// method gives when nothing else is in the way. At 16 kHz it runs with its 8 kHz lengths.
#include "BenchReport.h"
#include "LossPattern.h"
#include "PlayoutStore.h"
#include "VPlayout.h"
#include "VoicedSpeech.h"
#include "voice/JitterBuffer.h"

#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using kvbench::Loss;
using kvbench::LossesOf;

constexpr unsigned kSeconds = 60;
constexpr unsigned kNetworkMs = 5;

struct Figures {
    double holesPer100 = 0, lsd = 0, delayMs = 0;
    unsigned judged = 0;
};

// Judges what a receiver played against what was sent and which packets were lost.
Figures judge(std::vector<int16_t> const& sent, std::vector<int16_t> const& played,
              std::vector<bool> const& lost, unsigned rate) {
    size_t const packet = rate / 50, ten = rate / 100;
    Figures f;
    unsigned losses = 0;
    for (bool l : lost) losses += l ? 1 : 0;
    // Holes: from the first sound to the last.
    size_t first = 0, last = played.size();
    while (first < last && played[first] == 0) ++first;
    while (last > first && std::abs(played[last - 1]) <= 8) --last;
    unsigned holes = 0;
    for (size_t i = first, run = 0; i < last; ++i) {
        run = std::abs(played[i]) <= 8 ? run + 1 : 0;
        if (run == ten) ++holes;
    }
    f.holesPer100 = losses ? 100.0 * holes / losses : 0;
    // Where a packet played: its second half found as it was sent, near where the packet found last
    // puts it (the delay grows by a stall, or shrinks by a cut in a pause or a period dropped).
    long lastAt = -1;
    size_t lastP = 0;
    auto const find = [&](size_t p) -> long {
        size_t const half = packet / 2;
        int16_t const* want = sent.data() + p * packet + half;
        long const expected = lastAt < 0 ? long(p * packet) : lastAt + long((p - lastP) * packet);
        long const start = std::max(0L, expected - long(4 * packet));
        long const end = expected + long((lastAt < 0 ? 20 : 6) * packet);
        for (long at = start; at < end && size_t(at) + packet <= played.size(); ++at) {
            if (std::equal(want, want + half, played.begin() + at + long(half))) {
                lastAt = at;
                lastP = p;
                return at;
            }
        }
        return -1;
    };
    double lsdSum = 0;
    std::vector<double> delays;
    size_t const packets = sent.size() / packet;
    for (size_t p = 1; p < packets; ++p) {
        if (!lost[p] || lost[p - 1]) continue;
        long const before = find(p - 1);
        if (before < 0 || size_t(before) + 2 * packet > played.size()) continue;
        lsdSum += kv::testsupport::logSpectralDistance(played.data() + before + long(packet),
                                                       sent.data() + p * packet, packet, rate);
        ++f.judged;
    }
    f.lsd = f.judged ? lsdSum / f.judged : 0;
    for (size_t p = packets - 150; p < packets - 50; ++p) {
        if (lost[p] || (p > 0 && lost[p - 1])) continue;
        long const at = find(p);
        if (at >= 0) delays.push_back(double(at - long(p * packet)) * 1000 / rate);
    }
    if (!delays.empty()) {
        std::nth_element(delays.begin(), delays.begin() + long(delays.size() / 2), delays.end());
        f.delayMs = delays[delays.size() / 2];
    }
    return f;
}

std::vector<int16_t> anchor(std::vector<int16_t> const& sent, std::vector<bool> const& lost, unsigned rate) {
    size_t const packet = rate / 50;
    std::vector<int16_t> out(sent);
    plc_state_t* plc = plc_init(nullptr);
    for (size_t p = 0; p < lost.size(); ++p) {
        if (lost[p]) {
            plc_fillin(plc, out.data() + p * packet, int(packet));
        } else {
            plc_rx(plc, out.data() + p * packet, int(packet));
        }
    }
    plc_free(plc);
    return out;
}

// The audio/video plug-in's receiver: its buffer pulled every 10 ms, decoding packets as sent (the
// codec is left out: what is judged is the buffer's).
std::vector<int16_t> avReceiver(std::vector<int16_t> const& sent, std::vector<bool> const& lost,
                                unsigned rate) {
    size_t const packet = rate / 50, pull = rate / 100;
    kv::mediakit::voice::JitterBuffer jb(30, 300, int(rate / 1000));
    auto const decode = [&](kv::mediakit::voice::JitterBuffer::Packet const& p, std::vector<int16_t>& out) {
        size_t const s = size_t(p.payload[0] | p.payload[1] << 8 | p.payload[2] << 16);
        out.insert(out.end(), sent.begin() + long(s * packet), sent.begin() + long((s + 1) * packet));
        return true;
    };
    std::vector<int16_t> played;
    std::vector<int16_t> out(pull);
    unsigned next = 0;  // the next packet to arrive
    for (unsigned now = 0; now < (lost.size() + 20) * 20; now += 10) {
        for (; next < lost.size() && next * 20 + kNetworkMs <= now; ++next) {
            if (lost[next]) continue;
            uint8_t const payload[3] = {uint8_t(next), uint8_t(next >> 8), uint8_t(next >> 16)};
            jb.insert(uint16_t(next), 0, uint32_t(packet), payload, 3);
        }
        jb.pull(out.data(), pull, decode);
        played.insert(played.end(), out.begin(), out.end());
    }
    return played;
}

// The audio-only plug-in's playout: 20 ms reads from a store of what came.
// Each packet arrives kNetworkMs after it is sent, and up to `jitterMs` later (never past the next).
std::vector<int16_t> audioOnlyPlayout(std::vector<int16_t> const& sent, std::vector<bool> const& lost,
                                      unsigned rate, unsigned jitterMs) {
    unsigned const packet = rate / 50;
    kvbench::PlayoutStore store;
    store.sent = &sent;
    store.present.assign(sent.size(), 0);
    VPlayout playout(rate);
    std::mt19937 random(5);
    std::vector<unsigned> arrives(lost.size());
    for (unsigned p = 0; p < lost.size(); ++p)
        arrives[p] = p * 20 + kNetworkMs + unsigned(random() % (jitterMs + 1));
    std::vector<int16_t> played;
    std::vector<int16_t> out(packet);
    unsigned next = 0;
    for (unsigned now = 0; now < (lost.size() + 20) * 20; ++now) {
        for (; next < lost.size() && arrives[next] <= now; ++next) {
            unsigned const p = next;
            if (lost[p]) continue;
            std::fill(store.present.begin() + p * packet, store.present.begin() + (p + 1) * packet,
                      uint8_t(1));
            store.newest = std::max(store.newest, (p + 1) * packet);
            if (!playout.started()) playout.restart(p * packet);
            playout.arrived(p * packet, (p + 1) * packet, now);
        }
        if (now % 20 != 7) continue;
        playout.read(store, out.data(), packet, now);
        played.insert(played.end(), out.begin(), out.end());
    }
    return played;
}

std::vector<int16_t> audioOnlyReceiver(std::vector<int16_t> const& sent, std::vector<bool> const& lost,
                                       unsigned rate) {
    return audioOnlyPlayout(sent, lost, rate, 0);
}

// As a loaded machine's threads make the arrivals of an even network uneven.
std::vector<int16_t> audioOnlyReceiverJittered(std::vector<int16_t> const& sent,
                                               std::vector<bool> const& lost, unsigned rate) {
    return audioOnlyPlayout(sent, lost, rate, 15);
}

}  // namespace

int main() {
    std::vector<Loss> const losses = {
        {"1% random", 1, 1, 1},   {"3% random", 3, 1, 1},           {"5% random", 5, 1, 1},
        {"10% random", 10, 1, 1}, {"3% in bursts of 2-3", 3, 2, 3},
    };
    struct Receiver {
        const char* what;
        unsigned rate;
        std::vector<int16_t> (*play)(std::vector<int16_t> const&, std::vector<bool> const&, unsigned);
    };
    std::vector<Receiver> const receivers = {
        {"A/V receiver, 8 kHz (PCMU)", 8000, avReceiver},
        {"A/V receiver, 16 kHz (G.722)", 16000, avReceiver},
        {"audio-only playout, 8 kHz", 8000, audioOnlyReceiver},
        {"audio-only playout, 8 kHz, arrivals 0-15 ms late", 8000, audioOnlyReceiverJittered},
    };
    for (Receiver const& r : receivers) {
        auto const sent = kv::testsupport::voicedSpeech(r.rate, kSeconds * r.rate, 7);
        unsigned const packets = unsigned(sent.size() / (r.rate / 50));
        Figures const clean = judge(sent, r.play(sent, std::vector<bool>(packets, false), r.rate),
                                    std::vector<bool>(packets, false), r.rate);
        std::printf("%s: lossless delay %.1f ms\n", r.what, clean.delayMs);
        for (Loss const& loss : losses) {
            auto const lost = LossesOf(loss, packets);
            Figures const ours = judge(sent, r.play(sent, lost, r.rate), lost, r.rate);
            Figures const theirs = judge(sent, anchor(sent, lost, r.rate), lost, r.rate);
            std::printf(
                "  %-20s holes/100 losses %5.1f (spandsp %5.1f), LSD %5.2f dB over %u (spandsp %5.2f), "
                "delay %+.1f ms against lossless\n",
                loss.what, ours.holesPer100, theirs.holesPer100, ours.lsd, ours.judged, theirs.lsd,
                ours.delayMs - clean.delayMs);
        }
    }
    kvbench::PrintLoad();
    return 0;
}
