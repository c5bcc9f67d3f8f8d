#pragma once
// What the interop tests share: the independent peer as a child process spoken to over pipes, and the
// test for the end of our agent's run.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "IceTestSupport.h"

namespace icetest {

// An independent ICE peer program with its standard streams on pipes.
class PeerProcess {
  public:
    explicit PeerProcess(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_write = in[1];
        m_read = out[0];
    }
    ~PeerProcess() {
        if (m_write >= 0) close(m_write);
        if (m_read >= 0) close(m_read);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // One line, or "" when none came within the limit.
    std::string ReadLine(int milliseconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait{m_read, POLLIN, 0};
            if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return std::string();
            char chunk[512];
            const ssize_t length = read(m_read, chunk, sizeof chunk);
            if (length <= 0) return std::string();
            m_buffer.append(chunk, static_cast<size_t>(length));
        }
    }
    void WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        if (write(m_write, text.data(), text.size()) < 0) ADD_FAILURE() << "peer gone";
    }

  private:
    pid_t m_pid = -1;
    int m_write = -1;
    int m_read = -1;
    std::string m_buffer;
};

// By the announcements, not the state: the state is stored before its announcement goes out.
inline bool Ended(const CQvtSmartPtr<RecordingListener>& listener) {
    for (const auto& event : listener->Named("IceProcessingState"))
        if (event.newValue == IceProcessingState::TERMINATED || event.newValue == IceProcessingState::FAILED)
            return true;
    return false;
}

}  // namespace icetest
