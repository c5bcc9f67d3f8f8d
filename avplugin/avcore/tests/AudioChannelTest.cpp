// Audio channels of one facade calling each other on loopback, with the peers' sections made by
// hand: the tone each side plays arrives at the other, codecs are negotiated as the peer orders
// them, and ports, hold, mute and sounds behave.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "ChannelSupport.h"
#include "KvMediaProbe.h"

using namespace avcore_test;
using namespace quorvant::avcore;
namespace probe = kv::mediakit::probe;

namespace {

// A bound UDP socket on 127.0.0.1, holding a port.
struct Holder {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    explicit Holder(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Holder() { ::close(fd); }
    bool ok = false;
};

std::vector<std::string> names(const MediaDesc& m) {
    std::vector<std::string> out;
    for (const auto& c : m.codecs()) out.push_back(c->name + "/" + std::to_string(c->payload));
    return out;
}

}  // namespace

TEST(AudioChannel, TwoChannelsHearEachOthersTone) {
    Call call;
    call.connect();
    const auto toneA = soxWav(16000, 1, 16, 1.0, 700), toneB = soxWav(8000, 1, 16, 1.0, 1100);
    ASSERT_FALSE(toneA.empty());
    call.a->PlayToRemote(reinterpret_cast<const char*>(toneA.data()), int(toneA.size()), 20000);
    call.b->PlayToRemote(reinterpret_cast<const char*>(toneB.data()), int(toneB.size()), 20000);
    EXPECT_TRUE(
        kvtest::waitUntil([&] { return call.hears(*call.b, 700) && call.hears(*call.a, 1100); }, 10000));
    EXPECT_FALSE(call.hears(*call.a, 700)) << "a channel does not hear its own sound";
    EXPECT_TRUE(call.a->IsSending() && call.a->IsActive() && call.a->IsListen());

    // Deactivate stops sending only: B no longer hears A, A still hears B.
    call.a->Deactivate();
    EXPECT_TRUE(kvtest::waitUntil([&] { return !call.hears(*call.b, 700); }, 5000));
    EXPECT_TRUE(call.hears(*call.a, 1100));
    // Length 0 stops a sound.
    call.b->PlayToRemote(nullptr, 0, 0);
    EXPECT_TRUE(kvtest::waitUntil([&] { return !call.hears(*call.a, 1100); }, 5000));
}

TEST(AudioChannel, LocalSoundAndBadSoundBytes) {
    Facade f;
    auto ch = f.channel();
    const auto tone = soxWav(8000, 2, 8, 0.3, 900);
    ch->PlayToLocal(reinterpret_cast<const char*>(tone.data()), int(tone.size()), 3000);
    EXPECT_TRUE(kvtest::waitUntil([&] { return probe::toneLevel(f.engine(), -1, 900, 100) > 1000; }));
    const std::string junk(100, 'x');
    try {
        ch->PlayToLocal(junk.data(), int(junk.size()), 0);
        ADD_FAILURE() << "played junk";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported sound file format (only WAV supported)");
    }
    // The earlier sound was stopped before the junk was looked at.
    EXPECT_TRUE(kvtest::waitUntil([&] { return probe::toneLevel(f.engine(), -1, 900, 100) < 10; }));
}

TEST(AudioChannel, NegotiationFollowsThePeersOrder) {
    struct Row {
        const char* what;
        std::vector<CodecDescPtr> remote;
        std::string ptime;
        std::vector<std::string> answer;
        bool inBand;
        int sendPayload, sendPacket;
    };
    const Row rows[] = {
        {"PCMA only", {codec(8, "PCMA")}, "", {"PCMA/8"}, true, 8, 160},
        {"G722 first",
         {codec(9, "G722"), codec(0, "PCMU"), codec(101, "telephone-event")},
         "",
         {"G722/9", "PCMU/0", "telephone-event/101"},
         false,
         9,
         320},
        {"peer's order wins", {codec(8, "PCMA"), codec(0, "PCMU")}, "", {"PCMA/8", "PCMU/0"}, true, 8, 160},
        {"lower-case name", {codec(0, "pcmu")}, "", {"PCMU/0"}, true, 0, 160},
        {"unknown codecs skipped", {codec(18, "G729"), codec(8, "PCMA")}, "", {"PCMA/8"}, true, 8, 160},
        {"clock rate must match",
         {codec(0, "PCMU", 16000), codec(8, "PCMA")},
         "",
         {"PCMA/8", "PCMU/0"},
         true,
         8,
         160},
        // A dynamic payload type is taken into the engine with the peer's packet time:
        // 20 ms is 160 samples at 8 kHz and 320 at 16 kHz.
        {"dynamic PCMU, ptime 20",
         {codec(100, "PCMU"), codec(96, "telephone-event")},
         "20",
         {"PCMU/100", "telephone-event/96"},
         false,
         100,
         160},
        {"dynamic G722, ptime 30", {codec(109, "G722")}, "30", {"G722/109"}, true, 109, 480},
        // A static payload type keeps the engine's own packet time.
        {"static PCMA, ptime 30", {codec(8, "PCMA")}, "30", {"PCMA/8"}, true, 8, 160},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Facade f;
        auto ch = f.channel();
        Section peer;
        peer.address = "127.0.0.1:40000";
        peer.codecs = r.remote;
        peer.ptime = r.ptime;
        ch->SetRemoteSdpMedia(peer.make(), true);
        EXPECT_EQ(names(*ch->GetMediaDesc()), r.answer);
        EXPECT_EQ(ch->IsInBandDTMF(), r.inBand);
        GIPS_CodecInst send{};
        auto codecApi = GIPSVECodec::GIPSVE_GetInterface(f.engine());
        EXPECT_EQ(codecApi->GIPSVE_GetSendCodec(ch->GetChannelId(), send), 0);
        codecApi->GIPSVE_Release();
        EXPECT_EQ(send.pltype, r.sendPayload);
        EXPECT_EQ(send.pacsize, r.sendPacket);
        // Negotiating a receive payload type must not hold the activation back.
        EXPECT_NO_THROW(ch->Activate());
        EXPECT_TRUE(ch->IsListen());
    }
}

TEST(AudioChannel, NegotiationFailuresAndAnEarlierSectionBecomesTheAnswer) {
    Facade f;
    auto ch = f.channel();
    Section none;
    none.codecs = {codec(18, "G729"), codec(101, "telephone-event")};
    try {
        ch->SetRemoteSdpMedia(none.make(), true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot match available codec for remote SDP");
    }
    Section empty;
    empty.codecs.clear();
    EXPECT_THROW(ch->SetRemoteSdpMedia(empty.make(), true), std::runtime_error);
    EXPECT_THROW(ch->SetRemoteSdpMedia(nullptr, true), std::runtime_error);

    // A local section built before the peer's becomes the answer, offered codecs only, also when
    // the peer's first codec is the engine's first (PCMU) while the section listed another first.
    auto other = f.channel();
    const auto offered = names(*other->GetMediaDesc());
    ASSERT_GT(offered.size(), 2u);
    Section same;
    same.address = "127.0.0.1:40000";
    other->SetRemoteSdpMedia(same.make(), true);
    EXPECT_EQ(names(*other->GetMediaDesc()), (std::vector<std::string>{"PCMU/0", "telephone-event/101"}));
    Section pcma;
    pcma.address = "127.0.0.1:40000";
    pcma.codecs = {codec(8, "PCMA")};
    other->SetRemoteSdpMedia(pcma.make(), true);
    EXPECT_EQ(names(*other->GetMediaDesc()), (std::vector<std::string>{"PCMA/8"}));
}

TEST(AudioChannel, BusyPortsAreSkippedAndAFailedBindLeavesNoChannel) {
    Facade f;
    const int base = f.av->GetMinPort();
    // Without rotation every channel starts at the range's first port; that one is busy, so the
    // channel binds 2 above.
    f.av->setPortRange(uint16_t(base), uint16_t(base + 64), false);
    Holder busy(base);
    ASSERT_TRUE(busy.ok);
    auto ch = f.channel();
    ch->BindLocalReceiver();
    EXPECT_TRUE(ch->IsBound());
    EXPECT_EQ(ch->GetLocalPort(), base + 2);

    // Every port of the range busy: the channel gives up and has no engine channel any more.
    auto doomed = f.channel();
    std::vector<std::unique_ptr<Holder>> all;
    for (int p = base + 4; p < base + 64; p += 2) all.push_back(std::make_unique<Holder>(p));
    try {
        doomed->BindLocalReceiver();
        ADD_FAILURE() << "bound";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "All requested ports are busy");
    }
    EXPECT_EQ(doomed->GetChannelId(), -1);
    // Every operation now fails instead of reaching the engine, where -1 means every channel.
    for (const auto& op : std::vector<std::function<void()>>{
             [&] { doomed->Activate(); }, [&] { doomed->IsHold(); }, [&] { doomed->SetMute(true); },
             [&] { doomed->IsMute(); }, [&] { doomed->GetInputLevel(); }, [&] { doomed->SendDTMF("1"); },
             [&] { doomed->PlayToLocal("x", 1, 0); }, [&] { doomed->AttachToMixer(true); }}) {
        try {
            op();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid channel state");
        }
    }
    EXPECT_FALSE(ch->IsMute()) << "the other channel was not muted";
    // The bound channel's engine channel was not touched by the other's failure.
    EXPECT_NO_THROW(ch->Hold(false));
}

TEST(AudioChannel, IceSelectedPortIsTheOneBound) {
    Facade f;
    auto ch = f.channel();
    const int icePort = f.av->GetMinPort() + 20;
    ch->SetLocalAddress("127.0.0.1", uint16_t(icePort));
    ch->BindLocalReceiver();
    EXPECT_EQ(ch->GetLocalPort(), icePort);
    EXPECT_FALSE(Holder(icePort).ok) << "the engine holds the port";
    ch->SetLocalAddress("127.0.0.1", uint16_t(icePort + 2));
    EXPECT_EQ(ch->GetLocalPort(), icePort) << "a bound channel keeps its port";
}

TEST(AudioChannel, HoldMuteAndMixer) {
    Call call;
    call.connect();
    auto& a = *call.a;
    a.Hold(true);
    EXPECT_TRUE(a.IsHold());
    EXPECT_EQ(a.GetMediaDesc()->direction(), MEDIA_DIRECTION_SENDONLY);
    a.Hold(false);
    EXPECT_EQ(a.GetMediaDesc()->direction(), MEDIA_DIRECTION_SENDRECV);
    a.SetMute(true);
    EXPECT_TRUE(a.IsMute());
    a.SetMute(false);
    EXPECT_FALSE(a.IsMute());
    a.SetMuteRemote(true);
    EXPECT_TRUE(a.IsMuteRemote());
    a.SetMuteRemote(false);
    EXPECT_GE(a.GetInputLevel(), 0);
    a.AttachToMixer(true);
    a.DetachFromMixer();
    EXPECT_FALSE(a.IsReceiveOnly());
}

TEST(AudioChannel, RemoteAddressFollowsANewerDescription) {
    Facade f;
    auto ch = f.channel();
    Section first;
    first.address = "127.0.0.1:40000";
    ch->SetRemoteSdpMedia(first.make(), false);
    // Explicit address after ICE, with and without an RTCP port (0xFFFF: the leg's -1).
    ch->SetRemoteAddress("127.0.0.2", 41000, 0xFFFF);
    EXPECT_EQ(ch->GetRemoteIp(), "127.0.0.2");
    EXPECT_EQ(ch->GetRemotePort(), 41000);
    EXPECT_EQ(ch->GetRemoteRtcpPort(), 41001);
    ch->SetRemoteAddress("127.0.0.2", 41000, 41005);
    EXPECT_EQ(ch->GetRemoteRtcpPort(), 41005);

    // Only the IP changed in the newer description: the explicit address stays in use.
    Section ipOnly;
    ipOnly.address = "127.0.0.3:40000";
    ch->SetRemoteSdpMedia(ipOnly.make(), false);
    EXPECT_FALSE(ch->UseDataFromMedia());
    EXPECT_EQ(ch->GetRemoteIp(), "127.0.0.2");

    // IP and port changed: the description wins, the explicit RTCP port stays.
    Section both;
    both.address = "127.0.0.4:42000";
    ch->SetRemoteSdpMedia(both.make(), false);
    EXPECT_TRUE(ch->UseDataFromMedia());
    EXPECT_EQ(ch->GetRemoteIp(), "127.0.0.4");
    EXPECT_EQ(ch->GetRemotePort(), 42000);
    EXPECT_EQ(ch->GetRemoteRtcpPort(), 41005);
}

TEST(AudioChannel, PortsGoBackToThePool) {
    Facade f;
    f.av->setPortRange(f.av->GetMinPort(), uint16_t(f.av->GetMinPort() + 64), false);
    uint16_t port;
    {
        auto ch = f.channel();
        port = ch->GetPort();
    }
    EXPECT_EQ(f.av->getNextUnusedPort(), port);
}

namespace {

// A channel whose two own packets go to the test instead of an engine, as the video channel's go
// to its own engine.
class RecordingSenders : public CAudioChannel {
  public:
    using CAudioChannel::CAudioChannel;
    std::vector<std::vector<uint8_t>> rtcp, keepAlives;

