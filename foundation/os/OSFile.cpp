/*
 * Wraps the POSIX file calls, both for paths and for open descriptors. Operations that report a
 * reason for failure return null on success and an error string otherwise. Path functions either
 * make a system call directly or open a handle, work through it and release it; giving up the last
 * reference closes the descriptor. A handle's readData and writeData take explicit offsets, so
 * they do not depend on the file position. Whole files are written by rewrite, where the
 * writeToFile methods end up and which can replace the old file in one step.
 */
#include "OSFile.h"

#include "OSThread.h"
#include "ZBArray.h"
#include "ZBData.h"
#include "ZTDate.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Read and write for owner and group; the process umask can take bits away.
uint16_t const ZTFileCreateMask = 0660;
uint16_t const ZTFolderCreateMask = 0770;

ZTErrorConst const OSFile::notFoundError{"file is not found"};
ZTErrorConst const OSFile::isDirectoryError{"filename is a directory"};
ZTErrorConst const ZTUserNameNotFound{"User Name is not found in the OS registry"};
ZTErrorConst const ZTFileEOFError{"end of file error"};
ZTErrorConst const ZTFileWriteEOFError{"file write error or disk full"};
ZTErrorConst const OSFileHandle::FailedToReadError{"failed to read data"};
ZTErrorConst const OSFileHandle::FileLockedError{"file is locked"};
ZTErrorConst const LockWaitingNotImplementedError{"timed-out file locking is not supported on this platform"};
ZTErrorConst const OSFileHandle::EOFReadError{"reading beyond the EOF mark"};
ZTErrorConst const cannotMoveBetweenVolumesError{"cannot move a file to a different volume"};
ZTErrorConst const fileNameTooLongError{"file name is too long"};
ZTErrorConst const ZTBadFileNameError{"bad file name"};
// Interns these texts at load time, so ZTString::findError can turn a text back into its constant
// even before the error has occurred in this process.
static ZTErrorRegistrar const fileErrors{&OSFile::notFoundError,
                                         &OSFile::isDirectoryError,
                                         &ZTUserNameNotFound,
                                         &ZTFileEOFError,
                                         &ZTFileWriteEOFError,
                                         &OSFileHandle::FailedToReadError,
                                         &OSFileHandle::FileLockedError,
                                         &LockWaitingNotImplementedError,
                                         &OSFileHandle::EOFReadError,
                                         &cannotMoveBetweenVolumesError,
                                         &fileNameTooLongError,
                                         &ZTBadFileNameError};

ZTStringConst const OSFile::rootDirectoryPath{"/"};
ZTStringConst const OSFileHandle::ID{"OSFileHandle"};
ZTStringConst const ZTFileAttributes::modificationDateAttribute{"ZTModified"};
ZTStringConst const ZTFileAttributes::creationDateAttribute{"ZTCreated"};
ZTStringConst const ZTFileAttributes::sizeAttribute{"ZTFileSize"};
ZTStringConst const ZTFileAttributes::posixPermissionsAttribute{"ZTPermissions"};
static ZTString const* const loadTimeFileNames[] = {OSFile::rootDirectoryPath.get(),
                                                    OSFileHandle::ID.get(),
                                                    ZTFileAttributes::modificationDateAttribute.get(),
                                                    ZTFileAttributes::creationDateAttribute.get(),
                                                    ZTFileAttributes::sizeAttribute.get(),
                                                    ZTFileAttributes::posixPermissionsAttribute.get()};

bool OSFile::traceAll = false;
bool OSFile::useFastBSDDirCheck = false;
bool OSFileHandle::traceAll = false;

// Arguments are evaluated just when tracing is on. It expands to an if without braces, so a use
// directly before an else would capture that else.
#define FILE_TRACE(...) \
    if (OSFile::traceAll) ZTLog(ZTLogInfo, __VA_ARGS__)
#define HANDLE_TRACE(...) \
    if (OSFileHandle::traceAll) ZTLog(ZTLogInfo, __VA_ARGS__)

