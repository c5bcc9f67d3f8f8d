// Engines in separate processes calling over 127.0.0.1, checked from the outside: the WAV files
// they play out, tshark's view of the wire and sox's view of a call recording.
#include "PeerSupport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <regex>
#include <sstream>

using namespace kvtest;
using kvsupport::ChildProcess;
using kvsupport::HaveProgram;

namespace {

const unsigned char kKeyA[30] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F,
                                 0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39, 0x0E, 0xC6, 0x75, 0xAD,
                                 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};
const unsigned char kKeyB[30] = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02, 0x03, 0x04,
                                 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};

// A loopback capture with tshark; needs root (or capture rights).
class Capture {
  public:
    Capture(const std::string& file, int port)
        : child_({"tshark", "-i", "lo", "-f", "udp port " + std::to_string(port), "-w", file}) {
        // tshark loads all its dissectors first, which takes a while on a busy machine.
        ready_ = child_.waitFor("Capturing on", 90000);
    }
    bool ready() const { return ready_; }
    // Ends the capture once the call is over; tshark closes its file cleanly on SIGINT.
    bool finish() {
        child_.signal(SIGINT);
        return child_.wait(60000) == 0;
    }

  private:
    ChildProcess child_;
    bool ready_ = false;
};

bool canCapture() {
    return ::geteuid() == 0 && HaveProgram("tshark");
}

std::string run(const std::vector<std::string>& args, int timeoutMs = 30000) {
    ChildProcess c(args);
    c.wait(timeoutMs);
    return c.output();
}

// Mu-law payloads of one direction of a capture, decoded: the tone is audible in them only
// when they travel in the clear.
std::vector<int16_t> ulawPayloads(const std::string& pcap, int port) {
    const std::string out = run({"tshark", "-r", pcap, "-d", "udp.port==" + std::to_string(port) + ",rtp",
                                 "-Y", "rtp.p_type == 0 && udp.dstport == " + std::to_string(port), "-T",
                                 "fields", "-e", "rtp.payload"});
    std::vector<int16_t> pcm;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::string hex;
        bool payload = !line.empty();
        for (char c : line) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                hex += c;
            } else if (c != ':') {
                payload = false;  // one of tshark's notices, not a payload field
            }
        }
        if (!payload) continue;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            const uint8_t u = uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16));
            // G.711 mu-law expansion (the textbook formula), independent of the engine's tables.
            const int t = ((((~u) & 0x0f) << 3) + 0x84) << (((~u) & 0x70) >> 4);
            pcm.push_back(int16_t((~u & 0x80) ? 0x84 - t : t - 0x84));
        }
    }
    return pcm;
}

struct TwoPeers {
    int pa = freePortPair(), pb = freePortPair();
    std::string outA = tempFile("a_" + std::to_string(pa) + ".wav"),
                outB = tempFile("b_" + std::to_string(pb) + ".wav");
    std::unique_ptr<ChildProcess> a, b;
    int minReceived = 60;  // packets each side must have heard before it hangs up
    // B answers first; A calls once B is listening.
    void start(std::vector<std::string> extraA, std::vector<std::string> extraB, int ms = 1500) {
        std::vector<std::string> ea{"--input",      "tone:700:8000", "--output",
                                    "file:" + outA, "--ms",          std::to_string(ms)};
        std::vector<std::string> eb{"--input",      "tone:1100:8000", "--output",
                                    "file:" + outB, "--ms",           std::to_string(ms)};
        if (minReceived) {
            for (auto* e : {&ea, &eb}) e->insert(e->end(), {"--min-received", std::to_string(minReceived)});
        }
        ea.insert(ea.end(), extraA.begin(), extraA.end());
        eb.insert(eb.end(), extraB.begin(), extraB.end());
        b = std::make_unique<ChildProcess>(peerArgs(pb, pa, eb));
        ASSERT_TRUE(b->waitFor("ready", 60000)) << b->output();
        a = std::make_unique<ChildProcess>(peerArgs(pa, pb, ea));
    }
    void finish() {
        ASSERT_EQ(a->wait(60000), 0) << a->output();
        ASSERT_EQ(b->wait(60000), 0) << b->output();
    }
};

}  // namespace

