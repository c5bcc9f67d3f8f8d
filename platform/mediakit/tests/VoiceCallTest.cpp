// Two engines in one process calling each other over 127.0.0.1.
#include "TestSupport.h"

#include <cmath>
#include <cstring>
#include <vector>

using namespace kvtest;
namespace probe = kv::mediakit::probe;

namespace {

GIPS_CodecInst codecNamed(Engine& e, const char* name) {
    auto codec = e.get<GIPSVECodec>();
    GIPS_CodecInst c{};
    for (int i = 0; i < codec->GIPSVE_NumOfCodecs(); ++i) {
        codec->GIPSVE_GetCodec(i, c);
        if (std::strcmp(c.plname, name) == 0) return c;
    }
    ADD_FAILURE() << "no codec " << name;
    return c;
}

struct CallPair {
    Engine a{"tone:700:8000"};
    Engine b{"tone:1100:8000"};
    int portA = freePortPair();
    int portB = freePortPair();
    int chA = a.call(portA, portB);
    int chB = b.call(portB, portA);
};

bool hears(Engine& e, int ch, double hz, double other) {
    const double on = probe::toneLevel(e.engine, ch, hz, 200);
    const double off = probe::toneLevel(e.engine, ch, other, 200);
    return on > 1000.0 && on > 10.0 * off;
}

}  // namespace

class VoiceCall : public ::testing::TestWithParam<const char*> {};

TEST_P(VoiceCall, EachSideHearsTheOthersTone) {
    CallPair p;
    const GIPS_CodecInst c = codecNamed(p.a, GetParam());
    ASSERT_EQ(p.a.get<GIPSVECodec>()->GIPSVE_SetSendCodec(p.chA, c), 0);
    ASSERT_EQ(p.b.get<GIPSVECodec>()->GIPSVE_SetSendCodec(p.chB, c), 0);
    p.a.start(p.chA);
    p.b.start(p.chB);
    EXPECT_TRUE(waitUntil([&] { return hears(p.a, p.chA, 1100, 700) && hears(p.b, p.chB, 700, 1100); }))
        << probe::toneLevel(p.a.engine, p.chA, 1100) << " " << probe::toneLevel(p.b.engine, p.chB, 700);

    GIPS_CodecInst rec{};
    EXPECT_EQ(p.a.get<GIPSVECodec>()->GIPSVE_GetRecCodec(p.chA, rec), 0);
    EXPECT_STREQ(rec.plname, GetParam());
    unsigned ssrcB = 0, remoteAtA = 0;
    p.b.get<GIPSVERTP_RTCP>()->GIPSVE_GetLocalSSRC(p.chB, ssrcB);
    p.a.get<GIPSVERTP_RTCP>()->GIPSVE_GetRemoteSSRC(p.chA, remoteAtA);
    EXPECT_EQ(remoteAtA, ssrcB);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VoiceCall, ::testing::Values("PCMU", "PCMA", "G722"));

// A channel that has heard only narrowband audio plays it at 8 kHz; a sender going over to a
// wideband codec in the middle of the call takes it to 16 kHz. Taken there late, or not at all,
// the wideband audio would play at the wrong speed: the tones heard at the wrong pitch.
TEST(VoiceCallCodecChange, ASenderGoingOverToWidebandMidCallIsHeardAtItsPitch) {
    CallPair p;
    for (const char* codec : {"PCMU", "G722", "PCMA"}) {
        SCOPED_TRACE(codec);
        ASSERT_EQ(p.a.get<GIPSVECodec>()->GIPSVE_SetSendCodec(p.chA, codecNamed(p.a, codec)), 0);
        if (std::strcmp(codec, "PCMU") == 0) {
            p.a.start(p.chA);
            p.b.start(p.chB);
        }
        ASSERT_TRUE(waitUntil([&] {
            GIPS_CodecInst rec{};
            return p.b.get<GIPSVECodec>()->GIPSVE_GetRecCodec(p.chB, rec) == 0 &&
                   std::strcmp(rec.plname, codec) == 0;
        }));
        // Half a second of the new codec, so that what is measured was all sent with it.
        probe::Counters at{}, now{};
        probe::counters(p.b.engine, p.chB, at);
        ASSERT_TRUE(waitUntil([&] {
            probe::counters(p.b.engine, p.chB, now);
            return now.rtpReceived >= at.rtpReceived + 25;
        }));
        EXPECT_TRUE(waitUntil([&] { return hears(p.b, p.chB, 700, 1400); }))
            << probe::toneLevel(p.b.engine, p.chB, 700) << " at 700 Hz, "
            << probe::toneLevel(p.b.engine, p.chB, 350) << " at 350 Hz";
        // The engine's own output, where the channels are mixed.
        EXPECT_TRUE(waitUntil([&] {
            return probe::toneLevel(p.b.engine, -1, 700) > 1000 &&
                   probe::toneLevel(p.b.engine, -1, 700) > 10 * probe::toneLevel(p.b.engine, -1, 1400);
        }));
    }
}