namespace {

ZTString const* lastError() {
    // errno is overwritten by later calls, so lastError() has to be called straight after the one
    // that failed.
    return ZTUnixError(errno);
}

// "path.extension" (just the path for a NULL extension).
struct WithExtension {
    ZBMutableData text;
    WithExtension(char const* path, char const* extension) {
        text.appendCString(path);
        text.appendPathExtension(extension);
        text.appendSymbol(0);
    }
    // Points into the buffer of this object. A temporary lives to the end of the full expression,
    // so passing the result straight to a call works, while keeping the pointer longer does not.
    char const* c() const { return text.chars(); }
};

bool statPath(char const* path, bool followLinks, struct stat& info) {
    return (followLinks ? stat(path, &info) : lstat(path, &info)) == 0;
}

}  // namespace

// --- attributes ---

ZTFileAttributes* ZTUnixReadFileAttributes(struct stat const& info, ZTObject::autoreleaseMode mode) {
    auto* attributes = new ZTFileAttributes(mode);
    attributes->setTimeStampForKey(static_cast<unsigned>(info.st_mtim.tv_sec),
                                   ZTFileAttributes::modificationDateAttribute);
    attributes->setTimeStampForKey(static_cast<unsigned>(info.st_ctim.tv_sec),
                                   ZTFileAttributes::creationDateAttribute);
    // Directories get no size entry, so fileSize() gives 0 for them.
    if (!S_ISDIR(info.st_mode))
        attributes->setNumberForKey(static_cast<long long>(info.st_size), ZTFileAttributes::sizeAttribute);
    return attributes;
}

int ZTFileAttributes::fileSize() const {
    ZTObject* value = objectForKey(sizeAttribute->getText());
    return value ? value->intValue() : 0;
}

unsigned ZTFileAttributes::fileModificationDate() const {
    ZTObject* value = objectForKey(modificationDateAttribute->getText());
    if (!value) return 0;
    if (value->classID() == ZTDate::ID.get()) return static_cast<ZTDate*>(value)->timeStamp;
    if (value->classID() == ZTString::ID.get())
        return ZTStringToTime(static_cast<ZTString*>(value)->getText());
    return 0;
}

// --- OSFile ---

bool OSFile::isRegularComponentName(char const* name, unsigned long length) {
    if (length == 0 || name[0] == '.') return false;
    for (unsigned long i = 0; i < length; ++i) {
        // Without the cast a byte of 0x80 or above could be negative where char is signed: 0xC3
        // would be -61, below 0x20, and UTF-8 names would be refused.
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == '/') return false;
    }
    return true;
}

ZTString const* OSFile::changeCurrentDirectoryPath(char const* path) {
    FILE_TRACE("OSFile::changeCurrentDirectoryPath: %s", path);
    return chdir(path) != 0 ? lastError() : nullptr;
}

ZTString const* OSFile::linkFile(char const* path, char const* to) {
    FILE_TRACE("OSFile::linkFile: %s -> %s", path, to);
    return link(path, to) != 0 ? lastError() : nullptr;
}

// Reads up to the end instead of asking for the size, which special files may report as 0. The
// pieces are appended to data, and those read before a failure stay there.
ZTString const* OSFile::readSpecialFileContents(ZBMutableData& data, char const* path) {
    FILE_TRACE("OSFile::readSpecial: %s", path);
    ZTString const* error = nullptr;
    OSFileHandle* handle = OSFileHandle::openForReading(path, error, ZTObject::modeRetained, false);
    if (!handle) return error;
    for (;;) {
        char piece[4096];
        ssize_t n;
        {
            ZBActivity activity("file reading");
            n = ::read(handle->fd, piece, sizeof piece);
        }
        // A signal that interrupts the read is no failure, so the loop tries again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = lastError();
        if (n <= 0) break;
        data.appendBytes(piece, static_cast<unsigned long>(n));
    }
    handle->release();
    return error;
}

unsigned OSFile::getFileModDate(char const* path, bool followLinks) {
    FILE_TRACE("OSFile::getFileModDate: %s", path);
    struct stat info;
    return statPath(path, followLinks, info) ? static_cast<unsigned>(info.st_mtim.tv_sec) : 0;
}

unsigned OSFile::getFileSize(char const* path, bool followLinks) {
    struct stat info;
    if (!statPath(path, followLinks, info)) return OSFileHandle::BadFileSize;
    // A size of 4294967295 bytes or more is reported by the same value as a failed stat, so this
    // result does not tell the two apart.
    return info.st_size >= 0xFFFFFFFFll ? OSFileHandle::BadFileSize : static_cast<unsigned>(info.st_size);
}

