/*
 * Runs a test body in a forked child that has moved into its own network namespace, leaving the
 * parent's network untouched. The child sends one tagged string back through a pipe; the parent
 * reads it under a deadline, then reaps the child. The route lookup runs the ip tool in whichever
 * namespace its caller is in.
 */
#include "NetNamespace.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace avcore_test {

namespace {

// One deadline covers all the reads, so a slow trickle of data can't extend it. On timeout, error
// or end of file it returns whatever has arrived, possibly nothing.
std::string readAll(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    char buffer[512];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return text;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return text;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

bool CanMakeNetNamespaces() {
    if (geteuid() != 0) return false;
    return RunInNetNamespace("true", [] { return std::string("ok"); }).value_or("") == "=ok";
}

std::optional<std::string> RunInNetNamespace(const std::string& setup,
                                             const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(fds[0]);
        // The first character tells the outcome: "!" when the namespace or setup failed, "="
        // before the body's result, "#" before an exception's message. Only "!" and an empty text
        // become nullopt; the other tags stay in the returned string, so callers compare with
        // "=ok".
        std::string result = "!";
        if (unshare(CLONE_NEWNET) == 0 && std::system(setup.c_str()) == 0) {
            try {
                result = "=" + body();
            } catch (const std::exception& e) {
                result = std::string("#") + e.what();
            }
        }
        [[maybe_unused]] auto written = write(fds[1], result.data(), result.size());
        // _exit skips the exit handlers and stdio buffers the child inherited from the test
        // process.
        _exit(0);
    }
    // While the parent held this write end open, the read would never see end of file and would
    // last the full 20 seconds.
    close(fds[1]);
    const std::string text = readAll(fds[0], std::chrono::seconds(20));
    close(fds[0]);
    int status = 0;
    // Zero means the child has not exited yet. It is killed and then waited for, so no zombie
    // remains; text already read still counts.
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    if (text.empty() || text[0] == '!') return std::nullopt;
    return text;
}

std::string IpRouteSource(const std::string& address) {
    const std::string command = "ip route get " + address + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
    std::istringstream words(output);
    std::string word;
    while (words >> word) {
        if (word == "src" && (words >> word)) return word;
    }
    return {};
}

}  // namespace avcore_test
