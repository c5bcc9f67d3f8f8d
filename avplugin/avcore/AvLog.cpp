/*
 * Hands the plug-in's lines to the IceLog instance under one tag, or drops them where
 * AVCORE_HAVE_ICELOG is not defined.
 */
#include "AvLog.h"

#include <cstdarg>
#include <cstdio>

#if defined(AVCORE_HAVE_ICELOG)
#include "IceLog.h"
#endif

namespace quorvant::avcore {

namespace {
constexpr const char* kTag = "plugin";
}

void LogInfo(const std::string& text) {
#if defined(AVCORE_HAVE_ICELOG)
    IceLog::Instance().I(kTag, text);
#else
    (void)kTag;
    (void)text;
#endif
}

void LogDebug(const std::string& text) {
#if defined(AVCORE_HAVE_ICELOG)
    IceLog::Instance().D(kTag, text);
#else
    (void)text;
#endif
}

void LogInfoF(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // Even a cut line ends with a null, so it converts to a string as it stands.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    LogInfo(line);
}

}  // namespace quorvant::avcore
