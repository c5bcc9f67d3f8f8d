#pragma once

#include <string>

namespace quorvant::avcore {

// The plug-in's log, tag "plugin".
void LogInfo(const std::string& text);
void LogDebug(const std::string& text);
// printf-style information line; longer lines are cut at 511 characters.
void LogInfoF(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace quorvant::avcore
