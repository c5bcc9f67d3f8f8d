#pragma once

// Which camera the video home starts, from the names the engine lists.

#include <list>
#include <string>

namespace quorvant::avcore {

// The names read from the last to the first: `wanted` when it is listed (exact, case-sensitive),
// else the last listed name that is neither empty nor one of the virtual "Google Camera Adapter 0"
// and "Google Camera Adapter 1"; empty when no name qualifies.
std::string ChooseCaptureDevice(const std::list<std::string>& names, const std::string& wanted);

}  // namespace quorvant::avcore