TEST(TwoProcesses, EachOutputHoldsTheOtherSidesTone) {
    TwoPeers p;
    p.start({}, {});
    p.finish();
    const auto atA = checkTone(p.outA, 1100), atB = checkTone(p.outB, 700);
    EXPECT_TRUE(atA.clear()) << atA.level << " " << atA.below << " " << atA.above;
    EXPECT_TRUE(atB.clear()) << atB.level << " " << atB.below << " " << atB.above;
    EXPECT_LT(checkTone(p.outA, 700).level, atA.level / 8) << "no echo of our own tone";
}

TEST(TwoProcesses, SrtpCallIsHeardAndItsPayloadsAreNotThePlainTone) {
    TwoPeers p;
    const std::string pcap = tempFile("srtp.pcapng");
    std::unique_ptr<Capture> cap;
    if (canCapture()) {
        cap = std::make_unique<Capture>(pcap, p.pb);
        ASSERT_TRUE(cap->ready());
    }
    p.start({"--send-key", hexKey(kKeyA), "--recv-key", hexKey(kKeyB), "--tag", "10", "--srtcp"},
            {"--send-key", hexKey(kKeyB), "--recv-key", hexKey(kKeyA), "--tag", "10", "--srtcp"});
    p.finish();
    EXPECT_TRUE(checkTone(p.outA, 1100).clear());
    EXPECT_TRUE(checkTone(p.outB, 700).clear());
    EXPECT_EQ(counterOf(p.b->output(), "srtp_failures"), 0u);
    EXPECT_GT(counterOf(p.b->output(), "rtcp_received"), 0u);
    if (!cap) GTEST_SKIP() << "tshark capture needs root; wire check skipped";
    ASSERT_TRUE(cap->finish());
    const auto pcm = ulawPayloads(pcap, p.pb);
    ASSERT_GT(pcm.size(), 8000u) << "no RTP seen on the wire";
    std::vector<int16_t> as16k = kv::audiodev::resample(pcm, 8000, 16000);
    // Ciphertext read as mu-law is loud noise: the tone's bin is judged against its neighbours,
    // since a fixed level would be crossed now and then by noise alone in a short capture.
    double floor = 0;
    const double others[] = {450, 950, 1350, 1750, 2300, 2900};
    for (double hz : others) floor += kv::mediakit::probe::toneLevel(as16k, hz, 16000) / std::size(others);
    EXPECT_LT(kv::mediakit::probe::toneLevel(as16k, 700, 16000), 4 * floor) << "the plain tone shows through";
}

TEST(TwoProcesses, MismatchedKeysAreCountedAndGiveSilence) {
    TwoPeers p;
    p.minReceived = 0;  // B hears nothing it can decrypt: A decides when the call ends
    p.start({"--send-key", hexKey(kKeyA), "--recv-key", hexKey(kKeyB), "--tag", "4", "--min-received", "60"},
            {"--send-key", hexKey(kKeyB), "--recv-key", hexKey(kKeyB), "--tag", "4", "--ms", "120000"});
    ASSERT_EQ(p.a->wait(60000), 0) << p.a->output();
    p.b->signal(SIGINT);
    ASSERT_EQ(p.b->wait(60000), 0) << p.b->output();
    EXPECT_GT(counterOf(p.b->output(), "srtp_failures"), 20u);
    EXPECT_EQ(counterOf(p.b->output(), "rtp_received"), 0u);
    EXPECT_LT(checkTone(p.outB, 700).level, 20.0);
    EXPECT_TRUE(checkTone(p.outA, 1100).clear()) << "the other direction is unaffected";
}

