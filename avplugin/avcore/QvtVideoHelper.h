#pragma once

#include <list>
#include <string>
#include <utility>

#include "GIPSVideoEngine.h"

namespace quorvant::avcore {

// (width, height) of a size; 0 x 0 for 0, 28 and anything outside the table.
std::pair<int, int> GetSizeForResolution(GIPSVideoSize size);
// The size with exactly these dimensions, 0 when none has them.
GIPSVideoSize VideoSizeForDimensions(int width, int height);
// "" gives 0, a size name its value, any other text VGA (11).
GIPSVideoSize StringToVideoSize(const std::string& text);
// The size's name for 1 to 27, "" otherwise.
std::string VideoSizeToString(GIPSVideoSize size);

// Appends the pieces of `text` between occurrences of `delimiter`. With `escape`, a delimiter
// preceded by a backslash ends the splitting: the rest goes in as one piece. Returns whether
// `list` holds anything afterwards.
bool SplitToStrings(const std::string& text, std::list<std::string>& list, const std::string& delimiter,
                    bool escape, bool keepEmpty);

}  // namespace quorvant::avcore
