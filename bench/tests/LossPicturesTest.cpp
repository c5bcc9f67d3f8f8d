// The loss bench's judge of a shown picture: coding's noise passes; a picture that is the one
// before under this one's number, whole or in a region (a decoder hiding a loss with what it had),
// does not.
#include <gtest/gtest.h>

#include <random>

#include "LossPictures.h"

namespace {

TEST(LossPictures, OnlyThePictureSentPassesNotItsPredecessorUnderItsNumber) {
    for (const auto& [width, height] : {std::pair{352u, 288u}, std::pair{1280u, 720u}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const kvbench::Pictures pictures(width, height);
        const uint32_t n = 57;
        std::vector<uint8_t> sent, before;
        pictures.draw(n, sent);
        pictures.draw(n - 1, before);
        EXPECT_EQ(pictures.intact(sent.data()), std::optional<uint32_t>(n));

        // What an encoder's quantising leaves: every sample a few levels off.
        std::mt19937 random(7);
        std::uniform_int_distribution<int> noise(-12, 12);
        std::vector<uint8_t> coded = sent;
        for (size_t i = 0; i < size_t(width) * height; ++i)
            coded[i] = uint8_t(std::clamp(int(coded[i]) + noise(random), 0, 255));
        EXPECT_EQ(pictures.intact(coded.data()), std::optional<uint32_t>(n)) << "coding's noise";

        // The picture before, under this picture's number code: every block a pan away.
        const size_t codeRows = 3 * kv::mediakit::video::kPatternCell;
        std::vector<uint8_t> carried = before;
        std::copy(sent.begin(), sent.begin() + long(codeRows * width), carried.begin());
        EXPECT_EQ(pictures.intact(carried.data()), std::nullopt) << "the picture before, renumbered";

        // Only a band of blocks low in the picture carried over from the one before.
        std::vector<uint8_t> band = sent;
        const size_t from = size_t(height / 2) * width, to = from + 32 * size_t(width);
        std::copy(before.begin() + long(from), before.begin() + long(to), band.begin() + long(from));
        EXPECT_EQ(pictures.intact(band.data()), std::nullopt) << "a band of the picture before";
    }
}

}  // namespace
