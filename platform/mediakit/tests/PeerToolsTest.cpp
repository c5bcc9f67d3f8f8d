// GStreamer and ffmpeg as peers that nobody here wrote: they must decode what we send and send
// what we decode, in the clear and (ffmpeg) with SRTP.
#include "PeerSupport.h"

#include <regex>

using namespace kvtest;
using kvsupport::ChildProcess;
using kvsupport::HaveProgram;

namespace {

using GstCodec = kvsupport::GstAudioCodec;

// Each entry makes one instance of both GstreamerPeer tests. Its encoding also serves as our
// peer's --codec value, as part of the WAV name and as the test name suffix, so it must be unique
// and hold only characters GoogleTest accepts there.
const GstCodec kGstCodecs[] = {kvsupport::kGstPcmu, kvsupport::kGstPcma, kvsupport::kGstG722};

// All four elements are required whichever direction is tested, so one missing encoder also skips
// the decoding test.
bool haveGst(const GstCodec& c) {
    if (!HaveProgram("gst-launch-1.0")) return false;
    for (const char* e : {c.depayloader, c.decoder, c.encoder, c.payloader}) {
        if (std::system((std::string("gst-inspect-1.0 ") + e + " >/dev/null 2>&1").c_str()) != 0)
            return false;
    }
    return true;
}

}  // namespace

class GstreamerPeer : public ::testing::TestWithParam<GstCodec> {};

TEST_P(GstreamerPeer, DecodesOurStreamIntoOurTone) {
    const GstCodec c = GetParam();
    if (!haveGst(c)) GTEST_SKIP() << "GStreamer elements for " << c.encoding << " missing";
    const int gp = freePortPair(), ours = freePortPair();
    const std::string wav = tempFile(std::string("gst_in_") + c.encoding + ".wav");
    ChildProcess gst(kvsupport::GstAudioReceiver(gp, c, wav));
    // UDP does not keep packets for a late listener, so the pipeline must be running before our
    // 1500 ms of tone starts.
    ASSERT_TRUE(gst.waitFor("PLAYING", kvsupport::kPeerStartMs)) << gst.output();
    ChildProcess us(peerArgs(ours, gp, {"--codec", c.encoding, "--input", "tone:700:8000", "--ms", "1500"}));
    ASSERT_EQ(us.wait(60000), 0) << us.output();
    gst.signal(SIGINT);  // -e turns it into end-of-stream, so the WAV header is completed
    ASSERT_EQ(gst.wait(60000), 0) << gst.output();
    // 700 Hz is compared with about 556 and 882 Hz: if the stronger neighbour measures 100, the
    // tone must exceed 800. An unreadable WAV leaves every level at 0 and fails the check below.
    const auto t = checkTone(wav, 700);
    EXPECT_TRUE(t.clear()) << t.level << " " << t.below << " " << t.above;
}

TEST_P(GstreamerPeer, WeDecodeItsStream) {
    const GstCodec c = GetParam();
    if (!haveGst(c)) GTEST_SKIP() << "GStreamer elements for " << c.encoding << " missing";
    const int ours = freePortPair(), nowhere = freePortPair();
    const std::string wav = tempFile(std::string("gst_out_") + c.encoding + ".wav");
    // The packet minimum keeps our peer listening past 1000 ms when the pipeline starts slowly, so
    // the recording does not end up too short to judge.
    ChildProcess us(peerArgs(
        ours, nowhere, {"--no-send", "--output", "file:" + wav, "--ms", "1000", "--min-received", "75"}));
    ASSERT_TRUE(us.waitFor("ready", 20000)) << us.output();
    ChildProcess gst(kvsupport::GstToneSender({.codec = c, .toPort = ours}));
    ASSERT_EQ(us.wait(60000), 0) << us.output();
    // Our peer has exited by now and its recording is what gets judged, so the sender is just
    // stopped and its exit status ignored.
    gst.signal(SIGINT);
    gst.wait(10000);
    const auto t = checkTone(wav, 1000);
    EXPECT_TRUE(t.clear()) << t.level << " " << t.below << " " << t.above << "\n" << gst.output();
}

INSTANTIATE_TEST_SUITE_P(Codecs, GstreamerPeer, ::testing::ValuesIn(kGstCodecs),
                         [](const auto& p) { return std::string(p.param.encoding); });

