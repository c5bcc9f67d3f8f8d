// The plug-in's sound devices on the virtual devices of platform/audiodev: look-up by direction,
// the output ring's limits, the volume mapping, input conversion from the device's rate, and both
// directions in real time.
#include "AudioDevice.h"
#include "AudioInpMacOSX.h"
#include "AudioOutMacOSX.h"
#include "TestSignals.h"
#include "VLog.h"
#include "WavFile.h"
#include "ZBData.h"
#include "support/DeviceSupport.h"
#include "support/LogSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::audiodev::ManualUnitClock;
using kv::audiodev::testing::goertzel;

ZTWaveDescr const deviceFormat{16, 1, 8000};

size_t countOf(std::string const& text, std::string const& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::vector<int16_t> samplesOf(ZBMutableData const& d) {
    auto const* p = reinterpret_cast<int16_t const*>(d.bytes);
    return {p, p + d.length / 2};
}

// Virtual devices of its own for each test, the plug-in log in a temporary folder at level 4, and a
// stepped clock for the units unless the test runs in real time.
class AudioDevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        VLog::initMain();
        globalLogLevel = 4;
        std::string const devices = "Leg A Speaker|8000||file:" + dir + "/leg-a.wav;" +  //
                                    "Leg B Speaker|8000||file:" + dir + "/leg-b.wav;" +  //
                                    "Desk|8000||file:" + dir + "/desk.wav;" +            // output only...
                                    "desk|8000|tone:500:8000|;" +                        // ...and input only
                                    "Mic 44k|44100|tone:1000:8000|;" +                   //
                                    "Mic 48k|48000|tone:1000:8000|;" +                   //
                                    "Speaker 44k|44100||file:" + dir + "/speaker-44k.wav";
        ::setenv("KV_AUDIO_DEVICES", devices.c_str(), 1);
        std::vector<std::string> problems;
        kv::audiodev::AudioHardware::reload(&problems);
        ASSERT_TRUE(problems.empty()) << problems.front();
    }
    void TearDown() override { devicetest::giveBackDevices(); }
    void stepped() { AudioDevices::setUnitClock(&clock); }
    // Runs `periods` cycles of 10 ms, one at a time, as a device would.
    void step(int periods) {
        for (int i = 0; i < periods; ++i) ASSERT_TRUE(clock.advance(10ms));
    }
    std::string log() { return files.text(); }

    ManualUnitClock clock;
    // The devices' files share the log's folder.
    logtest::TempLogFiles files{"kvaudiotest", "media.log", "media-old.log"};
    std::string const& dir = files.dir;
};

