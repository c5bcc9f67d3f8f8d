// The video engine against programs no one here wrote: ffmpeg and GStreamer decode our H.264
// RTP and send theirs to us; tshark reads our RTCP.
#include "PeerSupport.h"
#include "VideoSupport.h"

#include <fstream>
#include <iterator>

using namespace kvtest;
using kv::mediakit::video::patternTag;
using kv::mediakit::video::readPattern;
using kvsupport::ChildProcess;
using kvsupport::HaveProgram;

namespace {

// Our channel sending the camera's pattern as H.264 to a peer's port.
struct Sender {
    VideoEngine e;
    int ch = -1, cap = -1;
    // Filled in by startCamera. The decode test turns it into a tag with patternTag and expects
    // that tag in the decoded pictures.
    std::string cameraId;

    // Fatal assertions leave only this function, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE. The engine lives in this struct, so the Sender must outlive
    // the peer's reading.
    void start(int peerPort, unsigned w, unsigned h, int packetization) {
        const int port = freePortPair();
        ASSERT_EQ(e.base->GIPSViE_CreateChannel(ch), 0);
        ASSERT_EQ(e.network->GIPSViE_SetLocalReceiver(ch, uint16_t(port), 0, "127.0.0.1"), 0);
        ASSERT_EQ(e.network->GIPSViE_SetSendDestination(ch, "127.0.0.1", uint16_t(peerPort), 0, 0, 0), 0);
        GIPSVideoCodec c = e.codecNamed("H264");
        // Codec and camera get the same size, which is also the size the decode test uses to cut
        // the peer's raw output into pictures.
        c.width = uint16_t(w);
        c.height = uint16_t(h);
        c.startBitrate = 1000;
        c.codecSpecific.H264.packetization = uint8_t(packetization);
        ASSERT_EQ(e.codec->GIPSViE_SetSendCodec(ch, c), 0);
        cap = e.startCamera(0, w, h, 30, &cameraId);
        ASSERT_EQ(e.capture->GIPSViE_ConnectCaptureDevice(cap, ch), 0);
        ASSERT_EQ(e.base->GIPSViE_StartSend(ch), 0);
    }
};

// Counters and tags of the pictures in a raw I420 file.
void readPictures(const std::string& path, unsigned w, unsigned h, std::vector<uint32_t>& counters,
                  std::vector<uint16_t>& tags) {
    // A file that can't be opened reads as empty and leaves both vectors untouched, which the
    // caller notices by the count.
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t size = kv::mediakit::video::VideoFrame::sizeFor(w, h);
    // Raw I420 has no headers, so pictures are found by size alone: 320 x 240 takes 320 * 240 * 3
    // / 2 = 115200 bytes. A cut-off last picture is left out.
    for (size_t off = 0; off + size <= all.size(); off += size) {
        uint32_t c = 0;
        uint16_t t = 0;
        // A picture whose pattern can't be read adds nothing to either vector, so index i means
        // the same picture in both, though not the i-th in the file.
        if (readPattern(all.data() + off, w, h, c, t)) {
            counters.push_back(c);
            tags.push_back(t);
        }
    }
}

// The packetization mode goes to our encoder in each case, but only ffmpeg's receiver is told it
// as well.
struct DecodeCase {
    const char* tool;
    int packetization;
    unsigned width, height;
};

class PeerDecodesOurs : public ::testing::TestWithParam<DecodeCase> {};

}  // namespace

