/*
 * Stores, grows, edits and compares byte buffers and builds text in them. The appenders here end
 * in appendBytes, appendSymbol or a direct write, after ensureCapacity has made room, so a pointer
 * taken into the buffer may be stale after an append. The edits that delete bytes go through
 * insertBytes with a zero count or just lower the length. passBuffer and passAsData end the
 * building phase by handing the memory over, which leaves an empty buffer that can be filled
 * again.
 */
#include "ZBData.h"

#include "ZBText.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <cstring>

// appendEOL writes just the first character of this string, so a line end of two characters here
// would not come out whole.
char const* const ZTSystemEOLString = "\n";
char const* const ZTCRLFString = "\r\n";
char const* const ZTHexDigitsUpperCase = "0123456789ABCDEF";
char const* const ZTHexDigitsLowerCase = "0123456789abcdef";
// appendAsURL searches this set with strchr. The slash is a member, and the keepSlashes argument
// takes it out again for whole paths.
char const* const badURLSymbols = "/<>&^+%?\\\"='#:;";

ZTStringConst const ZTData::ID{"ZTData"};
// Within one source file, dynamic initialization runs in order of definition, so ID is already
// constructed when get() is called here.
static ZTString const* const loadTimeDataID = ZTData::ID.get();

// --- ZBData ---

ZBData::ZBData(void const* data, unsigned long count, ZTCopyMode copy) {
    // A zero count returns before the pointer is looked at, so even with dontCopy the block is not
    // adopted and stays with the caller. passAsData depends on knowing this.
    if (count == 0) return;
    // The size is checked before it is narrowed to the 32-bit length below.
    ZTCheckBlockSize(count);
    if (copy == doCopy) {
        bytes = static_cast<unsigned char*>(ZTAlloc(count));
        // Null data reserves the block and sets the length but leaves the contents uninitialized
        // for the caller to fill.
        if (data) std::memcpy(bytes, data, count);
    } else {
        bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    }
    length = static_cast<uint32_t>(count);
}

ZBData::ZBData(ZBData const& other) : ZBData(other.bytes, other.length, doCopy) {}

ZBData::~ZBData() {
    // Frees an adopted block exactly like a copied one, so memory given with dontCopy must come
    // from the matching allocator.
    ZTFreeMem(&bytes);
    length = 0;
}

bool ZBData::equalsBytes(void const* data, unsigned long count) const {
    if (count != length) return false;
    // The count test keeps memcmp from being called with the null pointer of an empty buffer.
    return count == 0 || std::memcmp(bytes, data, count) == 0;
}

bool ZBData::equalsString(char const* text) const {
    // Null text equals nothing, not even an empty buffer.
    return text && ZTEqualStringAndText(text, chars(), length);
}

bool ZBData::equalsStringNoCase(char const* text) const {
    return text && ZTEqualStringAndTextNoCase(text, chars(), length);
}

// Also answers true for the control bytes ESC (0x1B) and SO (0x0E), with which the ISO 2022
// encodings switch character sets. Such text is 7-bit throughout, yet it can't be read as plain
// ASCII.
bool ZBData::hasNonASCII() const {
    for (uint32_t i = length; i > 0; --i) {
        unsigned char b = bytes[i - 1];
        if (b >= 0x80 || b == 0x1B || b == 0x0E) return true;
    }
    return false;
}

// --- ZBMutableData storage ---

ZBMutableData::ZBMutableData(unsigned long initial) {
    if (initial) ensureCapacity(initial);
}

ZBMutableData::ZBMutableData(void const* data, unsigned long count, ZTCopyMode copy)
    : ZBData(data, count, copy) {
    capacity = length;
}

ZBMutableData::ZBMutableData(ZBMutableData const& other) : ZBData(other) {
    // The base copy allocates exactly length bytes, so the spare room of the source must not be
    // carried over into capacity.
    capacity = length;
}

void ZBMutableData::ensureCapacity(unsigned long long need) {
    if (need <= capacity) return;
    // Computed in 64 bits and checked before the cast, so growth can never wrap.
    unsigned long long grown = static_cast<unsigned long long>(capacity) + capacity / 4;
    // The buffer grows by a quarter, with a floor of 64 bytes. A capacity of 100 that needs 101
    // becomes 125, an empty buffer that needs 1 gets 64, and 1000 that needs 5000 gets 5000.
    if (grown < 64) grown = 64;
    if (grown < need) grown = need;
    // The real need is checked, whereas the extra growth is merely clamped on the next line; a
    // large buffer is thus not refused because of room it did not ask for.
    ZTCheckBlockSize(need);
    if (grown > ZTMaxBlockSize) grown = ZTMaxBlockSize;
    void* p = bytes;
    ZTRealloc(&p, static_cast<unsigned long>(grown));
    bytes = static_cast<unsigned char*>(p);
    capacity = static_cast<uint32_t>(grown);
}

