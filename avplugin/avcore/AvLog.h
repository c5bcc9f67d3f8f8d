#pragma once

#include <string>

namespace quorvant::avcore {

// The plug-in's log, tag "plugin".
void LogInfo(const std::string& text);
void LogDebug(const std::string& text);

} // namespace quorvant::avcore
