// Error texts of system error numbers, with made-up texts for unlisted numbers.
#include "OSThread.h"
#include "ZBArray.h"
#include "ZBDictionary.h"
#include "ZBLock.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <cerrno>
#include <cstring>

#include "OSFile.h"
#include "OSSocket.h"

// Error numbers of the system are turned into shared error strings. ZTUnixError first picks out
// success and the would-block numbers, then searches a fixed table, and hands what is left to
// OSProcess::getUnlistedCode. That method makes a text from the system's name and the number once,
// and keeps it in a dictionary so that a repeated number gives the same string. The dictionary and
// the array of kept texts are shared between threads under unlistedErrorLock, which exists between
// initUnlistedErrors and retireUnlistedErrors.
ZTErrorConst const ZTUnlistedError{"unlisted OS error"};

namespace {

struct UnixCode {
    int number;
    ZTErrorConst const* error;
};

ZTErrorConst const eINTR{"interrupted system call"}, eIO{"kernel I/O error"}, eBADF{"bad file descriptor"},
    eNOMEM{"cannot allocate memory"}, eACCES{"access denied"}, eBUSY{"device is busy"},
    eEXIST{"file already exists"}, eXDEV{"cannot create a cross-device link"},
    eNOTDIR{"path element is not a directory"}, eISDIR{"directory cannot be opened for i/o"},
    eNFILE{"too many files open in the system"}, eMFILE{"too many files open in this process"},
    eNOSPC{"disk is full"}, eMLINK{"too many links (files in directory)"}, ePIPE{"broken connection"},
    eAGAIN{"locked resource"}, eNAMETOOLONG{"file name too long"}, eLOOP{"loop in symbolic links"},
    eDQUOT{"disk quota exceeded"}, eNOTEMPTY{"directory is not empty"}, eNOTSOCK{"no socket"},
    eNETUNREACH{"network is not reachable"}, eREMOTE{"too many hops to host"},
    ePERM{"operation is not permitted"};

// Written with symbolic names so that the table maps this platform's numbers.
UnixCode const UnixCodes[] = {{ENOENT, &OSFile::notFoundError},
                              {EINTR, &eINTR},
                              {EIO, &eIO},
                              {EBADF, &eBADF},
                              {ENOMEM, &eNOMEM},
                              {EACCES, &eACCES},
                              {EBUSY, &eBUSY},
                              {EEXIST, &eEXIST},
                              {EXDEV, &eXDEV},
                              {ENOTDIR, &eNOTDIR},
                              {EISDIR, &eISDIR},
                              {ENFILE, &eNFILE},
                              {EMFILE, &eMFILE},
                              {ENOSPC, &eNOSPC},
                              {EMLINK, &eMLINK},
                              {EPIPE, &ePIPE},
                              {EAGAIN, &eAGAIN},
                              {ENAMETOOLONG, &eNAMETOOLONG},
                              {ELOOP, &eLOOP},
                              {EDQUOT, &eDQUOT},
                              {ENOTEMPTY, &eNOTEMPTY},
                              {ENOTSOCK, &eNOTSOCK},
                              {ETIMEDOUT, &OSSocket::ResponseTimeoutError},
                              {ECONNRESET, &OSSocket::ConnectionResetError},
                              {ECONNREFUSED, &OSSocket::ConnectionRefusedError},
                              {ENETUNREACH, &eNETUNREACH},
                              {EHOSTDOWN, &OSSocket::HostIsDownError},
                              {EHOSTUNREACH, &OSSocket::NoRouteError},
                              {EREMOTE, &eREMOTE},
                              {EADDRINUSE, &OSSocket::AddressInUseError},
                              {EPERM, &ePERM}};

// Calls get() on the fallback error and on each table entry during static initialisation, before
// main runs, and not at the first failure that needs one.
struct Registrar {
    Registrar() {
        ZTUnlistedError.get();
        for (UnixCode const& c : UnixCodes) c.error->get();
    }
} const registrar;

ZTLock* unlistedErrorLock = nullptr;
ZTArray* ZTUnlistedErrorStrings = nullptr;

// The function-local static is built on first use, so a lookup works even from another static
// initialiser, before initUnlistedErrors. The reference lets retirement set the pointer to null,
// and later calls then see that null, since the initialiser runs only once.
ZTIntDictionary*& unlistedErrorCodes() {
    static ZTIntDictionary* codes = new ZTIntDictionary;
    return codes;
}

}  // namespace

ZTString const* ZTUnixError(int number) {
    if (number == 0) return nullptr;
    // This test comes before the table, which also lists EAGAIN, so callers get WouldBlockError
    // for it. They can then recognise "try again later" by one value, whichever of the three
    // numbers the system gave.
    if (number == EAGAIN || number == EWOULDBLOCK || number == EINPROGRESS) return OSSocket::WouldBlockError;
    for (UnixCode const& c : UnixCodes)
        if (c.number == number) return c.error->get();
    return OSProcess::getUnlistedCode(number);
}

void OSProcess::initUnlistedErrors() {
    if (!unlistedErrorLock) unlistedErrorLock = new ZTLock("unlisted Error");
    unlistedErrorCodes();
}

// Expects that no other thread is looking up an error, as the lock itself goes first. The pointers
// are nulled, so a second call does nothing and a later lookup ends in the generic error.
void OSProcess::retireUnlistedErrors() {
    if (unlistedErrorLock) unlistedErrorLock->release();
    unlistedErrorLock = nullptr;
    if (unlistedErrorCodes()) unlistedErrorCodes()->release();
    unlistedErrorCodes() = nullptr;
    if (ZTUnlistedErrorStrings) ZTUnlistedErrorStrings->release();
    ZTUnlistedErrorStrings = nullptr;
}

// Searching and adding happen under one hold of the lock, so two threads meeting the same new
// number can't both add it. Before the lock exists the lookup runs unlocked, which suits only a
// single thread.
ZTString const* OSProcess::getUnlistedCode(int number) {
    ZTLock* lock = unlistedErrorLock;
    if (lock) lock->lock();
    ZTString const* error = nullptr;
    if (ZTIntDictionary* codes = unlistedErrorCodes()) {
        error = codes->stringForKey(number);
        if (!error) {
            char text[58];
            char const* os = operatingSystemName()->getText();
            size_t n = std::strlen(os);
            // A long system name is cut to 40 bytes to leave room for the number. The copy brings
            // no terminator; snprintf writes it.
            if (n > 40) n = 40;
            std::memcpy(text, os, n);
            // The number is printed as unsigned, so -1 appears as 4294967295.
            std::snprintf(text + n, sizeof text - n, " error #%u", static_cast<unsigned>(number));
            ZTString const* s = new ZTString(text, ZTObject::modeRetained, doCopy);
            if (!ZTUnlistedErrorStrings) ZTUnlistedErrorStrings = new ZTArray(0);
            // The array takes over the reference from new, so no release follows here.
            ZTUnlistedErrorStrings->addObjectNoRetain(s);
            // The kept string owns the text, so the constant made from it stays valid.
            error = ZTString::genError(s->getText(), 0);
            codes->setConstObjectForKey(error, number);
        }
    }
    if (lock) lock->unlock();
    // Reached with null when the dictionary has been retired.
    return error ? error : ZTUnlistedError.get();
}
