#pragma once
// The picture of the engine's test cameras: a moving bar over a gradient, and in the top left a
// block code of 8 x 8 pixel cells that survives lossy coding: row 0 and 1 carry the frame
// counter (low and high 16 bits), row 2 the 16-bit tag of the camera. A receiver reads both back
// to tell which camera a picture came from and that pictures keep coming in order.
#include "video/VideoFrame.h"

#include <cstdint>
#include <string>

namespace kv::mediakit::video {

constexpr unsigned kPatternCell = 8;
constexpr unsigned kPatternMinWidth = 16 * kPatternCell;
constexpr unsigned kPatternMinHeight = 3 * kPatternCell;

uint16_t patternTag(const std::string& source);
void drawPattern(VideoFrame& frame, uint32_t counter, uint16_t tag);
// Writes `text` (capitals, digits, spaces) below the block code, so that a person looking at two
// pictures can tell the cameras apart; a picture too small for it is left as it is.
void drawLabel(VideoFrame& frame, const std::string& text);
// False when the picture is too small to carry the code.
bool readPattern(const uint8_t* i420, unsigned width, unsigned height, uint32_t& counter, uint16_t& tag);

}  // namespace kv::mediakit::video
