/*
 * Builds the process-wide device table from KV_AUDIO_* variables and checks what comes out. A test
 * sets the variables, calls AudioHardware::reload(), which parses them anew, and then reads the
 * table by position, direction, id or name. Built-in defaults come first and named virtual devices
 * next; sound cards of the host may follow, so the checks look at leading entries or filter on the
 * "pa:" prefix. Variables have no effect until the next reload, which is why teardown clears them
 * before reloading.
 */
#include "AudioHardware.h"
#include "PortAudioBackend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace kv::audiodev;

namespace {

// Each test sets the environment it needs and leaves a table built from a clean one.
class DeviceTable : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char* v : {"KV_AUDIO_DEVICES", "KV_AUDIO_INPUT", "KV_AUDIO_OUTPUT",
                              "KV_AUDIO_DEFAULT_INPUT", "KV_AUDIO_DEFAULT_OUTPUT", "KV_AUDIO_DEFAULT_RATE"}) {
            ::unsetenv(v);
        }
        AudioHardware::reload();
    }
    // Returns the messages for the entries that were refused, so an empty result means that all of
    // `devices` was accepted. An earlier value is overwritten, which lets a test call this twice.
    static std::vector<std::string> reloadWith(const char* devices) {
        ::setenv("KV_AUDIO_DEVICES", devices, 1);
        std::vector<std::string> problems;
        AudioHardware::reload(&problems);
        return problems;
    }
    // The pointer leads into `list`, so with a temporary list it has to be used within the same
    // expression. Names must match exactly here, case included; null means no such device.
    static const HardwareDevice* named(const std::vector<HardwareDevice>& list, const std::string& name) {
        for (const auto& d : list) {
            if (d.name == name) return &d;
        }
        return nullptr;
    }
};

TEST_F(DeviceTable, NamedVirtualDevicesComeFromTheEnvironmentInOrder) {
    // Blanks around the separator do not become part of a name or locator: " Leg A Speaker" and
    // "kv-leg-a.wav " are expected back without them.
    const auto problems = reloadWith(
        "Tone 44k|44100|tone:1000|; Leg A Speaker|8000||file:/tmp/kv-leg-a.wav ;"
        "Duplex|16000|silence|null");
    EXPECT_TRUE(problems.empty()) << problems.front();
    const auto all = AudioHardware::devices();
    // Two built-in devices plus the three named here; cards of the host may add more after them.
    ASSERT_GE(all.size(), 5u);
    const char* expected[] = {"Default Input", "Default Output", "Tone 44k", "Leg A Speaker", "Duplex"};
    std::set<AudioDeviceId> ids;
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(all[i].name, expected[i]);
        EXPECT_NE(all[i].id, kUnknownDevice);
        ids.insert(all[i].id);
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(all[2].nominalSampleRate, 44100);
    EXPECT_EQ(all[2].inputChannels, 1u);
    EXPECT_EQ(all[2].outputChannels, 0u);
    EXPECT_EQ(all[3].outputLocator, "file:/tmp/kv-leg-a.wav");
    EXPECT_EQ(all[4].inputChannels + all[4].outputChannels, 2u);

    HardwareDevice d;
    ASSERT_TRUE(AudioHardware::device(all[3].id, d));
    EXPECT_EQ(d.name, "Leg A Speaker");
    EXPECT_FALSE(AudioHardware::device(0xFFFFFFF0u, d));

    // A device that is still there after a reload keeps its id; a new one gets a new id.
    reloadWith("Duplex|16000|silence|null;Other|8000|silence|");
    EXPECT_EQ(named(AudioHardware::devices(), "Duplex")->id, all[4].id);
    // `ids` still holds the first table's ids, so this also shows that Other did not take over an
    // id freed by Tone 44k or Leg A Speaker.
    EXPECT_EQ(ids.count(named(AudioHardware::devices(), "Other")->id), 0u);
    EXPECT_EQ(named(AudioHardware::devices(), "Tone 44k"), nullptr);
}

TEST_F(DeviceTable, ListsByDirectionKeepOnlyDevicesWithThoseChannels) {
    reloadWith("Mic|8000|tone:500|;Speaker|8000||null;Both|8000|silence|null");
    std::vector<std::string> inputs, outputs;
    for (const auto& d : AudioHardware::devices(Direction::Capture)) {
        EXPECT_GT(d.inputChannels, 0u);
        inputs.push_back(d.name);
    }
    for (const auto& d : AudioHardware::devices(Direction::Playout)) {
        EXPECT_GT(d.outputChannels, 0u);
        outputs.push_back(d.name);
    }
    EXPECT_EQ(std::vector<std::string>(inputs.begin(), inputs.begin() + 3),
              (std::vector<std::string>{"Default Input", "Mic", "Both"}));
    EXPECT_EQ(std::vector<std::string>(outputs.begin(), outputs.begin() + 3),
              (std::vector<std::string>{"Default Output", "Speaker", "Both"}));
}

