#pragma once

#include <exception>
#include <string>

namespace quorvant::avcore {

// The plug-in's log, tag "plugin".
void LogInfo(const std::string& text);
void LogDebug(const std::string& text);
// printf-style information line; longer lines are cut at 511 characters.
void LogInfoF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs `call` and logs an exception as "<where>: <text>" instead of letting it out: engine-thread
// callbacks must never throw into the engine. True when the call completed.
template <class Call>
bool RunLoggingExceptions(const char* where, Call&& call) {
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        LogInfoF("%s: %s", where, e.what());
    } catch (...) {
        LogInfoF("%s: unknown exception", where);
    }
    return false;
}

}  // namespace quorvant::avcore
