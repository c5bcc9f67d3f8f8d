// The media channel against independent RTP peers on loopback: GStreamer and ffmpeg send to it and
// receive from it, tshark reads its stream off the wire, sox makes the sounds it plays. Every peer
// is told of 20 ms packets.
#include "support/ChannelSupport.h"
#include "support/Program.h"

#include "PeerPrograms.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

namespace {

using namespace chantest;
using kvsupport::ChildProcess;
using kvsupport::GstAudioCodec;
using kvsupport::HaveProgram;

// A loopback UDP port that was free a moment ago, for a peer program to bind.
unsigned short freePort() {
    PeerSocket probe;
    return probe.port;
}

std::vector<unsigned char> readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The samples of a 16-bit WAV file's "data" chunk.
std::vector<int16_t> wavSamples(std::vector<unsigned char> const& f) {
    for (size_t at = 12; at + 8 <= f.size();) {
        uint32_t const n = f[at + 4] | f[at + 5] << 8 | f[at + 6] << 16 | uint32_t(f[at + 7]) << 24;
        if (std::memcmp(f.data() + at, "data", 4) == 0)
            return samplesOf(f.data() + at + 8, std::min<size_t>(n, f.size() - at - 8));
        at += 8 + n + (n & 1);
    }
    return {};
}

bool havePeers() {
    return HaveProgram("gst-launch-1.0");
}

// A GStreamer receiver on `port` writing what it depayloads and decodes into `wav`; ended with an
// interrupt so the file gets its lengths.
struct GstReceiver {
    GstReceiver(unsigned short port, GstAudioCodec const& codec, std::string const& wav)
        : program(kvsupport::GstAudioReceiver(port, codec, wav)) {
        EXPECT_TRUE(program.waitFor("PLAYING", kvsupport::kPeerStartMs)) << program.output();
    }
    int finish() {
        program.signal(SIGINT);
        return program.wait(15000);
    }
    ChildProcess program;
};

TEST(ChannelPeers, GStreamerReceivesOurPCMUAndPCMAWithOurTone) {
    if (!havePeers()) GTEST_SKIP() << "GStreamer is not installed";
    kvsupport::TempFolder const folder("kvchannel");
    std::string const& dir = folder.path();
    for (GstAudioCodec const& codec : {kvsupport::kGstPcmu, kvsupport::kGstPcma}) {
        SCOPED_TRACE(codec.encoding);
        unsigned short const port = freePort();
        std::string const wav = dir + "/" + codec.encoding + ".wav";
        GstReceiver receiver(port, codec, wav);
        Channel a;
        ASSERT_TRUE(a.channel);
        a.pointAt(port, std::to_string(codec.payload));
        feedRealTime(a.channel, tone(1000, 1500));
        EXPECT_EQ(receiver.finish(), 0) << receiver.program.output();
        auto const heard = loudPart(wavSamples(readFile(wav)));
        EXPECT_GE(heard.size(), 8000u);
        EXPECT_GT(toneShare(heard, 1000), 0.9);
    }
}

TEST(ChannelPeers, GStreamerDecodesOurTelephoneEvent) {
    if (!havePeers()) GTEST_SKIP() << "GStreamer is not installed";
    unsigned short const port = freePort();
    ChildProcess receiver(kvsupport::GstDtmfReceiver(port, 101));
    ASSERT_TRUE(receiver.waitFor("PLAYING", kvsupport::kPeerStartMs)) << receiver.output();
    Channel a;
    ASSERT_TRUE(a.channel);
    a->setLocalMute(true);
    a.pointAt(port, "0 101", "a=rtpmap:101 telephone-event/8000\r\n");
    a->enqueueDTMF(0, 7, 240);
    ASSERT_TRUE(receiver.waitFor("number=(int)7", 10000)) << receiver.output();
    EXPECT_TRUE(receiver.waitFor("method=(int)1", 5000)) << receiver.output();  // read from RTP events
}

TEST(ChannelPeers, GStreamerSendersToneIsRecordedAcrossSequenceWrapLossAndReordering) {
    if (!havePeers()) GTEST_SKIP() << "GStreamer is not installed";
    struct Row {
        char const* what;
        std::vector<std::string> payloader;
        std::vector<std::string> network;
        double minLoud;   // share of the 1.5 s that must hold the tone
        double minShare;  // share of the heard energy at the tone: random loss leaves gaps
    } const rows[] = {
        {"sequence numbers wrap", {"seqnum-offset=65500"}, {}, 0.9, 0.85},
        {"loss and reordering",
         {"seqnum-offset=65520"},
         {"netsim", "drop-probability=0.05", "delay-probability=0.2", "min-delay=5", "max-delay=45",
          "delay-distribution=uniform"},
         0.7,
         0.7},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        unsigned short const from = freePort();
        Channel a;
        ASSERT_TRUE(a.channel);
        a->setLocalMute(true);
        a.pointAt(from, "0");
        a->startRecording();
        ChildProcess sender(kvsupport::GstToneSender({.toPort = a.port(),
                                                      .fromPort = from,
                                                      .buffers = 75,
                                                      .payloaderOptions = row.payloader,
                                                      .beforeSink = row.network}));
        EXPECT_EQ(sender.wait(20000), 0) << sender.output();
        // What was recorded until the sender ended, and then the playout's delay and more: the
        // tone's last packets are played that much after they came.
        auto recorded = collectRecorded(a.channel, 0);
        auto const tail = collectRecorded(a.channel, 600);
        recorded.insert(recorded.end(), tail.begin(), tail.end());
        auto const heard = loudPart(recorded);
        EXPECT_GE(heard.size(), size_t(row.minLoud * 12000)) << sender.output();
        EXPECT_GT(toneShare(heard, 1000), row.minShare);
        EXPECT_GE(a.received(), 60u);
    }
}

// The channel recording what it receives from `from`, and ffmpeg sending it 1.5 s of an 800 Hz tone
// in frames of 80 and 240 samples in turn: 10 and 30 ms packets, 20 ms on average.
std::vector<std::string> unevenTone(Channel& a, unsigned short from) {
    a->setLocalMute(true);
    a.pointAt(from, "0");
    a->startRecording();
    return kvsupport::FfmpegToneSender({.hz = 800,
                                        .seconds = "1.5",
                                        .samplesPerFrame = "'if(mod(n,2),240,80)'",
                                        .toPort = a.port(),
                                        .fromPort = from});
}

TEST(ChannelPeers, FFmpegSendsUnevenPacketsAndWePlayThem) {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    unsigned short const from = freePort();
    Channel a;
    ASSERT_TRUE(a.channel);
    ChildProcess sender(unevenTone(a, from));
    EXPECT_EQ(sender.wait(30000), 0) << sender.output();
    auto const recorded = collectRecorded(a.channel, 300);
    auto const heard = loudPart(recorded);
    EXPECT_GE(heard.size(), 9000u) << sender.output();
    EXPECT_GT(toneShare(heard, 800), 0.85);
}

// ffmpeg starved mid-sound, as a loaded machine starves it, then sending what it owes at once: the
// sound may come late, never cut short.
TEST(ChannelPeers, AStarvedFFmpegSenderIsHeardLateNotCut) {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    for (int const stallMs : {50, 70, 90, 130}) {
        SCOPED_TRACE(stallMs);
        unsigned short const from = freePort();
        Channel a;
        ASSERT_TRUE(a.channel);
        ChildProcess sender(unevenTone(a, from));
        ASSERT_TRUE(waitUntil([&] { return a.received() >= 25; }, 30000)) << sender.output();
        ::kill(sender.pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        ::kill(sender.pid(), SIGCONT);
        EXPECT_EQ(sender.wait(30000), 0) << sender.output();
        // The recording runs the stall's length behind the sender: what it holds once the sender is
        // done is read until the sound's end is in.
        auto const recorded = collectRecordedUntil(
            a.channel, [](std::vector<int16_t> const& all) { return loudPart(all).size() >= 11200u; }, 5000);
        auto const heard = loudPart(recorded);
        EXPECT_GE(heard.size(), 11200u) << "of the 12000 samples sent";
        EXPECT_GT(toneShare(heard, 800), 0.85);
    }
}

// Feeds `pcm` in 20 ms chunks on the wall clock, as a microphone does, and answers how late the
// feeding thread woke at worst: what the machine's load took from the test's threads. A chunk the
// full ring refuses after such a wait is offered again while the channel drains the backlog.
std::chrono::milliseconds feedPaced(VMediaChannel* channel, std::vector<unsigned char> const& pcm) {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    clock::duration worst{};
    for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
        char const* chunk = reinterpret_cast<char const*>(pcm.data() + at);
        EXPECT_TRUE(waitUntil([&] { return channel->sendLocalStream(chunk, 320) == nullptr; }, 5000))
            << "the channel stopped taking its stream at byte " << at;
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        worst = std::max(worst, clock::now() - next);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(worst);
}

TEST(ChannelPeers, TsharkSeesNoLossAnd20msSpacing) {
    if (!HaveProgram("tshark")) GTEST_SKIP() << "tshark is not installed";
    PeerSocket peer;
    std::string const port = std::to_string(peer.port);
    kvsupport::TempFolder const folder("kvchannel");
    std::string const& dir = folder.path();
    std::string const pcap = dir + "/wire.pcap";
    // 150 packets, all of them while the microphone stream flows.
    size_t const count = 150;
    ChildProcess capture(kvsupport::LoopbackCapture("udp dst port " + port, pcap, count, 30));
    ASSERT_TRUE(capture.waitFor("Capturing on", kvsupport::kPeerStartMs)) << capture.output();
    Channel a;
    ASSERT_TRUE(a.channel);
    std::chrono::milliseconds lateness{};
    std::thread microphone([&] { lateness = feedPaced(a.channel, tone(1000, 4000)); });
    a.pointAt(peer.port, "0");
    microphone.join();
    EXPECT_EQ(capture.wait(40000), 0) << capture.output();
    char ssrc[16];
    std::snprintf(ssrc, sizeof ssrc, "0x%08x", a->peerForTest(0)->getSSRC());
    ChildProcess reader({"tshark", "-r", pcap, "-d", "udp.port==" + port + ",rtp", "-Y",
                         std::string("rtp.ssrc == ") + ssrc, "-T", "fields", "-E", "separator=;", "-e",
                         "frame.time_relative", "-e", "rtp.seq", "-e", "rtp.timestamp"});
    EXPECT_EQ(reader.wait(120000), 0) << reader.output();
    struct WirePacket {
        double ms;
        unsigned seq;
        uint32_t timestamp;
    };
    std::vector<WirePacket> wire;
    std::istringstream lines(reader.output());
    std::string line;
    while (std::getline(lines, line)) {
        WirePacket p{};
        char sep1 = 0, sep2 = 0;
        std::istringstream fields(line);
        if (fields >> p.ms >> sep1 >> p.seq >> sep2 >> p.timestamp && sep1 == ';' && sep2 == ';') {
            p.ms *= 1000;
            wire.push_back(p);
        }
    }
    ASSERT_EQ(wire.size(), count) << reader.output();
    // No loss, no reordering, and 20 ms of audio in every packet.
    for (size_t i = 1; i < wire.size(); ++i) {
        EXPECT_EQ(uint16_t(wire[i].seq - wire[i - 1].seq), 1u) << "packet " << i;
        EXPECT_EQ(wire[i].timestamp - wire[i - 1].timestamp, 160u) << "packet " << i;
    }
    // Pacing on the stream's 20 ms clock. A starved thread only delays packets, and the channel
    // sends the backlog at once when it runs again, so the packets sent on time show the pace: the
    // one most ahead in the first third and in the last third of the capture stand on one clock.
    // A sender 2.5% off its clock drifts 50 ms between the two.
    auto lead = [&](size_t i) { return 20.0 * double(i) - (wire[i].ms - wire[0].ms); };
    auto bestLead = [&](size_t from, size_t to) {
        double best = lead(from);
        for (size_t i = from; i < to; ++i) best = std::max(best, lead(i));
        return best;
    };
    double const early = bestLead(0, count / 3), late = bestLead(count - count / 3, count);
    EXPECT_NEAR(late, early, 50.0) << "ahead of the wire at the start " << early << " ms, at the end " << late
                                   << " ms";
    // A gap no longer than the feeding thread's own worst lateness allows.
    double longest = 0;
    for (size_t i = 1; i < wire.size(); ++i) longest = std::max(longest, wire[i].ms - wire[i - 1].ms);
    EXPECT_LE(longest, 250.0 + double(lateness.count()))
        << "the feeding thread was late by " << lateness.count() << " ms";
}

TEST(ChannelPeers, SoundsMadeBySoxArePlayedToAGStreamerPeer) {
    if (!havePeers() || !HaveProgram("sox")) GTEST_SKIP() << "GStreamer or sox is not installed";
    kvsupport::TempFolder const folder("kvchannel");
    std::string const& dir = folder.path();
    struct Row {
        char const* what;
        std::vector<std::string> format;  // sox output options
        char const* file;
    } const rows[] = {
        {"WAV 16-bit 16 kHz", {"-r", "16000", "-b", "16", "-e", "signed-integer"}, "tone.wav"},
        {".snd mu-law 8 kHz", {"-r", "8000", "-e", "mu-law"}, "tone.snd"},
        {".snd 16-bit 8 kHz", {"-r", "8000", "-b", "16", "-e", "signed-integer"}, "tone2.snd"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args{"sox", "-D", "-n", "-c", "1"};
        args.insert(args.end(), row.format.begin(), row.format.end());
        for (auto const& a :
             {dir + "/" + row.file, std::string("synth"), std::string("1"), std::string("sine"),
              std::string("700"), std::string("vol"), std::string("0.3")})
            args.push_back(a);
        std::string const made = runProgram(args);
        auto const file = readFile(dir + "/" + row.file);
        ASSERT_GT(file.size(), 1000u) << made;
        unsigned short const port = freePort();
        std::string const wav = dir + "/heard.wav";
        GstReceiver receiver(port, kvsupport::kGstPcmu, wav);
        Owner owner;
        Channel a(&owner);
        ASSERT_TRUE(a.channel);
        a->setLocalMute(true);
        a.pointAt(port, "0");
        ZBData bytes(file.data(), file.size(), doCopy);
        ASSERT_EQ(a->playWave(&bytes, 0, 0), nullptr);
        ASSERT_TRUE(waitUntil([&] { return owner.finished.load() == 1 && !a->isPlaying(); }, 10000));
        EXPECT_EQ(receiver.finish(), 0) << receiver.program.output();
        auto const heard = loudPart(wavSamples(readFile(wav)));
        EXPECT_GE(heard.size(), 7000u);
        EXPECT_GT(toneShare(heard, 700), 0.9);
    }
}

}  // namespace