// Lengthening exposes bytes that have not been written yet. Shortening keeps the memory, so
// capacity stays as it was.
void ZBMutableData::setLength(unsigned long newLength) {
    ensureCapacity(newLength);
    length = static_cast<uint32_t>(newLength);
}

// Discards the contents in every case and shrinks the block when it is larger than size. It does
// not enlarge the block.
void ZBMutableData::cut(unsigned long size) {
    length = 0;
    if (size < capacity) {
        void* p = bytes;
        ZTRealloc(&p, size);
        bytes = static_cast<unsigned char*>(p);
        capacity = static_cast<uint32_t>(size);
    }
}

void ZBMutableData::reallocate() {
    void* p = bytes;
    ZTRealloc(&p, capacity);
    bytes = static_cast<unsigned char*>(p);
}

void ZBMutableData::swapData(ZBMutableData& other) {
    std::swap(bytes, other.bytes);
    std::swap(length, other.length);
    std::swap(capacity, other.capacity);
}

void* ZBMutableData::passBuffer() {
    // Unused room of up to a quarter of the length, at most 1024 bytes, is tolerated to save a
    // reallocation. With 400 bytes used the slack is 100: a capacity of 500 is passed as it is,
    // and 501 is trimmed to 400.
    uint32_t slack = length / 4 < 1024 ? length / 4 : 1024;
    if (bytes &&
        static_cast<unsigned long long>(capacity) > static_cast<unsigned long long>(length) + slack) {
        void* p = bytes;
        // An empty buffer is trimmed to one byte because a reallocation to size zero could free
        // the block.
        ZTRealloc(&p, length ? length : 1);
        bytes = static_cast<unsigned char*>(p);
    }
    void* result = bytes;
    bytes = nullptr;
    length = capacity = 0;
    return result;
}

ZTData* ZBMutableData::passAsData() {
    // Read the length first, since passBuffer resets it to zero.
    uint32_t n = length;
    void* p = passBuffer();
    if (n == 0) {
        // The ZTData constructor ignores the pointer when the count is zero, so the leftover block
        // has to be freed here or it would leak.
        ZTFreeMem(&p);
        return new ZTData(nullptr, 0, doCopy);
    }
    return new ZTData(p, n, dontCopy);
}

char* ZBMutableData::makeCString() {
    ensureCapacity(static_cast<unsigned long long>(length) + 1);
    // The terminator lies just past the counted bytes and length is unchanged, so the next append
    // overwrites it. Call this again after further edits.
    bytes[length] = 0;
    return reinterpret_cast<char*>(bytes);
}

// --- editing ---

void ZBMutableData::appendSymbol(char c) {
    ensureCapacity(static_cast<unsigned long long>(length) + 1);
    bytes[length++] = static_cast<unsigned char>(c);
}

void ZBMutableData::appendBytes(void const* data, unsigned long count) {
    if (count == 0) return;
    unsigned long long need = static_cast<unsigned long long>(length) + count;
    ensureCapacity(need);
    // With null data the length still grows by count and the new bytes are left for the caller to
    // fill.
    if (data) std::memmove(bytes + length, data, count);
    length = static_cast<uint32_t>(need);
}

void ZBMutableData::setBytes(void const* data, unsigned long count) {
    ensureCapacity(count);
    if (data && count) std::memmove(bytes, data, count);
    length = static_cast<uint32_t>(count);
}

// Replaces `replaced` bytes at pos with count new ones. On "abcdef" with pos 1, replaced 2 and
// count 3, the new length is 7 and the tail "def" moves from offset 3 to 4. Null data fills the
// gap with spaces. A range that reaches past the end is ignored without notice.
void ZBMutableData::insertBytes(void const* data, unsigned long count, unsigned long pos,
                                unsigned long replaced) {
    if (static_cast<unsigned long long>(pos) + replaced > length) return;
    unsigned long long newLength = static_cast<unsigned long long>(length) - replaced + count;
    ensureCapacity(newLength);
    unsigned long tail = length - pos - replaced;
    // The tail moves before the new bytes are written, which would otherwise overwrite it when
    // count exceeds replaced. The regions can overlap, hence memmove.
    if (tail) std::memmove(bytes + pos + count, bytes + pos + replaced, tail);
    if (count) {
        if (data)
            std::memcpy(bytes + pos, data, count);
        else
            std::memset(bytes + pos, ' ', count);
    }
    length = static_cast<uint32_t>(newLength);
}

