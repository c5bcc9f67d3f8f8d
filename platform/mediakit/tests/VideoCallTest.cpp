// Two engines on loopback: pictures, RTCP application packets, mixes with CSRCs and rates.
#include "KvVideoProbe.h"
#include "VideoSupport.h"
#include "rtp/RtpPacket.h"
#include "video/VideoCodecs.h"

#include <algorithm>
#include <map>
#include <random>
#include <thread>

using namespace kvtest;
using kv::mediakit::video::patternTag;

namespace {

const unsigned char kKey[30] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F,
                                0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39, 0x0E, 0xC6, 0x75, 0xAD,
                                0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

// A sending and a receiving engine with one channel each, ports on 127.0.0.1.
struct Call {
    VideoEngine tx, rx;
    int txCh = -1, rxCh = -1, cap = -1;
    std::string cameraId;

    void setUp(const char* codecName, bool srtp, unsigned w = 176, unsigned h = 144) {
        const int txPort = freePortPair(), rxPort = freePortPair();
        ASSERT_TRUE(txPort && rxPort);
        ASSERT_EQ(tx.base->GIPSViE_CreateChannel(txCh), 0);
        ASSERT_EQ(rx.base->GIPSViE_CreateChannel(rxCh), 0);
        ASSERT_EQ(tx.network->GIPSViE_SetLocalReceiver(txCh, uint16_t(txPort), 0, "127.0.0.1"), 0);
        ASSERT_EQ(rx.network->GIPSViE_SetLocalReceiver(rxCh, uint16_t(rxPort), 0, "127.0.0.1"), 0);
        ASSERT_EQ(tx.network->GIPSViE_SetSendDestination(txCh, "127.0.0.1", uint16_t(rxPort), 0, 0, 0), 0);
        ASSERT_EQ(rx.network->GIPSViE_SetSendDestination(rxCh, "127.0.0.1", uint16_t(txPort), 0, 0, 0), 0);
        GIPSVideoCodec c = tx.codecNamed(codecName);
        c.width = uint16_t(w);
        c.height = uint16_t(h);
        c.startBitrate = 800;
        ASSERT_EQ(tx.codec->GIPSViE_SetSendCodec(txCh, c), 0);
        ASSERT_EQ(rx.codec->GIPSViE_SetReceiveCodec(rxCh, c), 0);
        if (srtp) {
            for (auto* e : {&tx, &rx}) {
                const int ch = e == &tx ? txCh : rxCh;
                ASSERT_EQ(e->crypt->GIPSViE_EnableSRTPSend(ch, 1, 30, 3, 20, 10, 3, kKey, true), 0);
                ASSERT_EQ(e->crypt->GIPSViE_EnableSRTPReceive(ch, 1, 30, 3, 20, 10, 3, kKey, true), 0);
            }
        }
        cap = tx.startCamera(1, w, h, 30, &cameraId);
        ASSERT_EQ(tx.capture->GIPSViE_ConnectCaptureDevice(cap, txCh), 0);
        ASSERT_EQ(rx.base->GIPSViE_StartReceive(rxCh), 0);
        ASSERT_EQ(tx.base->GIPSViE_StartReceive(txCh), 0);
        ASSERT_EQ(tx.base->GIPSViE_StartSend(txCh), 0);
    }
};

struct CallCase {
    const char* codec;
    bool srtp;
};

class VideoCall : public ::testing::TestWithParam<CallCase> {};

}  // namespace

