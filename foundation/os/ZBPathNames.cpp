// Path names as text in a buffer or a string: components separated by "/", and extensions.
#include "ZBArray.h"
#include "ZBData.h"
#include "ZBText.h"
#include "ZTCharset.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <cstring>

namespace {

// Which leading dots count as starting an extension. The buffer's rule counts neither a dot at the
// path's start nor one right after a slash; the string helpers count both; hasPathExtension and
// equalsWithoutExtension count the one after a slash only.
enum DotRule { plainRule, anyDotRule, afterSlashRule };

// Index of the dot that starts the extension in the last component, or -1.
long extensionDot(char const* path, unsigned long length, DotRule rule) {
    // Scans from the end, so the last dot wins and a slash ends the search: "a.tar.gz" gives 5,
    // while "a.b/c" gives -1.
    for (unsigned long i = length; i-- > 0;) {
        char c = path[i];
        if (c == '/') return -1;
        if (c != '.') continue;
        // For ".rc" only anyDotRule answers 0. For "dir/.rc" below, plainRule gives -1 and the
        // other two rules give 4.
        if (i == 0) return rule == anyDotRule ? 0 : -1;
        if (path[i - 1] == '/') return rule == plainRule ? -1 : long(i);
        return long(i);
    }
    return -1;
}

}  // namespace

void ZBMutableData::appendPathComponent(char const* component, unsigned long count) {
    if (!component || count == 0) return;
    // An empty buffer gets no slash, so a relative path does not turn into an absolute one.
    if (length && bytes[length - 1] != '/') appendSymbol('/');
    appendBytes(component, count);
}

void ZBMutableData::appendPathComponentInLowerCase(char const* component) {
    if (!component || !*component) return;
    unsigned long n = std::strlen(component);
    appendPathComponent(component, n);
    // Lowers only the n bytes just added; the path before them keeps its case.
    ZBText::toLowerASCII(reinterpret_cast<char*>(bytes) + length - n, n);
}

void ZBMutableData::appendComponentAsPath(char const* text, char separator) {
    if (!text || !*text) return;
    // bytes are unsigned, so the cast lets a separator above 0x7F compare equal where char is
    // signed.
    if (length && bytes[length - 1] != static_cast<unsigned char>(separator)) appendSymbol(separator);
    appendCString(text);
}

void ZBMutableData::appendCStringWithSeparator(char const* text, char separator) {
    // Added unconditionally, even to an empty buffer or after an equal separator.
    appendSymbol(separator);
    appendCString(text);
}

// The extension is passed without its dot. Null leaves the path as it is.
void ZBMutableData::appendPathExtension(char const* extension) {
    if (!extension) return;
    appendSymbol('.');
    appendCString(extension);
}

void ZBMutableData::appendPathComponentAndDefaultExtension(char const* component, char const* extension) {
    bool present = component && *component;
    if (present) appendPathComponent(component, std::strlen(component));
    // The test looks at the component alone: with default "txt", "report" becomes "report.txt" and
    // "report.md" stays. Without a component, the extension goes onto the existing path.
    if ((!present || !findPathExtension(component)) && extension) appendPathExtension(extension);
}

void ZBMutableData::insertFirstComponent(char const* component) {
    if (!component || !*component) return;
    unsigned long n = std::strlen(component);
    if (length == 0) {
        appendBytes(component, n);
        return;
    }
    // Drops the component's own trailing slash, since one is inserted next. Both inserts go to the
    // front, hence the reverse order: "usr/" before "lib" gives "/lib", then "usr/lib".
    if (n > 1 && component[n - 1] == '/') --n;
    insertBytes("/", 1, 0, 0);
    insertBytes(component, n, 0, 0);
}

// Removes everything through the first slash: "a/b/c" becomes "b/c", and "/a" becomes "a". Text
// without a slash is emptied.
void ZBMutableData::deleteFirstPathComponent() {
    auto const* slash = static_cast<unsigned char const*>(std::memchr(bytes, '/', length));
    if (!slash) {
        setLength(0);
        return;
    }
    insertBytes(nullptr, 0, 0, static_cast<unsigned long>(slash - bytes) + 1);
}

void ZBMutableData::deleteLastPathComponent() {
    if (length == 0) return;
    // A trailing slash counts as a step of its own: "a/b/" becomes "a/b", and a second call gives
    // "a".
    if (bytes[length - 1] == '/') {
        setLength(length - 1);
        return;
    }
    unsigned long i = length;
    while (i > 0 && bytes[i - 1] != '/') --i;
    setLength(i == 0 ? 0 : i - 1);
}