TEST_P(PeerDecodesOurs, PatternSurvivesTheirDecoder) {
    const auto& k = GetParam();
    const bool ffmpeg = std::string(k.tool) == "ffmpeg";
    if (!HaveProgram(ffmpeg ? "ffmpeg" : "gst-launch-1.0")) GTEST_SKIP() << k.tool << " is not installed";
    const int port = freePortPair();
    const std::string out = tempFile(std::string("ours_") + k.tool + std::to_string(port) + ".yuv");
    ChildProcess peer(ffmpeg
                          ? kvsupport::FfmpegH264Receiver(port, 96, k.packetization, 40,
                                                          tempFile("kv" + std::to_string(port) + ".sdp"), out)
                          : kvsupport::GstH264Receiver(port, 96, 40, out));
    ASSERT_TRUE(peer.started());
    // UDP keeps nothing for a port not yet bound. Sending before the peer listens would lose the
    // first packets, and with them the key picture its decoder starts from.
    ASSERT_TRUE(
        waitUntil([&] { return kvsupport::UdpPortTaken("127.0.0.1", port); }, kvsupport::kPeerStartMs))
        << peer.output();
    Sender s;
    ASSERT_NO_FATAL_FAILURE(s.start(port, k.width, k.height, k.packetization));
    // The peer has to end by itself while our channel goes on sending. Its file is read only after
    // that, when nothing more is written to it.
    const int status = peer.wait(30000);
    ASSERT_EQ(status, 0) << peer.output();
    std::vector<uint32_t> counters;
    std::vector<uint16_t> tags;
    readPictures(out, k.width, k.height, counters, tags);
    ASSERT_GE(counters.size(), 30u) << peer.output();
    // Gaps are allowed, repeats and reordering are not: 7, 9, 10 passes, 7, 7 or 9, 8 fails.
    for (size_t i = 1; i < counters.size(); ++i) EXPECT_GT(counters[i], counters[i - 1]);
    for (uint16_t t : tags) EXPECT_EQ(t, patternTag(s.cameraId));
}

// FU-A needs pictures larger than one packet: VGA key frames are; single NAL units need the
// encoder's size-limited slices.
INSTANTIATE_TEST_SUITE_P(Tools, PeerDecodesOurs,
                         ::testing::Values(DecodeCase{"ffmpeg", 1, 640, 480},
                                           DecodeCase{"ffmpeg", 0, 320, 240},
                                           DecodeCase{"gstreamer", 1, 640, 480}),
                         [](const auto& tp) {
                             // ffmpeg appears twice, so the mode is needed to keep the names
                             // unique: ffmpeg_mode1 and ffmpeg_mode0.
                             return std::string(tp.param.tool) + "_mode" +
                                    std::to_string(tp.param.packetization);
                         });

namespace {
// The name picks the command line in encoderArgs and labels the test; the program is only looked
// up to decide on skipping.
struct EncodeCase {
    const char* name;
    const char* program;
};
class WeDecodeTheirs : public ::testing::TestWithParam<EncodeCase> {};

// The peer's command line sending 320 x 240 H.264 with RTCP to port and port + 1.
std::vector<std::string> encoderArgs(const std::string& name, int port) {
    // Any other name gets ffmpeg's command line, so a further encoder needs its own branch here.
    // The CNAME must match the one the test waits for.
    if (name == "gstreamer_x264") return kvsupport::GstH264Sender(port, 96, 300, "", "peer@gst");
    return kvsupport::FfmpegH264Sender(port, 96, 10);
}
}  // namespace

