#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "CQvtCriticalSection.h"

// Level of a line and threshold of the log: a line whose level is above the threshold is dropped.
enum class IceLogLevel : int32_t {
    None = 0,
    Error = 1,
    Warning = 2,
    Info = 3,
    Debug = 4,
    Verbose = 6,
};

// The plug-in's log: one process-wide file of lines "[HH:MM:SS:mmm L    Tag] text". Off (no file)
// until a non-zero level is set; switching it on truncates the file.
class IceLog {
  public:
    static IceLog& Instance();
    // Closes the file and frees the instance; a later Instance() starts a new log, off. For a module
    // about to be unloaded, once none of its threads can log any more: its copy of the instance
    // would otherwise be lost with the module, and with it the open file.
    static void Release();

    void Log(IceLogLevel level, const std::string& tag, const std::string& text);
    // The line, then a second line with the exception's text.
    void Log(IceLogLevel level, const std::string& tag, const std::string& text, const std::exception& e);

    // Whether a line of `level` would be written; lets a caller skip building a costly text.
    bool Logs(IceLogLevel level) const {
        return static_cast<int32_t>(level) <= static_cast<int32_t>(m_level.load(std::memory_order_relaxed));
    }

    // Fixed texts: nothing is built for a line that is not written, as the receive path logs one per
    // datagram and the log is usually off.
    void V(const std::string& tag, const char* text) { LogText(IceLogLevel::Verbose, tag, text); }
    void D(const std::string& tag, const char* text) { LogText(IceLogLevel::Debug, tag, text); }
    void I(const std::string& tag, const char* text) { LogText(IceLogLevel::Info, tag, text); }
    void W(const std::string& tag, const char* text) { LogText(IceLogLevel::Warning, tag, text); }
    void E(const std::string& tag, const char* text) { LogText(IceLogLevel::Error, tag, text); }

    void V(const std::string& tag, const std::string& text) { Log(IceLogLevel::Verbose, tag, text); }
    void D(const std::string& tag, const std::string& text) { Log(IceLogLevel::Debug, tag, text); }
    void I(const std::string& tag, const std::string& text) { Log(IceLogLevel::Info, tag, text); }
    void W(const std::string& tag, const std::string& text) { Log(IceLogLevel::Warning, tag, text); }
    void E(const std::string& tag, const std::string& text) { Log(IceLogLevel::Error, tag, text); }
    void V(const std::string& tag, const std::string& text, const std::exception& e) {
        Log(IceLogLevel::Verbose, tag, text, e);
    }
    void D(const std::string& tag, const std::string& text, const std::exception& e) {
        Log(IceLogLevel::Debug, tag, text, e);
    }
    void I(const std::string& tag, const std::string& text, const std::exception& e) {
        Log(IceLogLevel::Info, tag, text, e);
    }
    void W(const std::string& tag, const std::string& text, const std::exception& e) {
        Log(IceLogLevel::Warning, tag, text, e);
    }
    void E(const std::string& tag, const std::string& text, const std::exception& e) {
        Log(IceLogLevel::Error, tag, text, e);
    }

    static char LevelToChar(IceLogLevel level);

    // 0 closes the file; a non-zero level opens it when it is closed.
    void SetLevel(IceLogLevel level);
    IceLogLevel GetLevel() const { return m_level.load(std::memory_order_relaxed); }
    // While logging is on, closes the current file and opens (truncates) the new one. Missing folders
    // of the path are created.
    void SetFileName(const std::string& name);

    void Start();
    void Stop();

    // Used while no file name is set: the user's home directory followed by
    // "/Library/Logs/KestrelvaneMediaGIPSVideo_Ice.log".
    static std::string DefaultFileName();

    // Where the time of each line comes from; tests put a fixed clock here. Null restores the system
    // clock.
    using Clock = void (*)(struct timeval* now);
    void SetClock(Clock clock);

  private:
    void LogText(IceLogLevel level, const std::string& tag, const char* text) {
        if (Logs(level)) Log(level, tag, std::string(text));
    }

    IceLog() = default;
    ~IceLog();
    IceLog(const IceLog&) = delete;
    IceLog& operator=(const IceLog&) = delete;

    void StartLocked();
    void StopLocked();
    void WriteLine(IceLogLevel level, const std::string& tag, const std::string& text);
    struct timeval Now() const;

    FILE* m_file = nullptr;
    CQvtCriticalSection m_lock;
    // Read by every caller without the lock so that a dropped line costs one comparison.
    std::atomic<IceLogLevel> m_level{IceLogLevel::None};
    std::string m_fileName;
    std::atomic<Clock> m_clock{nullptr};

    static std::atomic<IceLog*> s_instance;
    static CQvtCriticalSection s_lock;
};