ZTFileAttributes* OSFile::readFileAttributes(char const* path, bool followLinks,
                                             ZTObject::autoreleaseMode mode) {
    FILE_TRACE("OSFile::readFileAttributes: %s", path);
    struct stat info;
    return statPath(path, followLinks, info) ? ZTUnixReadFileAttributes(info, mode) : nullptr;
}

bool OSFile::directoryIsEmpty(char const* path) {
    DIR* dir = opendir(path);
    if (!dir) return false;
    bool empty = true;
    // Names with a leading dot are passed over, so a directory that holds just ".cache" is
    // reported empty, although rmdir would refuse it.
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') {
            empty = false;
            break;
        }
    closedir(dir);
    FILE_TRACE("OSFile::directoryIsEmpty(%s): %s", empty ? "empty" : "not", path);
    return empty;
}

ZTString const* OSFile::setFileOwner(char const* path, char const* userName, bool) {
    FILE_TRACE("OSFile::setFileOwner(%s): %s", userName, path);
    int uid = OSProcess::getUserID(userName);
    if (uid < 0) return ZTUserNameNotFound;
    // A group of -1 tells chown to leave the group as it is.
    return chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(-1)) != 0 ? lastError() : nullptr;
}

ZTString const* OSFile::readFileContents(ZBMutableData& data, char const* path, bool flag) {
    ZTString const* error = nullptr;
    OSFileHandle* handle = OSFileHandle::openForReading(path, error, ZTObject::modeRetained, flag);
    if (!handle) return error;
    unsigned size = handle->size(error);
    if (!error) {
        if (size == 0) {
            data.setLength(0);
        } else {
            // The size was measured just before. If the file has shrunk since, readData returns
            // the EOF error; if it has grown, the extra bytes are left out.
            data.setLength(size);
            error = handle->readData(0, data.bytes, size);
        }
    }
    handle->release();
    return error;
}

ZTString const* OSFile::createFile(char const* path) {
    FILE_TRACE("OSFile::createFile: %s", path);
    ZBActivity activity("creating a file");
    // O_EXCL makes this fail for a path that exists, so an existing file is never emptied.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, ZTFileCreateMask);
    if (fd < 0) return lastError();
    ::close(fd);
    return nullptr;
}

ZTString const* OSFile::append(char const* path, void const* data, unsigned long length) {
    ZTString const* error = nullptr;
    OSFileHandle* handle = OSFileHandle::openForWriting(path, error, ZTObject::modeRetained);
    if (!handle && error == notFoundError.get()) {
        // The file is made empty and then opened again in the normal way. If someone else creates
        // it after the first attempt, createFile fails and its error is returned.
        error = createFile(path);
        if (!error) handle = OSFileHandle::openForWriting(path, error, ZTObject::modeRetained);
    }
    if (!handle) return error;
    unsigned size = handle->size(error);
    // Writes at the end just measured: with 100 bytes in the file, 20 new ones go to 100 to 119.
    // Measuring and writing are two steps, so callers that append to one file at the same time
    // need a lock around them.
    if (!error) error = handle->writeData(size, data, length);
    handle->release();
    return error;
}

ZTString const* OSFile::createDirectory(char const* path) {
    FILE_TRACE("OSFile::createDirectory: %s", path);
    ZBActivity activity("creating a directory");
    return mkdir(path, ZTFolderCreateMask) != 0 ? lastError() : nullptr;
}

ZTString const* OSFile::removeFile(char const* path) {
    FILE_TRACE("OSFile::removeFile: %s", path);
    ZBActivity activity("deleting a file");
    return unlink(path) != 0 ? lastError() : nullptr;
}

ZTString const* OSFile::moveFile(char const* path, char const* to) {
    FILE_TRACE("OSFile::moveFile: %s -> %s", path, to);
    ZBActivity activity("renaming a file");
    return rename(path, to) != 0 ? lastError() : nullptr;
}

bool OSFile::objectExists(char const* path, bool* isDirectory) {
    FILE_TRACE("OSFile::objectExists: %s", path);
    ZBActivity activity("looking for a file");
    struct stat info;
    // stat follows links, so a link whose target is gone counts as missing. *isDirectory is then
    // left as it was, and the callers here therefore start with false.
    if (stat(path, &info) != 0) return false;
    if (isDirectory) *isDirectory = S_ISDIR(info.st_mode);
    return true;
}