TEST_P(VideoCall, ReceiverSeesTheSendersPatternInOrder) {
    Call call;
    ASSERT_NO_FATAL_FAILURE(call.setUp(GetParam().codec, GetParam().srtp));
    RecordingRenderer r;
    ASSERT_EQ(call.rx.render->GIPSViE_AddRenderer(call.rxCh, kVideoI420, &r), 0);
    ASSERT_EQ(call.rx.render->GIPSViE_StartRender(call.rxCh), 0);
    ASSERT_TRUE(r.waitFrames(20));
    ASSERT_EQ(call.rx.render->GIPSViE_RemoveRenderer(call.rxCh), 0);
    r.read([&](auto& s) {
        EXPECT_FALSE(s.misuse);
        ASSERT_FALSE(s.sizes.empty());
        EXPECT_EQ(s.sizes[0], std::make_pair(176u, 144u));
        ASSERT_GE(s.counters.size(), 15u);
        for (size_t i = 1; i < s.counters.size(); ++i) EXPECT_GT(s.counters[i], s.counters[i - 1]);
        for (uint16_t t : s.tags) EXPECT_EQ(t, patternTag(call.cameraId));
    });
    GIPSVideoCodec got{};
    ASSERT_EQ(call.rx.codec->GIPSViE_GetReceiveCodec(call.rxCh, got), 0);
    EXPECT_STREQ(got.plName, GetParam().codec);
    EXPECT_EQ(got.width, 176);
    unsigned ssrc = 0, remote = 0;
    call.tx.rtp->GIPSViE_GetLocalSSRC(call.txCh, ssrc);
    call.rx.rtp->GIPSViE_GetRemoteSSRC(call.rxCh, remote);
    EXPECT_EQ(ssrc, remote);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoCall,
                         ::testing::Values(CallCase{"I420", false}, CallCase{"I420", true},
                                           CallCase{"H264", false}, CallCase{"H264", true}),
                         [](const auto& tp) {
                             return std::string(tp.param.codec) + (tp.param.srtp ? "_SRTP" : "_plain");
                         });

TEST(VideoCallSrtp, ReceiverWithAnotherKeyShowsNothing) {
    Call call;
    ASSERT_NO_FATAL_FAILURE(call.setUp("I420", false));
    unsigned char other[30];
    std::memcpy(other, kKey, 30);
    other[0] ^= 1;
    ASSERT_EQ(call.tx.crypt->GIPSViE_EnableSRTPSend(call.txCh, 1, 30, 3, 20, 10, 3, kKey, true), 0);
    ASSERT_EQ(call.rx.crypt->GIPSViE_EnableSRTPReceive(call.rxCh, 1, 30, 3, 20, 10, 3, other, true), 0);
    RecordingRenderer r;
    ASSERT_EQ(call.rx.render->GIPSViE_AddRenderer(call.rxCh, kVideoI420, &r), 0);
    ASSERT_EQ(call.rx.render->GIPSViE_StartRender(call.rxCh), 0);
    EXPECT_FALSE(r.waitFrames(1, 1500));
    // An unsupported suite is refused, and says so.
    EXPECT_EQ(call.rx.crypt->GIPSViE_EnableSRTPReceive(call.rxCh, 1, 16, 3, 20, 10, 3, kKey, true), -1);
    EXPECT_EQ(call.rx.base->GIPSViE_LastError(), kViEEncryptionSrtpError);
    call.rx.render->GIPSViE_RemoveRenderer(call.rxCh);
}

namespace {

struct RtcpRecorder : GIPSViERTCPObserver,
                      GIPSViERTPObserver,
                      GIPSViEEncoderObserver,
                      GIPSViEDecoderObserver {
    void OnApplicationDataReceived(int channel, unsigned char subType, unsigned int name, const char* data,
                                   unsigned short len) override {
        std::lock_guard<std::mutex> lock(m);
        apps.push_back({channel, subType, name, std::string(data, len)});
    }
    void IncomingSSRCChanged(int, unsigned int ssrc) override {
        std::lock_guard<std::mutex> lock(m);
        ssrcs.push_back(ssrc);
    }
    void IncomingCSRCChanged(int, unsigned int csrc, bool added) override {
        std::lock_guard<std::mutex> lock(m);
        csrcs.emplace_back(csrc, added);
    }
    void OutgoingRate(int, unsigned int fps, unsigned int kbps) override {
        std::lock_guard<std::mutex> lock(m);
        out.emplace_back(fps, kbps);
    }
    void IncomingCodecChanged(int, const GIPSVideoCodec&) override {}
    void IncomingRate(int, unsigned int fps, unsigned int kbps) override {
        std::lock_guard<std::mutex> lock(m);
        in.emplace_back(fps, kbps);
    }
    void RequestNewKeyFrame(int) override {}

    struct App {
        int channel;
        unsigned char subType;
        unsigned name;
        std::string data;
    };
    template <class F>
    auto read(F f) {
        std::lock_guard<std::mutex> lock(m);
        return f(*this);
    }
    std::mutex m;
    std::vector<App> apps;
    std::vector<unsigned> ssrcs;
    std::vector<std::pair<unsigned, bool>> csrcs;
    std::vector<std::pair<unsigned, unsigned>> out, in;
};

// The plug-in's own APP packet, as it writes it.
std::vector<uint8_t> appPacket(const char* name, const std::string& data) {
    const size_t total = ((data.size() + 12) | 3) + 1;
    std::vector<uint8_t> p(total, 0);
    p[0] = 0x81;
    p[1] = 0xCC;
    p[2] = uint8_t((total / 4 - 1) >> 8);
    p[3] = uint8_t(total / 4 - 1);
    std::memcpy(&p[8], name, 4);
    std::memcpy(&p[12], data.data(), data.size());
    return p;
}

}  // namespace