void ZBMutableData::deletePathExtension(char const* extension) {
    long dot = extensionDot(chars(), length, plainRule);
    if (dot < 0) return;
    char const* text = chars() + dot + 1;
    unsigned long n = length - static_cast<unsigned long>(dot) - 1;
    // A null extension removes whatever is there; otherwise it must match, ignoring case.
    if (extension && ZTCompareStringAndTextNoCase(extension, text, n) != 0) return;
    setLength(static_cast<unsigned long>(dot));
}

void ZBMutableData::replacePathExtension(char const* extension) {
    long dot = extensionDot(chars(), length, plainRule);
    if (dot >= 0) setLength(static_cast<unsigned long>(dot));
    // Also runs when there was no extension, so "a" with "o" gives "a.o". Null just strips the old
    // one.
    appendPathExtension(extension);
}

// After this the slash-based methods here see the whole text as a single component.
void ZBMutableData::replacePathSeparator(char separator) {
    if (separator == '/') return;
    for (uint32_t i = 0; i < length; ++i)
        if (bytes[i] == '/') bytes[i] = static_cast<unsigned char>(separator);
}

bool ZBMutableData::getPathExtension(char* buffer, unsigned long size) const {
    // Too small a buffer is left untouched; later failures leave it holding an empty string.
    if (size <= 1) return false;
    buffer[0] = 0;
    long dot = extensionDot(chars(), length, plainRule);
    if (dot < 0) return false;
    unsigned long n = length - static_cast<unsigned long>(dot) - 1;
    // A long extension is cut and still reported as found: size 4 turns "jpeg" into "jpe".
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, chars() + dot + 1, n);
    buffer[n] = 0;
    return true;
}

bool ZBMutableData::hasPathExtension(char const* extension) const {
    long dot = extensionDot(chars(), length, afterSlashRule);
    if (dot < 0 || !extension) return false;
    return ZTEqualStringAndTextNoCase(extension, chars() + dot + 1,
                                      length - static_cast<unsigned long>(dot) - 1);
}

bool ZBMutableData::startsWithComponent(char const* component) const {
    if (!component || !*component) return false;
    unsigned long n = std::strlen(component);
    // The length test comes first and keeps the reads in bounds. It also demands text after the
    // slash: "usr" matches "usr/lib", but not "usr/" or "usrlocal/x".
    return length > n + 1 && bytes[n] == '/' && std::memcmp(bytes, component, n) == 0;
}

// The result points into path and lives only as long as it. "name." yields an empty string, not
// null.
char const* ZBMutableData::findPathExtension(char const* path) {
    if (!path) return nullptr;
    long dot = extensionDot(path, std::strlen(path), plainRule);
    return dot < 0 ? nullptr : path + dot + 1;
}

char const* ZBMutableData::findLastComponent(char const* path) {
    if (!path) return nullptr;
    char const* slash = std::strrchr(path, '/');
    // A path ending in a slash yields an empty string.
    return slash ? slash + 1 : path;
}

bool ZBMutableData::equalsWithoutExtension(char const* path, char const* name) {
    if (!path || !name) return false;
    long dot = extensionDot(path, std::strlen(path), afterSlashRule);
    // An extension is required, so "a/x" does not match itself, while "a/x.txt" matches "a/x".
    // Case and directories count.
    if (dot < 0) return false;
    return std::strlen(name) == static_cast<unsigned long>(dot) && std::memcmp(path, name, size_t(dot)) == 0;
}

char const* ZTString::pathExtension() const {
    unsigned long n = std::strlen(text);
    long dot = extensionDot(text, n, anyDotRule);
    // Never null: without an extension it points at the terminating zero, so "name" and "name."
    // look alike.
    return dot < 0 ? text + n : text + dot + 1;
}

unsigned long ZTString::pathLengthWithoutExtension() const {
    unsigned long n = std::strlen(text);
    long dot = extensionDot(text, n, anyDotRule);
    // ".rc" gives 0 and "a.tar.gz" gives 5.
    return dot < 0 ? n : static_cast<unsigned long>(dot);
}

ZTArray* ZTArray::arrayWithPathsMatchingExtensions(ZTArray* extensions) const {
    auto* result = new ZTArray(0);
    for (unsigned i = 0; i < count(); ++i) {
        ZTObject* element = objectAtIndex(i);
        // Compares class identity exactly, which makes the cast below valid; elements of other
        // classes are skipped.
        if (element->classID() != ZTString::ID.get()) continue;
        char const* extension = ZBMutableData::findPathExtension(static_cast<ZTString*>(element)->getText());
        // Null extensions match nothing, so the result is then a new empty array. Matches keep
        // their order.
        if (extension && extensions && extensions->containsCString(extension)) result->addObject(element);
    }
    return result;
}
