// Outside programs that judge the leg's output (tshark, sox): started with their standard output and
// error read into a text, every wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace legtest {

class Program {
  public:
    explicit Program(std::vector<std::string> const& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> argv;
        for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd = out[0];
    }
    ~Program() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) ::close(fd);
    }
    Program(Program const&) = delete;
    Program& operator=(Program const&) = delete;

    // Reads output until `text` shows up, the program ends or `ms` pass.
    bool waitFor(std::string const& text, int ms) {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (output.find(text) == std::string::npos) {
            int const left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count());
            if (left <= 0 || !readSome(left)) return output.find(text) != std::string::npos;
        }
        return true;
    }
    // The exit status, or -1 when it did not end within `ms`.
    int wait(int ms) {
        if (pid <= 0) return -1;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int const left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count());
            if (left <= 0 || !readSome(left)) break;
        }
        int status = 0;
        for (;;) {
            pid_t const r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                ended = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            ::poll(nullptr, 0, 10);
        }
    }
    void signal(int sig) {
        if (pid > 0 && !ended) ::kill(pid, sig);
    }

    std::string output;

  private:
    // False at the end of the output or when nothing came in time.
    bool readSome(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || ::poll(&p, 1, ms) <= 0) return false;
        char buffer[4096];
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        output.append(buffer, size_t(n));
        return true;
    }

    pid_t pid = -1;
    int fd = -1;
    bool ended = false;
};

// Runs a program to its end and answers what it wrote.
inline std::string runProgram(std::vector<std::string> const& args, int ms = 60000) {
    Program p(args);
    p.wait(ms);
    return p.output;
}

inline bool haveProgram(char const* name) {
    return runProgram({"sh", "-c", std::string("command -v ") + name + " >/dev/null && echo found"}, 10000)
               .find("found") != std::string::npos;
}

}  // namespace legtest
