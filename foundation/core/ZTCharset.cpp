/*
 * Turns charset names into fixed constants that are compared by address, and works on text bytes:
 * UTF-8 and UTF-16 conversion, case mapping, comparison and HTML escaping. A name is looked up in
 * the known table first and in the aliases second; the two shared lists are filled from the same
 * table by an init function and dropped by its counterpart. The UTF-8 case code decodes a
 * character to a 16-bit value, shifts it by range and, when mapping in place, encodes it again.
 * The HTML code takes a charset constant to decide which bytes belong to multi-byte characters and
 * must be copied untouched.
 */
#include "ZTCharset.h"

#include "ZBArray.h"
#include "ZBData.h"
#include "ZBInitRetire.h"
#include "ZTString.h"

#include <cstring>

// Defines one static member of ZTCharset from its name and text, so a new charset needs a line
// here as well as its declaration in the class.
#define CS(name, text)                    \
    ZTStringConst const ZTCharset::name { \
        text                              \
    }
CS(USASCII, "us-ascii");
CS(ISO88591, "iso-8859-1");
CS(ISO88592, "iso-8859-2");
CS(ISO88593, "iso-8859-3");
CS(ISO88594, "iso-8859-4");
CS(ISO88595, "iso-8859-5");
CS(ISO88596, "iso-8859-6");
CS(ISO88597, "iso-8859-7");
CS(ISO88598, "iso-8859-8");
CS(ISO88599, "iso-8859-9");
CS(ISO885910, "iso-8859-10");
CS(ISO885911, "iso-8859-11");
CS(ISO885913, "iso-8859-13");
CS(ISO885914, "iso-8859-14");
CS(ISO885915, "iso-8859-15");
CS(ISO885916, "iso-8859-16");
// This spelling has its own constant, but lookup never returns it: the alias table maps it to
// ISO88591, so that both names give one pointer.
CS(ISO8859_1, "8859_1");
CS(ISO2022JP, "iso-2022-jp");
CS(ISO2022KR, "iso-2022-kr");
CS(KOI8R, "koi8-r");
CS(CP866, "cp866");
CS(IBM866, "ibm866");
CS(KOI8U, "koi8-u");
CS(ShiftJIS, "shift-jis");
CS(Shift_JIS, "shift_jis");
CS(UTF8, "utf-8");
CS(Windows1250, "windows-1250");
CS(Windows1251, "windows-1251");
CS(Windows1252, "windows-1252");
CS(Windows1253, "windows-1253");
CS(Windows1254, "windows-1254");
CS(Windows1255, "windows-1255");
CS(Windows1256, "windows-1256");
CS(Windows1257, "windows-1257");
CS(Windows1258, "windows-1258");
CS(Windows874, "windows-874");
CS(CP874, "cp874");
CS(TIS620, "tis-620");
CS(Big5, "big5");
CS(GB2312, "gb2312");
CS(GBK, "gbk");
CS(XGBK, "x-gbk");
CS(Windows936, "windows-936");
CS(EUCTW, "euc-tw");
CS(EUCKR, "euc-kr");
CS(EUCJP, "euc-jp");
CS(CP949, "cp949");
CS(KSC56011987, "ks_c_5601-1987");
// This name is in neither the known table nor the aliases, so findKnown returns null for it and
// the constant has to be named directly.
CS(Unknown8bit, "unknown8bit");
#undef CS

using C = ZTCharset;
// The canonical charsets, ended by a null pointer that the loops rely on. US-ASCII must stay
// first, because ZTInitChraset starts at index 1 to leave it out of one of its lists.
ZTStringConst const* const ZTCharset::known[] = {
    &C::USASCII,     &C::ISO88591,   &C::Windows1252, &C::ISO2022JP,   &C::EUCJP,       &C::ShiftJIS,
    &C::KOI8R,       &C::ISO88595,   &C::Windows1251, &C::CP866,       &C::KOI8U,       &C::ISO88592,
    &C::Windows1250, &C::ISO88597,   &C::Windows1253, &C::ISO88598,    &C::Windows1255, &C::ISO88599,
    &C::Windows1254, &C::ISO88594,   &C::Windows1257, &C::Big5,        &C::GB2312,      &C::GBK,
    &C::EUCTW,       &C::ISO2022KR,  &C::EUCKR,       &C::KSC56011987, &C::ISO88596,    &C::Windows1256,
    &C::ISO885911,   &C::Windows874, &C::ISO88593,    &C::ISO885910,   &C::ISO885913,   &C::ISO885914,
    &C::ISO885915,   &C::ISO885916,  &C::Windows1258, &C::UTF8,        nullptr};

