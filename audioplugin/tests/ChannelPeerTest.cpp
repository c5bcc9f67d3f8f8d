// The media channel against independent RTP peers on loopback: GStreamer and ffmpeg send to it and
// receive from it, tshark reads its stream off the wire, sox makes the sounds it plays. Every peer
// is told of 20 ms packets.
#include "support/ChannelSupport.h"
#include "support/Program.h"

#include "PeerPrograms.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace chantest;
using kvsupport::ChildProcess;
using kvsupport::GstAudioCodec;
using kvsupport::HaveProgram;

std::string tempDir() {
    char tmpl[] = "/tmp/kvchannel.XXXXXX";
    char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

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
        EXPECT_TRUE(program.waitFor("PLAYING", 10000)) << program.output();
    }
    int finish() {
        program.signal(SIGINT);
        return program.wait(15000);
    }
    ChildProcess program;
};

TEST(ChannelPeers, GStreamerReceivesOurPCMUAndPCMAWithOurTone) {
    if (!havePeers()) GTEST_SKIP() << "GStreamer is not installed";
    std::string const dir = tempDir();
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
    std::filesystem::remove_all(dir);
}

TEST(ChannelPeers, GStreamerDecodesOurTelephoneEvent) {
    if (!havePeers()) GTEST_SKIP() << "GStreamer is not installed";
    unsigned short const port = freePort();
    ChildProcess receiver(kvsupport::GstDtmfReceiver(port, 101));
    ASSERT_TRUE(receiver.waitFor("PLAYING", 10000)) << receiver.output();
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
        auto const recorded = collectRecorded(a.channel, 300);
        auto const heard = loudPart(recorded);
        EXPECT_GE(heard.size(), size_t(row.minLoud * 12000)) << sender.output();
        EXPECT_GT(toneShare(heard, 1000), row.minShare);
        EXPECT_GE(a.received(), 60u);
    }
}

TEST(ChannelPeers, FFmpegSendsUnevenPacketsAndWePlayThem) {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    unsigned short const from = freePort();
    Channel a;
    ASSERT_TRUE(a.channel);
    a->setLocalMute(true);
    a.pointAt(from, "0");
    a->startRecording();
    // Frames of 80 and 240 samples in turn: 10 and 30 ms packets, 20 ms on average.
    ChildProcess sender(kvsupport::FfmpegToneSender({.hz = 800,
                                                     .seconds = "1.5",
                                                     .samplesPerFrame = "'if(mod(n,2),240,80)'",
                                                     .toPort = a.port(),
                                                     .fromPort = from}));
    EXPECT_EQ(sender.wait(30000), 0) << sender.output();
    auto const recorded = collectRecorded(a.channel, 300);
    auto const heard = loudPart(recorded);
    EXPECT_GE(heard.size(), 9000u) << sender.output();
    EXPECT_GT(toneShare(heard, 800), 0.85);
}

TEST(ChannelPeers, TsharkSeesNoLossAnd20msSpacing) {
    if (!HaveProgram("tshark")) GTEST_SKIP() << "tshark is not installed";
    PeerSocket peer;
    std::string const port = std::to_string(peer.port);
    std::string const dir = tempDir();
    std::string const pcap = dir + "/wire.pcap";
    // The first 60 packets, all of them while the microphone stream flows.
    ChildProcess capture(kvsupport::LoopbackCapture("udp dst port " + port, pcap, 60, 20));
    ASSERT_TRUE(capture.waitFor("Capturing on", 15000)) << capture.output();
    Channel a;
    ASSERT_TRUE(a.channel);
    std::thread microphone([&] { feedRealTime(a.channel, tone(1000, 2500)); });
    a.pointAt(peer.port, "0");
    microphone.join();
    EXPECT_EQ(capture.wait(20000), 0) << capture.output();
    ChildProcess reader(
        {"tshark", "-r", pcap, "-d", "udp.port==" + port + ",rtp", "-q", "-z", "rtp,streams"});
    EXPECT_EQ(reader.wait(120000), 0) << reader.output();
    std::filesystem::remove_all(dir);
    char ssrc[16];
    std::snprintf(ssrc, sizeof ssrc, "0x%08X", a->peerForTest(0)->getSSRC());
    std::istringstream lines(reader.output());
    std::string line, stream;
    while (std::getline(lines, line))
        if (line.find(ssrc) != std::string::npos || line.find(ssrc + 2) != std::string::npos) stream = line;
    ASSERT_FALSE(stream.empty()) << ssrc << "\n" << reader.output();
    EXPECT_NE(stream.find(" 0 (0.0%)"), std::string::npos) << stream;
    // Packets, lost, then min, mean and max spacing in ms.
    std::istringstream fields(stream.substr(stream.find("(0.0%)") + 6));
    double minDelta = 0, meanDelta = 0, maxDelta = 0;
    fields >> minDelta >> meanDelta >> maxDelta;
    EXPECT_NEAR(meanDelta, 20.0, 1.0) << stream;
    EXPECT_LE(maxDelta, 250.0) << stream;  // the feeding thread's own lateness under load, not ours
}

TEST(ChannelPeers, SoundsMadeBySoxArePlayedToAGStreamerPeer) {
    if (!havePeers() || !HaveProgram("sox")) GTEST_SKIP() << "GStreamer or sox is not installed";
    std::string const dir = tempDir();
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
    std::filesystem::remove_all(dir);
}

}  // namespace
