// The limit texts a call recording is started with.
#include <algorithm>

#include <gtest/gtest.h>

#include "FacadeTestSupport.h"
#include "GIPSAV.h"

namespace {

using facadetest::MessageOf;

// Checks how a limit text and a rate in bytes per second become a byte count, and which texts are
// refused with an exception. T counts minutes unless s follows, S counts megabytes unless K
// follows; the result must be above zero and fit in int32_t.
TEST(RecordingLimit, Texts) {
    struct Row {
        const char* text;
        int32_t bytes;
        const char* error;
    };
    // The rows sit on both sides of the int32_t maximum 2147483647: 67108 s * 32000 is 2147456000
    // and passes, 67109 s would be 2147488000 and is refused rather than wrapped.
    const Row rows[] = {
        {"T:5", 9600000, nullptr},
        {"T:90s", 2880000, nullptr},
        {"T:2m", 3840000, nullptr},
        {"S:10K", 10240, nullptr},
        {"S:3", 3145728, nullptr},
        {"S:2047M", 2047 * 1048576, nullptr},
        {"T:67108s", 67108 * 32000, nullptr},
        {"T:1118", 1118 * 60 * 32000, nullptr},
        {" T : 5 x", 9600000, nullptr},
        // A sign is one of the characters the parser drops: this is the limit S:1, not a negative one.
        {"S:-1", 1048576, nullptr},
        {"T:0", 0, "Invalid recording duration"},
        {"T:", 0, "Invalid limit parameter"},
        {"S:2048M", 0, "Invalid recording duration"},
        {"S:2097152K", 0, "Invalid recording duration"},
        {"T:67109s", 0, "Invalid recording duration"},
        {"T:1119", 0, "Invalid recording duration"},
        {"T:99999999999999999999", 0, "Invalid recording duration"},
        {"M:50", 0, "Invalid limit parameter"},
        {"x:5", 0, "Invalid limit parameter"},
    };
    for (const Row& row : rows) {
        // In a row with an error the 0 bytes are filler and are not compared.
        if (row.error) {
            EXPECT_EQ(MessageOf([&] { GIPSAV::ParseRecordingLimit(row.text, 32000); }), row.error)
                << row.text;
        } else {
            EXPECT_EQ(GIPSAV::ParseRecordingLimit(row.text, 32000), row.bytes) << row.text;
        }
    }
    const std::string help = MessageOf([] { GIPSAV::ParseRecordingLimit("", 32000); });
    EXPECT_EQ(help.rfind("The \"limit\" parameter is the string conform the following format:\n"
                         "                               T|S:<size>[M|K|m|s]\n",
                         0),
              0u);
    // Past its opening the help text is held only by its line count, so the wording may change but
    // the nine line ends may not.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 9);
    EXPECT_THROW(GIPSAV::ParseRecordingLimit("", 32000), PluginLimitException);
    EXPECT_EQ(MessageOf([] { GIPSAV::ParseRecordingLimit("T:5", 0); }), "Invalid codec rate");
}

}  // namespace
