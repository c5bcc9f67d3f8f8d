// Runs request lines one at a time and keeps a data block that is still arriving.
#pragma once

#include <chrono>
#include <list>
#include <string>

#include "AIRCommand.h"

namespace quorvant::media {
class CMediaPlugin;
}

namespace quorvant::airplugin {

class AIRCommandInterpreter {
  public:
    explicit AIRCommandInterpreter(media::CMediaPlugin* plugin) : m_plugin(plugin) {}

    void SetMediaPlugin(media::CMediaPlugin* plugin) { m_plugin = plugin; }
    bool IsInitMediaPlugin() const { return m_plugin != nullptr; }

    // Main thread: runs one line and appends its replies; false when the line was refused.
    bool command(const std::string& line, std::list<std::string>& replies);

    // Reading thread: hands the line to the main thread and waits at most `limit` for it. A line not
    // finished in time is answered with an error for its tag; its late replies are dropped.
    bool sendCommand(const std::string& line, std::list<std::string>& replies,
                     std::chrono::milliseconds limit);

  private:
    media::CMediaPlugin* m_plugin;  // borrowed
    AIRCommand m_pending;           // main thread only
};

}  // namespace quorvant::airplugin
