/*
 * Writes time-stamped trace lines to up to two files held in one process-wide state. setFile opens
 * or closes a slot, setFilter picks the kinds, and write formats a line once, appends it to each
 * open slot and then lets that file rotate. One mutex covers all three, so lines from different
 * threads do not mix and no file is closed in the middle of a write.
 */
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

struct TraceFile {
    FILE* file = nullptr;
    std::string path;
    void close() {
        if (file) std::fclose(file);
        file = nullptr;
    }
};

struct TraceState {
    std::mutex mutex;
    TraceFile first;
    TraceFile second;  // the "encrypted" trace gets the same lines: nothing secret is traced
    unsigned filter = GIPS_TRACE_ERROR | GIPS_TRACE_CRITICAL;
    ~TraceState() {
        first.close();
        second.close();
    }
};

// Built on first use, so tracing also works from other static initialisers.
TraceState& state() {
    static TraceState s;
    return s;
}

// Creates the folders above `path` that do not exist yet (the trace goes under the user's
// Library/Logs, which a fresh account does not have).
void makeParentFolders(const std::string& path) {
    // The search starts at 1 to skip the root slash: "/a/b/c.log" creates "/a" and then "/a/b". A
    // failed mkdir is ignored, since the folder usually exists and fopen reports a path that
    // cannot be used.
    for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
}

// Whether `file` is still the file at `path`: another process writing the same trace (a second
// bridge of the user's) may have rotated it away already.
bool isAtName(FILE* file, const std::string& path) {
    struct stat open = {};
    struct stat named = {};
    // Inode numbers are unique only within a device, so both must match. If either lookup fails
    // the answer is false and nothing gets renamed.
    return ::fstat(::fileno(file), &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open.st_ino == named.st_ino && open.st_dev == named.st_dev;
}

// Runs with the state's mutex held. When another process has already rotated, renaming again would
// overwrite the full old trace with the new one, so this only reopens the name and joins the new
// file.
void rotateIfFull(TraceFile& trace) {
    if (!trace.file || std::ftell(trace.file) <= Trace::kRotateAbove) return;
    if (isAtName(trace.file, trace.path))
        std::rename(trace.path.c_str(), Trace::oldFileName(trace.path).c_str());
    std::fclose(trace.file);
    trace.file = std::fopen(trace.path.c_str(), "a");
}

}  // namespace

std::string Trace::oldFileName(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string::size_type dot = path.rfind('.');
    // Only a dot inside the last name, and not at its start, begins an extension: "/x.d/log"
    // becomes "/x.d/logOld" and "/x/.log" becomes "/x/.logOld". Without a slash, npos + 1 wraps to
    // 0, so a plain ".log" is treated the same way.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path + "Old";
    return path.substr(0, dot) + "Old" + path.substr(dot);
}

int Trace::setFile(const char* path, bool encrypted) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    TraceFile& slot = encrypted ? s.second : s.first;
    slot.close();
    slot.path.clear();
    // A null or empty path just switches this slot off, which counts as success.
    if (!path || !*path) return 0;
    makeParentFolders(path);
    slot.path = path;
    slot.file = std::fopen(path, "a");
    return slot.file ? 0 : -1;
}

void Trace::setFilter(unsigned filter) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.filter = filter;
}

void Trace::write(unsigned kind, const char* fmt, ...) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!(s.filter & kind) || (!s.first.file && !s.second.file)) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 1023 characters plus the terminator.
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
    for (TraceFile* trace : {&s.first, &s.second}) {
        if (trace->file) {
            std::fprintf(trace->file, "%s.%03ld %04x %s\n", stamp, ms, kind, line);
            std::fflush(trace->file);
            rotateIfFull(*trace);
        }
    }
}

}  // namespace kv::mediakit