TEST(VideoCallRtcp, ApplicationPacketsReachTheObserverAndRatesComeEachSecond) {
    Call call;
    ASSERT_NO_FATAL_FAILURE(call.setUp("H264", true));
    RtcpRecorder rec;
    ASSERT_EQ(call.rx.rtp->GIPSViE_RegisterRTCPObserver(call.rxCh, rec), 0);
    ASSERT_EQ(call.rx.rtp->GIPSViE_RegisterRTPObserver(call.rxCh, rec), 0);
    ASSERT_EQ(call.rx.codec->GIPSViE_RegisterDecoderObserver(call.rxCh, rec), 0);
    ASSERT_EQ(call.tx.codec->GIPSViE_RegisterEncoderObserver(call.txCh, rec), 0);
    for (const auto& [name, data] :
         {std::pair{"LocV", std::string("1")}, std::pair{"Perf", std::string("-1")},
          std::pair{"LocV", std::string("1234")}}) {
        const auto pkt = appPacket(name, data);
        int sent = 0;
        // With SRTCP on, the raw packets are protected like the engine's own.
        ASSERT_EQ(
            call.tx.network->GIPSViE_SendUDPPacket(call.txCh, pkt.data(), unsigned(pkt.size()), sent, true),
            0);
        EXPECT_EQ(sent, int(pkt.size()));
    }
    ASSERT_TRUE(waitUntil([&] { return rec.read([](auto& x) { return x.apps.size() >= 3; }); }, 30000));
    // A second in which a starved sender got no picture out is rightly reported as nothing; the
    // call is judged by the seconds in which pictures flowed.
    const auto flowing = [](const std::vector<std::pair<unsigned, unsigned>>& rates, bool kbps) {
        return std::any_of(rates.begin(), rates.end(),
                           [&](auto& r) { return (kbps ? r.second : r.first) > 0; });
    };
    ASSERT_TRUE(waitUntil(
        [&] { return rec.read([&](auto& x) { return flowing(x.in, false) && flowing(x.out, true); }); },
        30000));
    rec.read([&](auto& r) {
        EXPECT_EQ(r.apps[0].channel, call.rxCh);
        EXPECT_EQ(r.apps[0].subType, 1);
        EXPECT_EQ(r.apps[0].name, 0x4C6F6356u);  // "LocV"
        // The zero bytes that pad to a word belong to the data as the packet carries them.
        EXPECT_EQ(r.apps[0].data.substr(0, 1), "1");
        EXPECT_EQ(r.apps[1].name, 0x50657266u);
        EXPECT_EQ(r.apps[1].data.substr(0, 2), "-1");
        EXPECT_EQ(r.apps[2].data.substr(0, 4), "1234");
        EXPECT_TRUE(flowing(r.in, false));
        EXPECT_TRUE(flowing(r.out, true));
        EXPECT_FALSE(r.ssrcs.empty());
        EXPECT_TRUE(r.csrcs.empty());
    });
    // After deregistration nothing more is called.
    ASSERT_EQ(call.rx.rtp->GIPSViE_DeregisterRTCPObserver(call.rxCh), 0);
    ASSERT_EQ(call.rx.codec->GIPSViE_DeregisterDecoderObserver(call.rxCh), 0);
    ASSERT_EQ(call.tx.codec->GIPSViE_DeregisterEncoderObserver(call.txCh), 0);
    ASSERT_EQ(call.rx.rtp->GIPSViE_DeregisterRTPObserver(call.rxCh), 0);
    char cname[256] = {0};
    ASSERT_TRUE(waitUntil(
        [&] {
            call.rx.rtp->GIPSViE_GetRemoteRTCPCName(call.rxCh, cname);
            return cname[0] != 0;
        },
        30000));
}

