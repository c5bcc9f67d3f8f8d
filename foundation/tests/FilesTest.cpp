// File layer on a scratch directory: whole-file operations, directories, handles and locks.
#include "OSFile.h"
#include "OSThread.h"
#include "TempFolder.h"
#include "ZBArray.h"
#include "ZBData.h"
#include "ZTDate.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch folder
// and can count directory entries exactly.
class Files : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test works with paths built on
    // an empty root.
    void SetUp() override { ASSERT_FALSE(root.empty()); }
    std::string path(char const* name) const { return folder.file(name); }
    void write(char const* name, char const* text) const {
        // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test
        // goes on.
        ASSERT_EQ(OSFile::rewrite(path(name).c_str(), text, std::strlen(text), 0), nullptr);
    }
    std::string read(char const* name) const {
        ZBMutableData d;
        // File functions return null for success and an error object otherwise. The marker text
        // makes a failed read show up in the caller's comparison.
        if (OSFile::readFileContents(d, path(name).c_str(), false)) return "<error>";
        // chars() is checked for null before the string is built, so an empty file reads as an
        // empty string.
        return std::string(d.chars() ? d.chars() : "", d.length);
    }
    kvsupport::TempFolder folder{"kv-files"};
    std::string const root = folder.path();
};

}  // namespace

TEST(FileNames, RegularComponentNames) {
    // Lengths are in bytes, so the accented name counts 5 for its four letters. A leading dot, a
    // slash, a control character and an empty name are refused, while bytes above 0x7F and a dot
    // inside the name are accepted.
    struct {
        char const* name;
        unsigned long length;
        bool regular;
    } const rows[] = {{".profile", 8, false},   {"a/b", 3, false},  {"a\tb", 3, false}, {"", 0, false},
                      {"caf\xc3\xa9", 5, true}, {"plain", 5, true}, {"x.y", 3, true}};
    for (auto const& r : rows)
        EXPECT_EQ(OSFile::isRegularComponentName(r.name, r.length), r.regular) << r.name;
}

TEST_F(Files, RewriteThroughTemporaryLeavesNoTemporary) {
    write("f", "old");
    ASSERT_EQ(OSFile::rewrite(path("f").c_str(), "new text", 8, 1), nullptr);
    EXPECT_EQ(read("f"), "new text");
    // A rename over a non-empty directory fails: the temporary must go, and the directory stays.
    ASSERT_EQ(OSFile::createDirectory(path("d").c_str()), nullptr);
    write("d/inner", "x");
    EXPECT_NE(OSFile::rewrite(path("d").c_str(), "data", 4, 1), nullptr);
    // An object asked for with modeRetained belongs to the caller, who has to release it.
    ZTArray* names = OSFile::readDirectoryContents(root.c_str(), ZTObject::modeRetained);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->count(), 2u);  // "f" and "d", nothing else
    names->release();
    EXPECT_TRUE(OSFile::directoryExists(path("d").c_str()));
    EXPECT_EQ(read("d/inner"), "x");
}