bool OSFile::directoryExists(char const* path) {
    bool directory = false;
    return objectExists(path, &directory) && directory;
}

bool OSFile::fileExists(char const* path) {
    bool directory = false;
    return objectExists(path, &directory) && !directory;
}

ZTArray* OSFile::readDirectoryContents(char const* path, ZTObject::autoreleaseMode mode) {
    ZBActivity activity("reading a directory");
    DIR* dir = opendir(path);
    if (!dir) {
        FILE_TRACE("OSFile::readDirectoryContents(%d): %s", 0, path);
        return nullptr;
    }
    auto* names = new ZTArray(0, mode);
    while (dirent* entry = readdir(dir)) {
        char const* n = entry->d_name;
        // Just the two standard entries are left out; hidden names are kept, and the order is that
        // of readdir, which is not sorted.
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        names->addCString(n);
    }
    closedir(dir);
    FILE_TRACE("OSFile::readDirectoryContents(%d): %s", int(names->count()), path);
    return names;
}

ZTString const* OSFile::removeFileIfExists(char const* path) {
    // A missing file counts as success, and so does a path that names a directory, which is left
    // alone.
    return fileExists(path) ? removeFile(path) : nullptr;
}

ZTString const* OSFile::moveFileIfExists(char const* path, char const* to) {
    return fileExists(path) ? moveFile(path, to) : nullptr;
}

ZTString const* OSFile::moveDirectoryIfExists(char const* path, char const* to) {
    return directoryExists(path) ? moveDirectory(path, to) : nullptr;
}

// Creates the parents of path but not path itself. For "/a/b/c/f" with just "/a" present, the
// calls go up through "/a/b/c" and "/a/b" until the parent is "/a", then create "/a/b" and
// "/a/b/c" on the way back. The first failure ends it.
ZTString const* OSFile::createIntermediateDirectories(char const* path) {
    ZBMutableData parent;
    parent.appendCString(path);
    parent.deleteLastPathComponent();
    if (parent.length == 0) return nullptr;
    parent.appendSymbol(0);
    if (directoryExists(parent.chars())) return nullptr;
    if (ZTString const* error = createIntermediateDirectories(parent.chars())) return error;
    return createDirectory(parent.chars());
}

ZTString const* OSFile::createDirectoryWithIntermediate(char const* path) {
    if (ZTString const* error = createIntermediateDirectories(path)) return error;
    return createDirectory(path);
}

ZTString const* OSFile::createDirectoryIfNotExists(char const* path) {
    return directoryExists(path) ? nullptr : createDirectoryWithIntermediate(path);
}

// Writes, flushes and closes; the first failure of the three is the result.
static ZTString const* writeSyncClose(int fd, void const* data, unsigned long length) {
    ZTString const* error = nullptr;
    if (length) {
        // There is one write: a short count, as on a full disk, is an error and is not continued.
        ssize_t n = ::write(fd, data, length);
        if (n < 0)
            error = lastError();
        else if (static_cast<unsigned long>(n) != length)
            error = ZTFileWriteEOFError;
    }
    // Flushing and closing go ahead after a failed write too, so the descriptor is not leaked, and
    // the test of error keeps the first failure. Both can report trouble that write did not see.
    if (fsync(fd) != 0 && !error) error = lastError();
    if (::close(fd) != 0 && !error) error = lastError();
    ZTMarkCloseFD(fd);
    return error;
}

static unsigned rewriteCounter = 0;

