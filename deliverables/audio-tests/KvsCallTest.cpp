// Calls through bridges hosting the audio-only plug-in, driven through the line protocol alone, in a
// network namespace of the test's own: two bridges calling each other (descriptions as XML, tones
// both ways, DTMF and hold seen on the wire by tshark, sounds to the speaker and into the call,
// ports given back), and a bridge calling GStreamer and ffmpeg peers with PCMA.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Base64.h"
#include "BridgeLink.h"
#include "BridgeTestSupport.h"
#include "PeerPrograms.h"
#include "WavFile.h"
#include "support/Program.h"

using bridgetest::Ok;
using bridgetest::ToneShare;
using bridgetest::ULaw;
using kvdriver::BridgeLink;
using kvdriver::Reply;
using kvsupport::ChildProcess;
using kvsupport::HaveProgram;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Blocks of 100 ms in which `hz` carries most of the power.
int blocksOf(const std::vector<int16_t>& samples, double hz) {
    // 800 samples make 100 ms at 8000 Hz. A shorter tail is dropped: 2000 samples give two blocks
    // and the last 400 go uncounted.
    int n = 0;
    for (std::size_t at = 0; at + 800 <= samples.size(); at += 800) {
        std::vector<double> block(samples.begin() + long(at), samples.begin() + long(at + 800));
        double energy = 0;
        for (double v : block) energy += v * v;
        // The mean square must pass 1e4, an RMS of 100, before the tone is looked for, so
        // near-silence cannot count as a tone.
        if (energy / 800 > 1e4 && ToneShare(block, hz) > 0.6) ++n;
    }
    return n;
}

// 100 ms blocks as characters: '.' quiet, '#' mostly `hz`, '+' loud and other.
std::string blockMap(const std::vector<int16_t>& samples, double hz) {
    std::string map;
    for (std::size_t at = 0; at + 800 <= samples.size(); at += 800) {
        std::vector<double> block(samples.begin() + long(at), samples.begin() + long(at + 800));
        double energy = 0;
        for (double v : block) energy += v * v;
        // A mean square between 1e3 and 1e4 gives '+' even for a pure tone: 500 gives '.', 5000
        // gives '+', and 4e7 gives '#' if `hz` holds more than 0.6 of the block.
        map += energy / 800 < 1e3 ? '.' : energy / 800 > 1e4 && ToneShare(block, hz) > 0.6 ? '#' : '+';
    }
    return map;
}

// When reading throws, the result is an empty list, so the caller's block counts fall to 0 and its
// own expectation reports the failure.
std::vector<int16_t> wavSamples(const fs::path& path) {
    try {
        return kv::audiodev::readWavFile(path.string()).mono;
    } catch (const std::exception&) {
        return {};
    }
}

