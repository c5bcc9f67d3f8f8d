/*
 * Turns bytes into Base64, quoted-printable, hexadecimal and PEM text and back, and decodes
 * uuencoded text. The plain functions write into a buffer supplied by the caller, add no
 * terminator and return the number of bytes written; apart from the quoted-printable encoder,
 * which is told its room, they rely on the buffer being large enough. Most ZBMutableData methods
 * therefore first lengthen the data to an upper bound, let a plain function write into it, and cut
 * the length back where less was produced. PEM decoding strips the header from the front and the
 * trailer from the back, then hands what is left to the Base64 decoder.
 */
#include "ZTEncoders.h"

#include "ZBText.h"
#include "ZTCharset.h"
#include "ZTMemory.h"

#include <cstring>

char const ZTBase64EncodeTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
char const PEMBegin[] = "-----BEGIN ";
char const PEMTrailer[] = "-----";
char const PEMEnd[] = "-----END ";

namespace {

bool isWSP(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

// Entries below 64 are six-bit values. ZTDecodeBase64 skips a character whose entry is 128 and
// stops at one whose entry is 64, which is the equals sign.
unsigned char const ZTBase64DecodeTable[256] = {
#define R16(b) 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128
    R16(0), R16(1), 128,     128,     128,     128,     128,     128,    128, 128, 128, 128, 128, 62,
    128,    128,    128,     63,      52,      53,      54,      55,     56,  57,  58,  59,  60,  61,
    128,    128,    128,     64,      128,     128,     128,     0,      1,   2,   3,   4,   5,   6,
    7,      8,      9,       10,      11,      12,      13,      14,     15,  16,  17,  18,  19,  20,
    21,     22,     23,      24,      25,      128,     128,     128,    128, 128, 128, 26,  27,  28,
    29,     30,     31,      32,      33,      34,      35,      36,     37,  38,  39,  40,  41,  42,
    43,     44,     45,      46,      47,      48,      49,      50,     51,  128, 128, 128, 128, 128,
    R16(8), R16(9), R16(10), R16(11), R16(12), R16(13), R16(14), R16(15)
#undef R16
};

// --- Base64 ---

unsigned long ZTEncodeBase64(char const* bytes, unsigned long count, char* out) {
    // Read as unsigned, so that bytes from 0x80 up do not bring sign bits into the shifts. The
    // caller provides (count + 2) / 3 * 4 characters of room.
    auto const* in = reinterpret_cast<unsigned char const*>(bytes);
    char* o = out;
    for (; count >= 3; count -= 3, in += 3) {
        *o++ = ZTBase64EncodeTable[in[0] >> 2];
        *o++ = ZTBase64EncodeTable[((in[0] & 3) << 4) | (in[1] >> 4)];
        *o++ = ZTBase64EncodeTable[((in[1] & 15) << 2) | (in[2] >> 6)];
        *o++ = ZTBase64EncodeTable[in[2] & 63];
    }
    // One or two bytes are left, and padding fills the group to four characters: "M" becomes
    // "TQ==" and "Ma" becomes "TWE=".
    if (count) {
        *o++ = ZTBase64EncodeTable[in[0] >> 2];
        if (count == 1) {
            *o++ = ZTBase64EncodeTable[(in[0] & 3) << 4];
            *o++ = '=';
        } else {
            *o++ = ZTBase64EncodeTable[((in[0] & 3) << 4) | (in[1] >> 4)];
            *o++ = ZTBase64EncodeTable[(in[1] & 15) << 2];
        }
        *o++ = '=';
    }
    return static_cast<unsigned long>(o - out);
}

unsigned long ZTDecodeBase64(char const* text, unsigned long length, char* out) {
    unsigned char group[4];
    unsigned n = 0;
    char* o = out;
    for (unsigned long i = 0; i < length; ++i) {
        unsigned char v = ZTBase64DecodeTable[static_cast<unsigned char>(text[i])];
        // Line breaks, blanks and other characters outside the alphabet are ignored rather than
        // reported.
        if (v == 128) continue;
        if (v == 64) break;
        group[n++] = v;
        if (n == 4) {
            *o++ = char((group[0] << 2) | (group[1] >> 4));
            *o++ = char((group[1] << 4) | (group[2] >> 2));
            *o++ = char((group[2] << 6) | group[3]);
            n = 0;
        }
    }
    // A group cut short by padding or by the end of the text yields the bytes its bits reach.
    // "TWE=" leaves 19, 22 and 4, which give 77 and 97, "Ma".
    if (n == 1) *o++ = char(group[0] << 2);
    if (n == 2) *o++ = char((group[0] << 2) | (group[1] >> 4));
    if (n == 3) {
        *o++ = char((group[0] << 2) | (group[1] >> 4));
        *o++ = char((group[1] << 4) | (group[2] >> 2));
    }
    return static_cast<unsigned long>(o - out);
}

void ZBMutableData::setEncodedBase64Bytes(char const* data, unsigned long count) {
    // Emptied first because the call below appends; with a null line end it writes one unbroken
    // run.
    setLength(0);
    appendBase64Encoded(data, count, nullptr, 0);
}

void ZBMutableData::setDecodedBase64Bytes(char const* text, unsigned long len) {
    setLength(len);  // the decoding is never longer than its text
    setLength(ZTDecodeBase64(text, len, reinterpret_cast<char*>(bytes)));
}

// bytesPerLine counts input bytes, not characters. It should be a multiple of 3, since any other
// value puts padding at the end of inner lines. When lines are used, each one gets lineEnd, the
// last included.
void ZBMutableData::appendBase64Encoded(void const* data, unsigned long count, char const* lineEnd,
                                        unsigned int bytesPerLine) {
    auto const* in = static_cast<char const*>(data);
    if (!lineEnd || !bytesPerLine) {
        // Keeps the old end, because setLength changes length before the encoder needs it.
        unsigned long start = length;
        setLength(start + (count + 2) / 3 * 4);
        ZTEncodeBase64(in, count, reinterpret_cast<char*>(bytes) + start);
        return;
    }
    unsigned long eolLength = std::strlen(lineEnd);
    while (count) {
        unsigned long n = count < bytesPerLine ? count : bytesPerLine;
        unsigned long start = length;
        setLength(start + (n + 2) / 3 * 4);
        ZTEncodeBase64(in, n, reinterpret_cast<char*>(bytes) + start);
        appendBytes(lineEnd, eolLength);
        in += n;
        count -= n;
    }
}

// --- quoted-printable ---

unsigned long ZTEncodeQuotedPrintable(char const* text, unsigned long& remaining, char* out,
                                      unsigned long room, bool escapeFrom, bool strict) {
    // remaining is updated as bytes are taken, so the caller can continue at the end of its text
    // minus remaining. A caller that loops must offer at least 4 characters of room, or an escaped
    // byte might never fit.
    auto const* in = reinterpret_cast<unsigned char const*>(text);
    unsigned long written = 0;
    auto putEncoded = [&](unsigned char c) {
        out[written++] = '=';
        out[written++] = ZTHexDigitsUpperCase[c >> 4];
        out[written++] = ZTHexDigitsUpperCase[c & 15];
    };
    // Mailbox files use a line starting with "From " as a message separator, so the F is written
    // as =46.
    if (escapeFrom && remaining > 5 && room > 2 && std::memcmp(in, "From ", 5) == 0) {
        putEncoded('F');
        ++in;
        --remaining;
    }
    while (remaining) {
        unsigned char c = *in;
        bool last = remaining == 1;
        // Escapes the equals sign, control characters other than tab, and bytes from 0x80 up.
        // Strict mode also escapes a blank at the very end, because mail transport may strip
        // trailing blanks from a line.
        bool encode = c == '=' || (c < 0x21 && c != ' ' && c != '\t') || c >= 0x80 ||
                      (strict && last && (c == ' ' || c == '\t'));
        // Every byte but the last leaves one column free for the equals sign of a soft line break.
        // With 72 columns of room, a line therefore stays within 72 with that sign included.
        unsigned long need = (encode ? 3 : 1) + (last ? 0 : 1);
        if (room - written < need) break;
        if (encode)
            putEncoded(c);
        else
            out[written++] = char(c);
        ++in;
        --remaining;
    }
    return written;
}

static unsigned long decodeQP(char const* text, unsigned long length, char* out, bool header) {
    char* o = out;
    for (unsigned long i = 0; i < length; ++i) {
        char c = text[i];
        // In encoded header words an underscore stands for a space.
        if (header && c == '_') {
            *o++ = ' ';
            continue;
        }
        if (c != '=') {
            *o++ = c;
            continue;
        }
        if (i + 1 >= length) {
            *o++ = '=';
            break;
        }
        char a = text[i + 1];
        // An equals sign right before a line end is a soft break, and both are dropped. Body text
        // also accepts CR LF and a lone CR here.
        if (a == '\n') {
            ++i;
            continue;
        }
        if (!header && a == '\r') {
            i += (i + 2 < length && text[i + 2] == '\n') ? 2 : 1;
            continue;
        }
        if (i + 2 >= length) {
            *o++ = '=';
            break;
        }
        // "=3D" gives 3 and 13, hence 61, the equals sign itself.
        int hi = ZTHexValue(a), lo = ZTHexValue(text[i + 2]);
        *o++ = char(static_cast<unsigned char>((hi * 16) | lo));
        i += 2;
    }
    return static_cast<unsigned long>(o - out);
}

unsigned long ZTDecodeQuotedPrintable(char const* text, unsigned long length, char* out) {
    return decodeQP(text, length, out, false);
}

unsigned long ZTDecodeQuotedPrintableHeader(char const* text, unsigned long length, char* out) {
    return decodeQP(text, length, out, true);
}

void ZBMutableData::setDecodedQuotedPrintableBytes(char const* text, unsigned long len) {
    // Decoding either copies a character or shrinks a sequence, so the text length is enough room.
    setLength(len);
    setLength(ZTDecodeQuotedPrintable(text, len, reinterpret_cast<char*>(bytes)));
}

void ZBMutableData::appendQPEncoded(char const* text, unsigned long len, char const* lineEnd) {
    char const* p = text;
    char const* end = text + len;
    if (lineEnd && *lineEnd) {
        unsigned long eolLength = std::strlen(lineEnd);
        // Only lines closed by lineEnd are wrapped in this loop; whatever follows the last one is
        // handled after it.
        while (char const* eol = ZBText::findEOL(p, end, lineEnd)) {
            unsigned long remaining = static_cast<unsigned long>(eol - p);
            while (remaining) {
                unsigned long start = length;
                setLength(start + 72);
                // The encoder lowers remaining on each pass, so this is where the previous piece
                // stopped.
                char const* from = eol - remaining;
                unsigned long n = ZTEncodeQuotedPrintable(
                    from, remaining, reinterpret_cast<char*>(bytes) + start, 72, true, true);
                setLength(start + n);
                // Part of the line is still to come, so a soft break is written, which the decoder
                // removes again.
                if (remaining) {
                    appendSymbol('=');
                    appendBytes(lineEnd, eolLength);
                }
            }
            appendBytes(lineEnd, eolLength);
            p = eol + eolLength;
        }
    }
    // The unfinished last line, or the whole text when no lineEnd was given. It goes out as one
    // run without soft breaks, and any CR or LF inside comes out as =0D or =0A.
    unsigned long remaining = static_cast<unsigned long>(end - p);
    if (!remaining) return;
    unsigned long start = length;
    // Three characters per byte is the worst case. It also covers the spare column the encoder
    // asks for, as each later byte brings three of its own, so a single call finishes the text.
    setLength(start + 3 * remaining);
    unsigned long n = ZTEncodeQuotedPrintable(p, remaining, reinterpret_cast<char*>(bytes) + start,
                                              3 * remaining, false, false);
    setLength(start + n);
}

// --- hexadecimal ---

unsigned long ZTEncodeHex(unsigned char const* in, unsigned long count, char* out, bool upperCase) {
    char const* digits = upperCase ? ZTHexDigitsUpperCase : ZTHexDigitsLowerCase;
    for (unsigned long i = 0; i < count; ++i) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
    return 2 * count;
}

// Gives 0 for empty text, an odd length or a character that is not a hex digit. By then, the pairs
// before the bad character have already been written to out.
unsigned long ZTDecodeHex(char const* text, unsigned long length, unsigned char* out) {
    if (!length || (length & 1)) return 0;
    for (unsigned long i = 0; i < length; i += 2) {
        int hi = ZTHexValue(text[i]), lo = ZTHexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return 0;
        out[i / 2] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return length / 2;
}

// White space may stand anywhere, even between the two digits of a byte; any other foreign
// character makes the result 0. A single digit left at the end counts as the high half, so "ABC"
// gives AB C0.
unsigned long ZTDecodeHexWithWSP(char const* text, unsigned long length, unsigned char* out) {
    unsigned long n = 0;
    int high = -1;
    for (unsigned long i = 0; i < length; ++i) {
        if (isWSP(text[i])) continue;
        int v = ZTHexValue(text[i]);
        if (v < 0) return 0;
        if (high < 0) {
            high = v;
        } else {
            out[n++] = static_cast<unsigned char>(high * 16 + v);
            high = -1;
        }
    }
    if (high >= 0) out[n++] = static_cast<unsigned char>(high * 16);
    return n;
}

void ZBMutableData::appendHexEncoded(unsigned char const* data, unsigned long count, bool upperCase) {
    unsigned long start = length;
    setLength(start + 2 * count);
    ZTEncodeHex(data, count, reinterpret_cast<char*>(bytes) + start, upperCase);
}

// All or nothing: an odd length adds nothing, and a bad digit puts the old length back. The caller
// is not told, but can compare lengths.
void ZBMutableData::appendHexDecoded(char const* text, unsigned long len) {
    if (len & 1) return;
    unsigned long start = length;
    setLength(start + len / 2);
    if (len && ZTDecodeHex(text, len, bytes + start) == 0) setLength(start);
}

// --- uuencode ---

unsigned long ZTDecodeUUEncodeLine(char const* line, unsigned long length, char* out) {
    // The first character is the byte count plus 0x20, so 'M' means 45. Lines starting outside '!'
    // to '_' yield nothing, which also passes over "begin" and "end", as lower-case letters lie
    // above '_'.
    if (length < 2 || line[0] < '!' || line[0] > '_') return 0;
    unsigned long announced = static_cast<unsigned long>(line[0] - 0x20);
    // A line may announce more than it carries; decode only what its characters hold, so that a buffer
    // sized from the input is never overrun.
    unsigned long chars = length - 1;
    // Four characters carry three bytes; two or three left over carry one or two, and a single one
    // none. Ten characters thus carry 6 + 1 = 7 bytes, even if the line announces 45.
    unsigned long carried = chars / 4 * 3 + (chars % 4 ? chars % 4 - 1 : 0);
    unsigned long want = announced < carried ? announced : carried;
    // The mask makes a backquote count as 0, just like a space. Positions past the end of the line
    // read as 0 too.
    auto six = [&](unsigned long i) -> unsigned { return i < length ? unsigned(line[i] - 0x20) & 0x3F : 0u; };
    unsigned long n = 0;
    for (unsigned long i = 1; n < want; i += 4) {
        unsigned a = six(i), b = six(i + 1), c = six(i + 2), d = six(i + 3);
        out[n++] = char((a << 2) | (b >> 4));
        // Checked before each byte, because the wanted count can end in the middle of a group.
        if (n < want) out[n++] = char((b << 4) | (c >> 2));
        if (n < want) out[n++] = char((c << 6) | d);
    }
    return n;
}

unsigned long ZTDecodeUUEncode(char const* text, unsigned long length, char* out) {
    char const* p = text;
    char const* end = text + length;
    unsigned long n = 0;
    unsigned long eolLength = 0;
    for (;;) {
        char const* eol = ZBText::findEOLSoft(p, end, eolLength);
        // A length of 0 means that no further line end was found, so a line is decoded only when a
        // line end closes it.
        if (!eolLength) break;
        n += ZTDecodeUUEncodeLine(p, static_cast<unsigned long>(eol - p), out + n);
        p = eol + eolLength;
    }
    return n;
}

void ZBMutableData::setDecodedUUEncodedBytes(char const* text, unsigned long len) {
    // Each line spends a count character and four characters per three bytes, so the result fits
    // in the length of the text.
    setLength(len);
    setLength(ZTDecodeUUEncode(text, len, reinterpret_cast<char*>(bytes)));
}

// --- PEM ---

void ZTPEM::encode(ZBData const& data, char const* label, ZBMutableData& out, char const* lineEnd) {
    // Without a label only the Base64 lines are written, with no header or trailer.
    if (label) {
        out.appendCString(PEMBegin);
        out.appendCString(label);
        out.appendCString(PEMTrailer);
        if (lineEnd) out.appendCString(lineEnd);
    }
    // 48 bytes make 64 characters, the customary PEM line width. As 48 is a multiple of 3, padding
    // can appear on the last line only.
    out.appendBase64Encoded(data.bytes, data.length, lineEnd ? lineEnd : "", 48);
    if (label) {
        out.appendCString(PEMEnd);
        out.appendCString(label);
        out.appendCString(PEMTrailer);
        if (lineEnd) out.appendCString(lineEnd);
    }
}

// Steps over text if the input starts with it, ignoring case. On a mismatch p and length stay as
// they were.
static bool takeText(char const*& p, unsigned long& length, char const* text) {
    unsigned long n = std::strlen(text);
    if (length < n || !ZTEqualTextsNoCase(p, text, n)) return false;
    p += n;
    length -= n;
    return true;
}

bool ZTPEM::scanHeader(char const*& cursor, unsigned long& length, char const* label) {
    // Works on copies, so that cursor and length change only once the whole header line has
    // matched.
    char const* p = cursor;
    unsigned long len = length;
    while (len && isWSP(*p)) ++p, --len;
    if (!takeText(p, len, PEMBegin) || !takeText(p, len, label ? label : "") || !takeText(p, len, PEMTrailer))
        return false;
    while (len && *p == ' ') ++p, --len;
    // Only spaces may stand between the closing dashes and the line end, and the line end is
    // required.
    if (!len || (*p != '\r' && *p != '\n')) return false;
    // For CR LF this steps over the CR, and the next line takes the LF; a lone CR or LF is taken
    // by the next line alone.
    if (*p == '\r' && len >= 2 && p[1] == '\n') ++p, --len;
    ++p, --len;
    cursor = p;
    length = len;
    return true;
}

// Tells whether the text ends with a line end, so that whatever follows it starts a line, and
// takes that one line end off the length: "abc" with CR LF goes from 5 to 3.
bool ZTPEM::isBOL(char const*& text, unsigned long& length) {
    if (!length) return false;
    char last = text[length - 1];
    if (last == '\n') {
        --length;
        if (length && text[length - 1] == '\r') --length;
        return true;
    }
    if (last == '\r') {
        --length;
        return true;
    }
    return false;
}

bool ZTPEM::scanTrailer(char const*& cursor, unsigned long& length, char const* label) {
    char const* p = cursor;
    unsigned long len = length;
    while (len && isWSP(p[len - 1])) --len;
    char const* lab = label ? label : "";
    // The trailer is matched backwards from the end, so its exact length is needed: with an
    // 11-letter label it is 9 + 11 + 5 = 25.
    unsigned long tail = std::strlen(PEMEnd) + std::strlen(lab) + std::strlen(PEMTrailer);
    if (len < tail) return false;
    char const* t = p + len - tail;
    unsigned long tl = tail;
    if (!takeText(t, tl, PEMEnd) || !takeText(t, tl, lab) || !takeText(t, tl, PEMTrailer)) return false;
    len -= tail;
    // The trailer must start its own line, and something must be left before it.
    if (!isBOL(p, len) || !len) return false;
    cursor = p;
    length = len;
    return true;
}

// Only white space may surround the block. On failure out is left alone, since it is written only
// after both markers have matched. Success means that the frame was found; the Base64 decoder
// skips foreign characters without complaint.
bool ZTPEM::decode(char const* text, unsigned long length, char const* label, ZBMutableData& out) {
    char const* p = text;
    unsigned long len = length;
    if (!scanHeader(p, len, label)) return false;
    while (len && isWSP(*p)) ++p, --len;
    if (!scanTrailer(p, len, label)) return false;
    while (len && isWSP(p[len - 1])) --len;
    out.setDecodedBase64Bytes(p, len);
    return true;
}

// Gives the length from the start of text through the second line that begins with two dashes,
// plus the white space after it, so that a caller can step from one block to the next. Labels are
// not compared. The result is 0 when fewer than two such lines, each closed by a line end, are
// found.
unsigned long ZTPEMPortion(char const* text, unsigned long length) {
    char const* p = text;
    char const* end = text + length;
    bool open = false;
    unsigned long eolLength = 0;
    for (;;) {
        char const* eol = ZBText::findEOLSoft(p, end, eolLength);
        if (!eolLength) break;
        bool dashes = eol - p >= 2 && p[0] == '-' && p[1] == '-';
        p = eol + eolLength;
        if (!dashes) continue;
        if (open) {
            while (p < end && isWSP(*p)) ++p;
            return static_cast<unsigned long>(p - text);
        }
        open = true;
    }
    return 0;
}
