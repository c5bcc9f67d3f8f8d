#pragma once
// The kit's process-wide trace file. Key material never reaches it. Like the plug-ins' own logs, a
// trace that grows past 10 MiB moves to a second name, "Old" before its extension
// (KestrelvaneMediaGIPSVideo.log becomes KestrelvaneMediaGIPSVideoOld.log, replacing the one
// before), and a new file starts at the first name.
#include <cstdarg>
#include <string>

namespace kv::mediakit {

class Trace {
  public:
    static int setFile(const char* path, bool encrypted);
    static void setFilter(unsigned filter);
    static void write(unsigned kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    static constexpr long kRotateAbove = 0x9FFFFF;
    // Where a trace at `path` goes when it is rotated.
    static std::string oldFileName(const std::string& path);
};

}  // namespace kv::mediakit
