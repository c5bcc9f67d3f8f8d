#include "VLog.h"

#include "OSFile.h"
#include "OSThread.h"
#include "VLocked.h"
#include "ZBLock.h"
#include "ZBText.h"
#include "ZTDate.h"
#include "ZTLogLine.h"
#include "ZTMemory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

std::atomic<int> globalLogLevel{-1};
char const* VLog::tLogDirectory = "/tmp";
char const* VLog::tLogFile = "KestrelvaneMedia.log";
char const* VLog::tLogOldFile = "KestrelvaneMediaOld.log";

namespace {

char const endOfLineMarker = '\n';

std::atomic<OSFileHandle*> logFile{nullptr};
uint32_t logFileOffset = 0;  // guarded by mainLogLock
// Where the open log lives, chosen when it is opened; guarded by mainLogLock.
std::string logPath;
std::string oldLogPath;

// Made with the first use and kept as long as the code is loaded: closing the log while another
// thread is inside mainLog must not free the lock under it. A plain object, not a library object:
// the library's constants are gone after its stop, and the plug-in is unloaded after that.
ZBLock& mainLogLock() {
    static ZBLock lock("mainLogLock");
    return lock;
}

// Bounded writer into the line buffer.
struct Out {
    char* p;
    char* end;
    void put(char c) {
        if (p < end) *p++ = c;
    }
    void puts(char const* text, unsigned long limit) {
        for (unsigned long i = 0; text[i] && i < limit; ++i) put(text[i]);
    }
};

// The user's log folder in the shared directory, made when missing: a folder of the user's own that
// only the user may enter, never reached through a link. A name that someone else took (a folder of
// another user, a link, a file) is not used: the user then has no log, and the failure says why.
bool makeUserFolder(std::string const& folder, ZTString const*& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = ZTUnixError(errno);
        return false;
    }
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = ZTUnixError(errno);
        return false;
    }
    struct stat st {};
    bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    if (!ours)
        error = ZTUnixError(EPERM);
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        error = ZTUnixError(errno);
        ours = false;
    }
    ::close(fd);
    return ours;
}

// The paths of the log and its old file for this process's user; false (with the error) when the
// user's folder cannot be had.
bool choosePaths(ZTString const*& error) {
    if (std::strchr(VLog::tLogFile, '/')) {
        logPath = VLog::tLogFile;
        oldLogPath = VLog::tLogOldFile;
        return true;
    }
    std::string const folder = VLog::userFolder();
    logPath = folder + "/" + VLog::tLogFile;
    oldLogPath = folder + "/" + VLog::tLogOldFile;
    return makeUserFolder(folder, error);
}

// The log carries dialled digits: it is never reached through a link someone else placed there and
// is readable by its owner only. Every process of the user with the plug-in loaded writes the same
// file, each line in one write on a descriptor
// opened for appending, so the lines of several processes never mix. A file at the name that is
// not a plain file of our own with no other name is removed and made anew.
OSFileHandle* openLogFile(char const* path, bool empty, ZTString const*& error) {
    error = nullptr;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 &&
        (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        OSFile::removeFile(path);
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = ZTUnixError(errno);
            return nullptr;
        }
    } else {
        (void)::fchmod(fd, 0600);
        // Opening starts an empty log; the other processes' lines go on after ours.
        if (empty) (void)::ftruncate(fd, 0);
    }
    return new OSFileHandle(fd, ZTObject::modeRetained);
}

// Whether `file` is still the file at the log's name: another process may have rotated it away.
bool isAtLogName(OSFileHandle const* file) {
    struct stat open = {};
    struct stat named = {};
    return ::fstat(file->fd, &open) == 0 && ::stat(logPath.c_str(), &named) == 0 &&
           open.st_ino == named.st_ino && open.st_dev == named.st_dev;
}

void dropFile() {
    if (OSFileHandle* old = logFile.exchange(nullptr)) old->release();
}

char* putTwoDigits(char* p, unsigned v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

void rotate() {
    OSFileHandle* current = logFile.load();
    // Rotated already by another process: this one goes on in the new file.
    bool const ours = current && isAtLogName(current);
    dropFile();
    if (ours) {
        OSFile::removeFile(oldLogPath.c_str());
        OSFile::moveFile(logPath.c_str(), oldLogPath.c_str());
    }
    logFileOffset = 0;
    ZTString const* error = nullptr;
    OSFileHandle* file = openLogFile(logPath.c_str(), false, error);
    if (!file) {
        ZTLog(ZTLogError, "Failed to open Log file %s. %X", logPath.c_str(), error);
        return;
    }
    logFile.store(file);
}

}  // namespace