// What the rates say follows the wire: once a side stops sending (a hold), its next report says
// nothing goes out, as the other side's says nothing comes, and no report says otherwise after.
TEST(VideoCallRtcp, RatesFallToZeroWhenMediaStops) {
    Call call;
    ASSERT_NO_FATAL_FAILURE(call.setUp("H264", false));
    RtcpRecorder rec;
    ASSERT_EQ(call.tx.codec->GIPSViE_RegisterEncoderObserver(call.txCh, rec), 0);
    ASSERT_EQ(call.rx.codec->GIPSViE_RegisterDecoderObserver(call.rxCh, rec), 0);
    const auto flowing = [](const std::vector<std::pair<unsigned, unsigned>>& rates) {
        return !rates.empty() && rates.back().first > 0 && rates.back().second > 0;
    };
    ASSERT_TRUE(
        waitUntil([&] { return rec.read([&](auto& x) { return flowing(x.out) && flowing(x.in); }); }, 30000));
    const auto stopped = rec.read([](auto& x) { return std::make_pair(x.out.size(), x.in.size()); });
    ASSERT_EQ(call.tx.base->GIPSViE_StopSend(call.txCh), 0);
    // What was sent before the stop may still be on its way or held for reordering.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t shown = kv::mediakit::probe::framesDecoded(call.rx.engine, call.rxCh);
    // Two reports' time: each side reports every second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(kv::mediakit::probe::framesDecoded(call.rx.engine, call.rxCh), shown) << "pictures still came";
    rec.read([&](auto& x) {
        ASSERT_GT(x.out.size(), stopped.first) << "no outgoing report after sending stopped";
        ASSERT_GT(x.in.size(), stopped.second);
        EXPECT_EQ(x.out.back(), std::make_pair(0u, 0u));
        EXPECT_EQ(x.in.back(), std::make_pair(0u, 0u));
    });
    ASSERT_EQ(call.tx.codec->GIPSViE_DeregisterEncoderObserver(call.txCh), 0);
    ASSERT_EQ(call.rx.codec->GIPSViE_DeregisterDecoderObserver(call.rxCh), 0);
}

TEST(VideoCallMix, CsrcsAnnounceTheMixAndTheDemuxerSplitsIt) {
    Call call;
    ASSERT_NO_FATAL_FAILURE(call.setUp("I420", false, 320, 240));
    RtcpRecorder rec;
    ASSERT_EQ(call.rx.rtp->GIPSViE_RegisterRTPObserver(call.rxCh, rec), 0);
    // The sender mixes its camera alone and sends the mix with one CSRC per input.
    ASSERT_EQ(call.tx.mix->GIPSViE_CreateMix(320, 240, kViEMixLayoutGrid, 1, true), 0);
    EXPECT_EQ(call.tx.mix->GIPSViE_CreateMix(320, 240, kViEMixLayoutGrid, 1, true), -1);
    ASSERT_EQ(call.tx.mix->GIPSViE_SetNumberOfInputs(1), 0);
    ASSERT_EQ(call.tx.mix->GIPSViE_AddCaptureDevice(call.cap, 0), 0);
    ASSERT_EQ(call.tx.mix->GIPSViE_SendMixOnChannel(call.txCh), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.read([](auto& x) { return !x.csrcs.empty(); }); }));
    ASSERT_EQ(call.rx.mix->GIPSViE_CreateDemuxer(call.rxCh), 0);
    int layer0 = -1;
    ASSERT_EQ(call.rx.mix->GIPSViE_GetDemuxRenderId(call.rxCh, 0, layer0), 0);
    RecordingRenderer r;
    ASSERT_EQ(call.rx.render->GIPSViE_AddRenderer(layer0, kVideoI420, &r), 0);
    ASSERT_EQ(call.rx.render->GIPSViE_StartRender(layer0), 0);
    ASSERT_TRUE(r.waitFrames(5));
    call.rx.render->GIPSViE_RemoveRenderer(layer0);
    r.read([&](auto& s) {
        EXPECT_FALSE(s.counters.empty());
        for (uint16_t t : s.tags) EXPECT_EQ(t, patternTag(call.cameraId));
    });
    // Back to the plain camera: the CSRC leaves.
    ASSERT_EQ(call.tx.mix->GIPSViE_StopSendMixOnChannel(call.txCh), 0);
    ASSERT_TRUE(waitUntil(
        [&] { return rec.read([](auto& x) { return !x.csrcs.empty() && !x.csrcs.back().second; }); }));
    rec.read([&](auto& x) {
        EXPECT_TRUE(x.csrcs.front().second);
        EXPECT_EQ(x.csrcs.front().first, x.csrcs.back().first);
    });
    ASSERT_EQ(call.tx.mix->GIPSViE_DeleteMix(), 0);
    call.rx.rtp->GIPSViE_DeregisterRTPObserver(call.rxCh);
}