// A page's sound: `ms` of a tone as a 16-bit 8000 Hz WAV, in base64.
std::string toneSound(double hz, unsigned ms) {
    std::vector<int16_t> pcm(ms * 8);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(9000 * std::sin(2 * M_PI * hz * double(i) / 8000));
    // The process id keeps test processes running side by side from writing the same file. The WAV
    // writer takes a path, so the bytes are read back from disk.
    const fs::path tmp = fs::temp_directory_path() / ("kvs-sound-" + std::to_string(::getpid()) + ".wav");
    kv::audiodev::writeWavFile(tmp.string(), 8000, pcm);
    std::ifstream in(tmp, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(tmp);
    return quorvant::avcore::base64_encode(bytes);
}

// The RTP port of a description in the XML form: <media ... ip="[host]:PORT" ...>.
int audioPort(const std::string& xml) {
    auto media = xml.find("<media");
    auto ip = xml.find("ip=\"", media);
    auto colon = xml.find("]:", ip);
    return colon == std::string::npos ? -1 : std::atoi(xml.c_str() + colon + 2);
}

bool portFree(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// One line of tshark's output. `time` is in seconds since the first captured frame, `event` stays
// -1 for a packet without a telephone event, and `payload` is still tshark's text, not raw bytes.
struct Packet {
    int dstPort = 0;
    int seq = 0;
    int type = 0;
    double time = 0;
    int event = -1;
    std::string payload;
};

// RTP packets to the two RTP ports of the capture, with the telephone event's code.
std::vector<Packet> rtpPackets(const std::string& pcap, int portA, int portB) {
    // The -d options make tshark decode both ports as RTP, which the port numbers alone would not
    // tell it. The order of the -e options fixes the field indexes used below, so the two must
    // change together.
    ChildProcess tshark(
        {"tshark",
         "-r",
         pcap,
         "-d",
         "udp.port==" + std::to_string(portA) + ",rtp",
         "-d",
         "udp.port==" + std::to_string(portB) + ",rtp",
         "-Y",
         "rtp && (udp.dstport==" + std::to_string(portA) + " || udp.dstport==" + std::to_string(portB) + ")",
         "-T",
         "fields",
         "-E",
         "separator=;",
         "-e",
         "udp.dstport",
         "-e",
         "rtp.seq",
         "-e",
         "rtp.p_type",
         "-e",
         "frame.time_relative",
         "-e",
         "rtpevent.event_id",
         "-e",
         "rtp.payload"});
    EXPECT_EQ(tshark.wait(120000), 0) << "tshark reading " << pcap;
    std::vector<Packet> packets;
    std::stringstream in(tshark.output());
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string item;
        while (std::getline(fields, item, ';')) f.push_back(item);
        // An audio packet leaves the event field empty, as in `50020;17;0;1.25;;payload`: f[4] is
        // empty and f[5] is the payload.
        if (f.size() < 4 || f[1].empty()) continue;
        Packet p;
        try {
            p.dstPort = std::stoi(f[0]);
            p.seq = std::stoi(f[1]);
            p.type = std::stoi(f[2]);
            p.time = std::stod(f[3]);
            if (f.size() > 4 && !f[4].empty()) p.event = std::stoi(f[4], nullptr, 0);
        } catch (const std::exception&) {
            ADD_FAILURE() << "unreadable tshark line: " << line;
            continue;
        }
        if (f.size() > 5) p.payload = f[5];
        packets.push_back(p);
    }
    return packets;
}

// SetUp() is the GoogleTest hook, run before each test; the lower-case setUp() is a helper that
// readies one bridge for a call.
class KvsCall : public bridgetest::CallTest {
  protected:
    void SetUp() override { MakeFolder("kvs-call"); }
    // A bridge hosting the audio-only plug-in, its microphone a tone, its speaker a WAV file.
    std::unique_ptr<BridgeLink> bridge(const std::string& name, const std::string& tone) {
        // sh receives the program path as the word after its script, so the path becomes $0 and
        // the bridge gets KVS as its argument. exec replaces the shell, so signals and the exit
        // code belong to the bridge itself.
        return Start(name,
                     {{"KV_AUDIO_INPUT", "tone:" + tone + ":9000"},
                      {"KV_AUDIO_OUTPUT", "file:" + (dir / (name + ".wav")).string()},
                      {"KV_AUDIO_DEFAULT_RATE", "8000"}},
                     {"sh", "-c", "exec \"$0\" KVS"});
    }
    static void setUp(BridgeLink& b, int firstPort) {
        // The leg comes last, after the address and ports it is to use. First ports 50000 and
        // 50020 give the ranges 50000-50019 and 50020-50039, which do not overlap.
        Ok(b, "SetLocalIP", {"127.0.0.1"});
        Ok(b, "SetLocalPorts", {std::to_string(firstPort), std::to_string(firstPort + 19), "false"});
        Ok(b, "CreateLeg", {"call"});
    }
};

TEST_F(KvsCall, TwoBridgesTonesDtmfHoldSoundsAndPortsGivenBack) {
    const bool capturing = HaveProgram("tshark");
    const std::string pcap = (dir / "wire.pcap").string();
    std::unique_ptr<ChildProcess> capture;
    if (capturing) {
        capture =
            std::make_unique<ChildProcess>(kvsupport::LoopbackCapture("udp portrange 50000-50099", pcap));
        // Waiting for tshark's message before a bridge starts keeps the first packets of the call
        // from being missed.
        ASSERT_TRUE(capture->waitFor("Capturing on", kvsupport::kPeerStartMs)) << capture->output();
    }
    auto a = bridge("a", "440");
    auto b = bridge("b", "1000");
    setUp(*a, 50000);
    setUp(*b, 50020);
    // b must take a's offer before it describes itself, since its description is the answer; both
    // legs are activated only once each side knows the other.
    Reply offer = a->request("GetLocalSDP", {"call"});
    ASSERT_TRUE(offer.ok()) << offer.text;
    ASSERT_EQ(offer.data.rfind("<sdp ", 0), 0u) << "descriptions travel as XML: " << offer.data;
    Ok(*b, "SetRemoteSDP", {"call"}, offer.data);
    Reply answer = b->request("GetLocalSDP", {"call"});
    ASSERT_TRUE(answer.ok()) << answer.text;
    Ok(*a, "SetRemoteSDP", {"call"}, answer.data);
    const int portA = audioPort(offer.data), portB = audioPort(answer.data);
    ASSERT_EQ(portA, 50000);
    ASSERT_EQ(portB, 50020);
    Ok(*a, "Activate", {"call"});
    Ok(*b, "Activate", {"call"});

    // pumpEvents() also serves as the clock: it reads a's events until the time is up. Meanwhile
    // b's events wait in its pipe until its next request reads them.
    a->pumpEvents(2500ms);
    Ok(*a, "SendDTMF", {"call", "5"});
    Ok(*a, "SendDTMF", {"call", "#-200"});
    a->pumpEvents(1000ms);
    // Hold and resume as a page does them: the holding side's next description says so, and the
    // other side stops sending until a description says otherwise.
    auto exchange = [&] {
        // An ASSERT in a lambda leaves only the lambda, so after a failure here the test goes on
        // with its remaining steps.
        Reply offer2 = a->request("GetLocalSDP", {"call"});
        ASSERT_TRUE(offer2.ok()) << offer2.text;
        Ok(*b, "SetRemoteSDP", {"call"}, offer2.data);
        Reply answer2 = b->request("GetLocalSDP", {"call"});
        ASSERT_TRUE(answer2.ok()) << answer2.text;
        Ok(*a, "SetRemoteSDP", {"call"}, answer2.data);
    };
    Ok(*a, "SetHold", {"call", "true"});
    exchange();
    a->pumpEvents(1500ms);
    Ok(*a, "SetHold", {"call", "false"});
    exchange();
    a->pumpEvents(1500ms);
    // b's 600 Hz sound into the call replaces its microphone for a; then a's 700 Hz sound to its own
    // speaker replaces what it receives.
    Ok(*b, "PlayToRemote", {"call", "0"}, toneSound(600, 1000));
    a->pumpEvents(1500ms);
    Ok(*a, "PlayToLocal", {"call", "0"}, toneSound(700, 1000));
    a->pumpEvents(1500ms);
    Reply level = a->request("GetInputLevel", {"call"});
    EXPECT_TRUE(level.ok()) << level.text;

    // The legs go while both bridge processes still run, so a free port shows that DestroyLeg
    // released it, not that the process ended.
    for (BridgeLink* s : {a.get(), b.get()}) Ok(*s, "DestroyLeg", {"call"});
    for (int port : {portA, portA + 1}) EXPECT_TRUE(portFree(port)) << port << " given back";
    EXPECT_EQ(a->finish(15s), 0);
    EXPECT_EQ(b->finish(15s), 0);

    const auto heardByA = wavSamples(dir / "a.wav"), heardByB = wavSamples(dir / "b.wav");
    // 20 blocks are 2 s. The pauses before and after the hold add up to 5 s of tone, which leaves
    // room for start-up and short breaks.
    EXPECT_GT(blocksOf(heardByA, 1000), 20) << "a hears b's microphone: " << blockMap(heardByA, 1000);
    EXPECT_GT(blocksOf(heardByB, 440), 20) << "b hears a's microphone";
    EXPECT_GE(blocksOf(heardByA, 600), 5) << "a hears b's sound: " << blockMap(heardByA, 600);
    EXPECT_GE(blocksOf(heardByA, 700), 5) << "a's own sound on its speaker: " << blockMap(heardByA, 700);
    EXPECT_EQ(blocksOf(heardByB, 700), 0) << "a's local sound stays local";
    // a holds the call for 1.5 s between two stretches of b's tone: it hears nothing meanwhile.
    const std::string map = blockMap(heardByA, 1000);
    // Quiet before the first and after the last block of b's tone is cut away, so only a gap
    // between two stretches counts. Ten dots are 1 s out of the 1.5 s hold; b's 600 Hz sound
    // appears as '+' and cannot pass for quiet.
    const auto first = map.find('#'), last = map.rfind('#');
    ASSERT_NE(first, std::string::npos) << map;
    EXPECT_NE(map.substr(first, last - first).find(".........."), std::string::npos) << map;

    if (!capturing) GTEST_SKIP() << "tshark is not installed: the wire was not checked";
    capture->signal(SIGINT);
    capture->wait(20000);
    const auto packets = rtpPackets(pcap, portA, portB);
    std::vector<Packet> toB, toA;
    for (const Packet& p : packets) (p.dstPort == portB ? toB : toA).push_back(p);
    ASSERT_GT(toB.size(), 200u);
    ASSERT_GT(toA.size(), 200u);
    int loudPackets = 0, tonePackets = 0;
    std::vector<int> digits;
    double longestGap = 0;
    for (std::size_t i = 0; i < toB.size(); ++i) {
        if (i > 0) longestGap = std::max(longestGap, toB[i].time - toB[i - 1].time);
        if (toB[i].type == 0) {
            const auto samples = ULaw(toB[i].payload);
            double energy = 0;
            for (double v : samples) energy += v * v;
            // Quiet packets are left out, so the tone's share is taken from audible ones: of 200
            // loud packets, more than 180 must carry 440 Hz.
            if (samples.empty() || energy / double(samples.size()) < 1e4) continue;
            ++loudPackets;
            tonePackets += ToneShare(samples, 440) > 0.5;
        }
        // One key press travels as several packets with the same event code, so a run of equal
        // codes counts once: 5 5 5 11 11 gives {5, 11}, where 11 is '#'. The same key pressed
        // twice in a row would merge into one.
        if (toB[i].event >= 0 && (digits.empty() || digits.back() != toB[i].event))
            digits.push_back(toB[i].event);
    }
    EXPECT_GT(loudPackets, 100) << "a's microphone in the clear on the wire (PCMU)";
    EXPECT_GT(tonePackets, loudPackets * 9 / 10) << "a's tone in the clear on the wire (PCMU)";
    EXPECT_EQ(digits, (std::vector<int>{5, 11})) << "telephone events on the wire";
    // A sender that paused for the 1.5 s hold would leave a gap well above this limit. Of b the
    // opposite is expected below.
    EXPECT_LT(longestGap, 0.5) << "a went on sending while it held the call";
    double bGap = 0;
    for (std::size_t i = 1; i < toA.size(); ++i) bGap = std::max(bGap, toA[i].time - toA[i - 1].time);
    EXPECT_GT(bGap, 1.0) << "b stopped sending to the side that held the call";
}

// The description of a plain RTP peer on `port` taking PCMA only, in the XML form.
std::string peerXml(int port) {
    // PCMA, payload 8, is the only codec listed, so callPeer() can check that the bridge's answer
    // drops PCMU.
    return "<sdp ip=\"127.0.0.1\" origUser=\"peer\" sessionID=\"1\" sessionVersion=\"1\"><media "
           "direction=\"sendrecv\" "
           "ip=\"[127.0.0.1]:" +
           std::to_string(port) +
           "\" media=\"audio\" protocol=\"RTP/AVP\"><codec id=\"8\" name=\"PCMA/8000\" /></media></sdp>";
}

class KvsPeerCall : public KvsCall {
  protected:
    // One bridge in a call with a peer at `peerPort`: it sends its 440 Hz microphone there in PCMA.
    std::unique_ptr<BridgeLink> callPeer(int peerPort) {
        auto a = bridge("a", "440");
        setUp(*a, 50000);
        // The peer's description is set before the local one is requested, which makes the local
        // one an answer. The checks here are EXPECTs because ASSERT needs a function returning
        // void.
        Ok(*a, "SetRemoteSDP", {"call"}, peerXml(peerPort));
        Reply local = a->request("GetLocalSDP", {"call"});
        EXPECT_NE(local.data.find("PCMA/8000"), std::string::npos) << local.data;
        EXPECT_EQ(local.data.find("PCMU/8000"), std::string::npos) << "the answer keeps to the peer's codec";
        Ok(*a, "Activate", {"call"});
        return a;
    }
};

TEST_F(KvsPeerCall, GStreamerHearsUsAndWeHearIt) {
    if (!HaveProgram("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
    const int peerPort = 50060;
    const std::string heard = (dir / "gst.wav").string();
    auto a = callPeer(peerPort);
    // The peer listens on its port, then sends from it: one address each way, as a phone would.
    {
        // The inner scope ends the receiver before the sender starts: both use peerPort, and the
        // sender has to send from it.
        ChildProcess receiver(kvsupport::GstAudioReceiver(peerPort, kvsupport::kGstPcma, heard));
        ASSERT_TRUE(receiver.waitFor("PLAYING", kvsupport::kPeerStartMs)) << receiver.output();
        a->pumpEvents(2000ms);
        receiver.signal(SIGINT);
        EXPECT_EQ(receiver.wait(15000), 0) << receiver.output();
    }
    ChildProcess sender(kvsupport::GstToneSender(
        {.codec = kvsupport::kGstPcma, .toPort = 50000, .fromPort = peerPort, .buffers = 100}));
    EXPECT_EQ(sender.wait(20000), 0) << sender.output();
    a->pumpEvents(500ms);
    EXPECT_EQ(a->finish(15s), 0);
    EXPECT_GT(blocksOf(wavSamples(heard), 440), 10) << "GStreamer hears our tone";
    EXPECT_GT(blocksOf(wavSamples(dir / "a.wav"), 1000), 10) << "we hear GStreamer's tone";
}

TEST_F(KvsPeerCall, FFmpegHearsUsAndWeHearIt) {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const int peerPort = 50070;
    const std::string heard = (dir / "ffmpeg.wav").string();
    // Payload and rtpmap must agree with what peerXml() announces, since ffmpeg learns the format
    // of the incoming packets from this description.
    const std::string sdp = kvsupport::WritePeerSdp((dir / "peer.sdp").string(),
                                                    {.port = peerPort, .payload = 8, .rtpmap = "PCMA/8000"});
    auto a = callPeer(peerPort);
    ChildProcess receiver(kvsupport::FfmpegAudioReceiver(sdp, "2", 8000, heard));
    // No signal is sent: the receiver has to end by itself within 30 s, and only then can the
    // sender take over peerPort.
    EXPECT_EQ(receiver.wait(30000), 0) << receiver.output();
    ChildProcess sender(kvsupport::FfmpegToneSender({.samplesPerFrame = "160",
                                                     .codec = "pcm_alaw",
                                                     .payload = 8,
                                                     .toPort = 50000,
                                                     .fromPort = peerPort}));
    EXPECT_EQ(sender.wait(30000), 0) << sender.output();
    a->pumpEvents(500ms);
    EXPECT_EQ(a->finish(15s), 0);
    EXPECT_GT(blocksOf(wavSamples(heard), 440), 10) << "ffmpeg hears our tone";
    EXPECT_GT(blocksOf(wavSamples(dir / "a.wav"), 1000), 10) << "we hear ffmpeg's tone";
}

}  // namespace

namespace {

// The bridge's start asks the plug-in only for what it has, so the log holds no error for a user
// to chase.
TEST(KvsBridgeLog, StartReportsNothing) {
    const fs::path log = fs::temp_directory_path() / ("kvs-bridge-log-" + std::to_string(::getpid()));
    // ChildProcess is used directly because BridgeLink does not redirect the child's standard
    // error, which this test needs in a file.
    kvsupport::ChildProcess::Options options;
    options.searchPath = false;
    options.pipeInput = true;
    options.error = kvsupport::ChildProcess::Sink::File;
    options.errorFile = log.string();
    options.env = {{"KV_AUDIO_INPUT", "silence"}, {"KV_AUDIO_OUTPUT", "null"}};
    ChildProcess bridge({KV_BRIDGE_BINARY, "KVS"}, options);
    EXPECT_EQ(bridge.readLine(10000), std::optional<std::string>("READY"));
    ASSERT_TRUE(bridge.send("t1 GetVersion\n"));
    EXPECT_EQ(bridge.readLine(10000), std::optional<std::string>("t1 201 7"));
    EXPECT_EQ(bridge.readLine(10000), std::optional<std::string>("1.0.8.0"));
    EXPECT_EQ(bridge.readLine(10000), std::optional<std::string>("t1 200 OK"));
    ASSERT_TRUE(bridge.send("exit\n"));
    EXPECT_EQ(bridge.readLine(10000), std::optional<std::string>("exit"));
    EXPECT_EQ(bridge.wait(15000), 0);
    std::ifstream written(log);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("unknown operation"), std::string::npos) << text;
    std::error_code ignored;
    fs::remove(log, ignored);
}

}  // namespace