// Mode 1 writes a temporary file and renames it over path, so a reader sees the old contents or
// the new, not a mixture. Any other mode empties path and writes in place, which leaves a partial
// file if the write fails.
ZTString const* OSFile::rewrite(char const* path, void const* data, unsigned long length, ZTWriteMode mode) {
    ZBActivity activity("rewriting a file");
    if (mode != 1) {
        FILE_TRACE("OSFile::rewrite(%d): %s", int(length), path);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ZTFileCreateMask);
        if (fd < 0) return lastError();
        ZTMarkOpenFD(fd);
        return writeSyncClose(fd, data, length);
    }
    unsigned micro = 0;
    OSGMTTime::readExactTime(nullptr, &micro);
    ZBMutableData temporary;
    // The name is path plus a suffix, so the temporary file lies in the same directory and rename
    // stays within one file system.
    temporary.appendCString(path);
    temporary.appendSymbol('.');
    // With the counter at 3 and 250 microseconds the suffix is 3 + 2500 + 1 = 2504. The counter
    // separates calls that read the same time.
    temporary.appendUnsigned64(rewriteCounter + micro * 10u + 1u);
    temporary.appendSymbol(0);
    ++rewriteCounter;
    FILE_TRACE("OSFile::rewrite(%d): %s(%s)", int(length), path, temporary.chars());
    // O_EXCL: never write through a name that someone else put there.
    int fd = open(temporary.chars(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, ZTFileCreateMask);
    if (fd < 0) return lastError();
    ZTMarkOpenFD(fd);
    // The data has to be flushed before the rename: otherwise a crash could leave path naming a
    // file whose contents never reached the disk.
    ZTString const* error = writeSyncClose(fd, data, length);
    if (!error && rename(temporary.chars(), path) != 0) error = lastError();
    // path has not been touched yet, so just the temporary file is removed. error was taken from
    // errno before this call could change it.
    if (error) unlink(temporary.chars());
    return error;
}

ZTString const* OSFile::removeDirectoryContents(char const* path) {
    // The list is complete before the first deletion, so removing entries does not disturb the
    // directory scan.
    ZTArray* names = readDirectoryContents(path, ZTObject::modeRetained);
    if (!names) return nullptr;
    ZTString const* error = nullptr;
    for (unsigned i = 0; i < names->count() && !error; ++i) {
        ZBMutableData child;
        child.appendCString(path);
        child.appendComponentAsPath(names->cStringAtIndex(i), '/');
        child.appendSymbol(0);
        bool directory = false;
        if (!objectExists(child.chars(), &directory)) continue;
        error = directory ? removeDirectory(child.chars(), true) : removeFile(child.chars());
    }
    names->release();
    return error;
}

ZTString const* OSFile::removeDirectory(char const* path, bool recursive) {
    // rmdir accepts an empty directory only, so the contents go first; this function and
    // removeDirectoryContents call each other down the tree.
    if (recursive)
        if (ZTString const* error = removeDirectoryContents(path)) return error;
    FILE_TRACE("OSFile::removeDirectory: %s", path);
    ZBActivity activity("deleting a directory");
    return rmdir(path) != 0 ? lastError() : nullptr;
}

ZTString const* OSFile::removeDirectoryIfExists(char const* path, bool recursive) {
    return directoryExists(path) ? removeDirectory(path, recursive) : nullptr;
}

ZTString const* OSFile::removeFile(char const* path, char const* extension) {
    return removeFile(WithExtension(path, extension).c());
}
ZTString const* OSFile::removeFileIfExists(char const* path, char const* extension) {
    return removeFileIfExists(WithExtension(path, extension).c());
}
bool OSFile::fileExists(char const* path, char const* extension) {
    return fileExists(WithExtension(path, extension).c());
}
ZTString const* OSFile::moveFile(char const* path, char const* to, char const* extension) {
    return moveFile(WithExtension(path, extension).c(), WithExtension(to, extension).c());
}
ZTString const* OSFile::moveDirectory(char const* path, char const* to, char const* extension) {
    return moveDirectory(WithExtension(path, extension).c(), WithExtension(to, extension).c());
}
ZTString const* OSFile::moveFileIfExists(char const* path, char const* to, char const* extension) {
    return moveFileIfExists(WithExtension(path, extension).c(), WithExtension(to, extension).c());
}
ZTString const* OSFile::moveDirectoryIfExists(char const* path, char const* to, char const* extension) {
    return moveDirectoryIfExists(WithExtension(path, extension).c(), WithExtension(to, extension).c());
}
ZTString const* OSFile::changeFileExtension(char const* path, char const* oldExtension,
                                            char const* newExtension) {
    // path comes without its extension: "doc" with "txt" and "bak" renames doc.txt to doc.bak.
    return moveFile(WithExtension(path, oldExtension).c(), WithExtension(path, newExtension).c());
}

// --- OSFileHandle ---

OSFileHandle::OSFileHandle(int descriptor, autoreleaseMode mode) : ZTObject(mode), fd(descriptor) {
    ZTMarkOpenFD(descriptor);
}

OSFileHandle::~OSFileHandle() {
    closeFile();
}

ZTString const* OSFileHandle::classID() const {
    return ID;
}