namespace {

// The order in which the network thread hands out a flooded channel's packets and another
// channel's APP packet. The flooded channel's first callback holds the thread until released, so
// that the whole flood is queued before any of it is read.
struct ArrivalOrder : GIPSViERTPObserver, GIPSViERTCPObserver {
    void IncomingSSRCChanged(int, unsigned int) override {}
    void IncomingCSRCChanged(int, unsigned int, bool added) override {
        if (!added) return;
        std::unique_lock<std::mutex> lock(m);
        log.push_back('A');
        held = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
    }
    void OnApplicationDataReceived(int, unsigned char, unsigned int, const char*, unsigned short) override {
        std::lock_guard<std::mutex> lock(m);
        log.push_back('B');
        changed.notify_all();
    }
    std::mutex m;
    std::condition_variable changed;
    bool held = false, released = false;
    std::string log;
};

// An RTP packet of the video payload type `pt` that carries no picture (a NAL unit of type 0, which
// decoders skip), from a mix whose only member is `csrc`.
std::vector<uint8_t> mixPacket(uint8_t pt, uint16_t sequence, uint32_t csrc) {
    std::vector<uint8_t> p(24, 0);
    p[0] = 0x81;  // version 2, one CSRC
    p[1] = pt;
    p[2] = uint8_t(sequence >> 8);
    p[3] = uint8_t(sequence);
    p[8] = 0x12;  // SSRC
    for (int i = 0; i < 4; ++i) p[12 + i] = uint8_t(csrc >> (24 - 8 * i));
    return p;
}

}  // namespace

// One thread reads every channel of the engine: a channel whose packets keep coming must not keep
// another channel's RTCP waiting until its own socket is empty.
TEST(VideoCallNetwork, AFloodedChannelLetsTheOthersBeRead) {
    VideoEngine rx;
    int flooded = -1, other = -1;
    ASSERT_EQ(rx.base->GIPSViE_CreateChannel(flooded), 0);
    ASSERT_EQ(rx.base->GIPSViE_CreateChannel(other), 0);
    const int floodedPort = freePortPair(), otherPort = freePortPair();
    ASSERT_TRUE(floodedPort && otherPort);
    ASSERT_EQ(rx.network->GIPSViE_SetLocalReceiver(flooded, uint16_t(floodedPort), 0, "127.0.0.1"), 0);
    ASSERT_EQ(rx.network->GIPSViE_SetLocalReceiver(other, uint16_t(otherPort), 0, "127.0.0.1"), 0);
    // RTCP counts only from the host of the channel's peer.
    ASSERT_EQ(rx.network->GIPSViE_SetSendDestination(other, "127.0.0.1", uint16_t(otherPort), 0, 0, 0), 0);
    // The flood comes from the flooded channel's peer, in a payload type the channel takes.
    const int floodFrom = freePortPair();
    ASSERT_EQ(rx.network->GIPSViE_SetSendDestination(flooded, "127.0.0.1", uint16_t(floodFrom), 0, 0, 0), 0);
    const uint8_t pt = uint8_t(rx.codecNamed("H264").plType);
    ASSERT_EQ(rx.base->GIPSViE_StartReceive(flooded), 0);
    ArrivalOrder order;
    ASSERT_EQ(rx.rtp->GIPSViE_RegisterRTPObserver(flooded, order), 0);
    ASSERT_EQ(rx.rtp->GIPSViE_RegisterRTCPObserver(other, order), 0);

    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    own.sin_port = htons(uint16_t(floodFrom));
    ASSERT_EQ(::bind(sender, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
    const auto sendTo = [&](int port, const std::vector<uint8_t>& packet) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(port));
        ASSERT_EQ(
            ::sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(packet.size()));
    };
    constexpr int kFlood = 100;
    sendTo(floodedPort, mixPacket(pt, 0, 1000));
    {
        std::unique_lock<std::mutex> lock(order.m);
        ASSERT_TRUE(order.changed.wait_for(lock, std::chrono::seconds(10), [&] { return order.held; }));
    }
    // Loopback queues each datagram before sendto returns: all of it waits for the thread.
    for (int i = 1; i <= kFlood; ++i) sendTo(floodedPort, mixPacket(pt, uint16_t(i), uint32_t(1000 + i)));
    sendTo(otherPort + 1, appPacket("LocV", "1"));
    std::string log;
    {
        std::unique_lock<std::mutex> lock(order.m);
        order.released = true;
        order.changed.notify_all();
        ASSERT_TRUE(order.changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return order.log.find('B') != std::string::npos && order.log.size() == size_t(kFlood) + 2;
        })) << order.log;
        log = order.log;
    }
    ::close(sender);
    EXPECT_LT(log.find('B'), size_t(kFlood)) << "the APP packet waited for the whole flood: " << log;
    rx.rtp->GIPSViE_DeregisterRTPObserver(flooded);
    rx.rtp->GIPSViE_DeregisterRTCPObserver(other);
}