void ZBMutableData::removeBegEndWhiteSpaces() {
    while (length && (bytes[length - 1] == ' ' || bytes[length - 1] == '\t')) --length;
    // The end is trimmed first, so an all-blank buffer is already empty here and the second loop
    // does not run.
    uint32_t start = 0;
    while (start < length && (bytes[start] == ' ' || bytes[start] == '\t')) ++start;
    if (start) insertBytes(nullptr, 0, 0, start);
}

unsigned ZBMutableData::removeUTF8BOM() {
    if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        insertBytes(nullptr, 0, 0, 3);
        return 3;
    }
    return 0;
}

bool ZBMutableData::removeUnicodeBOM() {
    if (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        insertBytes(nullptr, 0, 0, 2);
        return true;
    }
    return false;
}

bool ZBMutableData::removeUnicodeBOMLittle() {
    if (length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        insertBytes(nullptr, 0, 0, 2);
        return true;
    }
    return false;
}

void ZBMutableData::toLowerASCII() {
    if (length) ZBText::toLowerASCII(reinterpret_cast<char*>(bytes), length);
}

void ZBMutableData::toUpperASCII() {
    if (length) ZBText::toUpperASCII(reinterpret_cast<char*>(bytes), length);
}

void ZBMutableData::removeZeros(char c) {
    for (uint32_t i = 0; i < length; ++i)
        if (!bytes[i]) bytes[i] = static_cast<unsigned char>(c);
}

// Works in place because the write position never gets ahead of the read position. The 6 bytes of
// "a\r\nb\rc" become the 5 of "a\nb\nc".
void ZBMutableData::convertEOLsToLF() {
    uint32_t out = 0;
    for (uint32_t i = 0; i < length; ++i) {
        unsigned char b = bytes[i];
        if (b == '\r') {
            // Skips the LF of a CRLF pair so that the pair yields one line end. The bounds test
            // covers a CR in the last byte.
            if (i + 1 < length && bytes[i + 1] == '\n') ++i;
            b = '\n';
        }
        bytes[out++] = b;
    }
    length = out;
}

// --- appenders ---

void ZBMutableData::appendCString(char const* text) {
    if (text && *text) appendBytes(text, std::strlen(text));
}

void ZBMutableData::appendNumber(int value) {
    ZBNumericString n;
    appendCString(n.setInt(value));
}

void ZBMutableData::appendSigned64(long long value) {
    ZBNumericString n;
    appendCString(n.setSigned64(value));
}

void ZBMutableData::appendUnsigned64(unsigned long long value) {
    ZBNumericString n;
    appendCString(n.setUnsigned64(value));
}

void ZBMutableData::appendHexNumber(unsigned long long value) {
    ZBNumericString n;
    appendCString(n.setHex(value));
}

// Written in full: a 64-bit address cut to 32 bits would name another object.
void ZBMutableData::appendPointer(void const* pointer) {
    appendHexNumber(reinterpret_cast<uintptr_t>(pointer));
}

// Writes digits from the right, so short values get leading zeros and long ones lose their high
// digits: with 3 digits, 7 gives "007" and 12345 gives "345".
void ZBMutableData::appendFixedNumber(unsigned long long value, unsigned digits) {
    if (!digits) return;
    unsigned long long need = static_cast<unsigned long long>(length) + digits;
    ensureCapacity(need);
    for (unsigned i = digits; i > 0; --i) {
        bytes[length + i - 1] = static_cast<unsigned char>('0' + value % 10);
        value /= 10;
    }
    length = static_cast<uint32_t>(need);
}

void ZBMutableData::appendEOL() {
    appendSymbol(ZTSystemEOLString[0]);
}
void ZBMutableData::appendCRLF() {
    appendBytes("\r\n", 2);
}

