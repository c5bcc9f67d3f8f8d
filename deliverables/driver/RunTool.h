// Programs the driver calls to their end (sox, xdotool, ffmpeg, tshark).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kvdriver {

// Runs a program (found on PATH) to its end; answers whether it exited with 0 and what it wrote
// to standard output, and to standard error too unless `quietErrors` (tshark's warnings would
// otherwise mix with its fields).
std::pair<bool, std::string> RunTool(const std::vector<std::string>& argv, bool quietErrors = false);

}  // namespace kvdriver
