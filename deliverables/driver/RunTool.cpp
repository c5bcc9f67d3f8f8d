/*
 * Looks a program up in the PATH folders, then runs it in a forked child whose output comes back
 * through a pipe. The lookup happens in the parent, before the fork, because afterwards a failed
 * execvp would show merely as exit code 127. The parent closes its own write end so that reading
 * can reach the end, and reaps the child after that.
 */
#include "RunTool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace kvdriver {

bool OnPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty PATH entry stands for the current folder, so ":/bin" tries "./sox" before
        // "/bin/sox".
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string NotInstalled(const std::string& program) {
    return program + " is not installed (not on PATH)";
}

std::pair<bool, std::string> RunTool(const std::vector<std::string>& argv, bool quietErrors) {
    if (argv.empty() || !OnPath(argv[0])) return {false, NotInstalled(argv.empty() ? "" : argv[0])};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return {false, {}};
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {false, {}};
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        if (quietErrors) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
        } else {
            ::dup2(fds[1], 2);
        }
        ::close(fds[0]);
        ::close(fds[1]);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit.
    std::string output;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, output};
}

}  // namespace kvdriver
