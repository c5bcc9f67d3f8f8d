/*
 * Wraps the C allocator so that failure arrives as a thrown C string, and supplies ASCII character
 * tests and comparisons of NUL-terminated texts with each other or with counted bytes. Sizes pass
 * a 2 GiB check before anything is allocated. The comparisons without case share one folding rule
 * that covers A to Z alone, and the prefix and suffix tests return a position in the text where a
 * match allows it.
 */
#include "ZTMemory.h"

#include <cstdlib>
#include <cstring>

char const* const ZTOutOfRange = "index is out of range";
char const* const ZTEmptyObject = "empty object";
// Thrown as a pointer, so a handler must catch char const*, and no message has to be built once
// memory has run out.
char const* const ZTOutOfMemoryException = "out of memory";
char const* const ZTLargeBlockException = "2GB+ block allocation attempt";

void ZTCheckBlockSize(unsigned long long size) {
    if (size > ZTMaxBlockSize) throw ZTLargeBlockException;
}

void* ZTAlloc(unsigned long size) {
    ZTCheckBlockSize(size);
    void* p = std::malloc(size);
    // malloc may answer a request for 0 bytes with null, which is no failure.
    if (!p && size) throw ZTOutOfMemoryException;
    return p;
}

void* ZTAllocClean(unsigned long size) {
    ZTCheckBlockSize(size);
    // Size 0 is asked for as one byte, so null here can only mean failure; the caller still gets
    // null for size 0.
    void* p = std::calloc(size ? size : 1, 1);
    if (!p) throw ZTOutOfMemoryException;
    if (!size) {
        std::free(p);
        return nullptr;
    }
    return p;
}

void* ZTRealloc(void** block, unsigned long size) {
    ZTCheckBlockSize(size);
    if (size == 0) {
        std::free(*block);
        *block = nullptr;
        return nullptr;
    }
    void* p = std::realloc(*block, size);
    // *block is still untouched, so after the throw the caller owns the old block with its
    // contents.
    if (!p) throw ZTOutOfMemoryException;
    *block = p;
    return p;
}

// Nulling the caller's pointer makes a second call on it do nothing.
void ZTFreeMem(void** block) {
    if (*block) {
        std::free(*block);
        *block = nullptr;
    }
}

void ZTCheckMemory() {}

ZBTempBuffer::ZBTempBuffer(unsigned long size) : buffer(size ? ZTAlloc(size) : nullptr) {}
ZBTempBuffer::~ZBTempBuffer() {
    ZTFreeMem(&buffer);
}

char* ZTCopyCString(char const* text) {
    if (!text) return nullptr;
    return ZTCopyCString(text, std::strlen(text));
}

char* ZTCopyCString(char const* text, unsigned long length) {
    // The sum is made in 64 bits, so the extra byte for the NUL cannot wrap before the check.
    ZTCheckBlockSize(static_cast<unsigned long long>(length) + 1);
    char* p = static_cast<char*>(ZTAlloc(length + 1));
    if (length) std::memcpy(p, text, length);
    p[length] = 0;
    return p;
}

static bool isLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
static bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Two bytes match without case when equal, or when they differ only in bit 0x20 and the byte of
// the text under test, with that bit cleared, is a capital letter.
static bool sameNoCase(unsigned char a, unsigned char b) {
    // 'k' (0x6B) and 'K' (0x4B) differ by 0x20 and clear to 0x4B, a capital, so they match; 0x60
    // and '@' (0x40) also differ by 0x20 but clear to 0x40, which is no letter.
    if (a == b) return true;
    if ((a ^ b) != 0x20) return false;
    unsigned char up = a & ~0x20;
    return up >= 'A' && up <= 'Z';
}

// An empty text passes, a null one does not.
bool ZTIsAlphaDigitString(char const* text) {
    if (!text) return false;
    for (; *text; ++text)
        if (!isLetter(*text) && !isDigit(*text)) return false;
    return true;
}

bool ZTHas8Bit(char const* text) {
    if (!text) return false;
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80) return true;
    return false;
}

