/*
 * Writes log lines to one file shared by the whole process. A line is first compared with the
 * level without a lock; WriteLine then takes m_lock, formats the line and flushes it. SetLevel,
 * SetFileName, Start and Stop open or close the file under that same lock, and the methods ending
 * in Locked expect the caller to hold it already. A separate static lock covers creating and
 * releasing the instance.
 */
#include "IceLog.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

std::atomic<IceLog*> IceLog::s_instance{nullptr};
CQvtCriticalSection IceLog::s_lock;

namespace {

// HOME wins when it is set and not empty, then the directory in the user's passwd entry, then
// /tmp.
std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when the user has no entry, and leaves found null. The directory
    // text lies in buffer, so it must be copied into the returned string before this function
    // ends.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/tmp";
}

}  // namespace

IceLog& IceLog::Instance() {
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // object.
    IceLog* log = s_instance.load(std::memory_order_acquire);
    if (log != nullptr) return *log;
    std::lock_guard<CQvtCriticalSection> hold(s_lock);
    // Looked at again because another thread may have created the log while this one waited for
    // the lock.
    log = s_instance.load(std::memory_order_relaxed);
    if (log == nullptr) {
        log = new IceLog();
        s_instance.store(log, std::memory_order_release);
    }
    return *log;
}

void IceLog::Release() {
    IceLog* log = nullptr;
    {
        std::lock_guard<CQvtCriticalSection> hold(s_lock);
        // The pointer is taken out under the lock and deleted after it, so closing the file does
        // not hold up Instance().
        log = s_instance.exchange(nullptr, std::memory_order_acq_rel);
    }
    delete log;
}

IceLog::~IceLog() {
    Stop();
}

std::string IceLog::DefaultFileName() {
    return HomeDirectory() + "/Library/Logs/KestrelvaneMediaGIPSVideo_Ice.log";
}

char IceLog::LevelToChar(IceLogLevel level) {
    switch (level) {
        case IceLogLevel::None:
            return 'N';
        case IceLogLevel::Error:
            return 'E';
        case IceLogLevel::Warning:
            return 'W';
        case IceLogLevel::Info:
            return 'I';
        case IceLogLevel::Debug:
            return 'D';
        case IceLogLevel::Verbose:
            return 'V';
    }
    return '?';
}

void IceLog::SetClock(Clock clock) {
    m_clock.store(clock, std::memory_order_relaxed);
}

struct timeval IceLog::Now() const {
    struct timeval now {};
    Clock clock = m_clock.load(std::memory_order_relaxed);
    if (clock != nullptr) {
        clock(&now);
    } else {
        gettimeofday(&now, nullptr);
    }
    return now;
}

void IceLog::Log(IceLogLevel level, const std::string& tag, const std::string& text) {
    // With the threshold at Info (3), a Debug line (4) stops here and a Warning line (2) goes on.
    if (static_cast<int32_t>(level) > static_cast<int32_t>(m_level.load(std::memory_order_relaxed))) return;
    WriteLine(level, tag, text);
}

void IceLog::Log(IceLogLevel level, const std::string& tag, const std::string& text,
                 const std::exception& e) {
    if (static_cast<int32_t>(level) > static_cast<int32_t>(m_level.load(std::memory_order_relaxed))) return;
    WriteLine(level, tag, text);
    WriteLine(level, tag, e.what());
}

void IceLog::WriteLine(IceLogLevel level, const std::string& tag, const std::string& text) {
    std::lock_guard<CQvtCriticalSection> hold(m_lock);
    // A line can pass the level check and still find no file, after Stop() or a failed open; it is
    // dropped silently.
    if (m_file == nullptr) return;
    struct timeval now = Now();
    time_t seconds = now.tv_sec;
    struct tm local {};
    localtime_r(&seconds, &local);
    char stamp[32];
    size_t length = strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    // strftime writes eight characters such as "09:05:07"; 45678 us / 1000 = 45 is then appended
    // as ":045".
    snprintf(stamp + length, sizeof stamp - length, ":%03d", static_cast<int>(now.tv_usec / 1000));
    fprintf(m_file, "[%s %c %6s] %s\n", stamp, LevelToChar(level), tag.c_str(), text.c_str());
    // Flushed line by line, so that earlier lines are not left in the stdio buffer if the process
    // dies.
    fflush(m_file);
}

void IceLog::StartLocked() {
    // An open file is kept with its contents; only opening a closed one truncates it.
    if (m_file != nullptr) return;
    const std::string name = m_fileName.empty() ? DefaultFileName() : m_fileName;
    std::error_code ignored;
    std::filesystem::path parent = std::filesystem::path(name).parent_path();
    // A bare file name has no parent to create. A failure here needs no handling of its own,
    // because fopen then fails too and the log stays without a file.
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    m_file = fopen(name.c_str(), "w");
    if (m_file == nullptr) return;
    struct timeval now = Now();
    time_t seconds = now.tv_sec;
    struct tm local {};
    localtime_r(&seconds, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    fprintf(m_file, "Start ICE log %s\n", stamp);
}

void IceLog::StopLocked() {
    if (m_file == nullptr) return;
    fclose(m_file);
    m_file = nullptr;
}

// Opens the file at any level, None included; the level still decides which lines are written.
void IceLog::Start() {
    std::lock_guard<CQvtCriticalSection> hold(m_lock);
    StartLocked();
}

void IceLog::Stop() {
    std::lock_guard<CQvtCriticalSection> hold(m_lock);
    StopLocked();
}

void IceLog::SetLevel(IceLogLevel level) {
    std::lock_guard<CQvtCriticalSection> hold(m_lock);
    // Setting the level it already has leaves the file alone, so a file closed by Stop() is not
    // reopened this way.
    if (level == m_level.load(std::memory_order_relaxed)) return;
    m_level.store(level, std::memory_order_relaxed);
    if (level == IceLogLevel::None) {
        StopLocked();
    } else {
        // Between two non-zero levels the file is normally open already, and StartLocked then
        // leaves it as it is.
        StartLocked();
    }
}

void IceLog::SetFileName(const std::string& name) {
    std::lock_guard<CQvtCriticalSection> hold(m_lock);
    if (name == m_fileName) return;
    m_fileName = name;
    // While the log is off the name is only remembered for the next start. When it is on, the old
    // file has to be closed first, since StartLocked does nothing while one is open.
    if (m_level.load(std::memory_order_relaxed) != IceLogLevel::None) {
        StopLocked();
        StartLocked();
    }
}