TEST_F(DeviceTable, UnusableEntriesAreLeftOutAndSaidWhy) {
    const std::string longName(200, 'x');
    // Each entry is paired with a part of its message. tone:5000 lies above 4000, half of its 8000
    // rate; null is no capture source; "default input" clashes with the built-in name because
    // names are compared without regard to case.
    const struct {
        std::string entry;
        const char* why;
    } cases[] = {
        {"NoFields", "expected NAME|RATE|INPUT|OUTPUT"},
        {"|8000|silence|", "name must have"},
        {longName + "|8000|silence|", "name must have"},
        {"Slow|100|silence|", "rate must be"},
        {"Fast|8000x|silence|", "rate must be"},
        {"Mute|8000||", "no input and no output"},
        {"BadTone|8000|tone:5000|", "bad tone"},
        {"Speaker|8000|null|", "unknown capture device"},
        {"Card|8000|pa:0|", "sound cards are listed by themselves"},
        {"default input|8000|silence|", "name already used"},
        {"Second|8000||file:/tmp/kv-shared.wav", "output file already used by \"First\""},
    };
    // First is valid and goes ahead of the bad entries, because Second can only clash over the
    // output file once First has claimed it.
    std::string env = "First|8000||file:/tmp/kv-shared.wav";
    for (const auto& c : cases) env += ";" + c.entry;
    const auto problems = reloadWith(env.c_str());
    ASSERT_EQ(problems.size(), std::size(cases));
    for (size_t i = 0; i < problems.size(); ++i) {
        EXPECT_NE(problems[i].find(cases[i].why), std::string::npos) << problems[i];
    }
    ASSERT_NE(named(AudioHardware::devices(), "First"), nullptr);
    size_t virtualDevices = 0;
    // rfind with position 0 is a starts-with test. Default Input, Default Output and First make
    // the 3.
    for (const auto& d : AudioHardware::devices())
        virtualDevices += d.inputLocator.rfind("pa:", 0) != 0 && d.outputLocator.rfind("pa:", 0) != 0;
    EXPECT_EQ(virtualDevices, 3u);
    EXPECT_EQ(named(AudioHardware::devices(), "Second"), nullptr);
}

TEST_F(DeviceTable, DefaultsFollowTheEnvironment) {
    reloadWith("Tone 44k|44100|tone:1000|;Leg A Speaker|8000||null");
    const auto all = AudioHardware::devices();
    HardwareDevice in, out;
    ASSERT_TRUE(AudioHardware::device(AudioHardware::defaultDevice(Direction::Capture), in));
    ASSERT_TRUE(AudioHardware::device(AudioHardware::defaultDevice(Direction::Playout), out));
    // With a sound card the defaults depend on the host, so the built-in ones are checked only
    // without it.
    if (!hostHasSoundCard()) {
        EXPECT_EQ(in.name, "Default Input");
        EXPECT_EQ(out.name, "Default Output");
        EXPECT_EQ(in.inputLocator, "silence");
        EXPECT_EQ(out.outputLocator, "null");
    }
    ::setenv("KV_AUDIO_DEFAULT_INPUT", "tone 44K", 1);
    ::setenv("KV_AUDIO_DEFAULT_OUTPUT", "Leg A Speaker", 1);
    ::setenv("KV_AUDIO_INPUT", "tone:300", 1);
    ::setenv("KV_AUDIO_DEFAULT_RATE", "16000", 1);
    AudioHardware::reload();
    ASSERT_TRUE(AudioHardware::device(AudioHardware::defaultDevice(Direction::Capture), in));
    ASSERT_TRUE(AudioHardware::device(AudioHardware::defaultDevice(Direction::Playout), out));
    // The variable said "tone 44K", so a default is looked up without regard to case.
    EXPECT_EQ(in.name, "Tone 44k");
    EXPECT_EQ(out.name, "Leg A Speaker");
    // The first entry is Default Input, whose source and rate come from KV_AUDIO_INPUT and
    // KV_AUDIO_DEFAULT_RATE.
    const auto builtIn = AudioHardware::devices().front();
    EXPECT_EQ(builtIn.inputLocator, "tone:300");
    EXPECT_EQ(builtIn.nominalSampleRate, 16000);
    // A default named for the wrong direction is not taken.
    ::setenv("KV_AUDIO_DEFAULT_INPUT", "Leg A Speaker", 1);
    AudioHardware::reload();
    ASSERT_TRUE(AudioHardware::device(AudioHardware::defaultDevice(Direction::Capture), in));
    EXPECT_EQ(in.name, "Default Input");
}

TEST_F(DeviceTable, SoundCardsAreListedOncePerDevice) {
    if (!hostHasSoundCard())
        GTEST_SKIP() << "no sound card on this host (/dev/snd missing): PortAudio devices not listed";
    int defIn = -1, defOut = -1;
    const auto cards = listPortAudioHardware(defIn, defOut);
    AudioHardware::reload();
    const auto all = AudioHardware::devices();
    size_t cardEntries = 0;
    for (const auto& d : all) {
        // An entry with a "pa:" locator in both directions still counts once, hence the or.
        if (d.inputLocator.rfind("pa:", 0) == 0 || d.outputLocator.rfind("pa:", 0) == 0) ++cardEntries;
        EXPECT_LE(d.name.size(), AudioHardware::kMaxNameLength);
    }
    EXPECT_EQ(cardEntries, cards.size());
}

}  // namespace