// A peer's TMMBR (RFC 5104) is the bandwidth the engine reports, in kbit/s; a rate beyond what the
// report's field holds, as the largest exponent and mantissa ask for, is the most it holds.
TEST(VideoCallRtcp, TmmbrRateIsTheAvailableBandwidthWithinItsField) {
    VideoEngine rx;
    const int port = freePortPair();
    ASSERT_TRUE(port);
    const int ch = rx.h264Receiver(port, port);
    ASSERT_EQ(rx.base->GIPSViE_StartReceive(ch), 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port + 1));
    // A TMMBR binds the sender whose stream it names (RFC 5104 4.2.1).
    unsigned ours = 0;
    ASSERT_EQ(rx.rtp->GIPSViE_GetLocalSSRC(ch, ours), 0);
    const struct {
        uint32_t field;
        unsigned kbps;
    } cases[] = {
        {5u << 26 | 125000u << 9, 4000},
        {0xffffffffu, 4294967295u},
        {64000u << 9 | 40, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("TMMBR field " + std::to_string(c.field));
        const uint8_t packet[20] = {0x83,
                                    205,
                                    0,
                                    4,
                                    0,
                                    0,
                                    0,
                                    9,
                                    0,
                                    0,
                                    0,
                                    0,
                                    uint8_t(ours >> 24),
                                    uint8_t(ours >> 16),
                                    uint8_t(ours >> 8),
                                    uint8_t(ours),
                                    uint8_t(c.field >> 24),
                                    uint8_t(c.field >> 16),
                                    uint8_t(c.field >> 8),
                                    uint8_t(c.field)};
        ASSERT_EQ(::sendto(sender, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(sizeof packet));
        unsigned kbps = 0;
        EXPECT_TRUE(waitUntil(
            [&] { return rx.codec->GIPSViE_GetAvailableBandwidth(ch, kbps) == 0 && kbps == c.kbps; }, 10000))
            << "BANDWIDTH " << kbps;
    }
    ::close(sender);
}

// A stream that stops with packets held: nothing comes after them to end their hold, so the
// engine's own tick does. A key picture sent alone (its first packet waits the hold in case an
// earlier one comes late) is shown; a picture after it less a packet in its middle asks for a key
// picture once the hold has passed.
TEST(VideoCallNetwork, HoldsEndWhenTheStreamStops) {
    VideoEngine rx;
    const int port = freePortPair(), peerPort = freePortPair();
    ASSERT_TRUE(port && peerPort);
    const int ch = rx.h264Receiver(port, peerPort);
    ASSERT_EQ(rx.base->GIPSViE_StartReceive(ch), 0);
    const auto bound = [](int p) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(p));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    // The peer sends from the place the call names: its first packet is taken.
    const int sender = bound(peerPort), rtcp = bound(peerPort + 1);
    // Picture loss indications (RFC 4585 6.3.1) the engine has sent so far.
    int plis = 0;
    const auto readRtcp = [&] {
        uint8_t buf[1500];
        for (ssize_t n; (n = ::recv(rtcp, buf, sizeof buf, 0)) > 0;)
            for (ssize_t off = 0; off + 4 <= n; off += 4 * ((buf[off + 2] << 8 | buf[off + 3]) + 1))
                plis += buf[off + 1] == 206 && (buf[off] & 0x1F) == 1;
        return plis;
    };

    std::string error;
    GIPSVideoCodec codec = rx.codecNamed("H264");
    codec.startBitrate = 3000;
    auto encoder = kv::mediakit::video::makeEncoder(codec, 352, 288, error);
    ASSERT_TRUE(encoder) << error;
    // A key picture, then one of noise that takes several packets.
    std::vector<kv::mediakit::video::RtpPayload> key, next;
    kv::mediakit::video::VideoFrame frame;
    frame.allocate(352, 288);
    kv::mediakit::video::drawPattern(frame, 1, 7);
    ASSERT_TRUE(encoder->encode(frame, true, key));
    std::mt19937 noise(7);
    std::generate(frame.data.begin(), frame.data.end(), [&] { return uint8_t(noise()); });
    ASSERT_TRUE(encoder->encode(frame, false, next));
    ASSERT_GE(next.size(), 3u) << "the second picture must take several packets";
    uint16_t sequence = 4000;
    const auto send = [&](const std::vector<kv::mediakit::video::RtpPayload>& payloads, uint32_t timestamp,
                          size_t skipped) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(port));
        for (size_t i = 0; i < payloads.size(); ++i, ++sequence) {
            if (i == skipped) continue;
            kv::mediakit::rtp::RtpHeader h;
            h.marker = payloads[i].marker;
            h.payloadType = uint8_t(codec.plType);
            h.sequence = sequence;
            h.timestamp = timestamp;
            h.ssrc = 0x5eed;
            std::vector<uint8_t> packet(72 + payloads[i].data.size());
            const size_t header = kv::mediakit::rtp::writeRtpHeader(h, packet.data());
            std::copy(payloads[i].data.begin(), payloads[i].data.end(), packet.begin() + long(header));
            packet.resize(header + payloads[i].data.size());
            ASSERT_EQ(::sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                               sizeof to),
                      ssize_t(packet.size()));
        }
    };
    const auto decoded = [&] { return kv::mediakit::probe::framesDecoded(rx.engine, ch); };

    send(key, 90000, key.size());
    ASSERT_TRUE(waitUntil([&] { return decoded() == 1; }, 10000)) << "the lone picture stayed held";
    // The receiver asked for a key picture until it had one; those requests end.
    using Clock = std::chrono::steady_clock;
    int before = readRtcp();
    for (auto changed = Clock::now(), limit = changed + std::chrono::seconds(10);
         Clock::now() < changed + std::chrono::milliseconds(500) && Clock::now() < limit;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (readRtcp() != before) {
            before = plis;
            changed = Clock::now();
        }
    }
    send(next, 93000, next.size() / 2);
    EXPECT_TRUE(waitUntil([&] { return readRtcp() > before; }, 10000)) << "no key picture asked for the loss";
    ::close(sender);
    ::close(rtcp);
}

