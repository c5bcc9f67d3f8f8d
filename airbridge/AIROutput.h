// Standard output of the bridge: replies and event lines, each line whole, events never ahead of the
// replies of the request being handled.
#pragma once

#include <list>
#include <mutex>
#include <ostream>
#include <string>

namespace quorvant::airplugin {

class AIROutput {
  public:
    explicit AIROutput(std::ostream& out) : m_out(out) {}

    // Writes "READY"; event lines that came earlier were held back and follow it.
    void writeReady();
    // A request line has been read: from now on event lines wait for its replies.
    void lockStdout();
    bool isStdoutLocked() const;
    // Writes the replies, then the event lines that waited, and unlocks; all under one lock, so that
    // no event line can slip between the decision to queue and the drain.
    void writeReplies(const std::list<std::string>& replies);
    void writeLine(const std::string& line);
    // Any thread: written at once unless a request is in hand.
    void event(const std::string& line);

  private:
    void put(const std::string& line);

    std::ostream& m_out;
    mutable std::mutex m_asyncLock;
    std::list<std::string> m_asyncEvents;
    bool m_stdoutLocked = false;
    bool m_ready = false;
};

}  // namespace quorvant::airplugin