std::string VLog::userFolder() {
    return std::string(tLogDirectory) + "/KestrelvaneMedia-" + std::to_string(::geteuid());
}

void VLog::initMain() {
    VLocked held(mainLogLock());
    dropFile();
    ZTString const* error = nullptr;
    OSFileHandle* file = choosePaths(error) ? openLogFile(logPath.c_str(), true, error) : nullptr;
    if (!file) {
        ZTLog(ZTLogError, "Failed to open Log file %s. %X", logPath.c_str(), error);
        return;
    }
    ZTLog(ZTLogInfo, "Log file %s opened", logPath.c_str());
    off_t const end = ::lseek(file->fd, 0, SEEK_END);
    logFileOffset = end > 0 ? static_cast<uint32_t>(end) : 0;
    logFile.store(file);
}

void VLog::retireMain() {
    VLocked held(mainLogLock());
    dropFile();
}

void VLog::mainLog(char const* name, unsigned const* number, char const* text, int level,
                   va_list formatAndArguments) {
    va_list arguments;
    va_copy(arguments, formatAndArguments);
    char const* format = va_arg(arguments, char const*);
    mainLogV(name, number, text, level, format, arguments);
    va_end(arguments);
}

void VLog::mediaLogV(unsigned channelId, unsigned peerId, int level, char const* format, va_list arguments) {
    char name[24];
    char* p = ZTPutString("MEDIA-", name, name + sizeof name);
    p = ZTPutFixedNumber(channelId % 1000000, p, 6);
    if (peerId != 0) {
        *p++ = '-';
        p = ZTPutFixedNumber(peerId % 100, p, 2);
    }
    *p = '\0';
    mainLogV(name, nullptr, nullptr, level, format, arguments);
}

void VLog::mainLogV(char const* name, unsigned const* number, char const* text, int level, char const* format,
                    va_list formatArguments) {
    if (!logFile.load(std::memory_order_relaxed)) return;
    char line[kMaxLine + 1];
    Out o{line + 12, line + kMaxLine};  // the time goes in once the lock is held
    o.put(' ');
    o.put(static_cast<char>('0' + level));
    o.put(' ');
    o.puts(name ? name : "SYSTEM", kMaxLine);
    if (number) {
        char digits[7] = {0};
        unsigned v = *number % 1000000;
        for (int i = 5; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
        o.put('-');
        o.puts(digits, 6);
    }
    if (text) {
        o.put('(');
        o.puts(text, 64);
        o.put(')');
    }
    o.put(' ');
    if (format) {
        va_list arguments;
        va_copy(arguments, formatArguments);
        o.p = ZTFormLogLine(format, arguments, o.p, static_cast<unsigned long>(o.end - o.p));
        va_end(arguments);
    }
    char* p = o.p;
    *p++ = endOfLineMarker;
    unsigned long const length = static_cast<unsigned long>(p - line);

    VLocked held(mainLogLock());
    unsigned seconds = 0, micro = 0;
    OSGMTTime::readExactTime(&seconds, &micro);
    unsigned day = static_cast<unsigned>((int64_t(seconds) + ZTLocalTimeDelta()) % 86400 + 86400) % 86400;
    char* t = putTwoDigits(line, day / 3600);
    *t++ = ':';
    t = putTwoDigits(t, day / 60 % 60);
    *t++ = ':';
    t = putTwoDigits(t, day % 60);
    *t++ = '.';
    unsigned ms = micro / 1000 % 1000;
    *t++ = static_cast<char>('0' + ms / 100);
    putTwoDigits(t, ms % 100);

    OSFileHandle* file = logFile.load();
    if (!file) return;
    // One write of the whole line: with the descriptor appending, the system puts it after whatever
    // any process wrote last, in one piece.
    ssize_t const written = ::write(file->fd, line, length);
    if (written != static_cast<ssize_t>(length)) {
        ZTLog(ZTLogError, "log file writing failed. %X", ZTUnixError(written < 0 ? errno : ENOSPC));
        dropFile();
        return;
    }
    // Where this line ended: the file's length counts the lines of every process.
    off_t const end = ::lseek(file->fd, 0, SEEK_CUR);
    logFileOffset =
        end > 0 ? static_cast<uint32_t>(std::min<off_t>(end, UINT32_MAX)) : logFileOffset + length;
    if (logFileOffset > kRotateAbove) rotate();
}