// All openers below end here. A null result goes with a set error, and error is cleared at the
// start, so a caller may test either.
OSFileHandle* OSFileHandle::openFile(char const* path, int flags, ZTString const*& error,
                                     autoreleaseMode mode) {
    error = nullptr;
    int descriptor;
    {
        ZBActivity activity("file opening");
        descriptor = open(path, flags | O_CLOEXEC, ZTFileCreateMask);
    }
    if (descriptor < 0) {
        // Taken before the trace, since logging could change errno.
        error = lastError();
        HANDLE_TRACE("OSFileHandle::openFile(<failed>) %s(%h)", path, flags);
        return nullptr;
    }
    HANDLE_TRACE("OSFileHandle::openFile(%d) %s(%h)", descriptor, path, flags);
    return new OSFileHandle(descriptor, mode);
}

OSFileHandle* OSFileHandle::openForReading(char const* path, ZTString const*& error, autoreleaseMode mode,
                                           bool) {
    return openFile(path, O_RDONLY, error, mode);
}
OSFileHandle* OSFileHandle::openForWriting(char const* path, ZTString const*& error, autoreleaseMode mode) {
    return openFile(path, O_WRONLY, error, mode);
}
OSFileHandle* OSFileHandle::openForUpdating(char const* path, ZTString const*& error, autoreleaseMode mode) {
    return openFile(path, O_RDWR, error, mode);
}
OSFileHandle* OSFileHandle::openForUpdatingNew(char const* path, ZTString const*& error,
                                               autoreleaseMode mode) {
    return openFile(path, O_RDWR | O_CREAT | O_EXCL, error, mode);
}

unsigned OSFileHandle::size(ZTString const*& error) {
    HANDLE_TRACE("OSFileHandle::size(%d)", fd);
    error = nullptr;
    off_t end;
    // Moves the file position to the end, which does not matter to readData and writeData because
    // they pass explicit offsets.
    do end = lseek(fd, 0, SEEK_END);
    while (end < 0 && errno == EINTR);
    if (end < 0) {
        error = errno ? lastError() : FailedToReadError.get();
        return BadFileSize;
    }
    // A size that does not fit gives BadFileSize with error left null; just a failed lseek sets
    // error.
    return end >= off_t(BadFileSize) ? BadFileSize : static_cast<unsigned>(end);
}

ZTString const* OSFileHandle::truncateAt(unsigned newSize) {
    HANDLE_TRACE("OSFileHandle::truncateAt(%d) size=%d", fd, int(newSize));
    int rc;
    do rc = ftruncate(fd, off_t(newSize));
    while (rc < 0 && errno == EINTR);
    return rc < 0 ? lastError() : nullptr;
}

ZTString const* OSFileHandle::readData(unsigned offset, void* buffer, unsigned long count) {
    if (count == 0) return nullptr;
    HANDLE_TRACE("OSFileHandle::readData(%d) %d from %d", fd, int(count), int(offset));
    ZBActivity activity("file reading");
    ssize_t n = pread(fd, buffer, count, off_t(offset));
    if (n < 0) return lastError();
    // A short read is an error, though the bytes that came are in the buffer: 20 bytes from offset
    // 90 of a 100-byte file give n = 10 and the EOF error.
    return static_cast<unsigned long>(n) < count ? ZTFileEOFError.get() : nullptr;
}

ZTString const* OSFileHandle::readDataNoLengthCheck(ZBMutableData& data, unsigned offset,
                                                    unsigned long count) {
    data.setLength(count);
    return count ? readData(offset, data.bytes, count) : nullptr;
}

ZTString const* OSFileHandle::writeData(unsigned offset, void const* data, unsigned long length) {
    if (length == 0) return nullptr;
    HANDLE_TRACE("OSFileHandle::writeData(%d) %d from %d", fd, int(length), int(offset));
    ZBActivity activity("file writing");
    ssize_t n = pwrite(fd, data, length, off_t(offset));
    if (n < 0) return lastError();
    return static_cast<unsigned long>(n) < length ? ZTFileWriteEOFError.get() : nullptr;
}

ZTString const* OSFileHandle::writeData(unsigned offset, ZBData const& data) {
    return writeData(offset, data.bytes, data.length);
}