namespace {

// A second spelling of a charset and the constant that lookup gives in its place.
struct Alias {
    ZTStringConst const* name;
    ZTStringConst const* target;
};
// Searched only after the known table has failed. For example "cp949" is not known, matches the
// third entry here and comes back as the EUCKR constant.
Alias const aliases[] = {{&C::ISO8859_1, &C::ISO88591}, {&C::IBM866, &C::CP866},     {&C::CP949, &C::EUCKR},
                         {&C::Shift_JIS, &C::ShiftJIS}, {&C::TIS620, &C::ISO885911}, {&C::XGBK, &C::GBK},
                         {&C::Windows936, &C::GBK},     {&C::CP874, &C::Windows874}};

// Holds alias spellings such as XGBK and CP949 beside the canonical ones, because isTwoByte
// compares addresses and a caller may pass either constant. It ends with a null pointer.
ZTStringConst const* const twoByte[] = {&C::ISO2022JP,  &C::ISO2022KR, &C::Big5,  &C::GBK,         &C::XGBK,
                                        &C::Windows936, &C::GB2312,    &C::EUCTW, &C::EUCKR,       &C::EUCJP,
                                        &C::ShiftJIS,   &C::Shift_JIS, &C::CP949, &C::KSC56011987, nullptr};

// Builds both lists in the order of the known table, adding each constant to them without making a
// new string.
void ZTInitChraset() {
    // The known table has 40 entries before its null, 39 without US-ASCII. Keep these two numbers
    // in step when a charset is added.
    ZTCharset::allWithoutASCII = new ZTArray(39);
    ZTCharset::all = new ZTArray(40);
    ZTCharset::all->addConstObject(ZTCharset::USASCII.get());
    // US-ASCII was added to the full list just above, so the shared loop begins with the second
    // entry.
    for (int i = 1; ZTCharset::known[i]; ++i) {
        ZTCharset::allWithoutASCII->addConstObject(ZTCharset::known[i]->get());
        ZTCharset::all->addConstObject(ZTCharset::known[i]->get());
    }
}

void ZTRetireCharset() {
    if (ZTCharset::allWithoutASCII) ZTCharset::allWithoutASCII->release();
    if (ZTCharset::all) ZTCharset::all->release();
    // Clearing the pointers makes a second call do nothing and lets a later init start afresh.
    ZTCharset::allWithoutASCII = ZTCharset::all = nullptr;
}

// Ties the pair together in a static object, so the lists are not filled by any direct call here.
ZBInitRetire ZTCharsetInitRetire(&ZTInitChraset, &ZTRetireCharset);

// Decodes one character of up to three bytes; `ok` false for anything malformed.
unsigned decodeOne(unsigned char const*& p, bool& ok) {
    // No end pointer is passed. On NUL-terminated text the NUL fails the continuation test, and
    // the short-circuit then stops further reads; other callers must check the remaining length
    // first.
    unsigned c = p[0];
    ok = true;
    if (c < 0x80) {
        ++p;
        return c;
    }
    if (c >= 0xC0 && c < 0xE0 && (p[1] & 0xC0) == 0x80) {
        // The lead byte gives five bits and the next one six: 0xD0 0x90 becomes (0x10 << 6) | 0x10
        // = 0x410.
        unsigned v = ((c & 0x1F) << 6) | (p[1] & 0x3F);
        p += 2;
        return v;
    }
    if (c >= 0xE0 && c < 0xF0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
        unsigned v = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        p += 3;
        return v;
    }
    ok = false;
    // One byte is skipped even on failure, so a caller's loop keeps moving forward.
    ++p;
    return 0;
}

}  // namespace

// Both lists are null until ZTInitChraset has run and again after ZTRetireCharset.
ZTArray* ZTCharset::allWithoutASCII = nullptr;
ZTArray* ZTCharset::all = nullptr;