  protected:
    bool SendKeepAlivePacket(uint8_t payloadType, const char* payload, uint16_t length) override {
        std::vector<uint8_t> p{payloadType};
        p.insert(p.end(), payload, payload + length);
        keepAlives.push_back(p);
        return true;
    }
    bool GetRemoteSSRC(uint32_t& ssrc) override {
        ssrc = 0xCAFEF00D;
        return true;
    }
    bool SendRTCPPacket(const uint8_t* data, unsigned length) override {
        rtcp.emplace_back(data, data + length);
        return rtcp.size() < 2;  // the engine refuses the second: the burst ends there
    }
};

}  // namespace

TEST(AudioChannel, SendersCanBeReplacedAndARefusedPacketEndsTheBurst) {
    Facade f;
    RecordingSenders ch(f.av.get(), nullptr, "", "");
    ch.SetLocalIp("127.0.0.1");
    ch.GetMediaDesc();
    Section peer;
    peer.address = "127.0.0.1:40000";
    peer.rtcpping = std::make_shared<const std::string>("abc");
    ch.SetRemoteSdpMedia(peer.make(), true);
    ch.Activate();
    ASSERT_EQ(ch.rtcp.size(), 2u);
    std::vector<uint8_t> want{0x81, 0xCA, 0x00, 0x05, 0xCA, 0xFE, 0xF0, 0x0D, 0x01, 0x00, 0x08, 0x0B, 0x07};
    for (char c : std::string("KVPPINGabc")) want.push_back(uint8_t(c));
    want.push_back(0);
    EXPECT_EQ(ch.rtcp[0], want);
    // Three keep-alives of 8 zero bytes with the payload type of the local section's first codec.
    ASSERT_EQ(ch.keepAlives.size(), 3u);
    std::vector<uint8_t> keepAlive(9, 0);
    keepAlive[0] = uint8_t(ch.GetMediaDesc()->codecs().front()->payload);
    EXPECT_EQ(ch.keepAlives[0], keepAlive);
}

TEST(AudioChannel, SoundDevicesAreChosenByName) {
    Facade f;
    auto b = f.channel();
    // The engine's devices serve every channel; the last channel made chose them. An unknown name
    // selects the first device.
    auto a = std::make_unique<CAudioChannel>(f.av.get(), nullptr, "Test Tone 1 kHz", "No Such Output");
    a->SetLocalIp("127.0.0.1");
    a->GetMediaDesc();
    b->GetMediaDesc();
    Section toB = sectionFor(*b), toA = sectionFor(*a);
    toA.direction = MEDIA_DIRECTION_SENDONLY;  // B learns that A only sends
    a->SetRemoteSdpMedia(toB.make(), true);
    b->SetRemoteSdpMedia(toA.make(), true);
    a->Activate();
    b->Activate();
    EXPECT_TRUE(b->IsReceiveOnly());
    EXPECT_FALSE(a->IsReceiveOnly());
    EXPECT_TRUE(kvtest::waitUntil(
        [&] { return probe::toneLevel(f.engine(), b->GetChannelId(), 1000) > 1000; }, 10000));
}
