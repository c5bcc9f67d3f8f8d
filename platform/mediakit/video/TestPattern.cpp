/*
 * Draws a synthetic I420 picture that identifies itself, and reads that identity back from the
 * luma plane alone. A source string is hashed to a tag; drawPattern paints the background and then
 * stamps the counter and tag over it as light and dark cells, which readPattern samples at the
 * same positions. drawLabel has to come after drawPattern, which repaints the whole luma plane.
 * The functions share no state beyond the frame and constant tables, so writer and reader must
 * agree on cell size, bit order and row order.
 */
#include "video/TestPattern.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kv::mediakit::video {

// Monotonic, with an arbitrary starting point: good for intervals and ordering within one machine,
// not for wall-clock time.
uint64_t steadyMicros() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

uint16_t patternTag(const std::string& source) {
    // FNV-1a folded to 16 bits: stable across processes, so a peer can compute the same tag.
    uint32_t h = 2166136261u;
    // Bytes are taken as unsigned, so a character above 127 hashes alike whether or not the
    // platform's char is signed.
    for (unsigned char c : source) {
        h ^= c;
        h *= 16777619u;
    }
    return uint16_t((h >> 16) ^ (h & 0xFFFF));
}

namespace {

// Does no bounds check: the caller must have made sure the frame holds the whole 16 by 3 cell
// grid.
void fillCell(VideoFrame& f, unsigned cx, unsigned cy, bool one) {
    const uint8_t luma = one ? 235 : 16;
    for (unsigned y = cy * kPatternCell; y < (cy + 1) * kPatternCell; ++y) {
        std::memset(f.y() + size_t(y) * f.width + cx * kPatternCell, luma, kPatternCell);
    }
}

// 5 x 7 capitals and digits, one row of five bits per entry (the top row first): enough to write
// a camera's name on its picture.
struct Glyph {
    char c;
    uint8_t rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}},
    {'C', {14, 17, 16, 16, 16, 17, 14}}, {'D', {30, 17, 17, 17, 17, 17, 30}},
    {'E', {31, 16, 16, 30, 16, 16, 31}}, {'F', {31, 16, 16, 30, 16, 16, 16}},
    {'G', {14, 17, 16, 23, 17, 17, 15}}, {'H', {17, 17, 17, 31, 17, 17, 17}},
    {'I', {14, 4, 4, 4, 4, 4, 14}},      {'J', {7, 2, 2, 2, 2, 18, 12}},
    {'K', {17, 18, 20, 24, 20, 18, 17}}, {'L', {16, 16, 16, 16, 16, 16, 31}},
    {'M', {17, 27, 21, 21, 17, 17, 17}}, {'N', {17, 17, 25, 21, 19, 17, 17}},
    {'O', {14, 17, 17, 17, 17, 17, 14}}, {'P', {30, 17, 17, 30, 16, 16, 16}},
    {'Q', {14, 17, 17, 17, 21, 18, 13}}, {'R', {30, 17, 17, 30, 20, 18, 17}},
    {'S', {15, 16, 16, 14, 1, 1, 30}},   {'T', {31, 4, 4, 4, 4, 4, 4}},
    {'U', {17, 17, 17, 17, 17, 17, 14}}, {'V', {17, 17, 17, 17, 17, 10, 4}},
    {'W', {17, 17, 17, 21, 21, 21, 10}}, {'X', {17, 17, 10, 4, 10, 17, 17}},
    {'Y', {17, 17, 10, 4, 4, 4, 4}},     {'Z', {31, 1, 2, 4, 8, 16, 31}},
    {'0', {14, 17, 19, 21, 25, 17, 14}}, {'1', {4, 12, 4, 4, 4, 4, 14}},
    {'2', {14, 17, 1, 2, 4, 8, 31}},     {'3', {31, 2, 4, 2, 1, 17, 14}},
    {'4', {2, 6, 10, 18, 31, 2, 2}},     {'5', {31, 16, 30, 1, 1, 17, 14}},
    {'6', {6, 8, 16, 30, 17, 17, 14}},   {'7', {31, 1, 2, 4, 8, 8, 8}},
    {'8', {14, 17, 17, 14, 17, 17, 14}}, {'9', {14, 17, 17, 15, 1, 2, 12}},
};

// Lower case is folded to capitals. The result points into the constant table and holds seven
// rows.
const uint8_t* glyphRows(char c) {
    const char upper = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    for (const Glyph& g : kGlyphs) {
        if (g.c == upper) return g.rows;
    }
    return nullptr;  // a space, or a sign the font lacks: left blank
}

}  // namespace

