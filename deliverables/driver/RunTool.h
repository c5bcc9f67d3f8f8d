// Programs the driver calls to their end (sox, xdotool, ffmpeg, tshark).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kvdriver {

// Whether `program` is on PATH, where the driver starts it from.
bool OnPath(const std::string& program);
// What the driver says of a program it needs and cannot find: "sox is not installed (not on PATH)".
std::string NotInstalled(const std::string& program);

// Runs a program (found on PATH) to its end; answers whether it exited with 0 and what it wrote
// to standard output, and to standard error too unless `quietErrors` (tshark's warnings would
// otherwise mix with its fields). A program not on PATH answers false with NotInstalled's text, so
// that what the driver reports names the missing program instead of a result it could not judge.
std::pair<bool, std::string> RunTool(const std::vector<std::string>& argv, bool quietErrors = false);

}  // namespace kvdriver