TEST_F(AudioDevicesTest, ListsAndLooksUpByDirection) {
    ZBMutableData inputs, outputs;
    AudioInp::listDevices(inputs);
    AudioOut::listDevices(outputs);
    std::string const in(inputs.chars(), inputs.length), out(outputs.chars(), outputs.length);
    EXPECT_EQ(in.rfind("\"Default Input\";\"desk\";\"Mic 44k\";\"Mic 48k\";", 0), 0u) << in;
    EXPECT_EQ(
        out.rfind("\"Default Output\";\"Leg A Speaker\";\"Leg B Speaker\";\"Desk\";\"Speaker 44k\";", 0), 0u)
        << out;
    EXPECT_EQ(countOf(in, "Speaker"), 0u);
    EXPECT_NE(log().find("AUDEBUG"), std::string::npos);

    ZTString const* error = nullptr;
    // "Desk" is output only, listed before the input-only "desk": each direction finds its own.
    AudioInp* mic = AudioInp::createChannel("DESK", deviceFormat, error);
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(error, nullptr);
    AudioOut* speaker = AudioOut::createChannel("dESK", deviceFormat, error);
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(AudioInpMacOSX::nInpUsed.load(), 1);
    EXPECT_EQ(AudioOutMacOSX::nOutUsed.load(), 1);
    EXPECT_EQ(mic->classID(), AudioInpMacOSX::ID.get());
    EXPECT_EQ(speaker->classID(), AudioOutMacOSX::ID.get());
    mic->release();
    speaker->release();
    EXPECT_EQ(AudioInpMacOSX::nInpUsed.load(), 0);
    EXPECT_EQ(AudioOutMacOSX::nOutUsed.load(), 0);

    // Defaults for no name; names of the other direction, unknown names and locators select nothing.
    for (char const* name : {static_cast<char const*>(nullptr), ""}) {
        AudioOut* o = AudioOut::createChannel(name, deviceFormat, error);
        ASSERT_NE(o, nullptr);
        o->release();
        AudioInp* i = AudioInp::createChannel(name, deviceFormat, error);
        ASSERT_NE(i, nullptr);
        i->release();
    }
    std::string const locator = "file:" + dir + "/page.wav";
    for (char const* name : {"Leg A Speaker", "Nope", locator.c_str(), "tone:1000"}) {
        EXPECT_EQ(AudioInp::createChannel(name, deviceFormat, error), nullptr) << name;
        EXPECT_EQ(error, AudioInpDeviceUnknownError.get()) << name;
    }
    for (char const* name : {"Mic 44k", locator.c_str(), "null"}) {
        EXPECT_EQ(AudioOut::createChannel(name, deviceFormat, error), nullptr) << name;
        EXPECT_EQ(error, AudioOutDeviceUnknownError.get()) << name;
    }
    EXPECT_FALSE(fs::exists(dir + "/page.wav"));
    EXPECT_STREQ(AudioOutDeviceUnknownError->getText(), "unknown audio playing device");
    EXPECT_STREQ(AudioInpBufferCreateError->getText(), "failed to create sound recording buffer");
    EXPECT_EQ(ZTString::findError("failed to set sound playing cooperation mode"),
              AudioOutDeviceCoopError.get());
}

// 10 bytes queued leave 79990 free: an 80000-byte write keeps its 16-byte gap and takes 79974. All of
// it plays out in order, and every period without data is a whole period of silence.
TEST_F(AudioDevicesTest, OutputRingKeepsItsGapAndUnderrunsPlaySilence) {
    stepped();
    ZTString const* error = nullptr;
    AudioOut* out = AudioOut::createChannel("leg a speaker", deviceFormat, error);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->startPlaying(), nullptr);
    ASSERT_EQ(out->startPlaying(), nullptr);  // already playing: no change
    ASSERT_TRUE(clock.settle());
    step(3);  // nothing queued yet: three periods of silence

    std::vector<int16_t> first(5, 7), big(40000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = int16_t(1 + i % 1000);
    EXPECT_EQ(out->sendWave(first.data(), 10), 0);
    EXPECT_EQ(out->sendWave(big.data(), 80000), 0);
    EXPECT_NE(log().find("filling overflow. Pos=0-79984, lData=26"), std::string::npos) << log();
    step(500 + 4);  // 79984 bytes are 499.9 periods
    out->stopPlaying();
    out->release();

    auto const played = kv::audiodev::readWavFile(dir + "/leg-a.wav").mono;
    ASSERT_EQ(played.size(), 507u * 80);
    for (size_t i = 0; i < 240; ++i) ASSERT_EQ(played[i], 0) << i;
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(played[240 + i], 7);
    for (size_t i = 0; i < 39987; ++i) ASSERT_EQ(played[245 + i], big[i]) << i;
    for (size_t i = 245 + 39987; i < played.size(); ++i) ASSERT_EQ(played[i], 0) << i;
    std::string const text = log();
    EXPECT_NE(text.find("AUOUT-"), std::string::npos);
    for (char const* line :
         {") created", ") started", ") stopping", ") released", "sending zeros. Pos=", "sending. Pos="}) {
        EXPECT_NE(text.find(std::string(line).substr(2)), std::string::npos) << line;
    }
}