TEST_P(WeDecodeTheirs, PicturesAndCnameArrive) {
    if (!HaveProgram(GetParam().program)) GTEST_SKIP() << GetParam().program << " is not installed";
    VideoEngine e;
    const int port = freePortPair();
    const int ch = e.h264Receiver(port, freePortPair());
    RecordingRenderer r;
    ASSERT_EQ(e.render->GIPSViE_AddRenderer(ch, kVideoI420, &r), 0);
    ASSERT_EQ(e.render->GIPSViE_StartRender(ch), 0);
    // Receiving starts before the peer does, so that its first key picture isn't missed.
    ASSERT_EQ(e.base->GIPSViE_StartReceive(ch), 0);

    ChildProcess peer(encoderArgs(GetParam().name, port));
    ASSERT_TRUE(r.waitFrames(20, 20000)) << peer.output();
    if (std::string(GetParam().name) == "gstreamer_x264") {
        // Our RTCP reader takes the CNAME out of rtpbin's compound reports.
        char cname[256] = {0};
        // Reports come at intervals of their own, apart from the pictures, so the name is polled
        // for. It stays empty until one has been read.
        EXPECT_TRUE(waitUntil(
            [&] {
                e.rtp->GIPSViE_GetRemoteRTCPCName(ch, cname);
                return std::string(cname) == "peer@gst";
            },
            10000))
            << cname;
    }
    // The renderer is declared after the engine and so destroyed before it. It is detached here
    // while the peer may still be sending.
    e.render->GIPSViE_RemoveRenderer(ch);
    r.read([](auto& s) {
        // Guards the sizes[0] below; a failure leaves only this lambda.
        ASSERT_FALSE(s.sizes.empty());
        EXPECT_EQ(s.sizes[0], std::make_pair(320u, 240u));
        EXPECT_FALSE(s.misuse);
    });
}

INSTANTIATE_TEST_SUITE_P(Encoders, WeDecodeTheirs,
                         ::testing::Values(EncodeCase{"gstreamer_x264", "gst-launch-1.0"},
                                           EncodeCase{"ffmpeg_x264", "ffmpeg"}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(VideoPeerTshark, SeesOurApplicationPacketsAndReports) {
    if (!HaveProgram("tshark")) GTEST_SKIP() << "tshark is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    const int peerPort = freePortPair();
    const std::string rtcpPort = std::to_string(peerPort + 1);
    // The port is picked at run time, so -d tells tshark to read it as RTCP, and -l flushes each
    // line so the loop below can see it at once. Nobody needs to listen on the port.
    ChildProcess shark({"tshark", "-l", "-n", "-i", "lo", "-f", "udp dst port " + rtcpPort, "-d",
                        "udp.port==" + rtcpPort + ",rtcp", "-T", "fields", "-e", "rtcp.pt", "-e",
                        "rtcp.app.name", "-e", "rtcp.app.data", "-e", "rtcp.sdes.text"});
    // dumpcap says it captures a little before it does: the packets below repeat until seen.
    ASSERT_TRUE(shark.waitFor("Capturing on", kvsupport::kPeerStartMs)) << shark.output();
    Sender s;
    ASSERT_NO_FATAL_FAILURE(s.start(peerPort, 176, 144, 1));
    const char cname[] = "gips-video@127.0.0.1";
    ASSERT_EQ(s.e.rtp->GIPSViE_SetRTCPCName(s.ch, cname), 0);
    // "LocV" with '1', built as the plug-in builds it.
    const uint8_t app[16] = {0x81, 0xCC, 0x00, 0x03, 0, 0, 0, 1, 'L', 'o', 'c', 'V', '1', 0, 0, 0};
    ASSERT_TRUE(waitUntil(
        [&] {
            int sent = 0;
            // The packet is 4 * (3 + 1) = 16 bytes of type 0xCC, 204. The last argument has to
            // send it as RTCP, to peerPort + 1, the one port the capture filter lets through.
            s.e.network->GIPSViE_SendUDPPacket(s.ch, app, sizeof app, sent, true);
            // Reads what tshark printed so far; waiting for text already read would read nothing more.
            const bool sawApp = shark.output().find("LocV") != std::string::npos;
            // Waits for whichever text is still missing, application packet first, and so also
            // spaces the repeats by up to 50 ms.
            shark.waitFor(sawApp ? std::string(cname) : std::string("LocV"), 50);
            return shark.output().find("LocV") != std::string::npos &&
                   shark.output().find(cname) != std::string::npos;
        },
        30000))
        << shark.output();
    EXPECT_NE(shark.output().find("204"), std::string::npos);
    // The CNAME travels in a compound packet that opens with a report, so once the loop has seen
    // the name, the report's type has been printed too.
    EXPECT_NE(shark.output().find("200"), std::string::npos) << "a sender report";
}
