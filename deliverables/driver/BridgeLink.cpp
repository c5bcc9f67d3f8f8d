/*
 * Runs a bridge program as a child process and talks to it over two pipes, in lines where a reply
 * repeats the tag of its request. start() comes first and returns once the bridge has said READY.
 * What the bridge prints is gathered in m_buffer by fill() and taken out by the line, data and
 * event readers, so half a line survives from one call to the next. ASYNC lines may arrive between
 * replies and go to the event handler. finish() ends the child and reports its exit code, while
 * reap() stores the wait status, which can be collected only once.
 */
#include "BridgeLink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kvdriver {

namespace {

using Clock = std::chrono::steady_clock;

// A deadline already past gives 0, so poll() checks once and returns; a negative number would make
// it wait without end.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

BridgeLink::BridgeLink(std::string name, std::string program, std::map<std::string, std::string> env,
                       std::vector<std::string> launcher)
    : m_name(std::move(name)),
      m_program(std::move(program)),
      m_env(std::move(env)),
      m_launcher(std::move(launcher)) {}

// After finish() m_pid is -1 and only the pipes are closed. A child still running is killed and
// waited for, so no zombie stays behind.
BridgeLink::~BridgeLink() {
    if (m_in >= 0) ::close(m_in);
    if (m_out >= 0) ::close(m_out);
    if (m_pid > 0 && !m_ended) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void BridgeLink::start(std::chrono::milliseconds limit) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of bridges started later, which would otherwise hold a
    // pipe open after its owner is gone. The dup2() copies in the child do not carry the flag and
    // survive the exec.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        throw BridgeError(m_name + ": cannot make pipes: " + std::strerror(errno));
    // Environment and arguments are built before the fork, so the child allocates no memory.
    // Inherited entries that m_env also names are left out, so the new value is the only one.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos && m_env.count(entry.substr(0, eq))) continue;
        envText.push_back(entry);
    }
    for (const auto& [key, value] : m_env) envText.push_back(key + "=" + value);
    std::vector<char*> envp;
    // The pointers refer into envText, which must not grow from here on.
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = m_launcher;
    command.push_back(m_program);
    std::vector<char*> argv;
    for (std::string& c : command) argv.push_back(c.data());
    argv.push_back(nullptr);

