/*
 * Scans numbers, blanks, keywords and line ends out of text through a moving cursor, and formats
 * values back into text. The scanners share a few helpers: inRange decides where the text stops,
 * readDigits accumulates digits, and readSigned adds blanks and a sign on top. Unit and money
 * readers build on these and have matching formatters in ZBNumericString, which fills its own
 * small buffer. The ZTPut functions then copy such text, or digits made directly, into a caller's
 * buffer and return the new write position.
 */
#include "ZBText.h"

#include "ZTMemory.h"

#include <cstring>

namespace {

// A null end selects NUL-terminated text. With a real end the NUL is not special, so the scan can
// run over zero bytes inside the range. The end test comes before the dereference, so *end itself
// is not read.
bool inRange(char const* p, char const* end) {
    return end ? p < end : *p != 0;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Arithmetic is modulo the result's width: accumulate unsigned, so overflow is defined.
unsigned long long readDigits(char const*& p, char const* end) {
    // With no digit at the cursor the result is 0 and p does not move; callers that must tell this
    // from a real zero have to compare the cursor before and after.
    unsigned long long v = 0;
    while (inRange(p, end) && isDigit(*p)) v = v * 10 + unsigned(*p++ - '0');
    return v;
}

// Spaces, a sign and digits; the sign is applied modulo 2^64.
unsigned long long readSigned(char const*& p, char const* end) {
    while (inRange(p, end) && *p == ' ') ++p;
    bool negative = false;
    if (inRange(p, end) && (*p == '+' || *p == '-')) negative = *p++ == '-';
    unsigned long long v = readDigits(p, end);
    // Subtracting from zero in unsigned arithmetic gives the two's complement pattern: "-5"
    // becomes 2^64 - 5, which the signed readers cast back to -5. A sign with no digits after it
    // is still consumed and gives 0.
    return negative ? 0 - v : v;
}

}  // namespace

int ZBText::readNumber(char const*& p) {
    // Only the low 32 bits are kept, so an oversized number wraps instead of being clamped:
    // "4294967295" reads as -1.
    return static_cast<int>(static_cast<uint32_t>(readSigned(p, nullptr)));
}
long long ZBText::readNumber64(char const*& p) {
    return static_cast<long long>(readSigned(p, nullptr));
}
int ZBText::readNumber(char const*& p, char const* end) {
    return static_cast<int>(static_cast<uint32_t>(readSigned(p, end)));
}
long long ZBText::readNumber64(char const*& p, char const* end) {
    return static_cast<long long>(readSigned(p, end));
}

unsigned long long ZBText::readUnsigned64(char const*& p) {
    return readUnsigned64(p, nullptr);
}
unsigned long long ZBText::readUnsigned64(char const*& p, char const* end) {
    while (inRange(p, end) && *p == ' ') ++p;
    return readDigits(p, end);
}

unsigned long long ZBText::readHexUnsigned64(char const*& p) {
    return readHexUnsigned64(p, nullptr);
}
unsigned long long ZBText::readHexUnsigned64(char const*& p, char const* end) {
    unsigned long long v = 0;
    int d;
    // ZTHexValue gives a negative result for a character that is not a hex digit, which ends the
    // number. Blanks, signs and a 0x prefix are not handled: "0x1F" reads as 0 and leaves the
    // cursor on the x. Beyond 16 significant digits the upper ones are shifted out.
    while (inRange(p, end) && (d = ZTHexValue(*p)) >= 0) {
        v = v * 16 + unsigned(d);
        ++p;
    }
    return v;
}

bool ZBText::readFixedNumber(unsigned int& value, char const* p, int count) {
    value = 0;
    for (int i = 0; i < count; ++i) {
        // A NUL is not a digit, so a text shorter than count fails here before anything past its
        // terminator is read. On failure value keeps the digits read so far: "12x" with a count of
        // 3 returns false and leaves 12.
        if (!isDigit(p[i])) return false;
        value = value * 10 + unsigned(p[i] - '0');
    }
    return true;
}

bool ZBText::readFixedNumber(unsigned short& value, char const* p, int count) {
    unsigned int v = 0;
    bool ok = readFixedNumber(v, p, count);
    value = static_cast<unsigned short>(v);
    return ok;
}

bool ZBText::readFixedHexNumber(unsigned int& value, char const* p, int count) {
    value = 0;
    for (int i = 0; i < count; ++i) {
        int d = ZTHexValue(p[i]);
        if (d < 0) return false;
        value = value * 16 + unsigned(d);
    }
    return true;
}

long long ZBText::readSize64(char const*& p) {
    // The letter u stands for no limit and maps to -1, the kind of value that setSize writes as
    // "unlimited".
    if (*p == 'u' || *p == 'U') {
        ++p;
        return -1;
    }
    unsigned long long v = readSigned(p, nullptr);
    unsigned shift = 0;
    // The suffix must follow the digits directly, and each step up is another factor of 1024: "2K"
    // gives 2 << 10 = 2048. Any other character is left at the cursor and the number is taken as
    // plain bytes.
    switch (*p) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        case 'T':
        case 't':
            shift = 40;
            break;
    }
    if (shift) {
        ++p;
        v <<= shift;
    }
    return static_cast<long long>(v);
}