TEST(VideoCallNetwork, DestinationIsFixedWhileSending) {
    Call call;
    ASSERT_NO_FATAL_FAILURE(call.setUp("I420", false));
    EXPECT_EQ(call.tx.network->GIPSViE_SetSendDestination(call.txCh, "127.0.0.1", 40000, 0, 0, 0), -1);
    EXPECT_EQ(call.tx.base->GIPSViE_LastError(), kViENetworkAlreadySending);
    // A bound port refuses a second channel with the busy code.
    int other = -1;
    ASSERT_EQ(call.tx.base->GIPSViE_CreateChannel(other), 0);
    unsigned short port = 0;
    {
        int probe = -1;
        ASSERT_EQ(call.rx.base->GIPSViE_CreateChannel(probe), 0);
        const int p = freePortPair();
        ASSERT_EQ(call.rx.network->GIPSViE_SetLocalReceiver(probe, uint16_t(p), 0, "127.0.0.1"), 0);
        port = uint16_t(p);
    }
    EXPECT_EQ(call.tx.network->GIPSViE_SetLocalReceiver(other, port, 0, "127.0.0.1"), -1);
    EXPECT_EQ(call.tx.base->GIPSViE_LastError(), kViENetworkLocalReceiverPortBusy);
    ASSERT_EQ(call.tx.base->GIPSViE_StopSend(call.txCh), 0);
    EXPECT_EQ(call.tx.network->GIPSViE_SetSendDestination(call.txCh, "127.0.0.1", 40000, 0, 0, 0), 0);
}
