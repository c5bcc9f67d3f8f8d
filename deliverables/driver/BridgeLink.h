// One bridge program as a child process, spoken to through its line protocol: requests with a tag,
// replies read up to the request's own final line, events collected as they arrive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvdriver {

// A failure of the conversation itself (the bridge died, went silent or answered nonsense).
class BridgeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The final answer to one request: its code and its text (unquoted); a data reply's bytes in `data`.
struct Reply {
    int code = 0;
    std::string text;
    std::string data;
    bool ok() const { return code == 200; }
};

class BridgeLink {
  public:
    // `name` appears in messages; `env` is added to this process's environment for the child;
    // `launcher` (a program and its arguments) runs the bridge when given, as in `ip netns exec NS`.
    BridgeLink(std::string name, std::string program, std::map<std::string, std::string> env,
               std::vector<std::string> launcher = {});
    ~BridgeLink();
    BridgeLink(const BridgeLink&) = delete;
    BridgeLink& operator=(const BridgeLink&) = delete;

    // Starts the program and waits for its READY line.
    void start(std::chrono::milliseconds limit);
    // Sends one request (parameters quoted where needed) and reads its reply; `block` is sent as
    // the request's data block. Events that arrive meanwhile go to the event handler.
    Reply request(const std::string& command, const std::vector<std::string>& params = {},
                  const std::optional<std::string>& block = std::nullopt,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(70000));
    // Reads events for up to `limit` (returns early when none is pending after the first wait).
    void pumpEvents(std::chrono::milliseconds limit);
    // Writes `exit` (or, given a signal, sends it that) and waits for the program's end; answers its
    // exit code (-1 when a signal ended it). Without `readOutput` nothing the program writes is
    // read meanwhile, as by a client that stopped reading.
    int finish(std::chrono::milliseconds limit, int signal = 0, bool readOutput = true);
    // Writes request lines as they stand (each with its own tag and newline) and reads none of
    // their replies: what a client does that stopped reading.
    void sendUnread(const std::string& lines) { write(lines); }
    // Whether the program's output pipe is full: no line of up to 32 bytes fits until it is read.
    bool outputFull() const;

    void onEvent(std::function<void(const std::string& bridge, const std::string& line)> handler) {
        m_onEvent = std::move(handler);
    }
    const std::string& name() const { return m_name; }
    pid_t pid() const { return m_pid; }

    // A parameter as the protocol wants it: plain when it is one visible word, quoted otherwise.
    static std::string quote(const std::string& text);
    // The text of a reply's text field: quoted texts unescaped, plain ones as they are.
    static std::string unquote(const std::string& text);

  private:
    std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);
    bool readExactly(std::size_t n, std::string& out, std::chrono::steady_clock::time_point deadline);
    bool fill(std::chrono::steady_clock::time_point deadline);
    void write(const std::string& text);
    void event(const std::string& line);
    // Collects the program's end within `limit`; true once it has ended (its status in m_status).
    bool reap(std::chrono::milliseconds limit);
    // How the program ended, for the error that its closed output raises.
    std::string howEnded();

    std::string m_name;
    std::string m_program;
    std::map<std::string, std::string> m_env;
    std::vector<std::string> m_launcher;
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_status = 0;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    unsigned m_nextTag = 1;
    std::function<void(const std::string&, const std::string&)> m_onEvent;
};

}  // namespace kvdriver
