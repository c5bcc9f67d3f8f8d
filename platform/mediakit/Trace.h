#pragma once
// The kit's process-wide trace file. Key material never reaches it.
#include <cstdarg>
#include <string>

namespace kv::mediakit {

class Trace {
  public:
    static int setFile(const char* path, bool encrypted);
    static void setFilter(unsigned filter);
    static void write(unsigned kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace kv::mediakit
