// GStreamer and ffmpeg as peers that nobody here wrote: they must decode what we send and send
// what we decode, in the clear and (ffmpeg) with SRTP.
#include "PeerSupport.h"

#include <fstream>
#include <regex>

using namespace kvtest;
using kvsupport::ChildProcess;
using kvsupport::HaveProgram;

namespace {

struct GstCodec {
    const char* name;      // our codec name
    const char* encoding;  // RTP encoding name in the caps
    int payload;
    const char* depay;
    const char* decoder;
    const char* encoder;
    const char* pay;
    int rate;
};

const GstCodec kGstCodecs[] = {
    {"PCMU", "PCMU", 0, "rtppcmudepay", "mulawdec", "mulawenc", "rtppcmupay", 8000},
    {"PCMA", "PCMA", 8, "rtppcmadepay", "alawdec", "alawenc", "rtppcmapay", 8000},
    {"G722", "G722", 9, "rtpg722depay", "avdec_g722", "avenc_g722", "rtpg722pay", 16000},
};

void PrintTo(const GstCodec& c, std::ostream* os) {
    *os << c.name;
}

bool haveGst(const GstCodec& c) {
    if (!HaveProgram("gst-launch-1.0")) return false;
    for (const char* e : {c.depay, c.decoder, c.encoder, c.pay}) {
        if (std::system((std::string("gst-inspect-1.0 ") + e + " >/dev/null 2>&1").c_str()) != 0)
            return false;
    }
    return true;
}

std::string caps(const char* encoding, int payload) {
    return std::string("caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=") + encoding +
           ",payload=" + std::to_string(payload);
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> v;
    std::string cur;
    for (char c : s) {
        if (c == ' ') {
            if (!cur.empty()) v.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) v.push_back(cur);
    return v;
}

}  // namespace

class GstreamerPeer : public ::testing::TestWithParam<GstCodec> {};

TEST_P(GstreamerPeer, DecodesOurStreamIntoOurTone) {
    const GstCodec c = GetParam();
    if (!haveGst(c)) GTEST_SKIP() << "GStreamer elements for " << c.name << " missing";
    const int gp = freePortPair(), ours = freePortPair();
    const std::string wav = tempFile(std::string("gst_in_") + c.name + ".wav");
    ChildProcess gst(
        split("gst-launch-1.0 -e udpsrc port=" + std::to_string(gp) + " " + caps(c.encoding, c.payload) +
              " ! rtpjitterbuffer ! " + c.depay + " ! " + c.decoder +
              " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! "
              "wavenc ! filesink location=" +
              wav));
    ASSERT_TRUE(gst.waitFor("PLAYING", 10000)) << gst.output();
    ChildProcess us(peerArgs(ours, gp, {"--codec", c.name, "--input", "tone:700:8000", "--ms", "1500"}));
    ASSERT_EQ(us.wait(60000), 0) << us.output();
    gst.signal(SIGINT);  // -e turns it into end-of-stream, so the WAV header is completed
    ASSERT_EQ(gst.wait(60000), 0) << gst.output();
    const auto t = checkTone(wav, 700);
    EXPECT_TRUE(t.clear()) << t.level << " " << t.below << " " << t.above;
}

TEST_P(GstreamerPeer, WeDecodeItsStream) {
    const GstCodec c = GetParam();
    if (!haveGst(c)) GTEST_SKIP() << "GStreamer elements for " << c.name << " missing";
    const int ours = freePortPair(), nowhere = freePortPair();
    const std::string wav = tempFile(std::string("gst_out_") + c.name + ".wav");
    ChildProcess us(peerArgs(
        ours, nowhere, {"--no-send", "--output", "file:" + wav, "--ms", "1000", "--min-received", "75"}));
    ASSERT_TRUE(us.waitFor("ready", 20000)) << us.output();
    ChildProcess gst(
        split("gst-launch-1.0 audiotestsrc is-live=true freq=1000 volume=0.3 ! audioconvert ! audioresample "
              "! audio/x-raw,rate=" +
              std::to_string(c.rate) + ",channels=1 ! " + c.encoder + " ! " + c.pay +
              " ! udpsink host=127.0.0.1 port=" + std::to_string(ours)));
    ASSERT_EQ(us.wait(60000), 0) << us.output();
    gst.signal(SIGINT);
    gst.wait(10000);
    const auto t = checkTone(wav, 1000);
    EXPECT_TRUE(t.clear()) << t.level << " " << t.below << " " << t.above << "\n" << gst.output();
}

INSTANTIATE_TEST_SUITE_P(Codecs, GstreamerPeer, ::testing::ValuesIn(kGstCodecs),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(GstreamerDtmf, DepayloaderReportsOurTelephoneEvent) {
    if (std::system("gst-inspect-1.0 rtpdtmfdepay >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "rtpdtmfdepay missing";
    const int gp = freePortPair(), ours = freePortPair();
    // A silent microphone gives mu-law 0xFF payloads, which the depayloader refuses as events,
    // so our voice packets do not disturb it.
    ChildProcess gst(split("gst-launch-1.0 -m udpsrc port=" + std::to_string(gp) + " " +
                           caps("TELEPHONE-EVENT", 101) + " ! rtpdtmfdepay ! fakesink"));
    ASSERT_TRUE(gst.waitFor("PLAYING", 10000)) << gst.output();
    ChildProcess us(peerArgs(ours, gp, {"--input", "silence", "--ms", "1200", "--dtmf", "7"}));
    ASSERT_EQ(us.wait(60000), 0) << us.output();
    EXPECT_TRUE(gst.waitFor("dtmf-event, number=(int)7", 5000)) << gst.output();
    gst.signal(SIGINT);
    gst.wait(10000);
}

class FfmpegSrtp : public ::testing::TestWithParam<int> {};

namespace {

const unsigned char kKey[30] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F,
                                0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39, 0x0E, 0xC6, 0x75, 0xAD,
                                0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

std::string suite(int tag) {
    return tag == 4 ? "AES_CM_128_HMAC_SHA1_32" : "AES_CM_128_HMAC_SHA1_80";
}

uint64_t counterOf(const std::string& output, const std::string& name) {
    std::smatch m;
    if (std::regex_search(output, m, std::regex(name + "=(\\d+)"))) return std::stoull(m[1]);
    return 0;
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
    ChildProcess ff({"ffmpeg",
                     "-hide_banner",
                     "-loglevel",
                     "error",
                     "-re",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=frequency=1000:sample_rate=8000",
                     "-t",
                     "2",
                     "-ac",
                     "1",
                     "-c:a",
                     "pcm_mulaw",
                     "-f",
                     "rtp",
                     "-srtp_out_suite",
                     suite(tag),
                     "-srtp_out_params",
                     base64(kKey, 30),
                     "srtp://127.0.0.1:" + std::to_string(ours)});
    ASSERT_EQ(ff.wait(60000), 0) << ff.output();
    ASSERT_EQ(us.wait(60000), 0) << us.output();
    EXPECT_EQ(counterOf(us.output(), "srtp_failures"), 0u) << us.output();
    EXPECT_GT(counterOf(us.output(), "rtp_received"), 5u) << us.output();
    const auto t = checkTone(wav, 1000, 400);
    EXPECT_TRUE(t.clear()) << t.level << " " << t.below << " " << t.above;
}

TEST_P(FfmpegSrtp, ItDecryptsOurStream) {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const int tag = GetParam();
    const int ffPort = freePortPair(), ours = freePortPair();
    const std::string sdp = tempFile("ff_" + std::to_string(tag) + ".sdp"),
                      wav = tempFile("ff_out_" + std::to_string(tag) + ".wav");
    {
        std::ofstream f(sdp);
        f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=kv\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          << "m=audio " << ffPort << " RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
          << "a=crypto:1 " << suite(tag) << " inline:" << base64(kKey, 30) << "\r\n";
    }
    ChildProcess ff({"ffmpeg", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                     "file,udp,rtp,srtp", "-i", sdp, "-t", "1.2", "-ar", "16000", "-ac", "1", "-y", wav});
    // ffmpeg opens its sockets while reading the description; we send until it has its 1.2 s.
    ChildProcess us(peerArgs(ours, ffPort,
                             {"--input", "tone:700:8000", "--ms", "60000", "--send-key", hexKey(kKey),
                              "--tag", std::to_string(tag), "--srtcp"}));
    ASSERT_EQ(ff.wait(60000), 0) << ff.output();
    us.signal(SIGINT);
    us.wait(60000);
    const auto t = checkTone(wav, 700, 500);
    EXPECT_TRUE(t.clear()) << t.level << " " << t.below << " " << t.above << "\n" << ff.output();
}

INSTANTIATE_TEST_SUITE_P(Tags, FfmpegSrtp, ::testing::Values(4, 10));
