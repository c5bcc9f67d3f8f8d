// Runs an independent reference program from the Debian packages the tests depend on.
#pragma once

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <string>

namespace oracle {

inline bool have(char const* program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Writes `input` to a temporary file, runs `command` with "{}" replaced by its path, returns stdout.
inline int run(std::string command, std::string const& input, std::string& output) {
    char path[] = "/tmp/kv-oracle-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    size_t off = 0;
    while (off < input.size()) {
        ssize_t n = ::write(fd, input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += size_t(n);
    }
    ::close(fd);
    for (size_t p; (p = command.find("{}")) != std::string::npos;) command.replace(p, 2, path);
    output.clear();
    FILE* f = popen(command.c_str(), "r");
    if (!f) {
        ::unlink(path);
        return -1;
    }
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) output.append(buf, n);
    int status = pclose(f);
    ::unlink(path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace oracle
