/*
 * Checks the lookups between a video size value, its name and its width and height, and the text
 * splitter SplitToStrings. Size values are walked as a range for round trips, then single rows pin
 * exact numbers and the results for unknown input. The splitter is run from a table, then checked
 * for how it treats a list that already holds entries.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "QvtVideoHelper.h"

using namespace quorvant::avcore;

TEST(VideoSizes, EveryNameRoundTripsAndHasDistinctDimensions) {
    for (int value = kViESQCIF; value <= kViEWFULL_HD; ++value) {
        const auto size = static_cast<GIPSVideoSize>(value);
        const std::string name = VideoSizeToString(size);
        ASSERT_FALSE(name.empty()) << size;
        EXPECT_EQ(StringToVideoSize(name), size) << name;
        const auto [w, h] = GetSizeForResolution(size);
        // The reverse lookup gives one value per width and height, so two sizes sharing dimensions
        // could not both pass here.
        EXPECT_EQ(VideoSizeForDimensions(w, h), size) << name;
    }
}

TEST(VideoSizes, Table) {
    EXPECT_EQ(GetSizeForResolution(kViEVGA), std::make_pair(640, 480));
    EXPECT_EQ(GetSizeForResolution(kViEHD), std::make_pair(960, 720));
    EXPECT_EQ(GetSizeForResolution(kViEWHD), std::make_pair(1280, 720));
    EXPECT_EQ(GetSizeForResolution(kViENumberOfVideoSizes), std::make_pair(0, 0));
    EXPECT_EQ(GetSizeForResolution(kViESizeNone), std::make_pair(0, 0));
    EXPECT_EQ(GetSizeForResolution(static_cast<GIPSVideoSize>(-3)), std::make_pair(0, 0));
    EXPECT_EQ(VideoSizeForDimensions(640, 480), 11);
    // There is no nearest match: one pixel more than 640x480 already gives 0.
    EXPECT_EQ(VideoSizeForDimensions(641, 480), 0);
    EXPECT_EQ(VideoSizeForDimensions(0, 0), 0);
    EXPECT_EQ(StringToVideoSize("vga"), 11);
    EXPECT_EQ(StringToVideoSize("QVGA "), 11);
    EXPECT_EQ(StringToVideoSize("CIF4"), 19);
    EXPECT_EQ(StringToVideoSize(""), 0);
    EXPECT_EQ(VideoSizeToString(kViESizeNone), "");
    EXPECT_EQ(VideoSizeToString(kViENumberOfVideoSizes), "");
    EXPECT_EQ(VideoSizeToString(static_cast<GIPSVideoSize>(-1)), "");
}

TEST(SplitToStrings, Table) {
    struct Case {
        std::string text;
        bool escape;
        bool keepEmpty;
        std::vector<std::string> pieces;
    };
    // With keepEmpty, empty pieces at the start and in the middle survive, but "a;b;" gives no
    // third piece. With escape, the last text stays whole and keeps its backslash.
    const std::vector<Case> cases = {
        {"a;b", false, false, {"a", "b"}},         {"a;;b", false, false, {"a", "b"}},
        {"a;;b", false, true, {"a", "", "b"}},     {"a;b;", false, true, {"a", "b"}},
        {"ab;c", false, false, {"ab", "c"}},       {";a", false, true, {"", "a"}},
        {"s1\\;x;s2", true, false, {"s1\\;x;s2"}}, {"s1\\;x;s2", false, false, {"s1\\", "x", "s2"}},
    };
    for (const auto& c : cases) {
        std::list<std::string> out;
        SplitToStrings(c.text, out, ";", c.escape, c.keepEmpty);
        EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), c.pieces) << c.text;
    }
}

TEST(SplitToStrings, AppendsAndReportsWhetherAnythingIsHeld) {
    std::list<std::string> out{"kept"};
    EXPECT_FALSE(SplitToStrings("", out, ";", false, false));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_FALSE(SplitToStrings("a", out, "", false, false));
    // The result tells whether the list holds anything afterwards, not whether a piece was added:
    // ";;" adds nothing, yet "kept" makes it true.
    EXPECT_TRUE(SplitToStrings(";;", out, ";", false, false));
    EXPECT_EQ(out.size(), 1u);
    std::list<std::string> empty;
    EXPECT_FALSE(SplitToStrings(";;", empty, ";", false, false));
    EXPECT_TRUE(SplitToStrings("x  y", empty, " ", false, true));
    EXPECT_EQ(std::vector<std::string>(empty.begin(), empty.end()), (std::vector<std::string>{"x", "", "y"}));
}
