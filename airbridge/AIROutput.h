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
    ~AIROutput();
    AIROutput(const AIROutput&) = delete;
    AIROutput& operator=(const AIROutput&) = delete;

    // From now on lines go straight to `fd` (the stream given above must hold nothing unwritten),
    // and once `stopFd` is readable (the bridge asked to end) nothing more is written: a line that
    // waits for room because the client stopped reading is dropped then, with every later one, so
    // that no thread stays blocked here. `fd` -1 goes back to the stream; an ending stays.
    void writeTo(int fd, int stopFd);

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
    // Writes the bytes to m_fd as room comes; false, and ended, once stopped or the output is gone.
    bool putBytes(const std::string& bytes);

    std::ostream& m_out;
    mutable std::mutex m_asyncLock;
    std::list<std::string> m_asyncEvents;
    bool m_stdoutLocked = false;
    bool m_ready = false;
    int m_fd = -1;      // borrowed, or m_ownFd; -1: lines go to m_out
    int m_ownFd = -1;   // owned: m_fd's pipe opened again without blocking; -1: none
    int m_stopFd = -1;  // borrowed; -1: none
    bool m_ended = false;
};

}  // namespace quorvant::airplugin