TEST(VoiceCallRtcp, ReportsCarryCnameStatisticsAndRoundTrip) {
    CallPair p;
    ASSERT_EQ(p.a.get<GIPSVERTP_RTCP>()->GIPSVE_SetRTCP_CNAME(p.chA, "alice@127.0.0.1"), 0);
    p.a.start(p.chA);
    p.b.start(p.chB);
    auto rtcpB = p.b.get<GIPSVERTP_RTCP>();
    auto rtcpA = p.a.get<GIPSVERTP_RTCP>();
    ASSERT_TRUE(waitUntil([&] {
        char name[256] = {};
        rtcpB->GIPSVE_GetRemoteRTCP_CNAME(p.chB, name);
        GIPS_CallStatistics s{};
        rtcpA->GIPSVE_GetRTCPStatistics(p.chA, s);
        return std::strcmp(name, "alice@127.0.0.1") == 0 && s.rttMs >= 0;
    }));
    GIPS_CallStatistics s{};
    ASSERT_EQ(rtcpA->GIPSVE_GetRTCPStatistics(p.chA, s), 0);
    EXPECT_GT(s.packetsReceived, 0);
    EXPECT_GT(s.bytesSent, 0);
    EXPECT_EQ(s.cumulativeLost, 0u);
    EXPECT_LT(s.rttMs, 1000);
    GIPS_StatVal rtt{};
    EXPECT_EQ(p.a.get<GIPSVECallReport>()->GIPSVE_GetRoundTripTimeSummary(p.chA, rtt), 0);
    EXPECT_LE(rtt.min, rtt.average);
    EXPECT_LE(rtt.average, rtt.max);
}

TEST(VoiceCallDtmf, OutOfBandEventArrivesWithItsDurationAndEnd) {
    CallPair p;
    p.a.start(p.chA);
    p.b.start(p.chB);
    auto dtmf = p.a.get<GIPSVEDTMF>();
    ASSERT_EQ(dtmf->GIPSVE_SetSendTelephoneEventPayloadType(p.chA, 101), 0);
    ASSERT_EQ(dtmf->GIPSVE_SendTelephoneEvent(p.chA, 11, true, 160, 10), 0);
    ASSERT_TRUE(waitUntil([&] {
        auto ev = probe::receivedEvents(p.b.engine, p.chB);
        return !ev.empty() && ev.back().ended;
    }));
    auto ev = probe::receivedEvents(p.b.engine, p.chB);
    ASSERT_EQ(ev.size(), 1u);  // the three end packets make one event
    EXPECT_EQ(ev[0].event, 11);
    EXPECT_EQ(ev[0].durationMs, 160);
}

TEST(VoiceCallDtmf, InBandEventIsHeardAsItsTonePair) {
    Engine a{"silence"};
    Engine b{"silence"};
    const int pa = freePortPair(), pb = freePortPair();
    const int chA = a.call(pa, pb), chB = b.call(pb, pa);
    a.start(chA);
    b.start(chB);
    ASSERT_EQ(a.get<GIPSVEDTMF>()->GIPSVE_SendTelephoneEvent(chA, 5, false, 1000, 6), 0);
    // Event 5 is 770 Hz with 1336 Hz.
    EXPECT_TRUE(waitUntil([&] {
        return probe::toneLevel(b.engine, chB, 770, 100) > 1000 &&
               probe::toneLevel(b.engine, chB, 1336, 100) > 1000;
    }));
    EXPECT_TRUE(probe::receivedEvents(b.engine, chB).empty());
}