// Returns one of the constants, never a copy, so the result can be compared by address. A null or
// unknown name gives null.
ZTString const* ZTCharset::findKnownWithLength(char const* name, unsigned long length) {
    if (!name) return nullptr;
    for (int i = 0; known[i]; ++i)
        if (known[i]->get()->isEqualToTextNoCase(name, length)) return known[i]->get();
    for (Alias const& a : aliases)
        if (a.name->get()->isEqualToTextNoCase(name, length)) return a.target->get();
    return nullptr;
}

ZTString const* ZTCharset::findKnown(char const* name) {
    return name ? findKnownWithLength(name, std::strlen(name)) : nullptr;
}

// A null name counts as US-ASCII. An unknown name yields a new string, which matches none of the
// constants by address and so is never two-byte for isTwoByte.
ZTString const* ZTCharset::findKnownOrCreate(char const* name) {
    if (!name) return USASCII;
    if (ZTString const* c = findKnown(name)) return c;
    return ZTString::newString(name);
}

// Compares addresses, not text: a separately created string reading "big5" is not recognised. Pass
// a pointer that came from findKnown or from the constants.
bool ZTCharset::isTwoByte(ZTString const* charset) {
    if (!charset || charset == USASCII.get()) return false;
    for (int i = 0; twoByte[i]; ++i)
        if (twoByte[i]->get() == charset) return true;
    return false;
}

// Writes one to three bytes and returns the count, without a NUL; `out` needs room for three. 0xE9
// gives C3 A9, and 0x20AC gives E2 82 AC. Three bytes are enough because the argument has only 16
// bits.
unsigned ZTCharset::fromUnicode(unsigned short c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
}

// Replaces the contents of `out` with two bytes for each value and adds no byte order mark. A two-
// or three-byte sequence that is cut short or badly continued becomes a single 0 value.
void ZTCharset::toUnicode(char const* utf8, unsigned long length, ZBMutableData& out, bool littleEndian) {
    out.setLength(0);
    auto const* p = reinterpret_cast<unsigned char const*>(utf8);
    auto const* end = p + length;
    auto put = [&](unsigned v) {
        // The pair is built high byte first and swapped for little-endian output, so it does not
        // depend on the machine's own byte order.
        unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        if (littleEndian) std::swap(b[0], b[1]);
        out.appendBytes(b, 2);
    };
    while (p < end) {
        unsigned c = *p++;
        if (c < 0xC0) {
            put(c);
        } else if (c < 0xE0) {
            if (p < end && (*p & 0xC0) == 0x80)
                put(((c & 0x1F) << 6) | (*p & 0x3F));
            else
                put(0);
            // The second byte is consumed even when it was no continuation byte; the test keeps p
            // from passing the end after a cut-off lead byte.
            if (p < end) ++p;
        } else if (c < 0xF0) {
            if (end - p >= 2 && (p[0] & 0xC0) == 0x80 && (p[1] & 0xC0) == 0x80)
                put(((c & 0x0F) << 12) | ((p[0] & 0x3F) << 6) | (p[1] & 0x3F));
            else
                put(0);
            // Advances by two or by whatever is left, so a sequence cut off at the end finishes
            // the loop exactly at `end`.
            p += end - p >= 2 ? 2 : end - p;
        } else {
            put(0);
        }
    }
}

// Returns true if at least one unit was outside ASCII, which tells the caller whether the result
// is more than plain ASCII.
bool ZTCharset::fromUnicode(char const* utf16, unsigned long length, ZBMutableData& out, bool littleEndian) {
    out.setLength(0);
    bool wide = false;
    auto const* p = reinterpret_cast<unsigned char const*>(utf16);
    // Testing i + 1 ignores an odd last byte and keeps p[i + 1] inside the text.
    for (unsigned long i = 0; i + 1 < length; i += 2) {
        unsigned short c = littleEndian ? static_cast<unsigned short>(p[i] | (p[i + 1] << 8))
                                        : static_cast<unsigned short>((p[i] << 8) | p[i + 1]);
        if (c >= 0x80) wide = true;
        char b[3];
        out.appendBytes(b, fromUnicode(c, b));
    }
    return wide;
}

