// File layer on POSIX calls: static operations on paths, an open-file object that reads and writes
// at explicit offsets with record and whole-file locks, and a file's attributes.
#pragma once

#include "ZBDictionary.h"
#include "ZTObject.h"

// A forward declaration is enough because the header takes struct stat by reference; a source file
// that reads its fields must include the system header itself.
struct stat;
typedef int ZTLockType;  // 1 exclusive, anything else shared

// Read and write for owner and group, nothing for others. If the value goes to open(), the process
// umask still takes bits away: with umask 022, 0660 becomes 0640.
extern uint16_t const ZTFileCreateMask;    // 0660
// Directories need the execute bits too, since without them the names inside cannot be looked up.
extern uint16_t const ZTFolderCreateMask;  // 0770

class ZTFileAttributes : public ZTSDictionary {
  public:
    explicit ZTFileAttributes(autoreleaseMode mode = modeRetained) : ZTSDictionary(mode) {}
    int fileSize() const;
    unsigned fileModificationDate() const;
    static ZTStringConst const modificationDateAttribute, creationDateAttribute, sizeAttribute,
        posixPermissionsAttribute;
};

ZTFileAttributes* ZTUnixReadFileAttributes(struct stat const& info, ZTObject::autoreleaseMode mode);

class OSFile {
  public:
    static bool isRegularComponentName(char const* name, unsigned long length);
    // The path is ignored and the answer is fixed: names that differ in case are different files.
    // objectExistsStrictCase() rests on this rule.
    static bool fileSystemIsCaseSensitive(char const*) { return true; }
    static bool fileSystemIsThreadSafe(char const*) { return true; }
    static ZTString const* changeCurrentDirectoryPath(char const* path);
    static ZTString const* linkFile(char const* path, char const* to);
    static ZTString const* readSpecialFileContents(ZBMutableData& data, char const* path);
    static unsigned getFileModDate(char const* path, bool followLinks);
    static unsigned getFileSize(char const* path, bool followLinks);
    static ZTFileAttributes* readFileAttributes(char const* path, bool followLinks,
                                                ZTObject::autoreleaseMode mode);
    static bool directoryIsEmpty(char const* path);
    static ZTString const* setFileOwner(char const* path, char const* userName, bool);
    static ZTString const* readFileContents(ZBMutableData& data, char const* path, bool);
    static ZTString const* createFile(char const* path);
    static ZTString const* append(char const* path, void const* data, unsigned long length);
    static ZTString const* createDirectory(char const* path);
    static ZTString const* removeFile(char const* path);
    static ZTString const* moveFile(char const* path, char const* to);
    // Directories go through moveFile() unchanged, so a change there affects both kinds of move.
    static ZTString const* moveDirectory(char const* path, char const* to) { return moveFile(path, to); }
    static bool objectExists(char const* path, bool* isDirectory);
    // With case-sensitive names a plain lookup already matches the exact spelling, so no second
    // comparison with the directory entry is needed.
    static bool objectExistsStrictCase(char const* path, bool* isDirectory) {
        return objectExists(path, isDirectory);
    }
    static bool directoryExists(char const* path);
    static bool fileExists(char const* path);
    static ZTArray* readDirectoryContents(char const* path, ZTObject::autoreleaseMode mode);
    static ZTString const* removeFileIfExists(char const* path);
    static ZTString const* moveFileIfExists(char const* path, char const* to);
    static ZTString const* moveDirectoryIfExists(char const* path, char const* to);
    static ZTString const* createIntermediateDirectories(char const* path);
    static ZTString const* createDirectoryWithIntermediate(char const* path);
    static ZTString const* createDirectoryIfNotExists(char const* path);
    // Replaces the whole file; mode 1 writes a temporary file beside it and renames it over.
    static ZTString const* rewrite(char const* path, void const* data, unsigned long length,
                                   ZTWriteMode mode);
    static ZTString const* removeDirectoryContents(char const* path);
    static ZTString const* removeDirectory(char const* path, bool recursive);
    static ZTString const* removeDirectoryIfExists(char const* path, bool recursive);