TEST_F(Files, AppendCreatesWithLibraryMask) {
    // With the process mask at 0 nothing is taken away from the mode, so the 0660 found below is
    // what the library itself asked for.
    mode_t old = umask(0);
    ASSERT_EQ(OSFile::append(path("log").c_str(), "ab", 2), nullptr);
    umask(old);
    ASSERT_EQ(OSFile::append(path("log").c_str(), "cd", 2), nullptr);
    EXPECT_EQ(read("log"), "abcd");
    struct stat info;
    ASSERT_EQ(stat(path("log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    // createFile does not take over an existing file: it reports EEXIST.
    EXPECT_EQ(OSFile::createFile(path("log").c_str()), ZTUnixError(EEXIST));
}

TEST_F(Files, MissingFilesAndAttributes) {
    // Size and date have no error result: a missing file shows as all ones for the size and as 0
    // for the date.
    EXPECT_EQ(OSFile::getFileSize(path("none").c_str(), true), 0xFFFFFFFFu);
    EXPECT_EQ(OSFile::getFileModDate(path("none").c_str(), true), 0u);
    EXPECT_EQ(OSFile::readFileAttributes(path("none").c_str(), true, ZTObject::modeRetained), nullptr);
    ZBMutableData d;
    EXPECT_EQ(OSFile::readFileContents(d, path("none").c_str(), false), OSFile::notFoundError.get());
    // The IfExists form counts a missing file as success, the plain form reports it.
    EXPECT_EQ(OSFile::removeFileIfExists(path("none").c_str()), nullptr);
    EXPECT_EQ(OSFile::removeFile(path("none").c_str()), OSFile::notFoundError.get());

    write("five", "12345");
    EXPECT_EQ(OSFile::getFileSize(path("five").c_str(), true), 5u);
    // The clock is read after the file was written, so the modification date cannot be later than
    // this value.
    unsigned now = ZTGMTSyncTime();
    ZTFileAttributes* attributes =
        OSFile::readFileAttributes(path("five").c_str(), true, ZTObject::modeRetained);
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->fileSize(), 5);
    EXPECT_LE(attributes->fileModificationDate(), now);
    EXPECT_EQ(attributes->fileModificationDate(), OSFile::getFileModDate(path("five").c_str(), true));
    EXPECT_NE(attributes->dateForCKey("ZTCreated"), nullptr);
    attributes->release();
    ZTFileAttributes* dir = OSFile::readFileAttributes(root.c_str(), true, ZTObject::modeRetained);
    ASSERT_NE(dir, nullptr);
    // For a directory the size entry is left out altogether rather than set to 0.
    EXPECT_EQ(dir->objectForKey("ZTFileSize"), nullptr);
    dir->release();
}

TEST_F(Files, DirectoriesAndMoves) {
    EXPECT_TRUE(OSFile::directoryIsEmpty(root.c_str()));
    write(".hidden", "h");
    // Hidden entries do not count here, although readDirectoryContents does list them, as the end
    // of this test shows.
    EXPECT_TRUE(OSFile::directoryIsEmpty(root.c_str()));
    // A missing directory is not reported as empty.
    EXPECT_FALSE(OSFile::directoryIsEmpty(path("missing").c_str()));

    // Relative path, none of it existing: made from the top down.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The current directory belongs to the whole process, so it is put back right after the
    // relative paths have been used.
    ASSERT_EQ(OSFile::changeCurrentDirectoryPath(root.c_str()), nullptr);
    EXPECT_EQ(OSFile::createDirectoryIfNotExists("a/b/c"), nullptr);
    // The second call finds the whole path in place and must still succeed.
    EXPECT_EQ(OSFile::createDirectoryIfNotExists("a/b/c"), nullptr);
    ASSERT_EQ(OSFile::changeCurrentDirectoryPath(cwd), nullptr);
    EXPECT_TRUE(OSFile::directoryExists(path("a/b/c").c_str()));
    EXPECT_FALSE(OSFile::directoryIsEmpty(root.c_str()));

    write("a/b/c/f.txt", "1");
    EXPECT_TRUE(OSFile::fileExists(path("a/b/c/f").c_str(), "txt"));
    EXPECT_EQ(OSFile::changeFileExtension(path("a/b/c/f").c_str(), "txt", "bak"), nullptr);
    EXPECT_TRUE(OSFile::fileExists(path("a/b/c/f.bak").c_str()));
    // The extension is added to both names, so this moves f.bak to g.bak.
    EXPECT_EQ(OSFile::moveFileIfExists(path("a/b/c/f").c_str(), path("g").c_str(), "bak"), nullptr);
    EXPECT_EQ(read("g.bak"), "1");
    EXPECT_EQ(OSFile::linkFile(path("g.bak").c_str(), path("h").c_str()), nullptr);
    EXPECT_EQ(read("h"), "1");

    // Not a directory: nothing removed, no error.
    EXPECT_EQ(OSFile::removeDirectoryContents(path("h").c_str()), nullptr);
    EXPECT_TRUE(OSFile::fileExists(path("h").c_str()));
    // With false a filled directory is refused; with true the tree below it goes as well.
    EXPECT_NE(OSFile::removeDirectory(path("a").c_str(), false), nullptr);
    EXPECT_EQ(OSFile::removeDirectoryIfExists(path("a").c_str(), true), nullptr);
    EXPECT_FALSE(OSFile::objectExists(path("a").c_str(), nullptr));

    ZTArray* names = OSFile::readDirectoryContents(root.c_str(), ZTObject::modeRetained);
    ASSERT_NE(names, nullptr);
    EXPECT_TRUE(names->containsCString(".hidden"));
    EXPECT_FALSE(names->containsCString("."));
    // What is left is .hidden, g.bak and h, since the tree under "a" was removed.
    EXPECT_EQ(names->count(), 3u);
    names->release();
    EXPECT_EQ(OSFile::readDirectoryContents(path("h").c_str(), ZTObject::modeRetained), nullptr);

    ZBMutableData special;
    // Files under /proc report a size of 0, so their contents have to be read up to the end
    // instead of by size.
    EXPECT_EQ(OSFile::readSpecialFileContents(special, "/proc/self/stat"), nullptr);
    EXPECT_GT(special.length, 0u);
}

TEST_F(Files, HandleReadsWritesAndSizes) {
    // The value 1 is only a marker, never dereferenced. It shows that opening sets the error in
    // both cases: to an error object on failure and to null on success.
    ZTString const* error = reinterpret_cast<ZTString const*>(1);
    // Opening for writing does not create a missing file.
    EXPECT_EQ(OSFileHandle::openForWriting(path("n").c_str(), error, ZTObject::modeRetained), nullptr);
    EXPECT_EQ(error, OSFile::notFoundError.get());
    OSFileHandle* h = OSFileHandle::openForUpdatingNew(path("n").c_str(), error, ZTObject::modeRetained);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(error, nullptr);
    // The New form insists on creating the file, so a second call for the same path fails.
    EXPECT_EQ(OSFileHandle::openForUpdatingNew(path("n").c_str(), error, ZTObject::modeRetained), nullptr);
    // Writing 4 bytes at offset 4 of an empty file leaves a gap that reads as zeros, which makes
    // the size 8.
    EXPECT_EQ(h->writeData(4, "wxyz", 4), nullptr);
    EXPECT_EQ(h->size(error), 8u);
    // The buffer starts with ones, so the two zeros expected below must have come from the file:
    // reading 6 bytes from offset 2 covers two bytes of the gap and then "wxyz".
    char b[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(h->readData(2, b, 6), nullptr);
    EXPECT_EQ(std::string(b, 6), std::string("\0\0wxyz", 6));
    // Offset 6 plus 4 bytes passes the end at 8, which is an error and not a short read. A read of
    // no bytes succeeds even far beyond the end.
    EXPECT_EQ(h->readData(6, b, 4), ZTFileEOFError.get());
    EXPECT_EQ(h->readData(100, b, 0), nullptr);
    ZBMutableData d;
    EXPECT_EQ(h->readDataNoLengthCheck(d, 4, 2), nullptr);
    EXPECT_TRUE(d.equalsString("wx"));
    EXPECT_EQ(h->truncateAt(5), nullptr);
    EXPECT_EQ(h->size(error), 5u);
    EXPECT_EQ(h->synchronize(), nullptr);
    // A last argument other than 0 asks to wait for the lock, which is answered with an error
    // instead of a try without waiting.
    EXPECT_EQ(h->lockFile(1, 5), LockWaitingNotImplementedError.get());
    EXPECT_EQ(h->lockRegion(0, 10, 1, 7), LockWaitingNotImplementedError.get());
    EXPECT_EQ(h->classID(), OSFileHandle::ID.get());
    h->closeFile();
    EXPECT_EQ(h->fd, -1);
    // Closing sets fd to -1, and closing again must do no harm.
    h->closeFile();
    h->release();
}

// A lock held by another process answers "file is locked", for record and whole-file locks.
TEST_F(Files, LockHeldByAnotherProcess) {
    write("locked", "0123456789");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // A process does not conflict with its own POSIX record locks, so the holder has to be a real
    // second process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ZTString const* e = nullptr;
        OSFileHandle* h = OSFileHandle::openForUpdating(path("locked").c_str(), e, ZTObject::modeRetained);
        // The second number is the end and is not included: 2 and 6 lock bytes 2 to 5. The
        // parent's request for byte 4 therefore collides, while its request from 6 on does not.
        bool ok = h && !h->lockRegion(2, 6, 1, 0) && !h->lockFile(1, 0);
        char c = ok ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        pollfd p{done[0], POLLIN, 0};
        // The child keeps its locks until the parent writes to the pipe. The limit of 20 seconds
        // ends it even if the parent fails before that.
        poll(&p, 1, 20000);
        // _exit leaves without running destructors or the rest of the test program, which belong
        // to the parent.
        _exit(0);
    }
    // The parent must not try its locks before the child reports that it holds them, or the result
    // would depend on timing.
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ZTString const* error = nullptr;
    OSFileHandle* h = OSFileHandle::openForUpdating(path("locked").c_str(), error, ZTObject::modeRetained);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->lockRegion(4, 5, 0, 0), OSFileHandle::FileLockedError.get());
    EXPECT_EQ(h->lockRegion(6, 8, 1, 0), nullptr);  // outside the child's bytes
    EXPECT_EQ(h->unlockRegion(6, 8), nullptr);
    EXPECT_EQ(h->lockFile(0, 0), OSFileHandle::FileLockedError.get());
    (void)!::write(done[1], "x", 1);
    int status = 0;
    // The system drops a process's locks when it ends, so the parent waits for the child before it
    // expects the whole-file lock to succeed.
    waitpid(child, &status, 0);
    EXPECT_EQ(h->lockFile(1, 0), nullptr);
    EXPECT_EQ(h->unlockFile(), nullptr);
    h->release();
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(Files, OwnerByUserName) {
    write("owned", "x");
    // An unknown name is reported as such even without root rights, so this check stands before
    // the skip.
    EXPECT_EQ(OSFile::setFileOwner(path("owned").c_str(), "no-such-user-kv", false),
              ZTUserNameNotFound.get());
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    struct stat before;
    ASSERT_EQ(stat(path("owned").c_str(), &before), 0);
    ASSERT_EQ(OSFile::setFileOwner(path("owned").c_str(), "nobody", false), nullptr);
    struct stat after;
    ASSERT_EQ(stat(path("owned").c_str(), &after), 0);
    EXPECT_EQ(static_cast<int>(after.st_uid), OSProcess::getUserID("nobody"));
    EXPECT_EQ(after.st_gid, before.st_gid);  // the group stays
}

TEST_F(Files, ObjectsWriteThemselves) {
    ZTString const* s = ZTString::newString("hello");
    EXPECT_EQ(s->writeToFile(path("s").c_str(), 1), nullptr);
    s->release();
    EXPECT_EQ(read("s"), "hello");
    // The date is 5 seconds after the start of 1970, and it is written as text, not as a number.
    ZTDate date(5);
    EXPECT_EQ(date.writeToFile(path("date").c_str(), 0), nullptr);
    EXPECT_EQ(read("date"), "#T01-01-1970_00:00:05");
}