long long ZBText::readCents(char const*& p) {
    while (*p == ' ') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // The amount is kept in hundredths as an integer, so no floating-point rounding enters.
    unsigned long long v = readDigits(p, nullptr) * 100;
    if (*p == '.') {
        ++p;
        if (isDigit(*p)) {
            // The first decimal is worth ten cents and the second one cent; further digits are
            // consumed but dropped, not rounded. "12.345" gives 1200 + 30 + 4 = 1234, and "1.5"
            // gives 150.
            v += unsigned(*p++ - '0') * 10;
            if (isDigit(*p)) v += unsigned(*p++ - '0');
            while (isDigit(*p)) ++p;
        }
    }
    return static_cast<long long>(negative ? 0 - v : v);
}

int ZBText::readTimeDelta(char const*& p) {
    // Kept unsigned so that the multiplication by the unit below wraps in a defined way; a
    // negative delta still comes out right, as "-2m" gives -120 after the final cast.
    uint32_t v = static_cast<uint32_t>(readSigned(p, nullptr));
    uint32_t unit = 0;
    switch (*p) {
        case 's':
        case 'S':
            unit = 1;
            break;
        case 'm':
        case 'M':
            unit = 60;
            break;
        case 'h':
        case 'H':
            unit = 3600;
            break;
        case 'd':
        case 'D':
            unit = 86400;
            break;
        case 'w':
        case 'W':
            unit = 604800;
            break;
    }
    // Without a known suffix the number counts as seconds and the cursor stays on the character
    // that follows it. "2h" gives 2 * 3600 = 7200.
    if (unit) {
        ++p;
        v *= unit;
    }
    return static_cast<int>(v);
}

char ZBText::scanWhiteSpaces(char const*& p) {
    while (*p == ' ' || *p == '\t') ++p;
    return *p;
}

char ZBText::scanWhiteSpaces(char const*& p, char const* end) {
    while (inRange(p, end) && (*p == ' ' || *p == '\t')) ++p;
    // Returns 0 at the end of the range instead of reading *end, so callers can test the result as
    // they would a terminator.
    return inRange(p, end) ? *p : 0;
}

static bool isCRLFSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char ZBText::scanCRLFSpaces(char const*& p) {
    while (isCRLFSpace(*p)) ++p;
    return *p;
}

char ZBText::scanCRLFSpaces(char const*& p, char const* end) {
    while (inRange(p, end) && isCRLFSpace(*p)) ++p;
    return inRange(p, end) ? *p : 0;
}

bool ZBText::checkSymbol(char const*& p, char c) {
    // A zero c is refused because it would match the terminator and move the cursor past it. The
    // blanks skipped stay consumed even when the answer is false.
    if (scanWhiteSpaces(p) != c || !c) return false;
    ++p;
    return true;
}

bool ZBText::checkSymbol(char const*& p, char const* end, char c) {
    if (!inRange(p, end)) return false;
    scanWhiteSpaces(p, end);
    if (!inRange(p, end) || *p != c) return false;
    ++p;
    return true;
}

bool ZBText::checkCRLFSymbol(char const*& p, char c) {
    if (scanCRLFSpaces(p) != c || !c) return false;
    ++p;
    return true;
}

bool ZBText::checkKey(char const*& p, char const* keyword) {
    // Matching runs on a copy, so a failed call leaves p untouched, blanks included, and the
    // caller can try the next keyword from the same place.
    char const* q = p;
    scanWhiteSpaces(q);
    char const* after = ZTEqualStringBegNoCase(q, keyword);
    // A letter right after the match means the text holds a longer word: the key "max" does not
    // match "maximum", but it does match "max5" or "max=".
    if (!after || isLetter(*after)) return false;
    scanWhiteSpaces(after);
    p = after;
    return true;
}

bool ZBText::checkRFCKey(char const*& p, char const* keyword) {
    char const* q = p;
    scanWhiteSpaces(q);
    char const* after = ZTEqualStringBegNoCase(q, keyword);
    if (!after) return false;
    scanWhiteSpaces(after);
    // Blanks are allowed on both sides of the colon, which is required. On success the cursor
    // rests on the first character of the value.
    if (*after != ':') return false;
    ++after;
    scanWhiteSpaces(after);
    p = after;
    return true;
}