TEST(VoiceCallHold, HeldChannelSendsNothingAndResumes) {
    CallPair p;
    p.a.start(p.chA);
    p.b.start(p.chB);
    ASSERT_TRUE(waitUntil([&] { return hears(p.b, p.chB, 700, 1100); }));
    ASSERT_EQ(p.a.base->GIPSVE_SetOnHoldStatus(p.chA, true, 0), 0);
    probe::Counters before{}, after{};
    // Once the hold is in force the counter stops moving.
    ASSERT_TRUE(waitUntil([&] {
        probe::counters(p.a.engine, p.chA, before);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        probe::counters(p.a.engine, p.chA, after);
        return after.rtpSent == before.rtpSent;
    }));
    ASSERT_EQ(p.a.base->GIPSVE_SetOnHoldStatus(p.chA, false, 0), 0);
    EXPECT_TRUE(waitUntil([&] {
        probe::counters(p.a.engine, p.chA, after);
        return after.rtpSent > before.rtpSent + 5;
    }));
}

namespace {

// A peer that speaks raw RTP from its own socket on 127.0.0.1, at `ownPort`: the place the call
// names, from which its first packet is the peer's.
class RawRtpPeer {
  public:
    RawRtpPeer(int destPort, int ownPort) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        own.sin_port = htons(uint16_t(ownPort));
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
        dest_.sin_family = AF_INET;
        dest_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dest_.sin_port = htons(uint16_t(destPort));
    }
    ~RawRtpPeer() { ::close(fd_); }
    RawRtpPeer(const RawRtpPeer&) = delete;
    RawRtpPeer& operator=(const RawRtpPeer&) = delete;

    // One packet of 20 ms at 8 kHz.
    void send(uint8_t pt, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> p(12);
        p[0] = 0x80;
        p[1] = pt;
        p[2] = uint8_t(seq_ >> 8);
        p[3] = uint8_t(seq_);
        for (int i = 0; i < 4; ++i) {
            p[4 + i] = uint8_t(ts_ >> (24 - 8 * i));
            p[8 + i] = uint8_t(0x5eed0c0du >> (24 - 8 * i));
        }
        p.insert(p.end(), payload.begin(), payload.end());
        ASSERT_EQ(
            ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&dest_), sizeof dest_),
            ssize_t(p.size()));
        ++seq_;
        ts_ += 160;
    }

  private:
    int fd_;
    sockaddr_in dest_{};
    uint16_t seq_ = 1000;
    uint32_t ts_ = 90000;
};

}  // namespace

// Comfort noise (RFC 3389) from a peer: the first payload byte is the level in -dBov, spectral
// parameters may follow. The noise played follows that level, from full scale (0 dBov, an
// amplitude one past the largest sample, which the sanitizer builds stop at if it is not
// clamped) down to the quietest level, and follows a change of level.
TEST(VoiceCallComfortNoise, PlayedNoiseFollowsTheAnnouncedLevel) {
    struct Step {
        uint8_t level;
        std::vector<uint8_t> spectrum;
    };
    const std::vector<Step> steps = {
        {0, {}}, {1, {0x80, 0x60, 0x90}}, {127, {}}, {30, {}}, {60, {0x7f}},
    };
    Engine e{"silence", true};
    const int port = freePortPair(), peerPort = freePortPair();
    const int ch = e.call(port, peerPort);
    ASSERT_EQ(e.base->GIPSVE_StartReceive(ch), 0);
    ASSERT_EQ(e.base->GIPSVE_StartPlayout(ch), 0);
    RawRtpPeer peer(port, peerPort);
    uint64_t sent = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(int(step.level));
        std::vector<uint8_t> payload{step.level};
        payload.insert(payload.end(), step.spectrum.begin(), step.spectrum.end());
        // In step with the engine's clock: each packet is in before its 20 ms are played.
        for (int i = 0; i < 40; ++i) {
            peer.send(13, payload);
            ++sent;
            ASSERT_TRUE(waitUntil([&] {
                probe::Counters c{};
                probe::counters(e.engine, ch, c);
                return c.rtpReceived >= sent;
            }));
            probe::runTicks(e.engine, 2);
        }
        const auto played = probe::recentAudio(e.engine, ch, 200);
        ASSERT_EQ(played.size(), 3200u);
        double sum = 0;
        for (int16_t s : played) sum += double(s) * s;
        const double rms = std::sqrt(sum / double(played.size()));
        // Uniform noise of amplitude A has an RMS of A / sqrt(3).
        const double expected = 32768.0 * std::pow(10.0, -step.level / 20.0) / std::sqrt(3.0);
        if (expected < 1.0) {
            EXPECT_LT(rms, 1.0);
        } else {
            EXPECT_GT(rms, 0.75 * expected);
            EXPECT_LT(rms, 1.25 * expected);
        }
    }
}
