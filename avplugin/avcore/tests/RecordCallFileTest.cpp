// The call recording file: its header as soxi reads it, the byte limit, and failures that must
// reach the caller of Close but never escape the destructor.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "CRecordCallFile.h"
#include "PeerSupport.h"

using namespace quorvant::avcore;

namespace {

// Describes 16-bit linear audio. The rate is in bits a second, so 16000 Hz mono gives 256000.
// Fields not set here stay zero.
GIPS_CodecInst l16(int rate, int channels = 1) {
    GIPS_CodecInst c{};
    std::strcpy(c.plname, "L16");
    c.plfreq = rate;
    c.channels = channels;
    c.rate = rate * 16 * channels;
    return c;
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before indexing.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Reads four bytes, lowest first, as WAV stores its numbers. There is no bounds check: at + 3 must
// lie inside the vector.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Returns one property of the file as soxi prints it, with the trailing line break removed so that
// it can be compared exactly.
std::string soxi(const char* option, const std::string& path) {
    kvsupport::ChildProcess c({"soxi", option, path});
    c.wait(30000);
    std::string s = c.output();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

}  // namespace

// The first 44 bytes written are only room for the header, which replaces them on Close. RIFF
// holds the written bytes less 8 and data the written bytes less 44, neither going below zero: 20
// bytes give 12 and 0. The sizes follow what was written, not the file's length, so an empty
// recording is 44 bytes long with both at 0.
TEST(RecordCallFile, HeaderSizesFollowTheBytesWritten) {
    struct Row {
        int64_t bytes;
        uint32_t riff, data;
    };
    const Row rows[] = {{44 + 32000, 32036, 32000}, {0, 0, 0}, {7, 0, 0}, {20, 12, 0}, {44, 36, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bytes);
        const std::string path = kvtest::tempFile("sizes.wav");
        {
            CRecordCallFile rec(l16(16000), path, -1);
            const std::vector<uint8_t> zeros(size_t(r.bytes), 0);
            if (r.bytes > 0) {
                EXPECT_TRUE(rec.Write(zeros.data(), int(zeros.size())));
            }
            rec.Close();
        }
        const auto b = fileBytes(path);
        ASSERT_EQ(b.size(), size_t(std::max<int64_t>(r.bytes, 44)));
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        EXPECT_EQ(le32(b, 4), r.riff);
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(le32(b, 16), 16u);
        // Two 16-bit fields read as one number: format 1 (PCM) in the low half and one channel in
        // the high half. Offset 32 is paired the same way, with 2 bytes per frame and 16 bits per
        // sample.
        EXPECT_EQ(le32(b, 20), 1u | 1u << 16);
        EXPECT_EQ(le32(b, 24), 16000u);
        EXPECT_EQ(le32(b, 28), 32000u);
        EXPECT_EQ(le32(b, 32), 2u | 16u << 16);
        EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        EXPECT_EQ(le32(b, 40), r.data);
    }
}

TEST(RecordCallFile, SoxiReadsRateChannelsAndLength) {
    if (!kvsupport::HaveProgram("soxi")) GTEST_SKIP() << "sox not installed";
    for (const auto& [rate, channels] : {std::pair{16000, 1}, std::pair{8000, 2}}) {
        SCOPED_TRACE(rate);
        const std::string path = kvtest::tempFile("soxi.wav");
        {
            CRecordCallFile rec(l16(rate, channels), path, -1);
            // The first block is the header's room and the second is one second of sound. soxi
            // counts samples per channel, so the stereo file also reports its rate as its length.
            const std::vector<uint8_t> area(44, 0), second(size_t(rate) * 2 * size_t(channels), 0x11);
            EXPECT_TRUE(rec.Write(area.data(), 44));
            EXPECT_TRUE(rec.Write(second.data(), int(second.size())));
            rec.Close();
        }
        EXPECT_EQ(soxi("-r", path), std::to_string(rate));
        EXPECT_EQ(soxi("-c", path), std::to_string(channels));
        EXPECT_EQ(soxi("-b", path), "16");
        EXPECT_EQ(soxi("-s", path), std::to_string(rate));
        EXPECT_EQ(soxi("-D", path), "1.000000");
    }
}

// The limit is tested before a write, not against its result. At 600 of 1000 bytes the second
// chunk still goes in whole, making 1200, and the third is refused. The header's room counts
// towards the total.
TEST(RecordCallFile, LimitRefusesWritesOnceReachedAndTheCrossingWriteIsWhole) {
    const std::string path = kvtest::tempFile("limit.wav");
    CRecordCallFile rec(l16(8000), path, 1000);
    const std::vector<uint8_t> chunk(600, 1);
    EXPECT_TRUE(rec.Write(chunk.data(), 600));
    EXPECT_TRUE(rec.Write(chunk.data(), 600));
    EXPECT_FALSE(rec.Write(chunk.data(), 600));
    EXPECT_EQ(rec.BytesWritten(), 1200);
    rec.Close();
    EXPECT_EQ(std::filesystem::file_size(path), 1200u);
    EXPECT_FALSE(rec.Write(chunk.data(), 600)) << "closed";
}

TEST(RecordCallFile, FileThatCannotBeCreatedIsReported) {
    try {
        CRecordCallFile rec(l16(8000), kvtest::tempFile("no/such/folder/x.wav"), -1);
        ADD_FAILURE() << "created";
    } catch (const PluginFileNameException& e) {
        EXPECT_STREQ(e.what(), "Can't create file");
    }
}

TEST(RecordCallFile, FullDiskReachesCloseButNotTheDestructor) {
    // On Linux, writing to this device fails as if the disk were full.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    {
        CRecordCallFile rec(l16(16000), "/dev/full", -1);
        const std::vector<uint8_t> area(44, 0);
        // Write has to report the failure at once, so data may not simply wait in a buffer.
        EXPECT_FALSE(rec.Write(area.data(), 44)) << "no byte reached the disk";
        try {
            rec.Close();
            ADD_FAILURE() << "Close reported success";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Can't write header");
        }
        // The failed Close still leaves the object closed, so a second call does not throw again.
        rec.Close();  // already closed: nothing more to report
    }
    // Never closed explicitly: the destructor completes the header, fails, and stays quiet.
    EXPECT_NO_THROW({ CRecordCallFile rec(l16(16000), "/dev/full", -1); });
}

namespace {

// The recording as sox decodes it: 16-bit samples at the file's own rate.
std::vector<int16_t> soxSamples(const std::string& wav) {
    // Writes the decoded samples next to the recording, then joins each pair of bytes, low byte
    // first, into a sample.
    const std::string raw = wav + ".raw";
    kvsupport::ChildProcess c({"sox", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", raw});
    EXPECT_EQ(c.wait(30000), 0) << c.output();
    const auto b = fileBytes(raw);
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(b[2 * i] | b[2 * i + 1] << 8);
    return s;
}

}  // namespace

// Two engines call each other, each sending its own tone, and only the first one records. Finding
// both 700 Hz and 1100 Hz in its mono file shows that the two directions were mixed.
TEST(RecordCallFile, EngineRecordingOfACallHoldsBothSides) {
    if (!kvsupport::HaveProgram("soxi")) GTEST_SKIP() << "sox not installed";
    kvtest::Engine a{"tone:700:8000"}, b{"tone:1100:8000"};
    const int pa = kvtest::freePortPair(), pb = kvtest::freePortPair();
    const int chA = a.call(pa, pb), chB = b.call(pb, pa);
    a.start(chA);
    b.start(chB);
    const std::string path = kvtest::tempFile("call.wav");
    auto rec = std::make_shared<CRecordCallFile>(l16(16000), path, -1);
    auto file = a.get<GIPSVEFile>();
    GIPS_CodecInst codec = l16(16000);
    // The engine gets a bare pointer, so rec must stay alive until the recording has been stopped.
    ASSERT_EQ(file->GIPSVE_StartRecordingCall(rec.get(), &codec), 0);
    // Waits for the header's room plus two seconds of sound, at 16000 samples of 2 bytes a second.
    ASSERT_TRUE(kvtest::waitUntil([&] { return rec->BytesWritten() > 44 + 2 * 32000; }, 10000));
    ASSERT_EQ(file->GIPSVE_StopRecordingCall(), 0);
    // Taken after the stop, when the engine adds nothing more, so it can be compared with the
    // finished file.
    const int64_t bytes = rec->BytesWritten();
    rec->Close();

    EXPECT_EQ(soxi("-r", path), "16000");
    EXPECT_EQ(soxi("-c", path), "1");
    EXPECT_EQ(std::stoll(soxi("-s", path)) * 2 + 44, bytes);
    EXPECT_EQ(int64_t(std::filesystem::file_size(path)), bytes);
    const auto s = soxSamples(path);
    ASSERT_GT(s.size(), 16000u);
    // Uses the last second only, which leaves out the start of the call before both tones are
    // present.
    const std::vector<int16_t> tail(s.end() - 16000, s.end());
    EXPECT_GT(kv::mediakit::probe::toneLevel(tail, 700, 16000), 1000) << "our own side";
    EXPECT_GT(kv::mediakit::probe::toneLevel(tail, 1100, 16000), 1000) << "the peer's side";
}