char const* ZBText::findEOL(char const* begin, char const* end, char const* eol) {
    unsigned long n = eol[1] ? 2 : 1;
    // Testing p + n against end keeps p[1] inside the range when the ending has two characters, so
    // a lone first half at the very end is not a match.
    for (char const* p = begin; p + n <= end; ++p)
        if (p[0] == eol[0] && (n == 1 || p[1] == eol[1])) return p;
    return nullptr;
}

char const* ZBText::findEOLSoft(char const* begin, char const* end, unsigned long& eolLength) {
    for (char const* p = begin; p < end; ++p) {
        if (*p == '\r' || *p == '\n') {
            // CR LF counts as one ending of length 2; a lone CR or LF has length 1, as does a CR
            // in the last byte of the range.
            eolLength = (*p == '\r' && p + 1 < end && p[1] == '\n') ? 2 : 1;
            return p;
        }
    }
    // With no line end the rest of the text is the line: the result is end with a length of 0, so
    // advancing by eolLength still works for a last line without an ending.
    eolLength = 0;
    return begin < end ? end : begin;
}

unsigned long ZBText::countEOLs(char const* begin, char const* end, char const* eol) {
    unsigned long n = 0, width = eol[1] ? 2 : 1;
    // Stepping over the whole ending keeps it from being examined again. Only endings are counted,
    // so "a\r\nb" gives 1 although it holds two lines.
    for (char const* p = begin; (p = findEOL(p, end, eol)) != nullptr; p += width) ++n;
    return n;
}

void ZBText::toUpperASCII(char* text) {
    toUpperASCII(text, std::strlen(text));
}
void ZBText::toLowerASCII(char* text) {
    toLowerASCII(text, std::strlen(text));
}

void ZBText::toUpperASCII(char* text, unsigned long length) {
    for (unsigned long i = 0; i < length; ++i)
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 32);
}

void ZBText::toLowerASCII(char* text, unsigned long length) {
    for (unsigned long i = 0; i < length; ++i)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + 32);
}

// Works in place, since out never overtakes i. CR is what produces the newline and LF is dropped,
// so "a\r\nb" becomes "a\nb" and the length goes from 4 to 3. No terminator is written; the caller
// must use the returned length.
unsigned long ZBText::convertCRLFintoEOL(char* text, unsigned long length) {
    unsigned long out = 0;
    for (unsigned long i = 0; i < length; ++i) {
        if (text[i] == '\r')
            text[out++] = '\n';
        else if (text[i] != '\n')
            text[out++] = text[i];
    }
    return out;
}

// --- ZBNumericString ---

static char* putUnsignedBackward(unsigned long long v, char* end) {
    // The body runs before the test so that zero still yields one digit. The caller must provide
    // room in front of end.
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
}

char const* ZBNumericString::setUnsigned64(unsigned long long value) {
    char* end = buffer + sizeof buffer - 1;
    *end = 0;
    char* p = putUnsignedBackward(value, end);
    // Digits come out lowest first, so they are built against the end of the buffer and then moved
    // to its start. The two areas can overlap, hence memmove; the extra byte carries the NUL.
    std::memmove(buffer, p, size_t(end - p) + 1);
    return buffer;
}

char const* ZBNumericString::setSigned64(long long value) {
    // Negating as unsigned also covers the smallest long long, whose positive counterpart does not
    // fit the signed type.
    unsigned long long magnitude =
        value < 0 ? 0 - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    char* end = buffer + sizeof buffer - 1;
    *end = 0;
    char* p = putUnsignedBackward(magnitude, end);
    if (value < 0) *--p = '-';
    std::memmove(buffer, p, size_t(end - p) + 1);
    return buffer;
}

char const* ZBNumericString::setInt(int value) {
    return setSigned64(value);
}
char const* ZBNumericString::setUnsigned(unsigned int value) {
    return setUnsigned64(value);
}

char const* ZBNumericString::setHex(unsigned long long value) {
    // A 64-bit value has at most 16 hex digits, collected lowest first and reversed below.
    char tmp[17];
    int n = 0;
    do {
        tmp[n++] = "0123456789ABCDEF"[value & 15];
        value >>= 4;
    } while (value);
    for (int i = 0; i < n; ++i) buffer[i] = tmp[n - 1 - i];
    buffer[n] = 0;
    return buffer;
}

char const* ZBNumericString::setIndexedLetter(char letter, unsigned int n) {
    // The digits need a buffer of their own, because setUnsigned writes from the start of its
    // buffer and would overwrite the letter.
    ZBNumericString digits;
    buffer[0] = letter;
    std::strcpy(buffer + 1, digits.setUnsigned(n));
    return buffer;
}