TEST(TwoProcesses, TsharkSeesASteadyLosslessStream) {
    if (!canCapture()) GTEST_SKIP() << "tshark capture needs root";
    TwoPeers p;
    const std::string pcap = tempFile("plain.pcapng");
    Capture cap(pcap, p.pb);
    ASSERT_TRUE(cap.ready());
    p.start({}, {}, 2000);
    p.finish();
    ASSERT_TRUE(cap.finish());
    // The plain stream is the tone itself.
    const auto pcm = ulawPayloads(pcap, p.pb);
    ASSERT_GT(pcm.size(), 8000u);
    EXPECT_GT(kv::mediakit::probe::toneLevel(kv::audiodev::resample(pcm, 8000, 16000), 700, 16000), 1000.0);

    const std::string stats = run({"tshark", "-r", pcap, "-q", "-d",
                                   "udp.port==" + std::to_string(p.pb) + ",rtp", "-z", "rtp,streams"});
    // The row of the stream toward B: ... Dest Port SSRC Payload Pkts Lost (pct) then six delta and
    // jitter figures and the problem mark.
    std::smatch m;
    const std::regex row(
        "127\\.0\\.0\\.1\\s+" + std::to_string(p.pb) +
        R"(\s+(0x[0-9a-fA-F]+)\s+(\S+)\s+(\d+)\s+(-?\d+)\s+\(([-0-9.]+)%\)((\s+[0-9.]+){6})(\s+X)?)");
    ASSERT_TRUE(std::regex_search(stats, m, row)) << stats;
    EXPECT_EQ(m[2].str(), "g711U") << stats;
    EXPECT_GT(std::stoi(m[3]), 50) << stats;
    EXPECT_EQ(std::stoi(m[4]), 0) << "lost packets\n" << stats;
    EXPECT_FALSE(m[8].matched) << "sequence or timestamp problems\n" << stats;
    // The mean spacing is the 20 ms packet time (single gaps depend on the machine's load and
    // are not judged here), and the sequence numbers run on without a break.
    const std::string times = run({"tshark", "-r", pcap, "-d", "udp.port==" + std::to_string(p.pb) + ",rtp",
                                   "-Y", "rtp.p_type == 0 && udp.dstport == " + std::to_string(p.pb), "-T",
                                   "fields", "-e", "frame.time_relative", "-e", "rtp.seq"});
    std::istringstream in(times);
    double t0 = -1, t1 = 0;
    int n = 0, prevSeq = -1, seqBreaks = 0;
    std::string line;
    while (std::getline(in, line)) {
        double t;
        int seq;
        if (std::sscanf(line.c_str(), "%lf %d", &t, &seq) != 2) continue;  // tshark's own notices
        if (t0 < 0) t0 = t;
        t1 = t;
        if (prevSeq >= 0 && seq != ((prevSeq + 1) & 0xffff)) ++seqBreaks;
        prevSeq = seq;
        ++n;
    }
    ASSERT_GT(n, 10);
    EXPECT_NEAR((t1 - t0) / (n - 1) * 1000.0, 20.0, 2.0);
    EXPECT_EQ(seqBreaks, 0);
}

TEST(TwoProcesses, CallRecordingHasTheHeaderAndDurationSoxExpects) {
    if (!HaveProgram("soxi")) GTEST_SKIP() << "sox not installed";
    TwoPeers p;
    const std::string rec = tempFile("call.wav");
    // The call lasts 2 s, or longer on a starved machine until each side has heard enough: the
    // recording must cover the call as it really ran, no more.
    const auto began = std::chrono::steady_clock::now();
    p.start({"--record", rec}, {}, 2000);
    p.finish();
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto field = [&](const char* opt) {
        std::string s = run({"soxi", opt, rec});
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        return s;
    };
    EXPECT_EQ(field("-r"), "16000");
    EXPECT_EQ(field("-c"), "1");
    EXPECT_EQ(field("-b"), "16");
    EXPECT_EQ(field("-e"), "Signed Integer PCM");
    const double seconds = std::stod(field("-D"));
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, std::max(3.0, ran + 0.5));
    // Samples = data bytes / 2: the header's data size agrees with the file length.
    EXPECT_EQ(std::stoull(field("-s")) * 2 + 44, std::filesystem::file_size(rec));
    EXPECT_TRUE(checkTone(rec, 700).level > 500 && checkTone(rec, 1100).level > 500);
}