ZTString const* OSFileHandle::synchronize() {
    HANDLE_TRACE("OSFileHandle::synchronize(%d)", fd);
    ZBActivity activity("file synching");
    return fsync(fd) != 0 ? lastError() : nullptr;
}

// These locks belong to the process: they do not keep out another handle of the same process, and
// closing any descriptor of the file drops the process's locks on it.
static ZTString const* recordLock(int fd, short type, unsigned start, unsigned end, bool wait) {
    struct flock region;
    std::memset(&region, 0, sizeof region);
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = off_t(start);
    // end is exclusive: 100 and 150 lock 50 bytes, 100 to 149. An end that is not above start
    // gives length 0, which fcntl takes as up to the end of the file however far it grows.
    region.l_len = end > start ? off_t(end - start) : 0;
    int rc;
    do rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &region);
    while (rc < 0 && errno == EINTR && wait);
    if (rc == 0) return nullptr;
    if (errno == EACCES || errno == EAGAIN) return OSFileHandle::FileLockedError;
    return lastError();
}

ZTString const* OSFileHandle::lockRegion(unsigned start, unsigned end, ZTLockType type, unsigned timeout) {
    HANDLE_TRACE("OSFileHandle::lockRegion(%d) %d from %d", fd, int(start), int(end));
    // 0 tries once and 0xFFFFFFFF waits without limit; a timeout in between is refused.
    if (timeout != 0 && timeout != 0xFFFFFFFFu) return LockWaitingNotImplementedError;
    // Type 1 is the exclusive lock and needs a descriptor open for writing; the shared one needs
    // it open for reading.
    return recordLock(fd, type == 1 ? F_WRLCK : F_RDLCK, start, end, timeout == 0xFFFFFFFFu);
}

ZTString const* OSFileHandle::unlockRegion(unsigned start, unsigned end) {
    HANDLE_TRACE("OSFileHandle::unlockRegion(%d) %d from %d", fd, int(start), int(end));
    return recordLock(fd, F_UNLCK, start, end, false);
}

// flock covers the whole file and belongs to the open file, not to the process, so two handles on
// one file can exclude each other. On Linux it is independent of the record locks of lockRegion
// for local files.
ZTString const* OSFileHandle::lockFile(ZTLockType type, unsigned timeout) {
    HANDLE_TRACE("OSFileHandle::lockFile(%d)", fd);
    if (timeout != 0 && timeout != 0xFFFFFFFFu) return LockWaitingNotImplementedError;
    int operation = (type == 1 ? LOCK_EX : LOCK_SH) | (timeout == 0xFFFFFFFFu ? 0 : LOCK_NB);
    int rc;
    do rc = flock(fd, operation);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return nullptr;
    return errno == EWOULDBLOCK ? FileLockedError.get() : lastError();
}

ZTString const* OSFileHandle::unlockFile() {
    HANDLE_TRACE("OSFileHandle::unlockFile(%d)", fd);
    return flock(fd, LOCK_UN) != 0 ? lastError() : nullptr;
}

void OSFileHandle::closeFile() {
    if (fd < 0) return;
    HANDLE_TRACE("OSFileHandle::closeFile(%d)", fd);
    {
        ZBActivity activity("file closing");
        ::close(fd);
        ZTMarkCloseFD(fd);
    }
    // Marks the handle as closed, so the destructor or a second call does nothing. Otherwise it
    // could close the same number after another open had received it.
    fd = -1;
}

// --- objects into files ---

ZTString const* ZTObject::writeToFile(char const* path, ZTWriteMode mode) const {
    ZTString const* text = description();
    ZTString const* error = OSFile::rewrite(path, text->getText(), std::strlen(text->getText()), mode);
    text->release();
    return error;
}

ZTString const* ZTString::writeToFile(char const* path, ZTWriteMode mode) const {
    return OSFile::rewrite(path, getText(), std::strlen(getText()), mode);
}

ZTString const* ZBData::storeInFile(char const* path, ZTWriteMode mode) const {
    // Uses the stored length, so zero bytes inside the data are written too, unlike with strings.
    return OSFile::rewrite(path, bytes, length, mode);
}

ZTString const* ZTData::writeToFile(char const* path, ZTWriteMode mode) const {
    return storeInFile(path, mode);
}
ZTString const* ZTMutableData::writeToFile(char const* path, ZTWriteMode mode) const {
    return storeInFile(path, mode);
}
