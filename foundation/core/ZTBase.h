// Shared declarations of the foundation library: log types, copy and write modes, the interned
// constants that static registrations hand out, and the hooks that the host program defines.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <initializer_list>

class ZTObject;
class ZTString;
class ZBData;
class ZBMutableData;

enum ZTLogType { ZTLogInfo = 0, ZTLogWarning = 1, ZTLogError = 2 };
enum ZTCopyMode { doCopy = 0, dontCopy = 1 };
// 1 writes through a temporary file and a rename; any other value rewrites in place.
typedef int ZTWriteMode;

// An interned string constant made on first use. Static registrations in several translation units
// cannot rely on each other's initialisation order, so each holder is constant-initialised and
// resolves its object the first time anyone asks (or at load time through a registrar).
struct ZTStringConst {
    char const* text;
    mutable std::atomic<ZTString const*> cached{nullptr};
    constexpr explicit ZTStringConst(char const* t) : text(t) {}
    ZTString const* get() const;
    operator ZTString const*() const { return get(); }
    ZTString const* operator->() const { return get(); }
};

// A registered error text (optionally with a numeric code), made on first use.
struct ZTErrorConst {
    char const* text;
    unsigned code;
    mutable std::atomic<ZTString const*> cached{nullptr};
    constexpr explicit ZTErrorConst(char const* t, unsigned c = 0) : text(t), code(c) {}
    ZTString const* get() const;
    operator ZTString const*() const { return get(); }
    ZTString const* operator->() const { return get(); }
};

// Registers error constants at load time, so that findError and the code tables know them before
// anyone has asked for them.
struct ZTErrorRegistrar {
    ZTErrorRegistrar(std::initializer_list<ZTErrorConst const*> errors);
};

// Thrown texts shared by the containers.
extern char const* const ZTOutOfRange;            // "index is out of range"
extern char const* const ZTEmptyObject;           // "empty object"
extern char const* const ZTOutOfMemoryException;  // "out of memory"
extern char const* const ZTLargeBlockException;   // "2GB+ block allocation attempt"

// Hooks defined by the program that links the library.
void ZTMarkOpenFD(int fd);
void ZTMarkCloseFD(int fd);
void ZTCloseAllFDs();

void ZTLog(ZTLogType type, char const* format, ...);
