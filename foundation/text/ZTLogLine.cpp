/*
 * Formats log lines from a small directive language and sends them to the system log and to
 * standard error. ZTFormLogLine walks the format and hands each argument to one of the put
 * helpers, which share a single ZBTextOut cursor over the caller's buffer, so output stops at the
 * buffer's end. ZTLog formats into a stack buffer, adds the line end and passes the result to
 * OSWriteToConsole, whose first call opens syslog. The letters differ from those of printf and
 * decide which type is taken from the argument list, so a caller's arguments must match this
 * switch.
 */
#include "ZTLogLine.h"

#include "OSThread.h"
#include "ZBData.h"
#include "ZBInetAddr.h"
#include "ZBText.h"
#include "ZBTextOut.h"
#include "ZTString.h"

#include <syslog.h>
#include <unistd.h>

#include <cstring>

namespace {

// Keeps control and non-ASCII bytes out of the line. The numeric escape is three decimal digits,
// not octal: byte 27 becomes \027 and byte 233 becomes \233.
void putEscaped(ZBTextOut& o, unsigned char c) {
    if (c >= 0x20 && c <= 0x7E) return o.put(static_cast<char>(c));
    o.put('\\');
    if (c == '\r') return o.put('r');
    if (c == '\n') return o.put('n');
    if (c == '\t') return o.put('t');
    o.put(static_cast<char>('0' + c / 100));
    o.put(static_cast<char>('0' + c / 10 % 10));
    o.put(static_cast<char>('0' + c % 10));
}

// Digits of a magnitude, least significant first; returns their count (at most 25).
int digitsOf(unsigned long long v, char* out) {
    int n = 0;
    // The body runs before the test so that zero still yields one digit.
    do {
        out[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 25);
    return n;
}

// A positive width is exact: the number is zero-filled or loses its high digits, so width 3 turns
// 7 into 007 and 1234 into 234. A negative width is only a minimum, so -3 leaves 1234 whole. The
// minus sign counts towards the width: -5 becomes -05 in both cases.
void putLogNumber(ZBTextOut& o, int value, int width) {
    // Negating in unsigned arithmetic keeps the lowest int valid, since its magnitude does not fit
    // in an int.
    unsigned long long magnitude = value < 0
                                       ? 0ull - static_cast<unsigned long long>(static_cast<long long>(value))
                                       : static_cast<unsigned long long>(value);
    char d[25];
    int n = digitsOf(magnitude, d);
    if (width > 0) {
        int digits = value < 0 ? width - 1 : width;
        if (value < 0) o.put('-');
        // Width 1 would leave no place for a digit after the sign, so one digit is forced and the
        // result is two characters long.
        if (width == 1 && value < 0) digits = 1;
        for (int i = digits - 1; i >= 0; --i) o.put(i < n ? d[i] : '0');
        return;
    }
    int least = width < 0 ? -width : 0;
    if (value < 0) {
        o.put('-');
        least = least > 1 ? least - 1 : (least ? 1 : 0);
    }
    for (int i = (n > least ? n : least) - 1; i >= 0; --i) o.put(i < n ? d[i] : '0');
}

// Unlike putLogNumber, a positive width here only cuts high digits and adds no zeros: with width
// 3, 12345 gives 345 but 7 stays 7. A negative width fills with zeros up to the minimum, so 7 with
// -3 gives 007.
void putLog64(ZBTextOut& o, unsigned long long value, int width) {
    char d[25];
    int n = digitsOf(value, d);
    if (width > 0 && width <= 25 && n > width) n = width;
    int least = width < 0 ? -width : 0;
    for (int i = (n > least ? n : least) - 1; i >= 0; --i) o.put(i < n ? d[i] : '0');
}

// Only a negative width pads. `written` counts source characters, so an escape such as \n takes
// one place in the field although it prints as two.
void pad(ZBTextOut& o, int written, int width) {
    if (width < 0)
        for (int i = written; i < -width && o.room(); ++i) o.put(' ');
}

// A positive width is the most source bytes to show, a negative one the least field size: "abcdef"
// with 3 gives "abc", and "ab" with -5 gets three trailing spaces.
void putEscapedText(ZBTextOut& o, char const* s, unsigned long length, int width) {
    int written = 0;
    for (unsigned long i = 0; i < length && o.room(); ++i) {
        if (width > 0 && written >= width) break;
        putEscaped(o, static_cast<unsigned char>(s[i]));
        ++written;
    }
    pad(o, written, width);
}

// Re-encodes well-formed 2- and 3-byte sequences, escapes ASCII, and marks anything else with "?".
void putLogUTF8String(ZBTextOut& o, char const* s, int width) {
    // Unsigned bytes are needed for the range tests below. The terminating NUL is not a
    // continuation byte, so the checks on p[1] and p[2] fail there before anything past it is
    // read.
    auto const* p = reinterpret_cast<unsigned char const*>(s);
    int written = 0;
    while (*p && o.room()) {
        if (width > 0 && written >= width) break;
        unsigned c = *p;
        if (c < 0x80) {
            putEscaped(o, static_cast<unsigned char>(c));
            ++p;
        } else if (c >= 0xC0 && c < 0xE0 && (p[1] & 0xC0) == 0x80) {
            unsigned v = ((c & 0x1F) << 6) | (p[1] & 0x3F);
            p += 2;
            // The overlong form C0 80 decodes to zero; a "?" keeps a NUL from ending the line
            // early.
            if (!v) {
                o.put('?');
            } else {
                // Room for the whole sequence is checked first, so a character is not cut in half
                // at the end of the buffer.
                if (!o.room(3)) return;
                char b[3];
                unsigned n = 0;
                if (v < 0x80)
                    b[n++] = static_cast<char>(v);
                else {
                    b[n++] = static_cast<char>(0xC0 | (v >> 6));
                    b[n++] = static_cast<char>(0x80 | (v & 0x3F));
                }
                for (unsigned i = 0; i < n; ++i) o.put(b[i]);
            }
        } else if (c >= 0xE0 && c < 0xF0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            unsigned v = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            p += 3;
            if (!v) {
                o.put('?');
            } else {
                if (!o.room(3)) return;
                // The decoded value picks the output length, so an overlong sequence shrinks: E0
                // 83 A9 decodes to 0xE9 and is written as C3 A9.
                if (v < 0x80)
                    o.put(static_cast<char>(v));
                else if (v < 0x800) {
                    o.put(static_cast<char>(0xC0 | (v >> 6)));
                    o.put(static_cast<char>(0x80 | (v & 0x3F)));
                } else {
                    o.put(static_cast<char>(0xE0 | (v >> 12)));
                    o.put(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
                    o.put(static_cast<char>(0x80 | (v & 0x3F)));
                }
            }
        } else {
            o.put('?');
            // A three-byte lead with a good second byte but a bad third is skipped as a pair under
            // one "?". Other bad input advances one byte at a time, so the four-byte sequence F0
            // 9F 98 80 shows as four marks.
            p += (c >= 0xE0 && c < 0xF0 && (p[1] & 0xC0) == 0x80) ? 2 : 1;
        }
        ++written;
    }
    pad(o, written, width);
}

// Each byte takes three characters, a space and two digits. The room check comes before each
// group, so no byte is left with half its digits.
void putHexBytes(ZBTextOut& o, unsigned char const* bytes, unsigned long n, long minRoom) {
    for (unsigned long i = 0; i < n; ++i) {
        if (!o.room(minRoom)) return;
        o.put(' ');
        o.put(ZTHexDigitsUpperCase[bytes[i] >> 4]);
        o.put(ZTHexDigitsUpperCase[bytes[i] & 15]);
    }
}

}  // namespace

// Returns the position after the last character written. It adds no terminator of its own, so a
// caller that needs one must keep space for it, as ZTLog does.
char* ZTFormLogLine(char const* format, va_list arguments, char* buffer, unsigned long size) {
    va_list args;
    // Working on a copy leaves the caller's list unread; the caller still has to end its own.
    va_copy(args, arguments);
    ZBTextOut o{buffer, buffer + size};
    for (char const* f = format; *f;) {
        if (!o.room()) break;
        if (*f != '%') {
            o.put(*f++);
            continue;
        }
        ++f;
        int width = 0;
        while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        // The plus follows the digits: "%5d" passes 5 and "%5+d" passes -5, which the helpers read
        // as a minimum instead of an exact size or maximum.
        if (*f == '+') {
            width = -width;
            ++f;
        }
        // A format that ends inside a directive prints nothing for it and takes no argument.
        if (!*f) break;
        char directive = *f++;
        switch (directive) {
            case 'd':
                putLogNumber(o, va_arg(args, int), width);
                break;
            case 'E':
            case 'e':
                o.puts("Error Code=");
                putLogNumber(o, va_arg(args, int), width);
                break;
            case 'f':
                o.put('[');
                putLogNumber(o, va_arg(args, int), width);
                o.put(']');
                break;
            case 'c':
                putEscaped(o, static_cast<unsigned char>(va_arg(args, int)));
                break;
            case 'h': {
                ZBNumericString hex;
                o.puts(hex.setHex(va_arg(args, unsigned)));
                break;
            }
            case 'a': {
                unsigned v = va_arg(args, unsigned);
                // Split by shifts, high byte first, so the result does not depend on the machine's
                // byte order. Leading zero bytes are dropped but the last one stays: 0x0A0B gives
                // " 0A 0B" and 0 gives " 00".
                unsigned char b[4] = {static_cast<unsigned char>(v >> 24),
                                      static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                      static_cast<unsigned char>(v)};
                int first = 0;
                while (first < 3 && !b[first]) ++first;
                putHexBytes(o, b + first, unsigned(4 - first), 3);
                break;
            }
            case 'P': {
                // The count comes before the pointer in the argument list, here and in 'p' and
                // 'B'. Both are fetched even when nothing is printed, which keeps later directives
                // aligned.
                unsigned n = va_arg(args, unsigned);
                auto const* p = static_cast<unsigned char const*>(va_arg(args, void const*));
                if (n && p) putHexBytes(o, p, n, 4);
                break;
            }
            case 's': {
                char const* s = va_arg(args, char const*);
                // A null pointer acts as an empty string, so a minimum width still produces its
                // padding.
                putEscapedText(o, s ? s : "", s ? std::strlen(s) : 0, width);
                break;
            }
            case 'p': {
                unsigned n = va_arg(args, unsigned);
                char const* p = va_arg(args, char const*);
                putEscapedText(o, p, p ? n : 0, width);
                break;
            }
            case 'u': {
                char const* s = va_arg(args, char const*);
                putLogUTF8String(o, s ? s : "", width);
                break;
            }
            case '@': {
                ZTString const* s = va_arg(args, ZTString const*);
                if (s) putLogUTF8String(o, s->getText(), width);
                break;
            }
            case 'S': {
                char const* s = va_arg(args, char const*);
                if (!s) break;
                o.put('(');
                // The width includes the parentheses, so "%10S" shows at most eight characters of
                // text. Widths of 2 or less, negative ones included, set no limit.
                putEscapedText(o, s, std::strlen(s), width > 2 ? width - 2 : 0);
                if (o.room()) o.put(')');
                break;
            }
            case 'X': {
                ZTString const* e = va_arg(args, ZTString const*);
                o.puts("Error Code=");
                if (e) putEscapedText(o, e->getText(), std::strlen(e->getText()), width);
                break;
            }
            case 'I': {
                ZBInetV6 const* a = va_arg(args, ZBInetV6 const*);
                if (a) {
                    char text[64];
                    char* e = a->writeToText(text, sizeof text, true);
                    putEscapedText(o, text, static_cast<unsigned long>(e - text), 0);
                }
                break;
            }
            case 'T': {
                ZBInetPair const* pair = va_arg(args, ZBInetPair const*);
                if (pair) {
                    char text[80];
                    char* e = pair->writeToText(text, sizeof text);
                    putEscapedText(o, text, static_cast<unsigned long>(e - text), 0);
                }
                break;
            }
            case 'D': {
                // 'D' and '$' take the address of a 64-bit value, not the value itself.
                auto const* v = va_arg(args, unsigned long long const*);
                if (v) putLog64(o, *v, width > 25 ? 0 : width);
                break;
            }
            case '$': {
                auto const* v = va_arg(args, long long const*);
                if (!v) break;
                // The value counts hundredths: -1234567 prints as -12345.67. The width applies to
                // the whole part only.
                unsigned long long magnitude =
                    *v < 0 ? 0ull - static_cast<unsigned long long>(*v) : static_cast<unsigned long long>(*v);
                if (*v < 0) o.put('-');
                if (o.room(4)) {
                    // The inner cursor ends three characters early to reserve space for the point
                    // and two decimals. It advances on its own, so its position must be copied
                    // back.
                    ZBTextOut inner{o.p, o.end - 3};
                    putLog64(inner, magnitude / 100, width > 25 ? 0 : width);
                    o.p = inner.p;
                }
                if (o.room(3)) {
                    o.put('.');
                    o.put(static_cast<char>('0' + magnitude % 100 / 10));
                    o.put(static_cast<char>('0' + magnitude % 10));
                }
                break;
            }
            case 'B': {
                unsigned n = va_arg(args, unsigned);
                int const* v = va_arg(args, int const*);
                // Joins the numbers with points: 5, 1, 12 gives 5.1.12.
                for (unsigned i = 0; i < n && v; ++i) {
                    if (i) o.put('.');
                    putLogNumber(o, v[i], 0);
                }
                break;
            }
            case '%':
                o.put('%');
                break;
            // An unknown letter takes no argument, so if the caller passed one for it, the
            // directives that follow read the wrong values.
            default:
                o.put('?');
                break;
        }
    }
    va_end(args);
    return o.p;
}

void ZTLog(ZTLogType type, char const* format, ...) {
    char line[250];
    va_list args;
    va_start(args, format);
    // The limit of 248 in a buffer of 250 leaves one byte for the line end and one for the NUL.
    char* end = ZTFormLogLine(format, args, line, 248);
    va_end(args);
    *end++ = ZTSystemEOLString[0];
    *end = 0;
    OSWriteToConsole(line, static_cast<unsigned long>(end - line), type);
}

void OSWriteToConsole(char const* text, unsigned long length, ZTLogType type) {
    static std::atomic<bool> inited{false};
    static std::atomic<bool> toSyslog{false};
    static bool const toSysErr = true;
    bool expected = false;
    // The exchange lets one thread alone open the log. `toSyslog` is set after openlog returns, so
    // a thread logging in that interval writes to standard error only.
    if (inited.compare_exchange_strong(expected, true)) {
        openlog(OSProcess::productName, LOG_CONS | LOG_NDELAY, LOG_MAIL);
        toSyslog = true;
    }
    if (toSyslog) {
        int priority = type == ZTLogError ? LOG_ALERT : type == ZTLogWarning ? LOG_WARNING : LOG_INFO;
        // The text goes in as an argument, so percent signs in it are not read as directives, and
        // the explicit precision means it needs no terminator.
        syslog(priority, "%.*s", static_cast<int>(length), text);
    }
    if (toSysErr) {
        ssize_t rc = write(STDERR_FILENO, text, length);
        (void)rc;
    }
}

void OSWriteToStdOut(char const* text, unsigned long length) {
    // Writes straight to the descriptor, bypassing stdio buffering, and adds no line end.
    ssize_t rc = write(STDOUT_FILENO, text, length);
    (void)rc;
}
