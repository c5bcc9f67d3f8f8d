#include "Trace.h"
#include "GIPSVoiceEngine.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/stat.h>

namespace kv::mediakit {
namespace {

struct TraceState {
    std::mutex mutex;
    FILE* file = nullptr;
    FILE* second = nullptr;  // the "encrypted" trace gets the same lines: nothing secret is traced
    unsigned filter = GIPS_TRACE_ERROR | GIPS_TRACE_CRITICAL;
    ~TraceState() {
        if (file) std::fclose(file);
        if (second) std::fclose(second);
    }
};

TraceState& state() {
    static TraceState s;
    return s;
}

// Creates the folders above `path` that do not exist yet (the trace goes under the user's
// Library/Logs, which a fresh account does not have).
void makeParentFolders(const std::string& path) {
    for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
}

}  // namespace

int Trace::setFile(const char* path, bool encrypted) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    FILE*& slot = encrypted ? s.second : s.file;
    if (slot) {
        std::fclose(slot);
        slot = nullptr;
    }
    if (!path || !*path) return 0;
    makeParentFolders(path);
    slot = std::fopen(path, "a");
    return slot ? 0 : -1;
}

void Trace::setFilter(unsigned filter) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.filter = filter;
}

void Trace::write(unsigned kind, const char* fmt, ...) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!(s.filter & kind) || (!s.file && !s.second)) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const long ms =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    for (FILE* f : {s.file, s.second}) {
        if (f) {
            std::fprintf(f, "%s.%03ld %04x %s\n", stamp, ms, kind, line);
            std::fflush(f);
        }
    }
}

}  // namespace kv::mediakit
