// The delay the audio-only playout holds through jitter, against what the jitter asks for: a minute
// of voiced speech in 20 ms packets, each 5 ms after it is sent and later by a uniform draw of 0 to
// J ms, read 20 ms at a time. For each J: the 95th percentile of the packets' lateness (from the
// arrivals), the delay held (from a sample's sending to its playing, median over the last 40 s) and
// its ideal (that percentile, a packet's time, for a packet plays from its first sample and comes
// with its last, and a read), the playout's target, the reads in which the reading stood still for
// audio not yet come, and the holes (10 ms and more at digital silence).
#include "BenchReport.h"
#include "PlayoutStore.h"
#include "VPlayout.h"
#include "VoicedSpeech.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr unsigned kRate = 8000, kPacket = 160, kRead = 160, kNetworkMs = 5, kSeconds = 60;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    auto const sent = kv::testsupport::voicedSpeech(kRate, kSeconds * kRate, 11);
    unsigned const packets = unsigned(sent.size() / kPacket);
    std::printf("%-10s %8s %10s %8s %8s %12s %6s\n", "jitter", "95th", "held", "ideal", "target",
                "stood still", "holes");
    for (unsigned const jitterMs : {0u, 20u, 40u, 80u}) {
        std::mt19937 random(jitterMs + 1);
        std::uniform_int_distribution<unsigned> draw(0, jitterMs);
        std::vector<unsigned> arrival(packets);
        std::vector<double> lateness;
        for (unsigned p = 0; p < packets; ++p) {
            unsigned const late = draw(random);
            arrival[p] = 20 * (p + 1) + kNetworkMs + late;  // with its last sample
            lateness.push_back(late);
        }
        std::sort(lateness.begin(), lateness.end());
        double const high = lateness[lateness.size() * 95 / 100] - lateness.front();
        std::vector<unsigned> order(packets);
        for (unsigned p = 0; p < packets; ++p) order[p] = p;
        std::stable_sort(order.begin(), order.end(),
                         [&](unsigned x, unsigned y) { return arrival[x] < arrival[y]; });
        kvbench::PlayoutStore store;
        store.sent = &sent;
        store.present.assign(sent.size(), 0);
        VPlayout playout(kRate);
        std::vector<int16_t> played;
        std::vector<double> held;
        unsigned stood = 0, next = 0;
        double target = 0;
        for (unsigned now = 0; now < (packets + 10) * 20; ++now) {
            for (; next < packets && arrival[order[next]] == now; ++next) {
                unsigned const p = order[next];
                std::fill(store.present.begin() + p * kPacket, store.present.begin() + (p + 1) * kPacket,
                          uint8_t(1));
                store.newest = std::max(store.newest, (p + 1) * kPacket);
                if (!playout.started()) playout.restart(p * kPacket);
                playout.arrived(p * kPacket, (p + 1) * kPacket, now);
            }
            if (now % 20 != 7) continue;
            uint32_t const before = playout.position();
            int16_t out[kRead];
            playout.read(store, out, kRead, now);
            played.insert(played.end(), out, out + kRead);
            if (!playout.started() || now < 20000 || now > kSeconds * 1000) continue;
            if (playout.position() - before < kRead) ++stood;
            // The read's first sample was sent when the position before it was.
            held.push_back(double(now) - double(before) * 1000 / kRate);
            target = playout.target() * 1000.0 / kRate;
        }
        unsigned holes = 0;
        size_t first = 0;
        while (first < played.size() && played[first] == 0) ++first;
        for (size_t i = first, run = 0; i < played.size() && i < kSeconds * kRate; ++i) {
            run = std::abs(played[i]) <= 8 ? run + 1 : 0;
            if (run == kRate / 100) ++holes;
        }
        char what[16];
        std::snprintf(what, sizeof what, "+-%u ms", jitterMs / 2);
        std::printf("%-10s %6.0f ms %7.0f ms %5.0f ms %5.0f ms %12u %6u\n", what, high, median(held),
                    high + 20 + 1000.0 * kRead / kRate, target, stood, holes);
    }
    kvbench::PrintLoad();
    return 0;
}
