// Echo control as the plug-in sets it up (noise suppression, echo control and gain control on):
// a sound of the near end with no echo in it passes unchanged however long the call, whatever
// the far end does; a real echo, the played sound back in the microphone, is taken out.
//
// The engine's clock is stepped by the test, as fast as the machine goes: minutes of a call take
// seconds. The far end is a voiced signal played locally, which is what the echo canceller hears
// as the far end's sound just as it hears a decoded channel.
#include "EchoSignals.h"
#include "TestSupport.h"
#include "rtp/RtpPacket.h"
#include "voice/AudioCodec.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace kvtest;
using namespace kvtest::echo;
namespace probe = kv::mediakit::probe;

namespace {

constexpr int kSettleSeconds = 10;
// The first seconds of a call, judged on their own as well as within their minute.
constexpr int kFirstSeconds = 10;

double energy(const std::vector<int16_t>& x) {
    double e = 0;
    for (int16_t v : x) e += double(v) * v;
    return e;
}

// The echo taken out (dB): what the microphone heard of the room against what was sent.
double echoTakenOut(double heard, double left, const char* what) {
    const double erle = 10 * std::log10(heard / std::max(left, 1.0));
    ::testing::Test::RecordProperty("erleDb", std::to_string(erle));
    std::printf("%s %.1f dB\n", what, erle);
    return erle;
}

// Voice processing as the plug-in sets it up at start.
void pluginProcessing(Engine& e) {
    auto vqe = e.get<GIPSVEVQE>();
    EXPECT_EQ(vqe->GIPSVE_SetNSStatus(true, 0), 0);
    EXPECT_EQ(vqe->GIPSVE_SetECStatus(true, 0, 0, 28), 0);
    EXPECT_EQ(vqe->GIPSVE_SetAGCStatus(true, 0), 0);
}

// An engine stepped by the test with the plug-in's voice processing, its microphone the given
// device, and a channel whose local file is the far end.
struct EchoCall {
    explicit EchoCall(const char* microphone) : e(microphone, true) {
        pluginProcessing(e);
        ch = e.base->GIPSVE_CreateChannel();
    }
    void farEndTalks(double amplitude) { farEndPlays(std::make_unique<VoicedStream>(amplitude)); }
    void farEndPlays(std::unique_ptr<InStream> sound) {
        far = std::move(sound);
        auto file = e.get<GIPSVEFile>();
        ASSERT_EQ(file->GIPSVE_StartPlayingFileLocally(ch, far.get(), FILE_PCM_16KHZ, 1.0f, 0, 0), 0);
    }
    // The far end talks into a room that brings it back into the microphone, for `seconds`.
    void talkIntoARoom(int delayMs, float gain, int seconds) {
        probe::setRoomEcho(e.engine, delayMs, gain);
        farEndTalks(6000);
        std::vector<int16_t> sent, played;
        for (int s = 0; s < seconds; ++s) second(sent, played);
    }
    // One second of the call: the microphone as sent, and what was played.
    void second(std::vector<int16_t>& sent, std::vector<int16_t>& played) {
        probe::runTicks(e.engine, 100);
        sent = probe::recentMicrophone(e.engine, 1000);
        played = probe::recentAudio(e.engine, -1, 1000);
    }
    Engine e;
    int ch = -1;
    std::unique_ptr<InStream> far;
};

// `seconds` of the voiced signal as a 16 kHz mono WAV file, for a microphone that plays it.
std::string voicedWav(int seconds) {
    char path[] = "/tmp/kv-voiced-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    const uint32_t bytes = uint32_t(seconds * kRate * 2);
    std::vector<uint8_t> w(44 + bytes);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) w[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    std::memcpy(w.data(), "RIFF", 4);
    put32(4, 36 + bytes);
    std::memcpy(w.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put32(20, 1 | (1 << 16));
    put32(24, kRate);
    put32(28, kRate * 2);
    put32(32, 2 | (16 << 16));
    std::memcpy(w.data() + 36, "data", 4);
    put32(40, bytes);
    VoicedStream(6000).Read(w.data() + 44, int(bytes));
    EXPECT_EQ(::write(fd, w.data(), w.size()), ssize_t(w.size()));
    ::close(fd);
    return path;
}

}  // namespace

struct ToneCase {
    const char* name;
    double farAmplitude;  // 0: the far end is silent
    double farToneHz;     // the far end plays this tone; 0: it talks
};

class EchoControlTone : public ::testing::TestWithParam<ToneCase> {};

// Under ThreadSanitizer a simulated minute takes half a minute or more: two minutes there check the
// threads; the growth over minutes is judged in the plain build.
#if defined(__SANITIZE_THREAD__)
constexpr int kToneMinutes = 2;
#else
constexpr int kToneMinutes = 5;
#endif

// The microphone carries a steady 440 Hz tone and nothing of the far end. Every minute, the first
// one from the call's start, keeps noise and distortion 45 dB under the tone, and so do the first
// ten seconds on their own: the canceller, left to itself, filled the tone with comfort noise that
// grew minute by minute while the far end talked, and gain control and noise suppression bent the
// tone while they settled in the first seconds. What comes out before the tone's first sample is
// the processing's latency, not noise: the measure starts there.
TEST_P(EchoControlTone, ASteadyToneWithoutEchoPassesUnchangedEveryMinute) {
    EchoCall call("tone:440:8000");
    const ToneCase c = GetParam();
    if (c.farAmplitude > 0 && c.farToneHz > 0)
        call.farEndPlays(std::make_unique<ToneStream>(c.farToneHz, c.farAmplitude));
    if (c.farAmplitude > 0 && c.farToneHz == 0) call.farEndTalks(c.farAmplitude);
    std::vector<int16_t> sent, played, minute;
    std::vector<double> perMinute;
    double firstSeconds = 0, playedEnergy = 0;
    for (int m = 0; m < kToneMinutes; ++m) {
        minute.clear();
        for (int s = 0; s < 60; ++s) {
            call.second(sent, played);
            playedEnergy += energy(played);
            auto from = sent.begin();
            if (m == 0 && s == 0)
                from = std::find_if(sent.begin(), sent.end(), [](int16_t v) { return v != 0; });
            minute.insert(minute.end(), from, sent.end());
            if (m == 0 && s + 1 == kFirstSeconds) {
                ToneResidual first;
                first.add(minute, 440);
                firstSeconds = first.db();
            }
        }
        ToneResidual r;
        r.add(minute, 440);
        perMinute.push_back(r.db());
    }
    std::string figures;
    for (double db : perMinute) figures += " " + std::to_string(int(std::lround(db)));
    RecordProperty("thdnPerMinuteDb", figures);
    RecordProperty("thdnFirstSecondsDb", std::to_string(firstSeconds));
    std::printf("THD+N per minute (dB):%s; the first %d s: %.1f dB\n", figures.c_str(), kFirstSeconds,
                firstSeconds);
    for (size_t m = 0; m < perMinute.size(); ++m)
        EXPECT_LE(perMinute[m], -45.0) << "minute " << m + 1 << ":" << figures;
    EXPECT_LE(firstSeconds, -45.0) << "the first " << kFirstSeconds << " s";
    EXPECT_FALSE(probe::echoPathFound(call.e.engine));
    // The far end did play (or was silent) as the case says.
    EXPECT_EQ(playedEnergy > 0, c.farAmplitude > 0);
}

INSTANTIATE_TEST_SUITE_P(FarEnd, EchoControlTone,
                         ::testing::Values(ToneCase{"silent", 0, 0}, ToneCase{"talking", 6000, 0},
                                           ToneCase{"talkingLoud", 24000, 0},
                                           ToneCase{"playingATone", 8000, 1000}),
                         [](const auto& param) { return std::string(param.param.name); });

struct EchoCase {
    const char* name;
    int delayMs;
    float gain;
    double farToneHz;  // the far end plays this tone; 0: it talks
};

class EchoControlEcho : public ::testing::TestWithParam<EchoCase> {};

// The played sound comes back into a quiet microphone through a room: delayed, weaker. Once
// the canceller has followed the path (a few seconds), what is sent holds the echo 25 dB and more
// under what the microphone heard.
TEST_P(EchoControlEcho, ARealEchoIsTakenOut) {
    const EchoCase c = GetParam();
    EchoCall call("silence");
    probe::setRoomEcho(call.e.engine, c.delayMs, c.gain);
    if (c.farToneHz > 0) {
        call.farEndPlays(std::make_unique<ToneStream>(c.farToneHz, 8000));
    } else {
        call.farEndTalks(6000);
    }
    std::vector<int16_t> sent, played;
    for (int s = 0; s < 5; ++s) call.second(sent, played);
    EXPECT_TRUE(probe::echoPathFound(call.e.engine));
    double heard = 0, left = 0;
    for (int s = 0; s < 20; ++s) {
        call.second(sent, played);
        heard += double(c.gain) * c.gain * energy(played);
        left += energy(sent);
    }
    ASSERT_GT(heard, 0);
    EXPECT_GE(echoTakenOut(heard, left, "ERLE"), 25.0);
    EXPECT_TRUE(probe::echoPathFound(call.e.engine));
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoControlEcho,
                         ::testing::Values(EchoCase{"near", 20, 0.3f, 0},
                                           EchoCase{"betweenFrames", 45, 0.5f, 0},
                                           EchoCase{"far", 120, 0.1f, 0},
                                           EchoCase{"ofATone", 30, 0.3f, 1000}),
                         [](const auto& param) { return std::string(param.param.name); });

// A setting changed in the middle of a call (statistics started for a leg, a voice-quality switch
// set again as it was) leaves the canceller with the echo path it has followed: the echo stays out
// in the second after the change, not only once the canceller has found the path again.
struct SettingCase {
    const char* name;
    void (*change)(GIPSVEVQE& vqe);
};

class EchoControlSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(EchoControlSetting, TheEchoStaysOutWhenASettingChangesMidCall) {
    EchoCall call("silence");
    call.talkIntoARoom(20, 0.3f, 10);
    ASSERT_TRUE(probe::echoPathFound(call.e.engine));
    GetParam().change(*call.e.get<GIPSVEVQE>().p);
    std::vector<int16_t> sent, played;
    call.second(sent, played);
    const double heard = 0.3 * 0.3 * energy(played), left = energy(sent);
    ASSERT_GT(heard, 0);
    EXPECT_GE(echoTakenOut(heard, left, "ERLE in the second after the change"), 25.0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, EchoControlSetting,
    ::testing::Values(
        SettingCase{"metricsOn", [](GIPSVEVQE& v) { EXPECT_EQ(v.GIPSVE_SetMetricsStatus(true), 0); }},
        SettingCase{"noiseSuppressionAgain",
                    [](GIPSVEVQE& v) { EXPECT_EQ(v.GIPSVE_SetNSStatus(true, 0), 0); }},
        SettingCase{"gainControlAgain", [](GIPSVEVQE& v) { EXPECT_EQ(v.GIPSVE_SetAGCStatus(true, 0), 0); }}),
    [](const auto& param) { return std::string(param.param.name); });

// An echo under a steady near-end tone, the far end talking: the echo path is still found, so
// the echo does not pass because the near end is loud.
TEST(EchoControlEchoUnderTone, TheEchoPathIsFoundUnderANearEndTone) {
    EchoCall call("tone:440:8000");
    call.talkIntoARoom(30, 0.1f, 5);
    EXPECT_TRUE(probe::echoPathFound(call.e.engine));
}

// A real call on the engines' own clocks: A's microphone a steady tone, B's a talker, no echo
// anywhere. What A sends, taken off the wire and decoded, keeps the tone clean while B talks.
TEST(EchoControlCall, ToneSentWhileThePeerTalksStaysCleanOnTheWire) {
    const std::string talk = voicedWav(10);
    Engine a{"tone:440:8000"};
    Engine b{("file:" + talk).c_str()};
    pluginProcessing(a);
    pluginProcessing(b);
    const int tapPort = freePortPair();
    const int tap = boundLoopbackUdp(tapPort, 1 << 20);
    ASSERT_GE(tap, 0);
    const timeval wait{0, 200000};
    ::setsockopt(tap, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const int portA = freePortPair(), portB = freePortPair();
    const int chA = a.call(portA, tapPort);
    const int chB = b.call(portB, portA);
    auto codec = a.get<GIPSVECodec>();
    GIPS_CodecInst g722{};
    for (int i = 0; i < codec->GIPSVE_NumOfCodecs(); ++i) {
        codec->GIPSVE_GetCodec(i, g722);
        if (std::strcmp(g722.plname, "G722") == 0) break;
    }
    ASSERT_STREQ(g722.plname, "G722");
    ASSERT_EQ(codec->GIPSVE_SetSendCodec(chA, g722), 0);
    a.start(chA);
    b.start(chB);

    // 25 s of A's packets in order; a gap (none is expected on loopback) starts the measure over.
    auto decoder = kv::mediakit::voice::makeDecoder(kv::mediakit::voice::CodecKind::G722);
    std::vector<int16_t> sent;
    int expected = -1, packets = 0;
    for (int tries = 0; packets < 1250 && tries < 2500; ++tries) {
        uint8_t buf[1500];
        const ssize_t n = ::recv(tap, buf, sizeof buf, 0);
        kv::mediakit::rtp::RtpHeader h{};
        if (n <= 0 || !kv::mediakit::rtp::parseRtp(buf, size_t(n), h) || h.payloadType != 9) continue;
        if (expected >= 0 && h.sequence != uint16_t(expected)) sent.clear();
        expected = uint16_t(h.sequence + 1);
        decoder->decode(buf + h.headerLength, h.payloadLength, sent);
        ++packets;
    }
    ::close(tap);
    ::unlink(talk.c_str());
    ASSERT_EQ(packets, 1250);
    probe::Counters heard{};
    probe::counters(a.engine, chA, heard);
    EXPECT_GT(heard.rtpReceived, 500u) << "B's talk reached A";
    // After the first seconds, in which gain control finds its level.
    ASSERT_GT(sent.size(), size_t(kSettleSeconds + 5) * kRate);
    ToneResidual r;
    r.add(std::vector<int16_t>(sent.begin() + kSettleSeconds * kRate, sent.end()), 440);
    std::printf("THD+N on the wire: %.1f dB\n", r.db());
    EXPECT_LE(r.db(), -45.0);
}
