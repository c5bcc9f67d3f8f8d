// A whole audio call between two bridge processes, each hosting the plug-in bundle, driven through
// the line protocol, with the wire watched by tshark: tones arrive, SRTP hides them on the wire,
// two streams run without loss at 20 ms, DTMF goes as RFC 4733 events, hold stops the sending and
// resume restarts it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BridgeLink.h"
#include "BridgeTestSupport.h"
#include "ChannelSupport.h"

using bridgetest::Ok;
using bridgetest::ToneShare;
using bridgetest::ULaw;
using kvdriver::BridgeLink;
using kvdriver::Reply;
using namespace std::chrono_literals;

namespace {

struct Packet {
    uint32_t ssrc = 0;
    int seq = 0;
    uint32_t timestamp = 0;
    int type = 0;
    double time = 0;
    std::string payload;
};

// The -d options make tshark decode UDP on both ports as RTP. The field order in the request fixes
// the indexes used below.
std::vector<Packet> RtpPackets(const std::string& pcap, int portA, int portB) {
    std::vector<Packet> packets;
    const auto lines = avcore_test::tsharkFields(
        pcap,
        {"-d", "udp.port==" + std::to_string(portA) + ",rtp", "-d",
         "udp.port==" + std::to_string(portB) + ",rtp"},
        "rtp", {"rtp.ssrc", "rtp.seq", "rtp.timestamp", "rtp.p_type", "frame.time_relative", "rtp.payload"});
    for (const std::string& line : lines) {
        std::vector<std::string> f;
        std::stringstream in(line);
        std::string item;
        while (std::getline(in, item, ',')) f.push_back(item);
        // The payload comes last and may be empty: getline yields no item after a final comma, so
        // such a row has five fields and is kept.
        if (f.size() < 5) continue;
        Packet p;
        // Base 0 accepts the SSRC in hexadecimal with its 0x prefix as well as in decimal.
        p.ssrc = static_cast<uint32_t>(std::stoul(f[0], nullptr, 0));
        p.seq = std::stoi(f[1]);
        p.timestamp = static_cast<uint32_t>(std::stoul(f[2]));
        p.type = std::stoi(f[3]);
        p.time = std::stod(f[4]);
        p.payload = f.size() > 5 ? f[5] : std::string();
        packets.push_back(p);
    }
    return packets;
}

double SoxTone(const std::string& wav) {
    kvsupport::ChildProcess sox({"sox", wav, "-n", "stat"});
    sox.wait(30000);
    auto at = sox.output().find("Rough   frequency:");
    // The label is 18 characters long, and strtod skips the blanks after it. Without the label, -1
    // falls outside the tolerance of the checks.
    return at == std::string::npos ? -1 : std::strtod(sox.output().c_str() + at + 18, nullptr);
}

// The number in an attribute of the description's audio section: ip="host:PORT".
int AudioPort(const std::string& xml) {
    auto media = xml.find("media=\"audio\"");
    auto ip = xml.find("ip=\"", media);
    auto colon = xml.find(':', ip);
    return std::atoi(xml.c_str() + colon + 1);
}

// The payload type a description gives to a codec name.
int PayloadType(const std::string& xml, const std::string& name) {
    // The name is matched as a prefix, so "telephone-event" also finds "telephone-event/8000". The
    // id is searched backwards and so has to stand before the name in its element.
    auto at = xml.find("name=\"" + name);
    if (at == std::string::npos) return -1;
    auto id = xml.rfind("id=\"", at);
    return std::atoi(xml.c_str() + id + 4);
}

// Keeps μ-law (and the telephone events) only, so that the wire can be judged as audio.
std::string MuLawOnly(std::string xml) {
    for (const std::string codec : {"G722/8000", "PCMA/8000"}) {
        auto at = xml.find("name=\"" + codec + "\"");
        if (at == std::string::npos) continue;
        auto open = xml.rfind("<codec", at);
        auto close = xml.find("/>", at);
        // Two more characters take the closing "/>" along with the element.
        xml.erase(open, close + 2 - open);
    }
    return xml;
}

class BridgeCall : public bridgetest::CallTest {
  protected:
    void SetUp() override {
        if (!avcore_test::Capture::possible()) GTEST_SKIP() << "needs root and tshark";
        MakeFolder("kv-call");
    }
    std::unique_ptr<BridgeLink> bridge(const std::string& name, const std::string& tone) {
        return Start(name, {{"KV_AUDIO_INPUT", "tone:" + tone},
                            {"KV_AUDIO_OUTPUT", "file:" + (dir / (name + ".wav")).string()}});
    }
};

TEST_F(BridgeCall, ToneDtmfHoldAndResumeOverSrtp) {
    const int base = kvtest::freePortPair();
    const std::string pcap = (dir / "wire.pcap").string();
    // Capturing starts before either leg exists, so the first packets are included. The filter
    // spans both ranges set below: base to base+19 for a, base+20 to base+39 for b.
    avcore_test::Capture capture(pcap,
                                 "udp portrange " + std::to_string(base) + "-" + std::to_string(base + 40));
    ASSERT_TRUE(capture.ready());

    auto a = bridge("a", "440");
    auto b = bridge("b", "1000");
    int range = base;
    for (BridgeLink* s : {a.get(), b.get()}) {
        Ok(*s, "SetLocalIP", {"127.0.0.1"});
        Ok(*s, "SetLocalPorts", {std::to_string(range), std::to_string(range + 19), "false"});
        range += 20;
        Ok(*s, "CreateLeg", {"call"});
        Ok(*s, "EnableSRTP", {"call"});
    }
    Reply offer = a->request("GetLocalSDP", {"call"});
    ASSERT_TRUE(offer.ok()) << offer.text;
    // The offer goes to b before b is asked for its answer. Both descriptions are filtered, as the
    // wire checks below count audio by payload type 0, which is μ-law.
    Ok(*b, "SetRemoteSDP", {"call"}, MuLawOnly(offer.data));
    Reply answer = b->request("GetLocalSDP", {"call"});
    ASSERT_TRUE(answer.ok()) << answer.text;
    Ok(*a, "SetRemoteSDP", {"call"}, MuLawOnly(answer.data));
    const int portA = AudioPort(offer.data), portB = AudioPort(answer.data);
    const int eventType = PayloadType(offer.data, "telephone-event");
    // Dynamic payload types start at 96, and the -1 for a missing codec fails here too.
    ASSERT_GT(eventType, 95);
    Ok(*a, "Activate", {"call"});
    Ok(*b, "Activate", {"call"});

    a->pumpEvents(2000ms);
    Ok(*a, "SendDTMF", {"call", "159"});
    a->pumpEvents(1500ms);
    // The hold lasts 1.5 seconds, to stand clear of the 1.0 second gap expected in a's stream.
    Ok(*a, "SetHold", {"call", "true"});
    a->pumpEvents(1500ms);
    Ok(*a, "SetHold", {"call", "false"});
    a->pumpEvents(2000ms);
    Reply stats = b->request("GetLegStatistics", {"call"});
    EXPECT_NE(stats.text.find("AUDIO_CODEC_RX: PCMU"), std::string::npos) << stats.text;
    for (BridgeLink* s : {a.get(), b.get()}) Ok(*s, "DestroyLeg", {"call"});
    EXPECT_EQ(a->finish(10s), 0);
    EXPECT_EQ(b->finish(10s), 0);
    // The capture has to be finished before its file is read.
    ASSERT_TRUE(capture.finish());

    for (const char* side : {"a", "b"}) {
        bool srtp = false;
        for (const std::string& e : events[side]) srtp = srtp || e == "SRTP_ESTABLISHED call";
        EXPECT_TRUE(srtp) << side;
    }
    EXPECT_NEAR(SoxTone((dir / "a.wav").string()), 1000, 50) << "a hears b";
    EXPECT_NEAR(SoxTone((dir / "b.wav").string()), 440, 25) << "b hears a";

    // One stream each way, keyed by its destination.
    std::vector<Packet> all = RtpPackets(pcap, portA, portB);
    std::map<uint32_t, std::vector<Packet>> streams;
    for (const Packet& p : all) streams[p.ssrc].push_back(p);
    // Packets are grouped by SSRC, so a side that changed its SSRC for the digits or after the
    // hold would add a third stream and fail here.
    ASSERT_EQ(streams.size(), 2u) << all.size() << " RTP packets";
    // Points into the vectors of streams, which no longer change once filled.
    const Packet* firstEvent = nullptr;
    for (auto& [ssrc, packets] : streams) {
        SCOPED_TRACE(ssrc);
        // At 50 packets a second, a's roughly 5.5 seconds outside the hold give about 275.
        ASSERT_GT(packets.size(), 200u);
        std::vector<double> audio;
        double longestGap = 0;
        int audioSteps = 0, audioSteps20 = 0;
        for (std::size_t i = 1; i < packets.size(); ++i) {
            // The mask lets 65535 be followed by 0. Numbering must also run on across the hold.
            EXPECT_EQ((packets[i - 1].seq + 1) & 0xFFFF, packets[i].seq) << "no loss, in order";
            longestGap = std::max(longestGap, packets[i].time - packets[i - 1].time);
            // Steps into or out of a telephone event and the pause of the hold are left out, as
            // they say nothing about packet length.
            if (packets[i].type == 0 && packets[i - 1].type == 0 &&
                packets[i].time - packets[i - 1].time < 0.1) {
                ++audioSteps;
                // At 8000 Hz, 160 timestamp units are 20 ms. Unsigned subtraction stays right when
                // the timestamp wraps.
                audioSteps20 += packets[i].timestamp - packets[i - 1].timestamp == 160;
            }
        }
        for (const Packet& p : packets) {
            if (p.type == 0) {
                // The payload is decoded as captured, still encrypted, so it should sound like
                // noise.
                auto s = ULaw(p.payload);
                audio.insert(audio.end(), s.begin(), s.end());
            }
            if (p.type == eventType && !firstEvent) firstEvent = &p;
        }
        // Integer arithmetic: of 300 steps, at least 286 must be 20 ms. With no steps at all the
        // check fails.
        EXPECT_GT(audioSteps20, audioSteps * 95 / 100) << "20 ms of audio per packet";
        EXPECT_LT(ToneShare(audio, 440), 0.05) << "SRTP: no tone on the wire";
        EXPECT_LT(ToneShare(audio, 1000), 0.05) << "SRTP: no tone on the wire";
        // Digits were sent from a alone, so a stream with events is a's and must show the hold,
        // while the other must run on through it.
        bool fromA = false;
        for (const Packet& p : packets) fromA = fromA || p.type == eventType;
        if (fromA)
            EXPECT_GT(longestGap, 1.0) << "hold stopped a's sending";
        else
            EXPECT_LT(longestGap, 0.5) << "b went on sending";
    }
    ASSERT_NE(firstEvent, nullptr) << "DTMF as telephone events on the wire";
}

}  // namespace