// Audio reaches the speaker's ring a 20 ms slice at a time, at moments of the recorder's and the media
// client's threads that the device's clock knows nothing of: a slice may land up to 12 ms later after
// its predecessor than 20 ms (the recorder's thread wakes at least every 10 ms, the client looks every
// 2 ms while the ring runs low). The device takes 10 ms a period on a grid `phaseMs` off the slices'.
// Whatever the lateness, each stretch of sound (a continuous tone that never passes zero) plays whole,
// in one piece, and its first sample plays at most a lead of 20 ms and a period after it landed.
TEST_F(AudioDevicesTest, SlicesLandingOffTheDeviceClockPlayWithoutAGap) {
    constexpr unsigned kSliceMs = 20;
    constexpr unsigned kMostLateMs = 12;
    struct Row {
        char const* what;
        std::vector<unsigned> stretches;  // slices in each stretch of sound
        unsigned pauseMs;                 // between stretches: silence the recorder leaves out
    } const rows[] = {{"one long stretch", {100}, 0},
                      {"stretches after a pause", {40, 40}, 300},
                      {"a stretch of one slice", {1, 1}, 200}};
    stepped();
    for (unsigned phaseMs : {0u, 3u, 7u}) {
        for (Row const& row : rows) {
            SCOPED_TRACE(std::string(row.what) + ", slices " + std::to_string(phaseMs) +
                         " ms off the device");
            fs::remove(dir + "/leg-a.wav");
            ZTString const* error = nullptr;
            AudioOut* out = AudioOut::createChannel("Leg A Speaker", deviceFormat, error);
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(out->startPlaying(), nullptr);
            ASSERT_TRUE(clock.settle());

            // When each slice lands (ms since the device started) and what it holds.
            std::vector<std::pair<unsigned, std::vector<int16_t>>> landing;
            std::vector<std::vector<int16_t>> sound;
            std::vector<unsigned> firstLanding;
            unsigned madeAt = phaseMs;
            for (unsigned count : row.stretches) {
                sound.emplace_back();
                for (unsigned k = 0; k < count; ++k) {
                    // Lateness sweeps from none to the most and back over half a second.
                    unsigned const sweep = k % 50 < 25 ? k % 50 : 50 - k % 50;
                    unsigned const late = kMostLateMs * sweep / 25;
                    std::vector<int16_t> slice(kSliceMs * 8);
                    for (auto& v : slice) {
                        double const n = double(sound.back().size());
                        v = int16_t(2500 + 2000 * std::sin(2 * M_PI * 300 * n / 8000));
                        sound.back().push_back(v);
                    }
                    if (k == 0) firstLanding.push_back(madeAt + late);
                    landing.emplace_back(madeAt + late, slice);
                    madeAt += kSliceMs;
                }
                madeAt += row.pauseMs;
            }
            unsigned const endMs = landing.back().first + 200;
            size_t next = 0;
            for (unsigned ms = 0; ms < endMs; ++ms) {
                for (; next < landing.size() && landing[next].first == ms; ++next)
                    out->sendWave(landing[next].second.data(), landing[next].second.size() * 2);
                ASSERT_TRUE(clock.advance(1ms)) << ms;
            }
            out->release();

            // The pieces of sound the device played, between its silences.
            auto const played = kv::audiodev::readWavFile(dir + "/leg-a.wav").mono;
            std::vector<std::vector<int16_t>> pieces;
            std::vector<unsigned> pieceStartMs;
            for (size_t i = 0; i < played.size(); ++i) {
                if (played[i] == 0) continue;
                if (i == 0 || played[i - 1] == 0) {
                    pieces.emplace_back();
                    // Sample i plays in the period that ends (i / 80 + 1) x 10 ms after the start.
                    pieceStartMs.push_back(unsigned(i / 80 + 1) * 10);
                }
                pieces.back().push_back(played[i]);
            }
            std::string shape;
            for (size_t p = 0; p < pieces.size(); ++p)
                shape += " " + std::to_string(pieces[p].size()) + "@" + std::to_string(pieceStartMs[p]);
            ASSERT_EQ(pieces.size(), sound.size()) << "a stretch of sound broken by silence:" << shape;
            for (size_t p = 0; p < pieces.size(); ++p) {
                EXPECT_TRUE(pieces[p] == sound[p]) << "stretch " << p << " did not play whole, in order";
                EXPECT_LE(pieceStartMs[p], firstLanding[p] + AudioOutMacOSX::kLeadMs + 10) << "stretch " << p;
            }
        }
    }
}