TEST(GstreamerDtmf, DepayloaderReportsOurTelephoneEvent) {
    if (std::system("gst-inspect-1.0 rtpdtmfdepay >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "rtpdtmfdepay missing";
    const int gp = freePortPair(), ours = freePortPair();
    // A silent microphone gives mu-law 0xFF payloads, which the depayloader refuses as events,
    // so our voice packets do not disturb it.
    ChildProcess gst(kvsupport::GstDtmfReceiver(gp, 101));
    ASSERT_TRUE(gst.waitFor("PLAYING", kvsupport::kPeerStartMs)) << gst.output();
    ChildProcess us(peerArgs(ours, gp, {"--input", "silence", "--ms", "1200", "--dtmf", "7"}));
    ASSERT_EQ(us.wait(60000), 0) << us.output();
    // The digit in this text must match the --dtmf argument above.
    EXPECT_TRUE(gst.waitFor("dtmf-event, number=(int)7", 5000)) << gst.output();
    gst.signal(SIGINT);
    gst.wait(10000);
}

// The parameter is the SRTP authentication tag length in bytes. It goes to our peer as --tag and
// picks ffmpeg's suite, so both ends agree.
class FfmpegSrtp : public ::testing::TestWithParam<int> {};

namespace {

// These suites take a 16-byte master key followed by a 14-byte salt. Our peer gets the 30 bytes as
// 60 hex digits, ffmpeg as 40 base64 characters without padding.
const unsigned char kKey[30] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F,
                                0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39, 0x0E, 0xC6, 0x75, 0xAD,
                                0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

// The suite names give the tag in bits: 4 bytes is 32, 10 bytes is 80. Any value other than 4
// selects the 80-bit suite, so a new tag length needs its own case here.
std::string suite(int tag) {
    return tag == 4 ? "AES_CM_128_HMAC_SHA1_32" : "AES_CM_128_HMAC_SHA1_80";
}

}  // namespace

TEST_P(FfmpegSrtp, WeDecryptItsStream) {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const int tag = GetParam();
    const int ours = freePortPair(), nowhere = freePortPair();
    const std::string wav = tempFile("ff_in_" + std::to_string(tag) + ".wav");
    ChildProcess us(peerArgs(ours, nowhere,
                             {"--no-send", "--output", "file:" + wav, "--ms", "1000", "--min-received", "12",
                              "--recv-key", hexKey(kKey), "--tag", std::to_string(tag), "--srtcp"}));
    ASSERT_TRUE(us.waitFor("ready", 20000)) << us.output();
    ChildProcess ff(
        kvsupport::FfmpegToneSender({.toPort = ours, .srtpSuite = suite(tag), .srtpKey = base64(kKey, 30)}));
    ASSERT_EQ(ff.wait(60000), 0) << ff.output();
    ASSERT_EQ(us.wait(60000), 0) << us.output();
    EXPECT_EQ(counterOf(us.output(), "srtp_failures"), 0u) << us.output();
    EXPECT_GT(counterOf(us.output(), "rtp_received"), 5u) << us.output();
    // A 400 ms window is 6400 samples at 16 kHz, moved in 100 ms steps; a shorter recording is
    // judged whole.
    const auto t = checkTone(wav, 1000, 400);
    EXPECT_TRUE(t.clear()) << t.level << " " << t.below << " " << t.above;
}

TEST_P(FfmpegSrtp, ItDecryptsOurStream) {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const int tag = GetParam();
    const int ffPort = freePortPair(), ours = freePortPair();
    const std::string wav = tempFile("ff_out_" + std::to_string(tag) + ".wav");
    // The description carries the key inline, so ffmpeg can decrypt without any exchange with our
    // peer.
    const std::string sdp = kvsupport::WritePeerSdp(tempFile("ff_" + std::to_string(tag) + ".sdp"),
                                                    {.port = ffPort,
                                                     .payload = 0,
                                                     .rtpmap = "PCMU/8000",
                                                     .crypto = suite(tag) + " inline:" + base64(kKey, 30)});
    ChildProcess ff(kvsupport::FfmpegAudioReceiver(sdp, "1.2", 16000, wav));
    // ffmpeg opens its sockets while reading the description; we send until it has its 1.2 s.
    ChildProcess us(peerArgs(ours, ffPort,
                             {"--input", "tone:700:8000", "--ms", "60000", "--send-key", hexKey(kKey),
                              "--tag", std::to_string(tag), "--srtcp"}));
    // The receiver ends first and by itself; our peer's 60000 ms is only an upper bound, cut short
    // by the signal below.
    ASSERT_EQ(ff.wait(60000), 0) << ff.output();
    us.signal(SIGINT);
    us.wait(60000);
    const auto t = checkTone(wav, 700, 500);
    EXPECT_TRUE(t.clear()) << t.level << " " << t.below << " " << t.above << "\n" << ff.output();
}

INSTANTIATE_TEST_SUITE_P(Tags, FfmpegSrtp, ::testing::Values(4, 10));
