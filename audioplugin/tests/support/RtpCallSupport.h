// A leg receiving a peer's stream over loopback, read back as the recorder would, and the judges of
// what it played; with the sending of silence that the sending, receiving and control tests share.
#pragma once

#include "LegSupport.h"

#include "ZTCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace legtest {

inline ZTWaveDescr const legFormat{16, 1, 8000};

// Sends one 20 ms packet of silence stamped with `timer`.
inline ZTString const* sendSilence(VMediaLeg& leg, OSDatagramSocket& socket, unsigned timer) {
    short payload = -1;
    ZTCodec* encoder = leg.getAudioEncoder(payload, legFormat);
    unsigned char samples[320] = {};
    return leg.sendWavePacket(socket, samples, sizeof samples, encoder, payload, timer);
}

// The peer's stream: PCMU packets of 160 samples, each filled with one code so that the read-back
// tells which packet landed where.
struct Stream {
    uint32_t ssrc = 0x1234ABCD;
    uint16_t sequence = 1;
    uint32_t timestamp = 80000;
    std::vector<unsigned char> next(unsigned char code) {
        auto d = buildRTP(0, sequence++, timestamp, ssrc, std::vector<unsigned char>(160, code));
        timestamp += 160;
        return d;
    }
};

// A leg receiving the peer's stream: datagrams carried over loopback to the leg's socket and handed
// over as the channel does.
struct Call {
    explicit Call(std::string const& formats = "0", unsigned channel = 1, unsigned peerId = 0)
        : a(channel, peerId) {
        pointAtPeer(a.leg, peer.port, formats);
    }
    void deliver(std::vector<unsigned char> const& datagram, unsigned nowMs) {
        RTPHeader const h = carry(peer, own, datagram);
        a.leg.processWavePacket(static_cast<unsigned char>(h.payloadType | (h.marker ? 0x80 : 0)), legFormat,
                                h.payload.data(), h.payload.size(), h.timestamp, h.sequence, h.ssrc, nowMs);
    }
    // The first sample of the next 20 ms read, with the clock at `nowMs`.
    int sampleAt(unsigned ms, unsigned nowMs) {
        unsigned char out[320];
        unsigned real = 0, level = 0;
        a.leg.readSamples(nowMs, ms, 20, legFormat, out, sizeof out, false, 100, &real, &level);
        return int16_t(out[0] | out[1] << 8);
    }
    // Plays 20 ms of what the leg received, as the recorder reads it 100 ms behind the clock; `heard`
    // keeps all it played.
    void play(unsigned nowMs) {
        unsigned char out[320];
        unsigned real = 0, level = 0;
        a.leg.readSamples(nowMs, nowMs - 100, 20, legFormat, out, sizeof out, false, 100, &real, &level);
        for (unsigned k = 0; k < 160; ++k) heard.push_back(int16_t(out[2 * k] | out[2 * k + 1] << 8));
    }
    // Plays on until all that came was played.
    void drain(unsigned nowMs) {
        for (unsigned i = 0; i < 50; ++i) play(nowMs + 20 * i);
    }
    // What was heard but silence, as runs of one sample value: which packets played, in what order,
    // and how much of each.
    std::vector<std::pair<int, unsigned>> sounds() const { return soundsOf(heard); }
    static std::vector<std::pair<int, unsigned>> soundsOf(std::vector<int16_t> const& samples) {
        std::vector<std::pair<int, unsigned>> runs;
        for (int16_t v : samples) {
            if (v == 0) continue;
            if (runs.empty() || runs.back().first != v)
                runs.push_back({v, 1});
            else
                ++runs.back().second;
        }
        return runs;
    }
    // Of what was heard, the runs of the packets sent as `codes`, one run each where a packet's
    // value goes on: what the playout made in between (a lost packet's fill fading from the one
    // before it, a fade around a period repeated, which pass a packet's value for a sample or two
    // at most) is left out.
    std::vector<std::pair<int, unsigned>> packetsHeard(std::vector<unsigned char> const& codes) const {
        std::vector<std::pair<int, unsigned>> runs;
        for (auto const& run : sounds()) {
            bool const sent = std::any_of(codes.begin(), codes.end(), [&](unsigned char code) {
                return decodeUTable[code] == run.first;
            });
            if (!sent || run.second < 8) continue;
            if (!runs.empty() && runs.back().first == run.first)
                runs.back().second += run.second;
            else
                runs.push_back(run);
        }
        return runs;
    }
    // The longest silence heard between the first sound and the last (samples).
    unsigned longestSilence() const {
        auto const first = std::find_if(heard.begin(), heard.end(), [](int16_t v) { return v != 0; });
        auto const last = std::find_if(heard.rbegin(), heard.rend(), [](int16_t v) { return v != 0; }).base();
        unsigned run = 0, longest = 0;
        for (auto at = first; at < last; ++at) {
            run = *at == 0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    }
    Leg a;
    PeerSocket peer;
    LegSocket own;
    Stream s;
    std::vector<int16_t> heard;
};

// Each of `codes` played whole, once, in this order, and nothing else.
inline std::vector<std::pair<int, unsigned>> wholePackets(std::vector<unsigned char> const& codes) {
    std::vector<std::pair<int, unsigned>> runs;
    for (unsigned char code : codes) runs.push_back({decodeUTable[code], 160u});
    return runs;
}

// Where the audio stops (the stream's end, a pause) the playout plays what did not come as any loss:
// the fill, the last sound going on no louder and fading out within the concealment's 50 ms and
// the join of a quarter of the longest period (30 samples); then exact silence. Answers `heard` with
// each such fade laid to silence: the samples between the last eight in a row that `sent` tells are
// the sender's and a silence of 10 ms or more (or the end). Fails the test where that stretch is longer or
// louder.
template <typename Sent>
std::vector<int16_t> fadesLaidToSilence(std::vector<int16_t> heard, Sent sent) {
    constexpr size_t kFill = 400 + 30, kSilence = 80;
    int loudest = 0;
    for (int16_t const v : heard)
        if (sent(v)) loudest = std::max(loudest, std::abs(int(v)));
    for (size_t z = 0; z < heard.size();) {
        if (heard[z] != 0) {
            ++z;
            continue;
        }
        size_t end = z;
        while (end < heard.size() && heard[end] == 0) ++end;
        if (end - z >= kSilence || end == heard.size()) {
            // The sender's sound ends with eight of its samples in a row: a fading fill may pass one
            // of its values now and then.
            size_t from = z, inRow = 0;
            for (size_t k = z; k > 0 && inRow < 8; --k) {
                inRow = sent(heard[k - 1]) ? inRow + 1 : 0;
                from = inRow ? from : k - 1;
            }
            if (from > 0 && from < z) {
                EXPECT_LE(z - from, kFill) << "a fade at " << from;
                for (size_t k = from; k < z; ++k) EXPECT_LE(std::abs(int(heard[k])), loudest) << k;
                std::fill(heard.begin() + long(from), heard.begin() + long(z), int16_t(0));
            }
        }
        z = end;
    }
    return heard;
}

// Each of `codes` played whole, once, in this order, and nothing else (`sounds`, its fades laid to
// silence), but the last packet's value goes on for the fill's join (up to 30 samples) before the
// fill fades.
inline void expectWholeThenFade(std::vector<std::pair<int, unsigned>> sounds,
                                std::vector<unsigned char> const& codes) {
    ASSERT_EQ(sounds.size(), codes.size()) << ::testing::PrintToString(sounds);
    ASSERT_FALSE(sounds.empty());
    EXPECT_GE(sounds.back().second, 160u);
    EXPECT_LE(sounds.back().second, 160u + 30u);
    sounds.back().second = 160;
    EXPECT_EQ(sounds, wholePackets(codes));
}

// Whether a sample is one of the packets sent as `codes`.
inline auto oneOf(std::vector<unsigned char> const& codes) {
    return [codes](int16_t v) {
        return std::any_of(codes.begin(), codes.end(),
                           [&](unsigned char code) { return decodeUTable[code] == v; });
    };
}

// Each of `codes` played whole, once, in this order, where packets in between never came or were
// not to be played: their places are filled, with no more silence than `silence` (samples) where the
// reading waited for the audio missing before it found it lost. The joins take up to a quarter of the
// longest pitch period (30 samples) each way: the fill goes on at the value of the packet before
// it, and the packet after it starts blended out of the fill.
inline void expectFilledBetween(Call const& c, std::vector<unsigned char> const& codes, unsigned silence) {
    auto const heard = c.packetsHeard(codes);
    auto const whole = wholePackets(codes);
    ASSERT_EQ(heard.size(), whole.size()) << ::testing::PrintToString(heard);
    for (size_t k = 0; k < heard.size(); ++k) {
        EXPECT_EQ(heard[k].first, whole[k].first) << k;
        EXPECT_NEAR(double(heard[k].second), 160.0, 30.0) << k;
    }
    EXPECT_LE(c.longestSilence(), silence);
}

}  // namespace legtest