// Whatever size the device asks for, it gets that size: silence while the audio waits for its lead
// in the empty ring, then the ring's bytes, then silence.
TEST_F(AudioDevicesTest, RenderRequestsAreFilledWholeWhateverTheirSize) {
    ZTString const* error = nullptr;
    AudioOut* out = AudioOut::createChannel("Leg B Speaker", deviceFormat, error);
    ASSERT_NE(out, nullptr);
    std::vector<unsigned char> const queued(100, 0x55);
    struct {
        unsigned long queue;
        uint32_t asked;
        uint32_t buffers;
    } const cases[] = {{0, 1024, 1}, {0, 160, 1}, {100, 1024, 1}, {100, 60, 1}, {0, 320, 2}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.queue) + " queued, " + std::to_string(c.asked) + " asked");
        out->sendWave(queued.data(), c.queue);
        kv::audiodev::UnitBufferList list;
        std::vector<unsigned char> room;
        // The lead is 320 bytes: no more requests than that pass before the audio plays.
        for (int request = 0; request <= 320 / int(c.asked) + 1; ++request) {
            room.assign(c.asked, 0xEE);
            list.numberBuffers = c.buffers;
            list.buffers[0] = {1, c.asked, room.data()};
            EXPECT_EQ(AudioOutMacOSX::fillUnitBuffers(out, nullptr, nullptr, 0, c.asked / 2, &list), 0);
            EXPECT_EQ(list.buffers[0].dataByteSize, c.asked);
            if (room[0] != 0) break;
        }
        size_t const data = std::min<size_t>(c.queue, c.asked);
        for (size_t i = 0; i < room.size(); ++i) ASSERT_EQ(room[i], i < data ? 0x55 : 0) << i;
        // Drain what a short request left behind.
        std::vector<unsigned char> rest(1024);
        list.numberBuffers = 1;
        list.buffers[0] = {1, 1024, rest.data()};
        AudioOutMacOSX::fillUnitBuffers(out, nullptr, nullptr, 0, 512, &list);
        EXPECT_EQ(out->queuedBytes(), 0u);
    }
    out->release();
}

TEST_F(AudioDevicesTest, VolumeMapsToTheInverseGain) {
    ZTString const* error = nullptr;
    AudioOut* out = AudioOut::createChannel("Leg B Speaker", deviceFormat, error);
    ASSERT_NE(out, nullptr);
    struct {
        unsigned short set;
        unsigned short read;
    } const table[] = {{0, 1},   {1, 1},     {2, 2},       {3, 3},       {4, 4},       {7, 7},
                       {10, 10}, {999, 999}, {1000, 1000}, {1001, 1000}, {65535, 1000}};
    for (auto const& row : table) {
        out->setVolume(row.set);
        EXPECT_EQ(out->getVolume(), row.read) << "setVolume(" << row.set << ")";
    }
    out->release();

    AudioInp* in = AudioInp::createChannel("Mic 44k", deviceFormat, error);
    ASSERT_NE(in, nullptr);
    in->setVolume(5);
    EXPECT_EQ(in->getVolume(), 1);
    EXPECT_EQ(in->openDevice(), 0);
    EXPECT_NE(log().find("setVolume operation is not supported"), std::string::npos);
    in->release();
}