char const* ZTStrChrReversed(char const* text, char c) {
    if (!text || !*text) return nullptr;
    return std::strrchr(text, c);
}

bool ZTIsEvenParity(unsigned char b) {
    // __builtin_parity gives 1 for an odd count of set bits: 0x03 has two, so the result is true.
    return !__builtin_parity(b);
}

int ZTHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "4F" gives 4 * 16 + 15 = 79. In an empty text the NUL already fails as first digit, so text[1]
// is not read.
int ZTHexByte(char const* text) {
    int hi = ZTHexValue(text[0]);
    if (hi < 0) return -1;
    int lo = ZTHexValue(text[1]);
    if (lo < 0) return -1;
    return hi * 16 + lo;
}

// Orders by unsigned byte, and a text that ends early sorts first: "ab" against the 3 bytes "abc"
// gives -1, "abc" against the 2 bytes "ab" gives 1.
int ZTCompareStringAndText(char const* text, char const* counted, unsigned long length) {
    for (unsigned long i = 0; i < length; ++i) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(counted[i]);
        if (!a) return -1;
        if (a != b) return int(a) - int(b);
    }
    return text[length] ? 1 : 0;
}

bool ZTEqualStringAndText(char const* text, char const* counted, unsigned long length) {
    if (!text) return length == 0;
    return ZTCompareStringAndText(text, counted, length) == 0;
}

bool ZTEqualStringAndTextNoCase(char const* text, char const* counted, unsigned long length) {
    if (!text) return length == 0;
    for (unsigned long i = 0; i < length; ++i) {
        if (!text[i]) return false;
        if (!sameNoCase(text[i], counted[i])) return false;
    }
    return text[length] == 0;
}

char const* ZTEqualStringBeg(char const* text, char const* prefix) {
    if (!text) return nullptr;
    if (!prefix) return text;
    // If text ends first, its NUL differs from the prefix character and stops the loop.
    while (*prefix)
        if (*text++ != *prefix++) return nullptr;
    return text;
}

char const* ZTEqualStringBegNoCase(char const* text, char const* prefix) {
    if (!text) return nullptr;
    if (!prefix) return text;
    while (*prefix) {
        if (!*text || !sameNoCase(*text, *prefix)) return nullptr;
        ++text;
        ++prefix;
    }
    return text;
}

char const* ZTEqualTextBegAndStringNoCase(char const* counted, unsigned long length, char const* prefix) {
    if (!prefix) return counted;
    unsigned long n = std::strlen(prefix);
    // Counted bytes need not end in a NUL, so the length is tested before any byte is read.
    if (n > length) return nullptr;
    for (unsigned long i = 0; i < n; ++i)
        if (!sameNoCase(counted[i], prefix[i])) return nullptr;
    return counted + n;
}

char const* ZTEqualStringEnd(char const* text, char const* suffix) {
    if (!text || !suffix) return nullptr;
    size_t t = std::strlen(text), s = std::strlen(suffix);
    if (s > t) return nullptr;
    // "file.txt" with ".txt" compares at 8 - 4 = 4 and returns the address of the dot; an empty
    // suffix returns that of the closing NUL.
    return std::memcmp(text + t - s, suffix, s) == 0 ? text + t - s : nullptr;
}

char const* ZTEqualStringEndNoCase(char const* text, char const* suffix) {
    if (!text || !suffix) return nullptr;
    size_t t = std::strlen(text), s = std::strlen(suffix);
    if (s > t) return nullptr;
    char const* p = text + t - s;
    for (size_t i = 0; i < s; ++i)
        if (!sameNoCase(p[i], suffix[i])) return nullptr;
    return p;
}

bool ZTIs8bitAlphaDigit(unsigned char c) {
    // Bytes from 0x80 up pass, so those of multi-byte UTF-8 characters do too.
    return isDigit(c) || isLetter(c) || c >= 0x80;
}

bool ZTIsGoodStringSymbol(unsigned char c) {
    return ZTIs8bitAlphaDigit(c) || c == '-' || c == '.' || c == '@' || c == '_';
}
