/*
 * Cuts a byte stream into lines through one fixed chunk. next() copies from the chunk and calls
 * fill() only once it is used up, so one read may serve several lines and one line may span
 * several reads. Bytes after a newline stay in the chunk for the following call.
 */
#include "AIRLineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvant::airplugin {

bool AIRLineReader::fill() {
    for (;;) {
        if (m_stopFd >= 0) {
            pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {m_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // Checked before the input, so the stop wins when both are ready; a hangup or error on
            // it counts too.
            if (fds[0].revents != 0) return false;
        }
        ssize_t n = ::read(m_fd, m_chunk.data(), m_chunk.size());
        if (n > 0) {
            m_begin = 0;
            m_end = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

bool AIRLineReader::stopped() const {
    if (m_stopFd < 0) return false;
    pollfd stop{m_stopFd, POLLIN, 0};
    // The zero timeout makes this a glance that never waits.
    return ::poll(&stop, 1, 0) > 0;
}

AIRLineReader::Result AIRLineReader::next(std::string& line) {
    // One huge line must not keep its room for the rest of the session.
    if (line.capacity() > m_chunk.size()) std::string().swap(line);
    line.clear();
    if (stopped()) return Result::End;
    bool tooLong = false;
    for (;;) {
        if (m_begin == m_end && !fill()) {
            line.clear();
            return Result::End;
        }
        const char* start = m_chunk.data() + m_begin;
        const std::size_t available = m_end - m_begin;
        const void* newline = std::memchr(start, '\n', available);
        const std::size_t take =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) : available;
        // Past the limit the bytes are only counted off, so a huge line never sits in memory whole.
        if (!tooLong) {
            // With a limit of 10, 8 bytes held and 5 more coming, 2 are kept and the line is too
            // long; exactly 10 still passes.
            if (line.size() + take > m_maxBytes) {
                line.append(start, m_maxBytes - line.size());
                tooLong = true;
            } else {
                line.append(start, take);
            }
        }
        m_begin += take;
        if (newline) {
            ++m_begin;
            return tooLong ? Result::TooLong : Result::Line;
        }
    }
}

}  // namespace quorvant::airplugin