    m_pid = ::fork();
    if (m_pid < 0) throw BridgeError(m_name + ": cannot start " + m_program + ": " + std::strerror(errno));
    if (m_pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execvpe(argv[0], argv.data(), envp.data());
        // The child cannot throw to the parent. It exits with 127, and the parent's readLine()
        // then fails with "exit code 127" in its message.
        const char msg[] = "kv-call-driver: cannot run the bridge program\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent has closed the child's ends by now; if it kept the write end of fromChild, it
    // would never see the end of the output.
    m_in = toChild[1];
    m_out = fromChild[0];
    auto line = readLine(Clock::now() + limit);
    if (!line) throw BridgeError(m_name + ": no READY line from " + m_program);
    if (*line != "READY") throw BridgeError(m_name + ": expected READY, got: " + *line);
}

void BridgeLink::write(const std::string& text) {
    // A bridge that has ended would turn the write into SIGPIPE and end the driver before it could
    // say so: the signal is held back for the write (this thread only; the bridges keep its default)
    // and one it raised is taken away, so the write fails with EPIPE and the error names the bridge.
    sigset_t pipeSignal;
    sigset_t before;
    ::sigemptyset(&pipeSignal);
    ::sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    // A SIGPIPE that was pending before this write is not ours and must stay pending.
    sigset_t pending;
    const bool alreadyPending = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    std::size_t done = 0;
    int failure = 0;
    while (done < text.size()) {
        ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (failure == EPIPE && !alreadyPending) {
        // A zero timeout collects the signal without waiting for one.
        const timespec now{};
        while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Thrown only after the signal mask is restored, so an error does not leave SIGPIPE blocked.
    if (failure != 0)
        throw BridgeError(m_name + ": the bridge stopped reading (" + std::strerror(failure) + ")");
}

// True means look at the buffer again, even if an interrupted read added nothing; false means
// nothing was read in time. Output left in the pipe by an ended bridge is read first, and only
// then does the end of file throw.
bool BridgeLink::fill(Clock::time_point deadline) {
    pollfd p{m_out, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(m_out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) throw BridgeError(m_name + ": the bridge closed its output (" + howEnded() + ")");
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> BridgeLink::readLine(Clock::time_point deadline) {
    for (;;) {
        auto nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

// Counts bytes, line breaks included. On a timeout, what has arrived stays in m_buffer and `out`
// is unchanged.
bool BridgeLink::readExactly(std::size_t n, std::string& out, Clock::time_point deadline) {
    while (m_buffer.size() < n) {
        if (!fill(deadline)) return false;
    }
    out = m_buffer.substr(0, n);
    m_buffer.erase(0, n);
    return true;
}

// Callers have already matched the six characters of "ASYNC ", which are cut off here. The handler
// runs inside the caller's request() or pumpEvents().
void BridgeLink::event(const std::string& line) {
    if (m_onEvent) m_onEvent(m_name, line.substr(6));
}

// An empty text becomes "" so that it still counts as a parameter, and `a "b"` becomes `"a
// \"b\""`. The unsigned char keeps UTF-8 bytes from comparing as negative and forcing quotes.
std::string BridgeLink::quote(const std::string& text) {
    bool plain = !text.empty();
    for (unsigned char c : text) {
        if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f) plain = false;
    }
    if (plain) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string BridgeLink::unquote(const std::string& text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return text;
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        char c = text[i];
        // The bound keeps the closing quote from being taken as escaped: in `"a\"` the backslash
        // is the last inner character and stays as it is.
        if (c == '\\' && i + 2 < text.size()) {
            char next = text[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += c;
        }
    }
    return out;
}

// With a block the text sent looks like `d7 SetRemoteSDP call 812`, then the 812 bytes, then `d7
// End`. An error code from the bridge is returned in the Reply; exceptions are for broken or late
// answers.
Reply BridgeLink::request(const std::string& command, const std::vector<std::string>& params,
                          const std::optional<std::string>& block, std::chrono::milliseconds limit) {
    const std::string tag = "d" + std::to_string(m_nextTag++);
    std::string line = tag + " " + command;
    for (const std::string& p : params) line += " " + quote(p);
    if (block) line += " " + std::to_string(block->size());
    line += "\n";
    if (block) {
        // The block's own line breaks would be dropped: it goes as one line, closed by End.
        if (block->find('\n') != std::string::npos)
            throw BridgeError(m_name + ": a data block with a line break cannot be sent unchanged");
        line += *block + "\n" + tag + " End\n";
    }
    write(line);
    const auto deadline = Clock::now() + limit;
    Reply reply;
    const std::string head = tag + " ";
    for (;;) {
        auto got = readLine(deadline);
        if (!got) throw BridgeError(m_name + ": no answer to " + command + " in time");
        if (got->rfind("ASYNC ", 0) == 0) {
            event(*got);
            continue;
        }
        // One request is open at a time, so a line with another tag means the two sides are out of
        // step.
        if (got->rfind(head, 0) != 0) throw BridgeError(m_name + ": unexpected line: " + *got);
        std::string rest = got->substr(head.size());
        auto space = rest.find(' ');
        const std::string codeText = rest.substr(0, space);
        const std::string text = space == std::string::npos ? std::string() : rest.substr(space + 1);
        int code = 0;
        try {
            code = std::stoi(codeText);
        } catch (...) {
            throw BridgeError(m_name + ": unreadable reply: " + *got);
        }
        // `d7 201 7` is followed by seven bytes and a line break: eight are read and the last is
        // dropped. The loop goes on because the final status line is still to come.
        if (code == 201) {
            std::size_t n = 0;
            try {
                n = std::stoul(text);
            } catch (...) {
                throw BridgeError(m_name + ": unreadable data count: " + *got);
            }
            if (!readExactly(n + 1, reply.data, deadline))
                throw BridgeError(m_name + ": data reply cut short");
            reply.data.pop_back();
            continue;
        }
        reply.code = code;
        reply.text = unquote(text);
        return reply;
    }
}

// Reads until the limit even when nothing arrives, so it also works as a pause. Lines other than
// ASYNC are dropped, such as the bridge's reply to exit.
void BridgeLink::pumpEvents(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            if (line.rfind("ASYNC ", 0) == 0) event(line);
            continue;
        }
        if (!fill(deadline)) return;
    }
}

// A pipe of 65536 bytes has 16 pages, which allows 512 unused bytes, so it counts as full from
// 65024 pending bytes. False also covers a pipe that cannot be queried.
bool BridgeLink::outputFull() const {
    int pending = 0;
    const int room = ::fcntl(m_out, F_GETPIPE_SZ);
    if (room <= 0 || ::ioctl(m_out, FIONREAD, &pending) != 0) return false;
    // A line goes into the pipe's last page only if it fits there whole, so each of its pages may
    // keep a short line's room unused.
    return pending + room / 4096 * 32 >= room;
}

// Returns -1 when there is no child, when it had to be killed at the limit, or when a signal ended
// it. Reading the output meanwhile keeps the bridge from blocking on a full pipe and never
// reaching its exit.
int BridgeLink::finish(std::chrono::milliseconds limit, int signal, bool readOutput) {
    if (m_pid <= 0) return -1;
    if (signal != 0) {
        ::kill(m_pid, signal);
    } else {
        try {
            write("exit\n");
        } catch (const BridgeError&) {
            // Already gone: its exit code tells.
        }
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (reap(std::chrono::milliseconds(0))) break;
        if (Clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        if (!readOutput) {
            ::usleep(10000);
            continue;
        }
        try {
            pumpEvents(std::chrono::milliseconds(20));
        } catch (const BridgeError&) {
            ::usleep(10000);  // output closed: only the exit is left to wait for
        }
    }
    // Forgetting the id keeps the destructor from signalling a process that may have received the
    // same number since.
    m_pid = -1;
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

// A limit of 0 checks once. After success the stored status answers later calls without another
// waitpid().
bool BridgeLink::reap(std::chrono::milliseconds limit) {
    if (m_ended) return true;
    if (m_pid <= 0) return false;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_status = status;
            m_ended = true;
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        ::usleep(10000);
    }
}

std::string BridgeLink::howEnded() {
    // A closed output is most often the program's end, which follows within moments.
    if (!reap(std::chrono::seconds(3))) return "still running";
    if (WIFEXITED(m_status)) return "exit code " + std::to_string(WEXITSTATUS(m_status));
    if (WIFSIGNALED(m_status))
        return "ended by signal " + std::to_string(WTERMSIG(m_status)) + ", " +
               ::strsignal(WTERMSIG(m_status));
    return "ended";
}

}  // namespace kvdriver
