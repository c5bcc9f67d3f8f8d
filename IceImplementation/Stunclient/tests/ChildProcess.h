/*
 * Runs a helper program for the length of a scope by forking, and reaps it so that no zombie is
 * left. The process id doubles as the state: a positive value means a child that has not been
 * reaped yet.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// A peer program started by a test and always ended by it, failure or not.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        m_pid = ::fork();
        if (m_pid == 0) {
            std::vector<char*> args;
            // The strings belong to argv, which outlives the exec call; execvp needs the closing
            // null.
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            int devnull = ::open("/dev/null", 0);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~ChildProcess() { Stop(); }
    bool Running() {
        if (m_pid <= 0) return false;
        int status;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // Once reaped, the id may be reused by the system, so Stop must not signal it.
            m_pid = -1;
            return false;
        }
        return true;
    }
    void Stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        // The child gets three seconds to end by itself before it is killed.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
};
