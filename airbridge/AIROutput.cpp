#include "AIROutput.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace quorvant::airplugin {

void AIROutput::writeTo(int fd, int stopFd) {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    if (m_ownFd >= 0) ::close(m_ownFd);
    m_ownFd = -1;
    m_fd = fd;
    m_stopFd = stopFd;
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
    // A pipe, as the client gives it: written through a description of our own that does not block,
    // so that the wait for room is a poll that also sees the stop. A pipe polls writable only with a
    // whole page free, while a short line may still fit, so the write is tried first. The shared
    // description stays as it is for whoever else writes to it.
    m_ownFd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_ownFd >= 0) m_fd = m_ownFd;
}

AIROutput::~AIROutput() {
    if (m_ownFd >= 0) ::close(m_ownFd);
}

void AIROutput::put(const std::string& line) {
    if (m_ended) return;
    if (m_fd < 0) {
        m_out << line << '\n';
        m_out.flush();
        return;
    }
    putBytes(line + '\n');
}

bool AIROutput::putBytes(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (m_ownFd >= 0) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) {
                // The client is gone: nobody can read anything more.
                m_ended = true;
                return false;
            }
        }
        // Waiting in poll rather than in write, so that the stop is seen while the client reads
        // nothing.
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, m_stopFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            m_ended = true;
            return false;
        }
        if (m_stopFd >= 0 && fds[1].revents != 0) {
            m_ended = true;
            return false;
        }
        if (m_ownFd >= 0) continue;
        // Not a pipe (a terminal, a file): written as it polls writable, a piece at a time.
        const std::size_t size = std::min<std::size_t>(bytes.size() - done, PIPE_BUF);
        const ssize_t n = ::write(m_fd, bytes.data() + done, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            m_ended = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void AIROutput::writeReady() {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    put("READY");
    m_ready = true;
    if (!m_stdoutLocked) {
        for (const auto& line : m_asyncEvents) put(line);
        m_asyncEvents.clear();
    }
}

void AIROutput::lockStdout() {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    m_stdoutLocked = true;
}

bool AIROutput::isStdoutLocked() const {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    return m_stdoutLocked;
}

void AIROutput::writeReplies(const std::list<std::string>& replies) {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    for (const auto& line : replies) put(line);
    m_stdoutLocked = false;
    if (m_ready) {
        for (const auto& line : m_asyncEvents) put(line);
        m_asyncEvents.clear();
    }
}

void AIROutput::writeLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    put(line);
}

void AIROutput::event(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    if (m_stdoutLocked || !m_ready) {
        m_asyncEvents.push_back(line);
    } else {
        put(line);
    }
}

}  // namespace quorvant::airplugin
