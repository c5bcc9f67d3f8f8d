/*
 * Exercises the ring buffer, the WAV code and the virtual devices through real threads, real files
 * and real environment variables. Sound is judged by its Goertzel level at a frequency instead of
 * sample by sample, so rounding and interpolation do not matter. Files go to the temporary folder
 * and are removed by the test that made them. The environment belongs to the whole process, so the
 * tests that set the audio variables unset them again before they end.
 */
#include "AudioDevices.h"
#include "AudioRing.h"
#include "TestSignals.h"
#include "WavFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace kv::audiodev;
using kv::audiodev::testing::goertzel;

namespace {

std::string tempPath(const std::string& name) {
    // The process id keeps test runs going on at the same time out of each other's files.
    return (std::filesystem::temp_directory_path() /
            ("kv_audiodev_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(AudioRing, KeepsOrderAcrossThreadsAndRefusesOverflow) {
    AudioRing<int> ring(64);
    int block[100];
    for (int i = 0; i < 100; ++i) block[i] = i;
    // A full ring takes what fits and reports it: 64 of the 100 go in, and the read below gets
    // just those, ending with 63.
    EXPECT_EQ(ring.write(block, 100), 64u);
    int out[100];
    EXPECT_EQ(ring.read(out, 100), 64u);
    EXPECT_EQ(out[63], 63);

    // Far more values than the ring has slots, so it wraps thousands of times. Blocks of 7 and 5
    // do not divide 64, so the wrap falls at changing places within a block.
    constexpr int total = 200000;
    std::thread producer([&] {
        int next = 0;
        while (next < total) {
            int v[7];
            int n = 0;
            for (; n < 7 && next + n < total; ++n) v[n] = next + n;
            // The ring may take only part of the block. Moving on by the accepted count means that
            // the refused values are built and offered again.
            next += int(ring.write(v, size_t(n)));
        }
    });
    int expect = 0;
    bool ordered = true;
    while (expect < total) {
        int v[5];
        const size_t got = ring.read(v, 5);
        for (size_t i = 0; i < got; ++i) ordered = ordered && v[i] == expect++;
    }
    producer.join();
    EXPECT_TRUE(ordered);
}

TEST(WavFile, WriterCompletesHeaderAndReaderRoundTrips) {
    const std::string path = tempPath("rt.wav");
    std::vector<int16_t> samples(1600);
    // Runs from -3000 to 8193, so both signs pass through the byte order code.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(i * 7 - 3000);
    writeWavFile(path, 16000, samples);
    auto bytes = fileBytes(path);
    // A 44-byte header and 1600 samples of 2 bytes each.
    ASSERT_EQ(bytes.size(), 44u + 3200u);
    auto le32 = [&](size_t o) {
        return bytes[o] | (bytes[o + 1] << 8) | (bytes[o + 2] << 16) | (bytes[o + 3] << 24);
    };
    // The RIFF size counts everything after its first 8 bytes, the data size only the samples.
    EXPECT_EQ(le32(4), 36 + 3200);
    EXPECT_EQ(le32(40), 3200);
    WavImage img = readWavFile(path);
    EXPECT_EQ(img.format.sampleRate, 16000);
    EXPECT_EQ(img.mono, samples);
    std::filesystem::remove(path);
}

TEST(WavFile, ParsesOtherSampleFormatsAndRefusesBadImages) {
    // 8-bit stereo with an extra chunk before the data: both channels averaged, offset removed.
    std::vector<uint8_t> w = {'R', 'I', 'F', 'F', 0,   0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                              ' ', 16,  0,   0,   0,   1, 0,   2,   0,   0x40, 0x1f, 0,   0,   0x80, 0x3e,
                              0,   0,   2,   0,   8,   0, 'L', 'I', 'S', 'T',  2,    0,   0,   0,    'x',
                              'y', 'd', 'a', 't', 'a', 4, 0,   0,   0,   128,  128,  255, 1};
    // The image holds two stereo frames, (128, 128) and (255, 1), behind a LIST chunk that the
    // parser must step over. Its RIFF size is zero, which the parser does not look at.
    WavImage img = parseWav(w.data(), w.size());
    EXPECT_EQ(img.format.channels, 2);
    ASSERT_EQ(img.mono.size(), 2u);
    EXPECT_EQ(img.mono[0], 0);
    // 255 becomes 32512 and 1 becomes -32512, so the average is 0; reading the bytes as signed
    // would not cancel out like this.
    EXPECT_EQ(img.mono[1], ((127 << 8) + (-127 << 8)) / 2);

    std::vector<uint8_t> bad = w;
    bad[0] = 'X';
    EXPECT_THROW(parseWav(bad.data(), bad.size()), std::runtime_error);
    bad = w;
    // Byte 34 is the low byte of the bits per sample: 12 bytes of RIFF header, 8 of chunk header,
    // 14 into the format.
    bad[34] = 12;  // 12 bits per sample
    EXPECT_THROW(parseWav(bad.data(), bad.size()), std::runtime_error);
    // Ten bytes are too short for the 12-byte RIFF header and must be refused before the tags are
    // compared.
    EXPECT_THROW(parseWav(w.data(), 10), std::runtime_error);
}

TEST(VirtualDevices, FileCaptureIsResampledToTheOpeningRate) {
    const std::string path = tempPath("tone8k.wav");
    std::vector<int16_t> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(10000 * std::sin(2 * M_PI * 600 * double(i) / 8000));
    writeWavFile(path, 8000, tone);
    auto dev = openCapture("file:" + path, 16000);
    // One second at 8000 Hz becomes 16000 samples, so this reads the file exactly once.
    std::vector<int16_t> got(16000);
    dev->read(got.data(), got.size());
    // Were the 8000 Hz samples handed out unconverted at 16000, the tone would sound an octave up,
    // at 1200 Hz; hence the comparison with that frequency.
    EXPECT_GT(goertzel(got, 600, 16000), 10 * goertzel(got, 1200, 16000));
    EXPECT_GT(goertzel(got, 600, 16000), 1000.0);
    std::filesystem::remove(path);
}

TEST(VirtualDevices, LocatorsAreCheckedAndToneHasItsFrequency) {
    auto tone = openCapture("tone:440:12000", 16000);
    std::vector<int16_t> s(3200);
    tone->read(s.data(), s.size());
    EXPECT_GT(goertzel(s, 440, 16000), 4000.0);
    // In order: a frequency of zero, one above half the rate, an amplitude past 32767, an unknown
    // name and a file that is not there.
    for (const char* bad : {"tone:0", "tone:9000", "tone:440:40000", "mic", "file:/nonexistent/x.wav"}) {
        EXPECT_THROW(openCapture(bad, 16000), std::runtime_error) << bad;
    }
    EXPECT_THROW(openPlayout("speaker", 16000), std::runtime_error);
    EXPECT_NO_THROW(openPlayout("null", 16000)->write(s.data(), s.size()));
}

// A wrong setting is named with its value and what is wrong with it, for it is all a user who typed
// it has to go on; a setting that works is not named, and checking one creates no file.
TEST(VirtualDevices, SettingProblemsNameTheSettingItsValueAndTheReason) {
    const std::string wav = tempPath("setting.wav");
    writeWavFile(wav, 8000, std::vector<int16_t>(800));
    // Only the name is made; the file must stay absent for the last check.
    const std::string missing = tempPath("no-such-tone.wav");
    const std::string fresh = tempPath("fresh-out.wav");
    struct Case {
        // nullptr stands for a working input, the WAV file made above, so that such a case judges
        // the output alone. An empty text is really set as empty and must count as unset.
        const char* input;
        std::string output;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"tone:440", "null", {}},
        {"", "", {}},
        {"silence", "file:" + fresh, {}},
        {nullptr, "file:" + wav, {}},
        {"tone:abc",
         "null",
         {"KV_AUDIO_INPUT=tone:abc: bad tone: the frequency \"abc\" is not a number (tone:HZ[:AMPLITUDE])"}},
        {"tone:9000",
         "null",
         {"KV_AUDIO_INPUT=tone:9000: bad tone: the frequency 9000 Hz is not above 0 and below 8000 Hz"}},
        {"tone:440:loud",
         "null",
         {"KV_AUDIO_INPUT=tone:440:loud: bad tone: the amplitude \"loud\" is not a number from 0 to 32767"}},
        {"mic", "null", {"KV_AUDIO_INPUT=mic: unknown capture device: mic"}},
        {nullptr,
         "file:/nonexistent/out.wav",
         {"KV_AUDIO_OUTPUT=file:/nonexistent/out.wav: cannot create /nonexistent/out.wav: No such file or "
          "directory"}},
        {nullptr, "speaker", {"KV_AUDIO_OUTPUT=speaker: unknown playout device: speaker"}},
    };
    for (const Case& c : cases) {
        if (c.input) {
            ::setenv("KV_AUDIO_INPUT", c.input, 1);
        } else {
            ::setenv("KV_AUDIO_INPUT", ("file:" + wav).c_str(), 1);
        }
        ::setenv("KV_AUDIO_OUTPUT", c.output.c_str(), 1);
        // The whole list is compared, so a setting that works must add nothing to it.
        EXPECT_EQ(settingProblems(), c.problems) << (c.input ? c.input : wav) << " " << c.output;
    }
    ::setenv("KV_AUDIO_INPUT", ("file:" + missing).c_str(), 1);
    ::setenv("KV_AUDIO_OUTPUT", "null", 1);
    // Kept out of the table because the expected text holds a path made at run time. The reason
    // comes from the WAV reader, through the exception that opening throws.
    EXPECT_EQ(settingProblems(),
              std::vector<std::string>{"KV_AUDIO_INPUT=file:" + missing + ": cannot open " + missing +
                                       ": No such file or directory"});
    ::unsetenv("KV_AUDIO_INPUT");
    ::unsetenv("KV_AUDIO_OUTPUT");
    // One case above named this file as a good output; opening it for the check would have created
    // it.
    EXPECT_FALSE(std::filesystem::exists(fresh)) << "a check made the recording";
    std::filesystem::remove(wav);
}

TEST(VirtualDevices, DefaultDevicesFollowTheEnvironment) {
    ::setenv("KV_AUDIO_INPUT", "tone:700", 1);
    // The variable is read while the list is built, so unsetting it right afterwards does not
    // change this list.
    auto caps = listCaptureDevices();
    ::unsetenv("KV_AUDIO_INPUT");
    // Three entries are built in; PortAudio may add more on a machine with sound hardware.
    ASSERT_GE(caps.size(), 3u);
    EXPECT_EQ(caps[0].locator, "tone:700");
    for (const auto& d : caps) {
        EXPECT_LT(d.name.size(), 128u);
        EXPECT_LT(d.id.size(), 128u);
    }
    auto outs = listPlayoutDevices();
    // With no output variable set, the default falls back to the null device.
    EXPECT_EQ(outs[0].locator, "null");
    // The same lookup is tried by display name, by id and with a text that matches neither.
    ASSERT_NE(findDevice(caps, "Silence"), nullptr);
    EXPECT_EQ(findDevice(caps, "kv-tone-1000")->locator, "tone:1000");
    EXPECT_EQ(findDevice(outs, "nope"), nullptr);
}
