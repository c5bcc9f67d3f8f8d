#pragma once
// Child processes for the tests against other programs: started with their arguments, their
// standard output and error collected, ended by a signal or waited for with a deadline.
#include "KvMediaProbe.h"
#include "TestSupport.h"
#include "WavFile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void signal(int sig) {
        if (pid_ > 0 && !exited_) ::kill(pid_, sig);
    }

    // Collects output until the child exits or the deadline passes; answers the exit status
    // (-1 on timeout, after which the child is killed by the destructor).
    int wait(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!exited_) {
            drain(20);
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
        }
        drain(0);
        return status_;
    }

    // Waits until the output contains `text`.
    bool waitFor(const std::string& text, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) drain(20);
        return output_.find(text) != std::string::npos;
    }

    const std::string& output() const { return output_; }
    bool started() const { return pid_ > 0; }

  private:
    void drain(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, timeoutMs) > 0) {
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            output_.append(buf, size_t(n));
            timeoutMs = 0;
        }
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string output_;
};

// True once another process has bound the UDP port on 127.0.0.1 (a peer program is listening).
inline bool portTaken(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

inline bool haveProgram(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Files of one test process live in a folder of their own, removed when the process ends
// (kept with KV_KEEP_TEST_FILES=1 for a look at the captures and recordings).
inline std::string tempFile(const std::string& name) {
    struct Dir {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("kv_voice_tests_" + std::to_string(::getpid()));
        Dir() { std::filesystem::create_directories(path); }
        ~Dir() {
            std::error_code ec;
            if (!std::getenv("KV_KEEP_TEST_FILES")) std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return (dir.path / name).string();
}

inline std::vector<std::string> peerArgs(int port, int peerPort, std::vector<std::string> more) {
    std::vector<std::string> a{KV_VOICE_PEER, "--port", std::to_string(port), "--peer-port",
                               std::to_string(peerPort)};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// Level of `hz` in the last `ms` of a WAV file, and whether it stands well above its
// neighbours a third of an octave away and the other tone of the call.
struct ToneCheck {
    double level = 0, below = 0, above = 0;
    bool clear() const { return level > 500 && level > 8 * below && level > 8 * above; }
};

// The window of `ms` where the tone is strongest is judged, so that silence before the peer
// started or after it stopped does not count.
inline ToneCheck checkTone(const std::string& wavPath, double hz, int ms = 600) {
    ToneCheck best;
    try {
        auto img = kv::audiodev::readWavFile(wavPath);
        auto s = kv::audiodev::resample(img.mono, img.format.sampleRate, 16000);
        const size_t n = std::min(s.size(), size_t(ms) * 16);
        for (size_t start = 0; start + n <= s.size(); start += 1600) {
            std::vector<int16_t> w(s.begin() + long(start), s.begin() + long(start + n));
            ToneCheck t;
            t.level = kv::mediakit::probe::toneLevel(w, hz, 16000);
            if (t.level <= best.level) continue;
            t.below = kv::mediakit::probe::toneLevel(w, hz / 1.26, 16000);
            t.above = kv::mediakit::probe::toneLevel(w, hz * 1.26, 16000);
            best = t;
        }
    } catch (const std::exception&) {
    }
    return best;
}

inline std::string hexKey(const unsigned char* k) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 30; ++i) {
        s += d[k[i] >> 4];
        s += d[k[i] & 15];
    }
    return s;
}

inline std::string base64(const unsigned char* data, size_t n) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (i + 1 < n ? uint32_t(data[i + 1]) << 8 : 0) |
                           (i + 2 < n ? data[i + 2] : 0);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < n ? t[(v >> 6) & 63] : '=';
        out += i + 2 < n ? t[v & 63] : '=';
    }
    return out;
}

}  // namespace kvtest
