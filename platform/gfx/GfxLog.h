// Where the display layer's messages go. By default errors are written to standard error and other
// lines dropped; a host (or a test) installs its own sink to collect them.
#pragma once

#include <functional>
#include <string>

namespace kv::gfx {

enum class LogLevel { Info, Error };

class GfxLog {
  public:
    using Sink = std::function<void(LogLevel, const std::string&)>;

    // Any thread. The sink is called on the thread that logs, without any lock of this layer held;
    // an empty sink restores the default.
    static void setSink(Sink sink);
    static void info(const std::string& line);
    static void error(const std::string& line);
};

}  // namespace kv::gfx