    // The same on path "." extension (both names for the moves).
    static ZTString const* removeFile(char const* path, char const* extension);
    static ZTString const* removeFileIfExists(char const* path, char const* extension);
    static bool fileExists(char const* path, char const* extension);
    // The number of arguments decides the meaning: moveFile("a", "b") moves a to b, while
    // moveFile("a", "b", "txt") moves a.txt to b.txt. In the file removals above, the second
    // argument is already the extension.
    static ZTString const* moveFile(char const* path, char const* to, char const* extension);
    static ZTString const* moveDirectory(char const* path, char const* to, char const* extension);
    static ZTString const* moveFileIfExists(char const* path, char const* to, char const* extension);
    static ZTString const* moveDirectoryIfExists(char const* path, char const* to, char const* extension);
    static ZTString const* changeFileExtension(char const* path, char const* oldExtension,
                                               char const* newExtension);

    static bool traceAll;
    // A POSIX rename changes the directory entry and leaves open descriptors attached to the same
    // file, so a file need not be closed before it is moved.
    static bool const canRenameOpenFiles = true;
    static bool const hardLinksSupported = true;
    static bool useFastBSDDirCheck;
    static ZTStringConst const rootDirectoryPath;
    static ZTErrorConst const notFoundError, isDirectoryError;
};

// No current position is declared here. Reads and writes pass their offset in the call, so one
// user of a handle does not move another's place.
class OSFileHandle : public ZTObject {
  public:
    OSFileHandle(int fd, autoreleaseMode mode);
    ~OSFileHandle() override;
    ZTString const* classID() const override;

    // The return value carries the new object, so the error has to come back through the reference
    // argument; the same holds for the open variants below.
    static OSFileHandle* openFile(char const* path, int flags, ZTString const*& error, autoreleaseMode mode);
    static OSFileHandle* openForReading(char const* path, ZTString const*& error, autoreleaseMode mode, bool);
    static OSFileHandle* openForWriting(char const* path, ZTString const*& error, autoreleaseMode mode);
    static OSFileHandle* openForUpdating(char const* path, ZTString const*& error, autoreleaseMode mode);
    static OSFileHandle* openForUpdatingNew(char const* path, ZTString const*& error, autoreleaseMode mode);

    unsigned size(ZTString const*& error);
    ZTString const* truncateAt(unsigned size);
    // The signature has no count of bytes read, so a caller can learn of a short read through the
    // error alone.
    ZTString const* readData(unsigned offset, void* buffer, unsigned long size);
    ZTString const* readDataNoLengthCheck(ZBMutableData& data, unsigned offset, unsigned long size);
    ZTString const* writeData(unsigned offset, void const* data, unsigned long length);
    ZTString const* writeData(unsigned offset, ZBData const& data);
    ZTString const* synchronize();
    // The region is given by start and end, not by start and length as in the read and write
    // calls. No lock object is returned, so unlockRegion() has to name the region again.
    ZTString const* lockRegion(unsigned start, unsigned end, ZTLockType type, unsigned timeout);
    ZTString const* unlockRegion(unsigned start, unsigned end);
    ZTString const* lockFile(ZTLockType type, unsigned timeout);
    ZTString const* unlockFile();
    void closeFile();

    // A plain int, unlike the atomic descriptor of the sockets, so closing the handle while
    // another thread uses it needs coordination outside this class.
    int fd;
    static bool traceAll;
    // The largest unsigned value, 4294967295, is set apart as a marker; real sizes can be told
    // from it up to 4294967294.
    static constexpr unsigned BadFileSize = 0xFFFFFFFFu;
    static ZTStringConst const ID;
    static ZTErrorConst const FailedToReadError, FileLockedError, EOFReadError;
};

extern ZTErrorConst const ZTUserNameNotFound, ZTFileEOFError, ZTFileWriteEOFError,
    LockWaitingNotImplementedError, cannotMoveBetweenVolumesError, fileNameTooLongError, ZTBadFileNameError;
