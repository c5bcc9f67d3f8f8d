// A program that a test or benchmark starts and always ends, failure or not: its standard streams
// on pipes, in files or discarded, and every wait bounded by a deadline.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvsupport {

class ChildProcess {
  public:
    // Where one of the child's output streams goes.
    enum class Sink {
        Collect,  // read by this process (output(), readLine); standard error joins standard output
        Discard,  // /dev/null
        Inherit,  // this process's own stream
        File,     // Options::errorFile, truncated first (standard error only)
    };
    struct Options {
        bool searchPath = true;  // argv[0] looked up on PATH; otherwise it is the program's path
        bool pipeInput = false;  // standard input from send(); otherwise /dev/null
        Sink output = Sink::Collect;
        Sink error = Sink::Collect;
        std::string errorFile;
        std::map<std::string, std::string> env;  // added to this process's environment
        std::string directory;                   // the child's working folder; empty: this one's
    };
    // Options for a server whose output nobody reads.
    static Options Quiet() {
        Options quiet;
        quiet.output = Sink::Discard;
        quiet.error = Sink::Discard;
        return quiet;
    }

    // Starts the program. A program that cannot be started counts as one that ended with 127, as a
    // shell reports it.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    // Ends a child still running: SIGTERM, then SIGKILL when it has not ended within three seconds.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    bool running();
    void signal(int sig);

    // Reads output until the child ends or `ms` pass; answers its exit code (128 + the signal when
    // a signal ended it), or -1 when it did not end in time.
    int wait(int ms);
    // Reads output until it holds `text`, the output ends or `ms` pass.
    bool waitFor(const std::string& text, int ms);
    // Takes the next line of output (without its line feed), or nothing when none came within `ms`.
    std::optional<std::string> readLine(int ms);
    // What has been collected and not taken by readLine.
    const std::string& output() const { return m_output; }

    // Writes to the child's standard input (Options::pipeInput); false when it is gone.
    bool send(const std::string& text);
    void closeInput();
    // SIGTERM, then SIGKILL after `graceMs`; answers the exit code as wait() does.
    int stop(int graceMs = 3000);

  private:
    // Reads what is there, waiting up to `ms` for the first bytes; false at the end of the output
    // or when nothing came.
    bool readSome(int ms);
    bool reap(bool block);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_ended = false;
    int m_status = -1;
    std::string m_output;
};

// Whether a program of that name is on PATH.
bool HaveProgram(const std::string& name);

}  // namespace kvsupport
