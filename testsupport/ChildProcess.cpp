#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace kvsupport {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// This process's environment with `extra` added or replacing, as "NAME=value" texts.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> all;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name = eq ? std::string(*e, static_cast<std::size_t>(eq - *e)) : std::string(*e);
        if (!extra.count(name)) all.emplace_back(*e);
    }
    for (const auto& [name, value] : extra) all.push_back(name + "=" + value);
    return all;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (std::string& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    m_ended = true;
    m_status = 127;
    if (argv.empty()) return;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    const bool collect = options.output == Sink::Collect || options.error == Sink::Collect;
    if ((options.pipeInput && ::pipe2(in, O_CLOEXEC) != 0) || (collect && ::pipe2(out, O_CLOEXEC) != 0)) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) ::close(fd);
        return;
    }
    // posix_spawn rather than fork: this process has threads, and nothing may run between the
    // child's start and its exec but the file actions.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeInput)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto route = [&](int fd, Sink sink) {
        switch (sink) {
            case Sink::Collect:
                posix_spawn_file_actions_adddup2(&actions, out[1], fd);
                break;
            case Sink::Discard:
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
                break;
            case Sink::File:
                posix_spawn_file_actions_addopen(&actions, fd, options.errorFile.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
                break;
            case Sink::Inherit:
                break;
        }
    };
    route(1, options.output);
    route(2, options.error);
    if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());

    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(options.env);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);
    // The child starts as from a terminal: a test run started under nohup or as a script's
    // background job ignores SIGHUP, SIGINT and SIGQUIT, and a child that inherited that would
    // never end when a test signals it (a program may keep an ignored signal ignored on purpose).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int failed = options.searchPath
                           ? posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data())
                           : posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    if (failed != 0) {
        closeInput();
        return;
    }
    m_pid = pid;
    m_ended = false;
    m_status = -1;
}

ChildProcess::~ChildProcess() {
    closeInput();
    stop();
    if (m_out >= 0) ::close(m_out);
}

bool ChildProcess::reap(bool block) {
    if (m_ended) return true;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    if (r != m_pid) return false;
    m_ended = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool ChildProcess::running() {
    return !reap(false);
}

void ChildProcess::signal(int sig) {
    if (!reap(false)) ::kill(m_pid, sig);
}

int ChildProcess::wait(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (reap(false)) {
            while (readSome(0)) {
            }
            return m_status;
        }
        const int left = msLeft(deadline);
        if (left == 0) return -1;
        // Output keeps the wait short while it flows; once it has ended, poll the child's end.
        if (!readSome(std::min(left, 10)) && m_out < 0) {
            struct timespec pause {
                0, 5 * 1000 * 1000
            };
            ::nanosleep(&pause, nullptr);
        }
    }
}

bool ChildProcess::waitFor(const std::string& text, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (m_output.find(text) == std::string::npos) {
        const int left = msLeft(deadline);
        if (left == 0 || !readSome(left)) break;
    }
    return m_output.find(text) != std::string::npos;
}

std::optional<std::string> ChildProcess::readLine(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto end = m_output.find('\n');
        if (end != std::string::npos) {
            std::string line = m_output.substr(0, end);
            m_output.erase(0, end + 1);
            return line;
        }
        const int left = msLeft(deadline);
        if (left == 0 || !readSome(left)) return std::nullopt;
    }
}

bool ChildProcess::send(const std::string& text) {
    // A child that has ended (or closed its input) turns a write into SIGPIPE, which would end the
    // test process itself: the signal is held back for the write and a raised one taken away, so
    // the write just fails with EPIPE. Thread-local, so it changes nothing for the child or for
    // another thread of the test.
    sigset_t pipeSignal;
    sigset_t before;
    ::sigemptyset(&pipeSignal);
    ::sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    const bool alreadyPending = [&] {
        sigset_t pending;
        return ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    }();
    bool ok = true;
    std::size_t done = 0;
    while (done < text.size()) {
        if (m_in < 0) {
            ok = false;
            break;
        }
        const ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE && !alreadyPending) {
                const timespec now{};
                while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
                }
            }
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return ok;
}

void ChildProcess::closeInput() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
}

int ChildProcess::stop(int graceMs) {
    if (reap(false)) return m_status;
    ::kill(m_pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    while (!reap(false)) {
        if (msLeft(deadline) == 0) {
            ::kill(m_pid, SIGKILL);
            reap(true);
            break;
        }
        struct timespec pause {
            0, 5 * 1000 * 1000
        };
        ::nanosleep(&pause, nullptr);
    }
    return m_status;
}

bool ChildProcess::readSome(int ms) {
    if (m_out < 0) return false;
    pollfd p{m_out, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(m_out, buffer, sizeof buffer);
    if (n <= 0) {
        // The output has ended; waits from now on watch the child alone.
        ::close(m_out);
        m_out = -1;
        return false;
    }
    m_output.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool HaveProgram(const std::string& name) {
    ChildProcess shell({"sh", "-c", "command -v \"$0\" >/dev/null", name}, ChildProcess::Quiet());
    return shell.wait(10000) == 0;
}

}  // namespace kvsupport
