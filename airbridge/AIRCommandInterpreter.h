// Runs request lines one at a time and keeps a data block that is still arriving.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "AIRCommand.h"

namespace quorvant::media {
class CMediaPlugin;
}

namespace quorvant::airplugin {

class AIRCommandInterpreter {
  public:
    // The largest request line and the largest data block taken by default: room for any session
    // description and for sounds of several minutes.
    static constexpr std::size_t kDefaultMaxBytes = 16u * 1024u * 1024u;

    explicit AIRCommandInterpreter(media::CMediaPlugin* plugin, std::size_t maxBytes = kDefaultMaxBytes);
    ~AIRCommandInterpreter();

    void SetMediaPlugin(media::CMediaPlugin* plugin) { m_plugin = plugin; }
    bool IsInitMediaPlugin() const { return m_plugin != nullptr; }
    std::size_t maxBytes() const { return m_maxBytes; }

    // Runs one line and appends its replies; false when the line was refused. Framing (requests,
    // data blocks) happens on the calling thread; a complete request runs there too, or on the main
    // thread once a call limit is set.
    bool command(const std::string& line, std::list<std::string>& replies);
    // A line longer than the limit, of which only `prefix` was kept: refused, never run.
    bool commandTooLong(const std::string& prefix, std::list<std::string>& replies);

    // True from a data-block request (taken or refused) up to its closing line: every line there is
    // the block's, "exit" and "quit" included.
    bool isInsideBlock() const { return m_block != Block::None; }

    // From now on complete requests are handed to the main thread and waited for at most `limit`
    // each. A request that has not started when its limit passes never runs; one that has started is
    // answered with an error and its late replies are dropped.
    void setCallLimit(std::chrono::milliseconds limit) { m_callLimit = limit; }

    // The request the main thread is running now ("<tag> <Command>"), empty when none; any thread.
    std::string runningCommand() const;

    struct Running;  // shared with the tasks handed to the main thread

  private:
    enum class Block {
        None,       // plain requests
        Receiving,  // fewer data bytes than declared
        Complete,   // the declared bytes are in; the closing line is due
        Dropped,    // refused or dropped: its lines are taken and thrown away up to its closing line
    };

    bool run(AIRCommand& request, std::list<std::string>& replies);
    // Reading thread: hands one request to the main thread and waits for it.
    bool sendCommand(AIRCommand request, std::list<std::string>& replies, std::chrono::milliseconds limit);
    bool takeData(const std::string& line, std::list<std::string>& replies);
    bool refuse(AIRCommand& request, const std::string& text, std::list<std::string>& replies);
    void drop(const std::string& owedReply);
    void closeBlock();

    media::CMediaPlugin* m_plugin;  // borrowed
    std::size_t m_maxBytes;
    std::optional<std::chrono::milliseconds> m_callLimit;  // none: requests run on the calling thread
    // Framing state, calling thread only.
    AIRCommand m_pending;
    Block m_block = Block::None;
    std::string m_owedReply;  // text replied to a dropped block's tag at its closing line; empty: none
    std::shared_ptr<Running> m_running;
};

}  // namespace quorvant::airplugin