// Returns a length in bytes, not in characters, and leaves out the terminator. Both bytes of a
// pair must be zero to end the text, since one zero byte is normal: 41 00 00 00 gives 2.
unsigned long ZTCharset::stlenUnicode(char const* utf16) {
    unsigned long n = 0;
    while (utf16[n] || utf16[n + 1]) n += 2;
    return n;
}

// In the Latin, Greek and Cyrillic ranges tested here the small letter lies 32 above the capital,
// as 0x410 and 0x430 do. Other values come back unchanged. No shift crosses 0x80 or 0x800, so the
// UTF-8 length stays the same and mapCase can work in place.
unsigned short ZTToLowerUTF8One(unsigned short c) {
    if ((c >= 0x41 && c <= 0x5A) || (c >= 0xC0 && c <= 0xDE) || (c >= 0x391 && c <= 0x3A9) ||
        (c >= 0x410 && c <= 0x42F))
        return static_cast<unsigned short>(c + 32);
    return c;
}

unsigned short ZTToUpperUTF8One(unsigned short c) {
    if ((c >= 0x61 && c <= 0x7A) || (c >= 0xE0 && c <= 0xFE) || (c >= 0x3B1 && c <= 0x3C9) ||
        (c >= 0x430 && c <= 0x44F))
        return static_cast<unsigned short>(c - 32);
    return c;
}

// Rewrites the buffer in place and returns the same object. Work stops at the first byte sequence
// it can't handle, including four-byte ones, and the rest keeps its case.
static ZBMutableData* mapCase(ZBMutableData* d, unsigned short (*map)(unsigned short), char const* message) {
    unsigned char* p = d->bytes;
    unsigned char* end = p + d->length;
    while (p < end) {
        if (*p < 0x80) {
            *p = static_cast<unsigned char>(map(*p));
            ++p;
            continue;
        }
        unsigned need = *p >= 0xE0 ? 3 : 2;
        // This must come before decodeOne, which reads up to two further bytes without knowing
        // where the buffer ends.
        if (*p < 0xC0 || *p >= 0xF0 || unsigned(end - p) < need) break;
        unsigned char const* q = p;
        bool ok;
        unsigned c = decodeOne(q, ok);
        // A decoded zero ends the work just as a malformed sequence does.
        if (!ok || c == 0) break;
        char b[3];
        unsigned n = ZTCharset::fromUnicode(map(static_cast<unsigned short>(c)), b);
        // Overlong input gets here: C1 81 decodes to 0x41, which encodes to one byte instead of
        // two. Writing it would leave a stale byte behind, so the loop logs and stops.
        if (n != need) {
            ZTLog(ZTLogError, message);
            break;
        }
        std::memcpy(p, b, n);
        p += n;
    }
    return d;
}

ZBMutableData* ZBMutableData::toLowerUTF8() {
    return mapCase(this, ZTToLowerUTF8One, "ZBMutableData::toLowerUTF8: bad result length");
}

ZBMutableData* ZBMutableData::toUpperUTF8() {
    return mapCase(this, ZTToUpperUTF8One, "ZBMutableData::toUpperUTF8: bad result length");
}

bool ZBMutableData::unicodeBOMToUTF8(ZBMutableData* scratch) {
    if (length < 2) return false;
    ZBMutableData local;
    // The result is built in another buffer because the conversion clears its output first, while
    // its input is this object's own bytes. A caller's scratch buffer takes the place of the local
    // one and is overwritten.
    ZBMutableData& out = scratch ? *scratch : local;
    if ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE)) {
        bool little = bytes[0] == 0xFF;
        // Skips the two bytes of the mark, so it does not appear in the UTF-8 text.
        ZTCharset::fromUnicode(chars() + 2, length - 2, out, little);
        setBytes(out.bytes, out.length);
        return true;
    }
    if (length > 3 && bytes[0] == 0 && bytes[1] != 0 && bytes[2] == 0) {
        ZTCharset::fromUnicode(chars(), length, out, false);
        setBytes(out.bytes, out.length);
    }
    return false;
}