void ZBMutableData::appendEscapedRun(char const* text, unsigned long count) {
    unsigned long start = 0;
    for (unsigned long i = 0; i < count; ++i) {
        if (text[i] == '"' || text[i] == '\\') {
            appendBytes(text + start, i - start);
            appendSymbol('\\');
            // The next run begins at the escaped character itself, so that character is copied
            // right after its backslash. For a"b the pieces are a, the backslash, then "b.
            start = i;
        }
    }
    appendBytes(text + start, count - start);
}

void ZBMutableData::appendQuotedString(char const* text) {
    appendQuotedText(text, text ? std::strlen(text) : 0);
}

void ZBMutableData::appendQuotedText(char const* text, unsigned long count) {
    appendSymbol('"');
    if (text) appendEscapedRun(text, count);
    appendSymbol('"');
}

void ZBMutableData::appendQuotedStringWithoutQuotes(char const* text) {
    if (text) appendEscapedRun(text, std::strlen(text));
}

// A NUL byte forces quotes as well. With null or empty specials the text is appended unquoted and
// unescaped, whatever it contains.
void ZBMutableData::appendOptionallyQuotedText(char const* data, unsigned long count, char const* specials) {
    bool quote = false;
    if (specials && *specials) {
        for (unsigned long i = 0; i < count && !quote; ++i)
            quote = !data[i] || std::strchr(specials, data[i]);
    }
    if (quote)
        appendQuotedText(data, count);
    else
        appendBytes(data, count);
}

void ZBMutableData::appendAsURL(char const* data, unsigned long count, bool keepSlashes) {
    for (unsigned long i = 0; i < count; ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        // Bytes outside 0x21 to 0x7E are escaped one by one, so a space becomes %20 and a two-byte
        // UTF-8 character becomes two escapes.
        bool escape = b < 0x21 || b > 0x7E || (b && std::strchr(badURLSymbols, b));
        if (keepSlashes && b == '/') escape = false;
        if (escape) {
            char e[3] = {'%', ZTHexDigitsUpperCase[b >> 4], ZTHexDigitsUpperCase[b & 15]};
            appendBytes(e, 3);
        } else {
            appendSymbol(static_cast<char>(b));
        }
    }
}

void ZBMutableData::appendWithSystemEOLs(char const* text) {
    if (!text) return;
    for (char const* p = text; *p; ++p) {
        if (*p == '\r') {
            if (p[1] == '\n') ++p;
            appendEOL();
        } else if (*p == '\n') {
            appendEOL();
        } else {
            appendSymbol(*p);
        }
    }
}

// Decodes in place, which works because an escape shrinks from three characters to one. A percent
// sign with fewer than two characters after it is copied literally.
char* ZTRemoveURLEscapes(char* text, bool plusIsSpace) {
    char* out = text;
    for (char* p = text; *p;) {
        if (*p == '+' && plusIsSpace) {
            *out++ = ' ';
            ++p;
        } else if (*p == '%' && p[1] && p[2]) {
            int hi = ZTHexValue(p[1]), lo = ZTHexValue(p[2]);
            // A character that is not a hex digit counts as all one bits: "%G1" yields 0xF1 and
            // "%4G" yields 0xFF.
            if (hi < 0) hi = 0xFF;
            if (lo < 0) lo = 0xFF;
            *out++ = static_cast<char>((hi * 16) | lo);
            p += 3;
        } else {
            *out++ = *p++;
        }
    }
    *out = 0;
    return text;
}

// --- object forms ---

ZTData::ZTData(void const* data, unsigned long count, ZTCopyMode copy, autoreleaseMode mode)
    : ZTObject(mode), ZBData(data, count, copy) {}

ZTString const* ZTData::classID() const {
    return ID;
}

bool ZTData::isEqualTo(ZTObject const* other) const {
    if (other == this) return true;
    // Classes are compared by identity pointer, and the cast below is valid only after this test.
    if (!other || other->classID() != ID.get()) return false;
    ZTData const* d = static_cast<ZTData const*>(other);
    return equalsBytes(d->bytes, d->length);
}

void ZTData::dumpAsText(ZBMutableData& out) const {
    out.appendSymbol('[');
    out.appendBase64Encoded(bytes, length, nullptr, 0);
    out.appendSymbol(']');
}

ZTData const* ZTData::emptyData() {
    // Created on first use, and the language makes the initialization of a local static happen
    // once even with several threads.
    static ZTData const* const empty = new ZTData(nullptr, 0, doCopy, modeConstant);
    return empty;
}