void drawPattern(VideoFrame& f, uint32_t counter, uint16_t tag) {
    const unsigned w = f.width, h = f.height;
    // The bar moves four pixels a frame and wraps at the width: at 176 wide it is back at the left
    // after 44 frames. The fallback to 1 avoids a division by zero on an empty frame.
    const unsigned bar = (counter * 4) % (w ? w : 1);
    for (unsigned y = 0; y < h; ++y) {
        uint8_t* row = f.y() + size_t(y) * w;
        for (unsigned x = 0; x < w; ++x) {
            const bool inBar = x >= bar && x < bar + w / 10;
            row[x] = inBar ? 200 : uint8_t(40 + (x * 120) / (w ? w : 1));
        }
    }
    // Chroma planes are half size rounded up, so an odd width or height keeps its last column or
    // row.
    const unsigned cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (unsigned y = 0; y < ch; ++y) {
        for (unsigned x = 0; x < cw; ++x) {
            f.u()[size_t(y) * cw + x] = uint8_t(128 + ((y * 64) / (ch ? ch : 1)) - 32);
            f.v()[size_t(y) * cw + x] = uint8_t(128 + ((x * 64) / (cw ? cw : 1)) - 32);
        }
    }
    if (w < kPatternMinWidth || h < kPatternMinHeight) return;
    const uint16_t rows[3] = {uint16_t(counter & 0xFFFF), uint16_t(counter >> 16), tag};
    for (unsigned r = 0; r < 3; ++r) {
        // The leftmost cell is the highest bit: counter 65537 lights only the last cell in both
        // row 0 and row 1.
        for (unsigned bit = 0; bit < 16; ++bit) fillCell(f, bit, r, (rows[r] >> (15 - bit)) & 1);
    }
}

void drawLabel(VideoFrame& f, const std::string& text) {
    // Font pixels grow with the picture: 1 at 176 wide, 3 at 640, 7 at 1280.
    const unsigned scale = std::max(1u, f.width / 176);
    const unsigned advance = 6 * scale, top = 4 * kPatternCell, left = kPatternCell;
    const unsigned boxWidth = unsigned(text.size()) * advance + 2 * scale, boxHeight = 9 * scale;
    // Checked before anything is written, so no partial label appears. Four characters at scale 1
    // need a box of 26 by 9, hence a picture of at least 34 by 41.
    if (f.width < left + boxWidth || f.height < top + boxHeight) return;
    // Light capitals on a dark box, so they read over the gradient and the moving bar alike.
    for (unsigned y = 0; y < boxHeight; ++y)
        std::memset(f.y() + size_t(top + y) * f.width + left, 16, boxWidth);
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t* rows = glyphRows(text[i]);
        // The character still takes its place, since positions come from the index.
        if (!rows) continue;
        const unsigned x0 = left + scale + unsigned(i) * advance, y0 = top + scale;
        for (unsigned y = 0; y < 7 * scale; ++y) {
            uint8_t* row = f.y() + size_t(y0 + y) * f.width + x0;
            for (unsigned x = 0; x < 5 * scale; ++x) {
                // Dividing by the scale repeats each font pixel as a square; bit 4 is the glyph's
                // left column.
                if ((rows[y / scale] >> (4 - x / scale)) & 1) row[x] = 235;
            }
        }
    }
}

// Expects rows packed at exactly `w` bytes. True means only that the picture is large enough, not
// that a code was found; on false the outputs are untouched.
bool readPattern(const uint8_t* y, unsigned w, unsigned h, uint32_t& counter, uint16_t& tag) {
    if (w < kPatternMinWidth || h < kPatternMinHeight) return false;
    uint16_t rows[3] = {};
    for (unsigned r = 0; r < 3; ++r) {
        for (unsigned bit = 0; bit < 16; ++bit) {
            // The cell's middle, away from the edges that coding smears.
            unsigned sum = 0;
            for (unsigned dy = 3; dy < 5; ++dy) {
                for (unsigned dx = 3; dx < 5; ++dx) {
                    sum += y[size_t(r * kPatternCell + dy) * w + bit * kPatternCell + dx];
                }
            }
            // The threshold sits midway between the drawn levels 16 and 235, leaving equal room
            // for coding error either way.
            if (sum / 4 > 125) rows[r] |= uint16_t(1u << (15 - bit));
        }
    }
    counter = uint32_t(rows[0]) | (uint32_t(rows[1]) << 16);
    tag = rows[2];
    return true;
}

}  // namespace kv::mediakit::video