// The played samples carry the gain: setVolume(4) plays a quarter of the level.
TEST_F(AudioDevicesTest, VolumeIsAppliedToWhatIsPlayed) {
    stepped();
    ZTString const* error = nullptr;
    AudioOut* out = AudioOut::createChannel("Leg B Speaker", deviceFormat, error);
    ASSERT_NE(out, nullptr);
    out->setVolume(4);
    ASSERT_EQ(out->startPlaying(), nullptr);
    ASSERT_TRUE(clock.settle());
    // A period and the lead beyond it: it plays at once.
    std::vector<int16_t> loud(240, 4000);
    out->sendWave(loud.data(), 480);
    step(1);
    out->release();
    auto const played = kv::audiodev::readWavFile(dir + "/leg-b.wav").mono;
    ASSERT_EQ(played.size(), 80u);
    EXPECT_EQ(played[0], 1000);
    EXPECT_EQ(played[79], 1000);
}

// Two legs on one device share its sink as a sound card mixes its clients; neither opens the
// device's file over the other.
TEST_F(AudioDevicesTest, OutputsOnOneDeviceAreMixed) {
    stepped();
    ZTString const* error = nullptr;
    AudioOut* first = AudioOut::createChannel("Leg A Speaker", deviceFormat, error);
    AudioOut* second = AudioOut::createChannel("Leg A Speaker", deviceFormat, error);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->startPlaying(), nullptr);
    ASSERT_EQ(second->startPlaying(), nullptr);
    ASSERT_TRUE(clock.settle());
    // Each a period and the lead beyond it: they play at once.
    std::vector<int16_t> const ones(240, 1000), twos(240, 2000);
    first->sendWave(ones.data(), 480);
    second->sendWave(twos.data(), 480);
    step(3);
    second->release();
    step(1);
    first->release();
    auto const played = kv::audiodev::readWavFile(dir + "/leg-a.wav").mono;
    ASSERT_EQ(played.size(), 320u);
    EXPECT_EQ(played[0], 3000);
    EXPECT_EQ(played[239], 3000);
    EXPECT_EQ(played[240], 0);
}

// A 1 kHz tone from devices at 44.1 and 48 kHz arrives at 8 kHz with its level; a read with no new
// input is no error.
TEST_F(AudioDevicesTest, InputIsConvertedFromTheDeviceRate) {
    stepped();
    for (char const* name : {"Mic 44k", "Mic 48k"}) {
        SCOPED_TRACE(name);
        ZTString const* error = nullptr;
        AudioInp* in = AudioInp::createChannel(name, deviceFormat, error);
        ASSERT_NE(in, nullptr);
        ZBMutableData got;
        ASSERT_EQ(in->startReading(), nullptr);
        ASSERT_TRUE(clock.settle());
        EXPECT_FALSE(in->readWave(got));  // nothing captured yet
        std::vector<int16_t> all;
        std::vector<size_t> sizes;
        for (int i = 0; i < 100; ++i) {
            step(2);
            EXPECT_TRUE(in->readWave(got));
            sizes.push_back(got.length);
            auto s = samplesOf(got);
            all.insert(all.end(), s.begin(), s.end());
        }
        in->stopReading();
        EXPECT_FALSE(in->readWave(got));
        in->release();
        // Every 20 ms read brings 20 ms of audio once the filter has filled.
        for (size_t i = 5; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 320u) << i;
        EXPECT_NEAR(double(all.size()), 16000.0, 200.0);
        std::vector<int16_t> const steady(all.begin() + 800, all.end());
        EXPECT_NEAR(goertzel(steady, 1000, 8000), 4000.0, 200.0);
        EXPECT_LT(goertzel(steady, 2000, 8000), 40.0);
    }
    std::string const text = log();
    EXPECT_EQ(text.find("covertion failed"), std::string::npos);
    EXPECT_NE(text.find("pulling. Pos="), std::string::npos);
    EXPECT_NE(text.find("converted: nReq=320,size=320"), std::string::npos);
}