// `length` counts the bytes of `text`, and `name` is only compared as far as that. A longer name
// that starts with the text also gives true, so a caller wanting full equality must compare
// lengths itself.
bool ZTEqualTextsNoCase(char const* text, char const* name, unsigned long length) {
    auto const* a = reinterpret_cast<unsigned char const*>(text);
    auto const* b = reinterpret_cast<unsigned char const*>(name);
    auto const* aEnd = a + length;
    while (a < aEnd) {
        if (*a < 0x80) {
            unsigned ca = *a, cb = *b;
            if (ca >= 'A' && ca <= 'Z') ca += 32;
            if (cb >= 'A' && cb <= 'Z') cb += 32;
            if (ca != cb) return false;
            ++a;
            ++b;
            continue;
        }
        // An ASCII byte can't equal a multi-byte character, so there is nothing to decode.
        if (*b < 0x80) return false;
        bool ok;
        unsigned ca = ZTToLowerUTF8One(static_cast<unsigned short>(decodeOne(a, ok)));
        unsigned cb = ZTToLowerUTF8One(static_cast<unsigned short>(decodeOne(b, ok)));
        if (ca != cb) return false;
    }
    return true;
}

// Two null pointers are equal, but null and an empty string are not.
bool ZTEqualStringsNoCase(char const* a, char const* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return ZTCompareStringsNoCase(a, b) == 0;
}

// Null sorts before every string, and a string before its longer continuations. ASCII letters are
// compared in lower case, so '_' (0x5F) comes before the letters.
int ZTCompareStringsNoCase(char const* a, char const* b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    auto const* p = reinterpret_cast<unsigned char const*>(a);
    auto const* q = reinterpret_cast<unsigned char const*>(b);
    for (;;) {
        if (!*p) return *q ? -1 : 0;
        if (*p < 0x80) {
            unsigned ca = *p, cb = *q;
            if (ca >= 'A' && ca <= 'Z') ca += 32;
            if (cb >= 'A' && cb <= 'Z') cb += 32;
            if (ca != cb) return int(ca) - int(cb);
            ++p;
            ++q;
            continue;
        }
        // Covers the end of `b` too, as its NUL is below 0x80; a non-ASCII character sorts after
        // both.
        if (*q < 0x80) return 1;
        bool ok;
        int ca = ZTToLowerUTF8One(static_cast<unsigned short>(decodeOne(p, ok)));
        int cb = ZTToLowerUTF8One(static_cast<unsigned short>(decodeOne(q, ok)));
        if (ca != cb) return ca - cb;
    }
}

// Compares a NUL-terminated string with a counted text, folding ASCII letters only. Folding is to
// upper case, so '_' sorts after the letters here but before them in ZTCompareStringsNoCase; don't
// mix the two for one sorted list.
int ZTCompareStringAndTextNoCase(char const* string, char const* text, unsigned long length) {
    for (unsigned long i = 0; i < length; ++i) {
        unsigned char a = static_cast<unsigned char>(string[i]);
        if (!a) return -1;
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
        if (a != b) return int(a) - int(b);
    }
    // All `length` bytes matched, so the string is either equal or longer: "INBOX" against the
    // first 5 bytes of "inbox/a" gives 0.
    return string[length] ? 1 : 0;
}

// --- HTML escapes ---