char const* ZBNumericString::setCents(long long cents) {
    unsigned long long magnitude =
        cents < 0 ? 0 - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
    ZBNumericString units;
    char* p = buffer;
    // The sign is written apart from the units, or it would be lost when they are zero: -5 cents
    // gives "-0.05".
    if (cents < 0) *p++ = '-';
    char const* u = units.setUnsigned64(magnitude / 100);
    size_t n = std::strlen(u);
    std::memcpy(p, u, n);
    p += n;
    *p++ = '.';
    *p++ = static_cast<char>('0' + magnitude % 100 / 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
    *p = 0;
    return buffer;
}

char const* ZBNumericString::setSize(long long value) {
    if (value < 0) {
        std::strcpy(buffer, "unlimited");
        return buffer;
    }
    // Zero would divide evenly for ever, and a value that is not a multiple of 1024 would lose its
    // remainder, so both are written as plain numbers: 1536 stays "1536".
    if (value == 0 || value % 1024) return setSigned64(value);
    static char const units[] = "KMGT";
    int unit = -1;
    // Each exact division moves one unit up, stopping at T: 1048576 becomes 1024 with K, then 1
    // with M, giving "1M".
    while (unit < 3 && value % 1024 == 0 && value) {
        value /= 1024;
        ++unit;
    }
    setSigned64(value);
    size_t n = std::strlen(buffer);
    buffer[n] = units[unit];
    buffer[n + 1] = 0;
    return buffer;
}

char const* ZBNumericString::setRoundedSize(long long value) {
    // Larger sizes are cut down to a whole unit so that setSize can use a suffix. The cut is
    // always downward: 10000 loses its remainder of 784, leaving 9216, and reads "9K". Negative
    // values pass through and become "unlimited".
    if (value >= 10000LL * 1048576LL)
        value -= value % 1073741824LL;
    else if (value >= 10240000LL)
        value -= value % 1048576LL;
    else if (value >= 10000)
        value -= value % 1024;
    return setSize(value);
}

char const* ZBNumericString::setTimeDelta(int seconds) {
    // Zero would pass all the divisibility tests below, so it and negative values are written
    // without a unit.
    if (seconds <= 0) return setInt(seconds);
    char unit = 's';
    int v = seconds;
    // A larger unit is taken only when it divides exactly, so no seconds are lost: 5400 becomes
    // "90m" because 90 is not a multiple of 60, while 86400 becomes "1d".
    if (v % 60 == 0) {
        v /= 60;
        unit = 'm';
        if (v % 60 == 0) {
            v /= 60;
            unit = 'h';
            if (v % 24 == 0) {
                v /= 24;
                unit = 'd';
            }
        }
    }
    setInt(v);
    size_t n = std::strlen(buffer);
    buffer[n] = unit;
    buffer[n + 1] = 0;
    return buffer;
}

// --- bounded writers ---

char* ZTPutString(char const* text, char* out, char* end) {
    if (!text) return out;
    while (*text && out < end) *out++ = *text++;
    return out;
}

char* ZTPutSymbol(char c, char* out, char* end) {
    if (out < end) *out++ = c;
    return out;
}

char* ZTPutUnsigned(unsigned int value, char* out, char* end) {
    ZBNumericString n;
    return ZTPutString(n.setUnsigned(value), out, end);
}

char* ZTPutSigned64(long long value, char* out, char* end) {
    ZBNumericString n;
    return ZTPutString(n.setSigned64(value), out, end);
}

char* ZTPutHexNumber(unsigned int value, char* out, char* end, char const* digits) {
    // Eight hex digits hold any 32-bit value. The digits table comes from the caller, needs 16
    // characters and decides the letter case.
    char tmp[8];
    int n = 0;
    do {
        tmp[n++] = digits[value & 15];
        value >>= 4;
    } while (value);
    while (n > 0 && out < end) *out++ = tmp[--n];
    return out;
}

char* ZTPutQuotedString(char const* text, char* out, char* end) {
    // Two quotes and one spare byte are the least this needs; with less room nothing is written.
    if (end - out < 3) return out;
    char* last = end - 1;  // room kept for the closing quote
    *out++ = '"';
    for (char const* p = text ? text : ""; *p; ++p) {
        bool escape = *p == '"' || *p == '\\';
        // An escaped character needs two bytes and is written whole or not at all, so a backslash
        // is never left to escape the closing quote. One byte before end also stays unused: with 5
        // bytes, the text abc comes out as "ab", four bytes long.
        if (last - out <= (escape ? 2 : 1)) break;
        if (escape) *out++ = '\\';
        *out++ = *p;
    }
    *out++ = '"';
    return out;
}

char* ZTPutFixedNumber(unsigned int value, char* out, unsigned long count) {
    // Fills exactly count bytes from the right with leading zeros and no end check, so the caller
    // must have that much room. Higher digits that do not fit are dropped: 1234 with a count of 2
    // gives "34".
    for (unsigned long i = count; i > 0; --i) {
        out[i - 1] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + count;
}
