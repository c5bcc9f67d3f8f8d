#pragma once

// The render's log lines: the plug-in's log at info level with the tag "plugin". Private to the
// render's sources.

#include <cstdarg>
#include <cstdio>

#include "IceLog.h"

namespace quorvant::avcore::renderlog {

inline const char* const kTag = "plugin";

inline void Line(const char* text) {
    IceLog::Instance().I(kTag, text);
}

// printf-style; lines longer than 255 bytes are cut.
inline void Linef(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Linef(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    IceLog::Instance().I(kTag, line);
}

}  // namespace quorvant::avcore::renderlog