ZBMutableData* ZBMutableData::appendTextWithHTMLEscapes(char const* text, unsigned long len,
                                                        ZTString const* charset) {
    // The charset is matched by address. Null or any charset not tested below gets plain
    // byte-by-byte escaping.
    auto const* p = reinterpret_cast<unsigned char const*>(text);
    auto const* end = p + len;
    bool jp = charset == ZTCharset::ISO2022JP.get();
    bool kr = charset == ZTCharset::ISO2022KR.get();
    bool dbcs = charset == ZTCharset::Big5.get() || charset == ZTCharset::GB2312.get() ||
                charset == ZTCharset::GBK.get();
    bool sjis = charset == ZTCharset::ShiftJIS.get();
    while (p < end) {
        unsigned char c = *p;
        switch (c) {
            case 0:
                appendSymbol('?');
                ++p;
                continue;
            case '\r':
                // Steps over the CR of a CR LF pair, so that the pair yields one line break, as a
                // lone CR or LF does.
                if (p + 1 < end && p[1] == '\n') ++p;
                [[fallthrough]];
            case '\n':
                appendCRLF();
                ++p;
                continue;
            case '"':
                appendCString("&quot;");
                ++p;
                continue;
            case '&':
                appendCString("&amp;");
                ++p;
                continue;
            case '\'':
                appendCString("&#39;");
                ++p;
                continue;
            case '<':
                appendCString("&lt;");
                ++p;
                continue;
            case '>':
                appendCString("&gt;");
                ++p;
                continue;
            case '^':
                appendCString("&#94;");
                ++p;
                continue;
            default:
                break;
        }
        if (c == 0x1B) {
            // ESC $ @ and ESC $ B switch to two-byte characters, whose bytes may look like '<' or
            // '&'. That stretch is copied whole, because escaping inside it would break the
            // characters. Any other ESC is dropped.
            if (jp && end - p > 2 && p[1] == 0x24 && (p[2] == 0x40 || p[2] == 0x42)) {
                unsigned long n =
                    scan2022JPtext(reinterpret_cast<char const*>(p), reinterpret_cast<char const*>(end));
                appendBytes(p, n);
                p += n;
            } else {
                ++p;
            }
            continue;
        }
        // Shift-out (0x0E) opens a Korean stretch that runs through shift-in (0x0F). A line break
        // also ends it, and is left for the main loop to convert. Outside ISO-2022-KR the byte is
        // dropped.
        if (c == 0x0E) {
            if (kr) {
                auto const* q = p;
                while (q < end && *q != 0x0F && *q != '\r' && *q != '\n') ++q;
                if (q < end && *q == 0x0F) ++q;
                appendBytes(p, static_cast<unsigned long>(q - p));
                p = q;
            } else {
                ++p;
            }
            continue;
        }
        // The second byte of these characters can fall in the ASCII range, for example 0x5E, which
        // alone would be escaped as '^'. In Shift-JIS the bytes 0xA0 to 0xDF stand alone and are
        // not paired. A lead byte at the very end goes out singly below.
        if (c >= 0x80 && p + 1 < end && (dbcs || (sjis && (c < 0xA0 || c >= 0xE0)))) {
            appendBytes(p, 2);
            p += 2;
            continue;
        }
        appendSymbol(static_cast<char>(c));
        ++p;
    }
    return this;
}

ZBMutableData* ZBMutableData::appendStringWithHTMLEscapes(char const* string, ZTString const* charset) {
    if (string) appendTextWithHTMLEscapes(string, std::strlen(string), charset);
    return this;
}

// A null string still produces the two quotes, as the inner call appends nothing for it.
ZBMutableData* ZBMutableData::appendQuotedStringWithHTMLEscapes(char const* string, ZTString const* charset) {
    appendSymbol('"');
    appendStringWithHTMLEscapes(string, charset);
    appendSymbol('"');
    return this;
}

// Appends the ASCII start of the text and returns where it stopped, which is text + len if
// everything was ASCII. The caller has to deal with the rest.
char const* ZBMutableData::appendTextWithHTMLEscapesTillNonASCII(char const* text, unsigned long len) {
    unsigned long n = 0;
    while (n < len && static_cast<unsigned char>(text[n]) < 0x80) ++n;
    appendTextWithHTMLEscapes(text, n, nullptr);
    return text + n;
}

// Moves the caller's pointer to the first non-ASCII byte or to the NUL, so the caller can go on
// from there.
void ZBMutableData::appendStringWithHTMLEscapesTillNonASCII(char const*& string) {
    unsigned long n = 0;
    while (string[n] && static_cast<unsigned char>(string[n]) < 0x80) ++n;
    appendTextWithHTMLEscapes(string, n, nullptr);
    string += n;
}

// Returns how many bytes to copy, counting the closing ESC ( B or ESC ( J but not a line break.
// ESC $ B, one two-byte character and ESC ( B give 3 + 2 + 3 = 8. Without either ending the length
// runs to `end`.
unsigned long ZBMutableData::scan2022JPtext(char const* text, char const* end) {
    for (char const* p = text; p < end; ++p) {
        if (*p == '\r' || *p == '\n') return static_cast<unsigned long>(p - text);
        if (*p == 0x1B && end - p >= 3 && p[1] == 0x28 && (p[2] == 0x42 || p[2] == 0x4A))
            return static_cast<unsigned long>(p + 3 - text);
    }
    return static_cast<unsigned long>(end - text);
}
