// Request lines from a descriptor (the bridge's standard input), each at most a given size.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quorvant::airplugin {

class AIRLineReader {
  public:
    enum class Result {
        Line,     // a whole line, without its newline
        TooLong,  // a line above the limit: its first `maxBytes` bytes; the rest was read and thrown away
        End,      // end of input (or a read error); a last line without its newline is discarded
    };

    // `stopFd`, when given, ends the input as soon as it becomes readable (the bridge asked to end
    // by a signal): while the reader waits for input, and before each line, so that lines already
    // read in but not yet taken are never handed out after it.
    AIRLineReader(int fd, std::size_t maxBytes, int stopFd = -1)
        : m_fd(fd), m_stopFd(stopFd), m_maxBytes(maxBytes), m_chunk(64 * 1024) {}

    Result next(std::string& line);

  private:
    bool fill();
    bool stopped() const;

    int m_fd;      // borrowed
    int m_stopFd;  // borrowed; -1: none
    std::size_t m_maxBytes;
    std::vector<char> m_chunk;
    std::size_t m_begin = 0;  // unread bytes of the chunk: [m_begin, m_end)
    std::size_t m_end = 0;
};

}  // namespace quorvant::airplugin
