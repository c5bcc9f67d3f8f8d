/*
 * Passes each log line to the installed sink or, when there is none, prints errors to standard
 * error and drops the rest.
 */
#include "GfxLog.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace kv::gfx {
namespace {

std::mutex g_lock;
std::shared_ptr<GfxLog::Sink> g_sink;

void emit(LogLevel level, const std::string& line) {
    std::shared_ptr<GfxLog::Sink> sink;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The copied pointer keeps the sink alive during the call even if setSink replaces it
        // meanwhile, and the sink may itself log without deadlocking.
        sink = g_sink;
    }
    if (sink) {
        (*sink)(level, line);
    } else if (level == LogLevel::Error) {
        std::fprintf(stderr, "gfx: %s\n", line.c_str());
    }
}

}  // namespace

void GfxLog::setSink(Sink sink) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

void GfxLog::info(const std::string& line) {
    emit(LogLevel::Info, line);
}
void GfxLog::error(const std::string& line) {
    emit(LogLevel::Error, line);
}

}  // namespace kv::gfx
