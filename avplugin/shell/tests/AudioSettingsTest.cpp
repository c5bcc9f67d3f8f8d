// Volumes, voice-quality switches, echo-control texts, the volume amplification, the log level with
// the engine traces, and the version text.

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "CAudioQuality.h"
#include "FacadeTestSupport.h"
#include "GIPSAV.h"
#include "IceLog.h"
#include "Trace.h"
#include "VoEInterface.h"

namespace {

using quorvant::avcore::ve_interface_ptr;

using facadetest::MessageOf;

// Checks the conversion both ways without an engine. Volumes 99 and 100 share level 0, so 100
// reads back as 99.
TEST(VolumeScale, PageVolumesToEngineLevelsAndBack) {
    struct Row {
        int volume;
        unsigned level;
        int readBack;
    };
    // The scale runs downwards; its ends are clamped into the engine's 0..255.
    const Row rows[] = {
        {1, 255, 1}, {2, 253, 2}, {50, 128, 50}, {98, 3, 98}, {99, 0, 99}, {100, 0, 99},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(GIPSAV::VolumeToLevel(row.volume), row.level) << "volume " << row.volume;
        EXPECT_EQ(GIPSAV::LevelToVolume(row.level), row.readBack) << "volume " << row.volume;
    }
    // A level above 255 reads back as 0, which lies outside the page's scale of 1 to 100.
    EXPECT_EQ(GIPSAV::LevelToVolume(256), 0);
    EXPECT_EQ(GIPSAV::LevelToVolume(1000), 0);
    // Each volume from 1 to 99 must survive the round trip, so no two of them may share a level;
    // 100 is left out because it reads back as 99.
    for (int volume = 1; volume <= 99; ++volume)
        EXPECT_EQ(GIPSAV::LevelToVolume(GIPSAV::VolumeToLevel(volume)), volume) << volume;
}

// The framework builds a new fixture for each test, so each one starts with its own GIPSAV.
class FacadeAudio : public ::testing::Test {
  protected:
    GIPSAV av;
};

TEST_F(FacadeAudio, InputAndOutputVolumesReachTheEngine) {
    av.SetInputVolume(50);
    EXPECT_EQ(av.GetInputVolume(), 50);
    av.SetInputVolume(1);
    EXPECT_EQ(av.GetInputVolume(), 1) << "volume 1 no longer reads back as 0";
    // Asks the engine itself, so the test would notice a facade that only remembered the number it
    // was given.
    ve_interface_ptr<GIPSVEVolumeControl> volume(av.GetVoiceEngine());
    unsigned level = 0;
    ASSERT_EQ(volume->GIPSVE_GetMicVolume(level), 0);
    EXPECT_EQ(level, 255u);

    // The top of the page's scale is the engine's bottom. The level is unsigned, so a negative
    // result has to be clamped to 0 before it is converted.
    av.SetOutputVolume(100);
    ASSERT_EQ(volume->GIPSVE_GetSpeakerVolume(level), 0);
    EXPECT_EQ(level, 0u) << "volume 100 is the lowest level, not -3 as an unsigned number";
    av.SetOutputVolume(20);
    EXPECT_EQ(av.GetOutputVolume(), 20);
}

// The range is 1 to 10 with both ends allowed. A refused value throws and leaves the last good
// one, 2.5, in place.
TEST_F(FacadeAudio, AmplificationRangeRefusesNaN) {
    av.SetVolumeAmplification(2.5);
    EXPECT_EQ(av.GetVolumeAmplification(), 2.5);
    EXPECT_EQ(MessageOf([&] { av.SetVolumeAmplification(12); }),
              "Invalid amplification range, 12.000000, should be 1.000000 - 10.000000");
    // NaN compares false with both bounds, so a check of the form "below 1 or above 10" would let
    // it through.
    EXPECT_THROW(av.SetVolumeAmplification(std::numeric_limits<double>::quiet_NaN()), PluginEngineException);
    EXPECT_THROW(av.SetVolumeAmplification(0.5), PluginEngineException);
    EXPECT_EQ(av.GetVolumeAmplification(), 2.5);
    // Neither call may throw: an exception here would fail the test, which is how the upper end is
    // checked.
    av.SetVolumeAmplification(10.0);
    av.SetVolumeAmplification(1.0);
    EXPECT_EQ(av.GetVolumeAmplification(), 1.0);
}

TEST_F(FacadeAudio, VoiceQualitySwitches) {
    av.setUseNS(false);
    EXPECT_FALSE(av.getUseNS());
    av.setUseNS(true);
    EXPECT_TRUE(av.getUseNS());
    av.setUseAGC(false);
    EXPECT_FALSE(av.getUseAGC());
    av.setUseAGC(true);
    EXPECT_TRUE(av.getUseAGC());

    // Start-up switches echo control on in the engine's default mode, which is not AEC.
    ve_interface_ptr<GIPSVEVQE> vqe(av.GetVoiceEngine());
    // Sets mode 4, which EchoControlAsText knows as EC_AES. Echo control is then on, yet getUseAEC
    // must answer false, because it asks for AEC and not merely for echo control.
    ASSERT_EQ(vqe->GIPSVE_SetECStatus(true, 4, 2, 20), 0);
    EXPECT_FALSE(av.getUseAEC());
    av.setUseAEC(true);
    bool enabled = false;
    int mode = 0, aesMode = 0, attenuation = 0;
    ASSERT_EQ(vqe->GIPSVE_GetECStatus(enabled, mode, aesMode, attenuation), 0);
    EXPECT_TRUE(enabled);
    // Mode 3 is EC_AEC. The attenuation is now 28 and no longer the 20 set above, so switching AEC
    // on brings its own value along.
    EXPECT_EQ(mode, 3);
    EXPECT_EQ(attenuation, 28);
    EXPECT_TRUE(av.getUseAEC());
    av.setUseAEC(false);
    EXPECT_FALSE(av.getUseAEC());
}

TEST_F(FacadeAudio, EchoControlAsText) {
    ve_interface_ptr<GIPSVEVQE> vqe(av.GetVoiceEngine());
    struct Row {
        const char* mode;
        const char* aesMode;
        const char* attenuation;
        int wantMode, wantAes, wantAttenuation;
    };
    // Each row gives three texts and the numbers the engine must then report. Attenuations are
    // held within 0 to 32 (40 becomes 32, -5 becomes 0, 7 stays) and an empty one means 28; an
    // unknown or empty second text gives 0.
    const Row rows[] = {
        {"EC_AES", "AES_HIGH", "40", 4, 2, 32},  {"EC_AEC", "AES_HIGH", "-5", 3, 0, 0},
        {"EC_CONFERENCE", "", "", 2, 0, 28},     {"EC_AES", "AES_ATTENUATE_SOFT_TRANS", "7", 4, 6, 7},
        {"EC_AES", "AES_UNKNOWN", "", 4, 0, 28},
    };
    // The rows share one engine and their order matters: the last one leaves EC_AES, the default
    // parameter and 28, which the refusals below expect to find unchanged.
    for (const Row& row : rows) {
        av.SetAECMode(row.mode, row.aesMode, row.attenuation);
        bool enabled = false;
        int mode = 0, aesMode = 0, attenuation = 0;
        ASSERT_EQ(vqe->GIPSVE_GetECStatus(enabled, mode, aesMode, attenuation), 0);
        EXPECT_TRUE(enabled) << row.mode << ": a change of mode never switches echo control off";
        EXPECT_EQ(mode, row.wantMode) << row.mode;
        EXPECT_EQ(aesMode, row.wantAes) << row.mode;
        EXPECT_EQ(attenuation, row.wantAttenuation) << row.mode;
    }
    // A mode it does not know changes nothing.
    for (const char* refused : {"EC_SOMETHING", "ec_aes", "EC_AES "}) {
        // Names must match exactly: the wrong case and a trailing space are refused like an
        // unknown word. The message repeats the refused text as it was given.
        EXPECT_EQ(MessageOf([&] { av.SetAECMode(refused, "AES_HIGH", "3"); }),
                  std::string("Unknown echo control mode ") + refused +
                      ", should be one of EC_DEFAULT, EC_CONFERENCE, EC_AEC, EC_AES, EC_AECM");
        EXPECT_EQ(av.GetAECMode(), "aecMode: EC_AES\naecParam: AES_DEFAULT\naecAttenuation: 28\n") << refused;
    }
    // An empty mode must not throw. What it leaves behind is not looked at, as the next call
    // passes all three values again.
    av.SetAECMode("", "AES_HIGH", "3");
    av.SetAECMode("EC_AES", "AES_NORMAL", "12");
    EXPECT_EQ(av.GetAECMode(), "aecMode: EC_AES\naecParam: AES_NORMAL\naecAttenuation: 12\n");
    // For EC_AEC both values read back empty, whereas EC_AES with an unknown parameter and an
    // empty attenuation read back as AES_DEFAULT and 28.
    av.SetAECMode("EC_AEC", "", "");
    EXPECT_EQ(av.GetAECMode(), "aecMode: EC_AEC\naecParam: \naecAttenuation: \n");

    // Switched off, a mode change keeps it off.
    ASSERT_EQ(vqe->GIPSVE_SetECStatus(false, 3, 0, 28), 0);
    av.SetAECMode("EC_AES", "AES_HIGH", "");
    // The variables start with values that differ from the expected ones, so the checks pass only
    // if the engine has really written them.
    bool enabled = true;
    int mode = 0, aesMode = 0, attenuation = 0;
    ASSERT_EQ(vqe->GIPSVE_GetECStatus(enabled, mode, aesMode, attenuation), 0);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(mode, 4);

    // An owner is required at construction; null is refused at once and not at the first use.
    EXPECT_EQ(MessageOf([] { quorvant::avcore::CAudioQuality none(nullptr); }), "Invalid GIPS owner object");
}

// The default device has to come first in both lists, ahead of whatever devices the machine has.
TEST_F(FacadeAudio, DeviceNames) {
    auto inputs = av.GetRecordingDeviceNames();
    auto outputs = av.GetPlayoutDeviceNames();
    EXPECT_FALSE(inputs.empty());
    EXPECT_FALSE(outputs.empty());
    EXPECT_EQ(inputs.front(), "Default Input");
    EXPECT_EQ(outputs.front(), "Default Output");
}

TEST_F(FacadeAudio, VersionText) {
    // The empty version still shows as the two spaces before the parenthesis. The whole text is
    // compared, so a change to the build line or the codec list has to be made here too.
    const std::string version = av.GetVersion();
    // Outside a bundle the plug-in's own version is empty.
    EXPECT_EQ(version,
              "HD Voice powered by Global IP Solutions,  (1.0.0 Linux)\n"
              "Plugin build: 2012-10-15 17:34:29 revision: 17312\n"
              "Codecs PCMU PCMA G722 telephone-event CN, SRTP, VQE");
}

// All three calls look the leg up first and refuse an unknown id with the same message.
TEST_F(FacadeAudio, LegStatisticsNeedALeg) {
    EXPECT_EQ(MessageOf([&] { av.GetLegStatistics("nobody"); }), "No leg found");
    EXPECT_EQ(MessageOf([&] { av.StartLegStatistics("nobody"); }), "No leg found");
    EXPECT_EQ(MessageOf([&] { av.StopLegStatistics("nobody"); }), "No leg found");
}

// A file that is missing or cannot be opened reads as empty text and not as an error; the tests
// below use this for files that may not exist yet.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The log and the engine's trace files are reached through static calls and so outlive a test's
// GIPSAV; TearDown resets them so that a level or file name does not carry over into the next
// test.
class LogLevel : public ::testing::Test {
  protected:
    void TearDown() override {
        IceLog::Instance().SetLevel(IceLogLevel::None);
        GIPSVoiceEngine::SetTraceFile("", false);
        GIPSVoiceEngine::SetEncryptedTraceFile("", false);
    }
    // As a member it is destroyed after TearDown, when the trace file names have already been
    // reset.
    facadetest::TemporaryHome m_home{"kv-loglevel"};
};

TEST_F(LogLevel, WritesThePluginLogAndTheEngineTraceUnderLibraryLogs) {
    GIPSAV av;
    av.setLogLevel(99);
    EXPECT_EQ(IceLog::Instance().GetLevel(), IceLogLevel::Verbose);
    IceLog::Instance().I("plugin", "marker line");
    // Something the engine traces at every level of mask 65535: a channel made and deleted.
    {
        ve_interface_ptr<GIPSVEBase> base(av.GetVoiceEngine());
        int channel = base->GIPSVE_CreateChannel();
        base->GIPSVE_DeleteChannel(channel);
    }
    const std::string logs = m_home.path() + "/Library/Logs/";
    // The plug-in's own log must hold the marker line. The two traces only have to be non-empty,
    // because their wording is the engine's.
    EXPECT_NE(ReadFile(logs + "KestrelvaneMediaGIPSVideo_Ice.log").find("marker line"), std::string::npos);
    EXPECT_FALSE(ReadFile(logs + "KestrelvaneMediaGIPSVideo.log").empty());
    EXPECT_FALSE(ReadFile(logs + "KestrelvaneMediaGIPSVideoEncrypted.log").empty());

    struct Row {
        int level;
        IceLogLevel log;
    };
    // The log level does not simply rise with the number: 2 and 3 both give Info, 4 gives Debug, 7
    // falls back to Info and 99 gives Verbose.
    const Row rows[] = {{-1, IceLogLevel::None}, {0, IceLogLevel::Error},   {1, IceLogLevel::Warning},
                        {2, IceLogLevel::Info},  {3, IceLogLevel::Info},    {4, IceLogLevel::Debug},
                        {7, IceLogLevel::Info},  {99, IceLogLevel::Verbose}};
    for (const Row& row : rows) {
        av.setLogLevel(row.level);
        EXPECT_EQ(IceLog::Instance().GetLevel(), row.log) << row.level;
    }

    // The files are chosen once: a later HOME changes nothing.
    setenv("HOME", "/nonexistent-home", 1);
    // Level 2 maps to Info, enough for the marker to be written; it must land in the log under the
    // first home.
    av.setLogLevel(2);
    IceLog::Instance().I("plugin", "second marker");
    EXPECT_NE(ReadFile(logs + "KestrelvaneMediaGIPSVideo_Ice.log").find("second marker"), std::string::npos);
}

// A page that polls the statistics of a leg without having started them gets its text, and the
// engine's trace stays free of the engine's refusals: they are the expected answer then, not errors.
TEST_F(LogLevel, PolledStatisticsWithoutStartLeaveTheTraceClean) {
    GIPSAV av;
    av.setLogLevel(4);
    av.createLeg("polled", "", "", nullptr);
    const std::string trace = m_home.path() + "/Library/Logs/KestrelvaneMediaGIPSVideo.log";
    // Taken after the leg is made, so that only what the polling adds is examined.
    const std::string before = ReadFile(trace);
    // Text must come back on each poll, with zero pairs for the two SN lines and no ERL line,
    // since the statistics were never started.
    for (int i = 0; i < 100; ++i) {
        const std::string text = av.GetLegStatistics("polled");
        ASSERT_NE(text.find("SN_RX: 0, 0\n"), std::string::npos) << text;
        ASSERT_NE(text.find("SN_TX: 0, 0\n"), std::string::npos) << text;
        ASSERT_EQ(text.find("ERL:"), std::string::npos) << text;
    }
    // The leg carries no call, so its codec and round-trip questions are refused and traced too:
    // only the metrics are the statistics' own.
    const std::string after = ReadFile(trace).substr(before.size());
    for (const char* metric : {"GetSpeechMetrics", "GetNoiseMetrics", "GetEchoMetrics"})
        EXPECT_EQ(after.find(metric), std::string::npos) << metric << "\n" << after.substr(0, 2000);

    // Started, the metrics are asked for and answered.
    av.StartLegStatistics("polled");
    const std::string started = av.GetLegStatistics("polled");
    EXPECT_NE(started.find("SN_RX: "), std::string::npos) << started;
    av.StopLegStatistics("polled");
    av.destroyLeg("polled");
}

// The engine trace rotates as the plug-ins' logs do: past its limit it becomes the old file, replacing
// the one before, and the next lines start a new file; the enciphered trace alike.
TEST_F(LogLevel, TracePastItsLimitMovesToTheOldName) {
    // Fills the trace line by line until the old file's seeded text disappears, then checks the
    // sizes on both sides of the move.
    GIPSAV av;
    av.setLogLevel(4);
    const std::string logs = m_home.path() + "/Library/Logs/";
    struct Pair {
        std::string current, old;
    };
    const Pair traces[] = {
        {logs + "KestrelvaneMediaGIPSVideo.log", logs + "KestrelvaneMediaGIPSVideoOld.log"},
        {logs + "KestrelvaneMediaGIPSVideoEncrypted.log", logs + "KestrelvaneMediaGIPSVideoEncryptedOld.log"},
    };
    { std::ofstream(traces[0].old) << "the rotation before\n"; }
    const std::string filler(1000, 'f');
    // Upper bound for one line in the file: 1000 filler characters plus 64 for whatever the trace
    // adds, 1064 in all.
    const long lineBound = static_cast<long>(filler.size()) + 64;
    int lines = 0;
    // rfind at position 0 is a starts-with test, so the loop runs for as long as the seeded old
    // file is still in place.
    while (ReadFile(traces[0].old).rfind("the rotation before", 0) == 0) {
        kv::mediakit::Trace::write(GIPS_TRACE_ERROR, "%s", filler.c_str());
        ++lines;
        // Each line adds at least 1000 bytes, so the limit must be passed within this many lines;
        // the 100 are slack. Without this bound a trace that never rotated would loop forever.
        ASSERT_LT(lines, kv::mediakit::Trace::kRotateAbove / 1000 + 100);
    }
    // Guards against moving too early: lines of at most 1064 bytes need more than limit / 1064 of
    // them to pass the limit.
    EXPECT_GT(lines, kv::mediakit::Trace::kRotateAbove / lineBound);
    // The loop watched only the first pair, yet both must pass, so the two traces have to rotate
    // together.
    for (const Pair& trace : traces) {
        SCOPED_TRACE(trace.current);
        const std::string old = ReadFile(trace.old);
        EXPECT_GT(static_cast<long>(old.size()), kv::mediakit::Trace::kRotateAbove);
        // At most one line above the limit: the move comes with the first line that passes it, not
        // several lines later.
        EXPECT_LE(static_cast<long>(old.size()), kv::mediakit::Trace::kRotateAbove + lineBound);
        EXPECT_EQ(old.find("the rotation before"), std::string::npos);
        // The new file holds less than one full line, so the filler that set off the move went
        // into the old file.
        EXPECT_LT(ReadFile(trace.current).size(), static_cast<std::size_t>(lineBound));
    }
    // Writing must go on after the move, into the current name and not into the renamed file.
    kv::mediakit::Trace::write(GIPS_TRACE_ERROR, "after the rotation");
    for (const Pair& trace : traces)
        EXPECT_NE(ReadFile(trace.current).find("after the rotation"), std::string::npos) << trace.current;
}

}  // namespace