// Nobody reads: once the ring is full, half a ring of audio is all that waits for the reader.
TEST_F(AudioDevicesTest, InputRingOverflowBoundsTheDelayToHalfARing) {
    stepped();
    globalLogLevel = 3;
    ZTString const* error = nullptr;
    AudioInp* in = AudioInp::createChannel("desk", deviceFormat, error);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->startReading(), nullptr);
    ASSERT_TRUE(clock.settle());
    step(1640);  // 262144 bytes are 1638.4 periods of 160 bytes
    EXPECT_EQ(countOf(log(), "storing overflow. Pos=0-"), 1u) << log();
    ZBMutableData got;
    int reads = 0;
    while (in->readWave(got)) ++reads;
    // Half a ring is 131072 bytes: 409 reads of 320 bytes and a bit.
    EXPECT_NEAR(reads, 410, 2);
    in->release();
}

// Two legs play at once to devices of their own, a third output plays at 44.1 kHz, and a
// microphone at 44.1 kHz is read, all in real time.
TEST_F(AudioDevicesTest, RealTimePlayingAndRecordingThroughVirtualDevices) {
    ZTString const* error = nullptr;
    AudioOut* a = AudioOut::createChannel("Leg A Speaker", deviceFormat, error);
    AudioOut* b = AudioOut::createChannel("Leg B Speaker", deviceFormat, error);
    AudioOut* c = AudioOut::createChannel("Speaker 44k", deviceFormat, error);
    AudioInp* mic = AudioInp::createChannel("Mic 44k", deviceFormat, error);
    ASSERT_TRUE(a && b && c && mic);
    for (AudioOut* o : {a, b, c}) ASSERT_EQ(o->startPlaying(), nullptr);
    ASSERT_EQ(mic->startReading(), nullptr);
    auto const toneA = kv::audiodev::testing::tone(600, 6000, 8000, 160);
    auto const toneB = kv::audiodev::testing::tone(1400, 6000, 8000, 160);
    std::vector<int16_t> heard;
    ZBMutableData got;
    auto const start = std::chrono::steady_clock::now();
    auto next = start;
    for (int period = 0; period < 40; ++period) {  // 800 ms, fed every 20 ms like a leg does
        a->sendWave(toneA.data(), 320);
        b->sendWave(toneB.data(), 320);
        c->sendWave(toneA.data(), 320);
        next += 20ms;
        std::this_thread::sleep_until(next);
        if (mic->readWave(got)) {
            auto s = samplesOf(got);
            heard.insert(heard.end(), s.begin(), s.end());
        }
    }
    for (AudioOut* o : {a, b, c}) o->release();
    mic->release();

    auto const playedA = kv::audiodev::readWavFile(dir + "/leg-a.wav");
    auto const playedB = kv::audiodev::readWavFile(dir + "/leg-b.wav");
    auto const played44 = kv::audiodev::readWavFile(dir + "/speaker-44k.wav");
    ASSERT_GT(playedA.mono.size(), 3200u);
    ASSERT_GT(playedB.mono.size(), 3200u);
    ASSERT_GT(played44.mono.size(), 17640u);
    EXPECT_EQ(played44.format.sampleRate, 44100);
    EXPECT_GT(goertzel(playedA.mono, 600, 8000), 10 * goertzel(playedA.mono, 1400, 8000));
    EXPECT_GT(goertzel(playedB.mono, 1400, 8000), 10 * goertzel(playedB.mono, 600, 8000));
    EXPECT_GT(goertzel(played44.mono, 600, 44100), 1000.0);
    ASSERT_GT(heard.size(), 1600u);
    EXPECT_GT(goertzel(heard, 1000, 8000), 2000.0);
}

}  // namespace
