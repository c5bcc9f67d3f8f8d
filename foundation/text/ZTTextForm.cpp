/*
 * Writes strings and 64-bit counters as text, and reads whole objects back from it: quoted or bare
 * strings, numbers, dates, addresses and nulls that start with '#', base64 data in [], arrays in
 * (), dictionaries in {} and embedded XML. The public readers wrap the caller's cursor in a
 * TextReader, so the cursor moves as text is consumed, on failure too. Its method any picks a
 * reader by the next byte, and arrays and dictionaries call any again for their members. Object
 * readers return null and set error on failure, while the string readers that fill a buffer return
 * the error itself, and null means success.
 */
#include "ZTTextForm.h"

#include "ZBArray.h"
#include "ZBData.h"
#include "ZBDictionary.h"
#include "ZBInetAddr.h"
#include "ZBText.h"
#include "ZTDate.h"
#include "ZTEncoders.h"
#include "ZTMemory.h"
#include "ZTString.h"
#include "ZTXML.h"

#include <cstring>

ZTErrorConst const ZTObject::ReadGarbageError{"object read failed: non-space data after an object"};
// Also reported when the text ends inside a quoted string or right after a backslash, not just for
// a raw control byte.
ZTErrorConst const ZTStringNonTextDataError{"failed to read a string: non-text data"};
ZTErrorConst const ZTStringBadDecimalError{"failed to read a string: bad number after a backslash"};
ZTErrorConst const ZTStringBadEscapeError{"failed to read a string: unknown symbol after a backslash"};
ZTErrorConst const ZTStringNonAtomicDataError{"failed to read an unquoted string: non a/n data"};
// Besides a lone '#' and a "#(" without a ')', this reports arrays and dictionaries nested deeper
// than ZTTextFormMaxDepth.
ZTErrorConst const ZTStringNonBadObject{"failed to read an unknown object"};
ZTErrorConst const ZTArrayLeadingBracketError{"failed to read an array: no leading '('"};
ZTErrorConst const ZTArrayCommaReadError{"failed to read an array: no ',' after a value"};
ZTErrorConst const ZTDictionaryLeadingBracketError{"failed to read dictionary: no leading '{'"};
ZTErrorConst const ZTDictionaryKeyReadError{"failed to read dictionary key"};
ZTErrorConst const ZTDictionaryEqualReadError{"failed to read dictionary: no '=' after a key"};
ZTErrorConst const ZTDictionarySemicolonReadError{"failed to read dictionary: no ';' after a value"};
ZTErrorConst const ZTDataLeadingBracketError{"failed to read data: no leading '['"};
ZTErrorConst const ZTDataClosingBracketError{"failed to read data: no closing ']'"};
ZTErrorConst const ZTDateLeadingSymbolsError{"failed to read time stamp: no leading '#T'"};
ZTErrorConst const ZTDateReadError{"failed to read time stamp"};
ZTErrorConst const ZTNumberLeadingSymbolsError{"failed to read number: no leading '#'"};
ZTErrorConst const ZTInetPairLeadingSymbolsError{"failed to read IP address: no leading '#I'"};
ZTErrorConst const ZTInetPairReadError{"failed to read IP address/port"};
// Statics of one source file are initialised from top to bottom, so with the list placed below the
// constants they are already built when the registrar gets their addresses.
static ZTErrorRegistrar const textFormErrors{&ZTObject::ReadGarbageError,
                                             &ZTStringNonTextDataError,
                                             &ZTStringBadDecimalError,
                                             &ZTStringBadEscapeError,
                                             &ZTStringNonAtomicDataError,
                                             &ZTStringNonBadObject,
                                             &ZTArrayLeadingBracketError,
                                             &ZTArrayCommaReadError,
                                             &ZTDictionaryLeadingBracketError,
                                             &ZTDictionaryKeyReadError,
                                             &ZTDictionaryEqualReadError,
                                             &ZTDictionarySemicolonReadError,
                                             &ZTDataLeadingBracketError,
                                             &ZTDataClosingBracketError,
                                             &ZTDateLeadingSymbolsError,
                                             &ZTDateReadError,
                                             &ZTNumberLeadingSymbolsError,
                                             &ZTInetPairLeadingSymbolsError,
                                             &ZTInetPairReadError};

// --- writers ---

void ZBMutableData::appendDumpedInQuotes(char const* text, unsigned long len) {
    // Each byte is escaped so that quotedPiece can read it: a raw control byte, quote or backslash
    // inside the quotes would end the string or make the read fail.
    appendSymbol('"');
    for (unsigned long i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            // The readers expand "\e" to ZTSystemEOLString, whereas "\n" in a text gives exactly
            // the newline byte.
            appendBytes("\\e", 2);
        } else if (c == '\r') {
            appendBytes("\\r", 2);
        } else if (c == '\t') {
            appendBytes("\\t", 2);
        } else if (c < 32) {
            // The number is decimal, not octal, and has exactly three digits because the reader
            // takes exactly three. Byte 31 gives 31/100 = 0, 31/10%10 = 3 and 31%10 = 1, so
            // "\031".
            char esc[4] = {'\\', char('0' + c / 100), char('0' + c / 10 % 10), char('0' + c % 10)};
            appendBytes(esc, 4);
        } else if (c == '\\' || c == '"') {
            appendSymbol('\\');
            appendSymbol(char(c));
        } else {
            // Bytes from 128 up arrive here and pass unchanged. The cast to unsigned char above
            // matters for them: as signed chars they would be negative and fall into the control
            // byte branch.
            appendSymbol(char(c));
        }
    }
    appendSymbol('"');
}

void ZBMutableData::appendDumpedCString(char const* text, unsigned long len) {
    // An empty text has to be quoted, since the reader rejects a bare string without symbols. A
    // leading '-' or space forces quotes as well, whatever ZTIsGoodStringSymbol says about it.
    bool bare = len > 0 && text[0] != '-' && text[0] != ' ';
    for (unsigned long i = 0; i < len && bare; ++i)
        bare = ZTIsGoodStringSymbol(static_cast<unsigned char>(text[i]));
    // Bare output needs no escapes because the loop above has passed every byte with the same test
    // the reader uses to find the end of a bare string.
    if (bare)
        appendBytes(text, len);
    else
        appendDumpedInQuotes(text, len);
}

void ZBMutableData::appendDumpedCString(char const* text) {
    // A null pointer is written like an empty string, as a pair of quotes.
    appendDumpedCString(text ? text : "", text ? std::strlen(text) : 0);
}

void ZBCounter::toString(char* buffer, unsigned long size) const {
    // With no room even for the final NUL nothing is written; with size 1 the result is just the
    // NUL.
    if (!size) return;
    // The largest 64-bit value has 20 decimal digits, so 24 places are enough.
    char digits[24];
    unsigned n = 0;
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. With
    // high 1 and low 0 the value is 4294967296.
    unsigned long long v = (static_cast<unsigned long long>(high) << 32) | low;
    // Digits are produced from the lowest up, and the loop body runs once before the test so that
    // zero gives "0".
    do digits[n++] = char('0' + v % 10);
    while ((v /= 10) != 0);
    unsigned long keep = n < size - 1 ? n : size - 1;
    // Reverses the digits into reading order. For 12345 and size 4, keep is 3 and the buffer gets
    // digits[2], digits[1], digits[0], that is "345": a short buffer holds the lowest digits.
    for (unsigned long i = 0; i < keep; ++i) buffer[i] = digits[keep - 1 - i];
    buffer[keep] = 0;
}

// --- readers ---

namespace {
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// char may be signed, so the cast keeps bytes from 128 up from reaching the symbol test as
// negative numbers.
bool good(char c) {
    return ZTIsGoodStringSymbol(static_cast<unsigned char>(c));
}

// One pass over [p, end). The C-string flavour is the bounded one with the end at the NUL, its blanks
// always the four blank bytes and its strings' three differences.
struct TextReader {
    // A reference to the caller's cursor, not a copy: whatever a method consumes is consumed for
    // the caller, and after an error it shows how far reading got.
    char const*& p;
    char const* end;
    bool multiLine;
    bool cString;
    // Optional buffer of the caller, reused for string values to save allocations. Its content is
    // overwritten by each string read, so nothing that must last may be kept in it.
    ZBMutableData* scratch;
    // Counts the arrays and dictionaries open at the moment, both kinds together. Each path that
    // leaves an opened one must lower it again.
    unsigned depth = 0;

    void skipBlanks() {
        // In single-line mode only spaces are skipped, so a tab or line end stops the reader and
        // stays for the caller to see.
        if (multiLine || cString)
            while (p < end && isBlank(*p)) ++p;
        else
            while (p < end && *p == ' ') ++p;
    }
    bool at(char c) const { return p < end && *p == c; }

    ZTString const* quotedPiece(ZBMutableData& into) {
        // The caller has checked that p is on the opening quote. Text is appended, not replaced,
        // which lets string join several pieces in one buffer.
        ++p;
        for (;;) {
            if (p >= end) return ZTStringNonTextDataError;
            char c = *p;
            if (c == '"') {
                ++p;
                return nullptr;
            }
            if (c == '\\') {
                // A backslash as the very last byte has nothing to escape, so the end is checked
                // before the next byte is read.
                if (++p >= end) return ZTStringNonTextDataError;
                // The escape symbol is consumed here, so in the decimal case p[0] and p[1] are the
                // second and third digits.
                char e = *p++;
                switch (e) {
                    case 'e':
                        into.appendCString(ZTSystemEOLString);
                        break;
                    case 'n':
                        into.appendSymbol('\n');
                        break;
                    case 'r':
                        into.appendSymbol('\r');
                        break;
                    case 't':
                        into.appendSymbol('\t');
                        break;
                    case '\\':
                    case '"':
                        into.appendSymbol(e);
                        break;
                    default:
                        if (e < '0' || e > '9') return ZTStringBadEscapeError;
                        // The length test stands first so that p[0] and p[1] are not read beyond
                        // end.
                        if (end - p < 2 || p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
                            return ZTStringBadDecimalError;
                        {
                            // "\065" gives 0*100 + 6*10 + 5 = 65, the letter A. "\255" is the
                            // highest accepted, as "\256" no longer fits in a byte.
                            int v = (e - '0') * 100 + (p[0] - '0') * 10 + (p[1] - '0');
                            if (v > 255) return ZTStringBadDecimalError;
                            into.appendSymbol(char(v));
                            p += 2;
                        }
                }
                continue;
            }
            // A raw control byte is refused, tab included; a raw newline is accepted only in the
            // C-string flavour. The cast keeps bytes from 128 up out of this test.
            if (static_cast<unsigned char>(c) < 32 && !(cString && c == '\n'))
                return ZTStringNonTextDataError;
            into.appendSymbol(c);
            ++p;
        }
    }

    ZTString const* string(ZBMutableData& into) {
        // Clears what an earlier read left in the buffer, since the code below only appends.
        into.setLength(0);
        skipBlanks();
        if (at('"')) {
            // Quoted pieces that follow each other form one string, so "ab" "cd" reads as abcd,
            // and a long text can be spread over lines. In single-line text the first closing
            // quote ends the string.
            for (;;) {
                if (ZTString const* e = quotedPiece(into)) return e;
                // In a C string a tab directly after the closing quote separates fields, so a
                // quoted piece behind it is not joined on.
                if (cString && at('\t')) return nullptr;
                if (!multiLine && !cString) return nullptr;
                // Looking for a further piece also consumes the blanks after the last one, so the
                // cursor can end beyond them.
                skipBlanks();
                if (!at('"')) return nullptr;
            }
        }
        // A bare string needs at least one good symbol; an empty string can be given only as a
        // pair of quotes.
        if (p >= end || !good(*p)) return ZTStringNonAtomicDataError;
        char const* start = p;
        while (p < end && good(*p)) ++p;
        into.appendBytes(start, static_cast<unsigned long>(p - start));
        return nullptr;
    }

    ZTObject* stringObject(ZTString const*& error) {
        ZBMutableData local;
        // Without a caller's buffer a local one serves this single string.
        ZBMutableData& buffer = scratch ? *scratch : local;
        error = string(buffer);
        if (error) return nullptr;
        // Empty strings share one constant object instead of getting a new one each.
        if (!buffer.length) return const_cast<ZTString*>(ZTString::emptyString.get());
        return const_cast<ZTString*>(ZTString::newText(buffer));
    }

    ZTObject* number(ZTString const*& error) {
        skipBlanks();
        // The byte after '#' is checked before anything is consumed, so on this error the cursor
        // still stands on the '#'. The end test comes first to keep p[1] inside the text.
        if (!at('#') || p + 1 >= end || !(p[1] == '+' || p[1] == '-' || (p[1] >= '0' && p[1] <= '9'))) {
            error = ZTNumberLeadingSymbolsError;
            return nullptr;
        }
        ++p;
        // A plus is stepped over here, while a minus stays in place for readNumber64.
        bool plus = *p == '+';
        if (plus) ++p;
        long long v = ZBText::readNumber64(p, end);
        error = nullptr;
        return const_cast<ZTNumber*>(ZTNumber::newNumber(v));
    }

    ZTObject* date(ZTString const*& error) {
        skipBlanks();
        // Requires both lead bytes to lie before end before it looks at them.
        if (end - p < 2 || p[0] != '#' || p[1] != 'T') {
            error = ZTDateLeadingSymbolsError;
            return nullptr;
        }
        p += 2;
        unsigned t = 0;
        // The C-string variant gets no end and relies on the NUL, while the bounded one must be
        // told where to stop.
        bool ok = cString ? ZTReadTimeFromString(p, t) : ZTReadTimeFromText(p, end, t);
        if (!ok) {
            error = ZTDateReadError;
            return nullptr;
        }
        error = nullptr;
        return new ZTDate(t);
    }

    ZTObject* pair(ZTString const*& error, ZTObject::autoreleaseMode mode) {
        skipBlanks();
        if (end - p < 2 || p[0] != '#' || p[1] != 'I') {
            error = ZTInetPairLeadingSymbolsError;
            return nullptr;
        }
        p += 2;
        ZBInetPair value;
        if (!value.readFromText(p, end)) {
            error = ZTInetPairReadError;
            return nullptr;
        }
        error = nullptr;
        // The mode decides who owns the result, so it comes from the caller: any asks for a
        // retained object because a container takes over the reference.
        return new ZTInetPair(value, mode);
    }

    ZTObject* data(ZTString const*& error, ZTObject::autoreleaseMode mode) {
        skipBlanks();
        if (!at('[')) {
            error = ZTDataLeadingBracketError;
            return nullptr;
        }
        char const* start = ++p;
        // The base64 alphabet has no ']', so the first one found closes the data.
        char const* close =
            static_cast<char const*>(std::memchr(start, ']', static_cast<size_t>(end - start)));
        if (!close) {
            error = ZTDataClosingBracketError;
            return nullptr;
        }
        // The cursor passes the bracket before decoding, so the contents have no influence on
        // where reading goes on.
        p = close + 1;
        error = nullptr;
        unsigned long n = static_cast<unsigned long>(close - start);
        // "[]" is a valid empty data object, not an error.
        if (!n) return new ZTData(nullptr, 0, doCopy, mode);
        ZBMutableData bytes;
        bytes.setDecodedBase64Bytes(start, n);
        // The decoded bytes live in a local buffer that dies on return, hence doCopy.
        return new ZTData(bytes.bytes, bytes.length, doCopy, mode);
    }

    ZTObject* array(ZTString const*& error) {
        skipBlanks();
        if (!at('(')) {
            error = ZTArrayLeadingBracketError;
            return nullptr;
        }
        ++p;
        // Recursion through any uses stack for every level, so the depth is bounded. With a limit
        // of 30, thirty nested levels are read and the next opening bracket fails, before a result
        // object exists.
        if (depth >= ZTTextFormMaxDepth) {
            error = ZTStringNonBadObject;
            return nullptr;
        }
        auto* result = new ZTArray;
        skipBlanks();
        // The empty array returns before depth is raised, so it must not lower it.
        if (at(')')) {
            ++p;
            error = nullptr;
            return result;
        }
        ++depth;
        for (;;) {
            ZTObject* item = any(error);
            if (!item) break;
            // any returns a reference that the array takes over, so there is no release here.
            result->addObjectNoRetain(item);
            skipBlanks();
            if (at(')')) {
                ++p;
                --depth;
                error = nullptr;
                return result;
            }
            if (!at(',')) {
                error = ZTArrayCommaReadError;
                break;
            }
            ++p;
        }
        // All failures inside the loop end here. The level is closed and the half-built array
        // released; error was set before the break.
        --depth;
        result->release();
        return nullptr;
    }

    ZTObject* dictionary(ZTString const*& error, ZTObject::autoreleaseMode mode) {
        skipBlanks();
        if (!at('{')) {
            error = ZTDictionaryLeadingBracketError;
            return nullptr;
        }
        ++p;
        if (depth >= ZTTextFormMaxDepth) {
            error = ZTStringNonBadObject;
            return nullptr;
        }
        ++depth;
        auto* result = new ZTSDictionary;
        // The key has a buffer of its own because reading the value may overwrite scratch before
        // the key is turned into a string.
        ZBMutableData key(128);
        for (;;) {
            skipBlanks();
            // The closing bracket is looked for only where a key could start, so "{}" and "{a=b;}"
            // are read but "{a=b}" is not.
            if (at('}')) {
                ++p;
                --depth;
                error = nullptr;
                // Done only on success: the failure path below releases the object directly, and a
                // pending autorelease would release it a second time.
                if (mode == ZTObject::modeAutoreleased) result->autorelease();
                return result;
            }
            // The precise string error is dropped in favour of the key error, which tells where in
            // the dictionary reading failed.
            if (string(key)) {
                error = ZTDictionaryKeyReadError;
                break;
            }
            skipBlanks();
            if (!at('=')) {
                error = ZTDictionaryEqualReadError;
                break;
            }
            ++p;
            ZTObject* value = any(error);
            // error already holds the reason the nested read gave, so it is not replaced.
            if (!value) break;
            ZTString const* k = ZTString::newText(key);
            result->setObjectForKeyNoRetain(value, k);
            // The value's reference went over to the dictionary, but the key was created here and
            // this reference to it must be given back.
            k->release();
            skipBlanks();
            // Each value needs its ';', the last one too.
            if (!at(';')) {
                error = ZTDictionarySemicolonReadError;
                break;
            }
            ++p;
        }
        --depth;
        result->release();
        return nullptr;
    }

    // A whole C string is a document of its own, so its declared encoding holds; a bounded text is a piece
    // of a larger one whose bytes are taken as they are.
    ZTObject* xml(ZTString const*& error) {
        if (cString) return ZTXML::readFromCString(p, error, scratch);
        return ZTXML::readFromText(p, end, false, error, scratch);
    }

    ZTObject* any(ZTString const*& error) {
        skipBlanks();
        // At the end of the text the string reader is called just to report its error, as it finds
        // no symbol there.
        if (p >= end) return stringObject(error);
        switch (*p) {
            case '#': {
                if (p + 1 >= end) {
                    error = ZTStringNonBadObject;
                    return nullptr;
                }
                char next = p[1];
                // "#(" up to the first ')' reads as the null object whatever stands between, so a
                // text with such a description in place of a value can still be read.
                if (next == '(') {
                    char const* close =
                        static_cast<char const*>(std::memchr(p, ')', static_cast<size_t>(end - p)));
                    if (!close) {
                        error = ZTStringNonBadObject;
                        return nullptr;
                    }
                    p = close + 1;
                    error = nullptr;
                    return const_cast<ZTObject*>(ZTObject::nullObject.get());
                }
                if (next == 'I') return pair(error, ZTObject::modeRetained);
                if (next == 'T') return date(error);
                // The length is checked before the compare so that it stays inside the text. Any
                // other "#N" goes on to number, which rejects it for lack of a digit or sign.
                if (next == 'N' && end - p >= 6 && std::memcmp(p, "#NULL#", 6) == 0) {
                    p += 6;
                    error = nullptr;
                    return const_cast<ZTObject*>(ZTObject::nullObject.get());
                }
                return number(error);
            }
            case '(':
                return array(error);
            case '<':
                return xml(error);
            case '[':
                // Nested objects are made retained, since the enclosing array or dictionary takes
                // over the reference without adding one.
                return data(error, ZTObject::modeRetained);
            case '{':
                return dictionary(error, ZTObject::modeRetained);
            default:
                return stringObject(error);
        }
    }
};

char const* cEnd(char const* p) {
    return p + std::strlen(p);
}
}  // namespace

ZTObject* ZTObject::readFromText(char const*& cursor, char const* end, bool multiLine, ZTString const*& error,
                                 ZBMutableData* scratch) {
    // The reader works on the caller's cursor and stops behind the first object; text after it is
    // left alone. readFromString is the variant that insists on nothing but blanks there.
    TextReader r{cursor, end, multiLine, false, scratch};
    return r.any(error);
}

ZTObject* ZTObject::readFromCString(char const*& cursor, ZTString const*& error, ZBMutableData* scratch) {
    // The end is found by measuring the remaining text on each call, so the text has to be
    // NUL-terminated.
    TextReader r{cursor, cEnd(cursor), true, true, scratch};
    return r.any(error);
}

ZTObject* ZTObject::readFromString(ZTString const* text, ZTString const*& error, ZBMutableData* scratch) {
    char const* p = text->getText();
    // The length comes from strlen, so a NUL inside the string ends the text to be read.
    char const* end = cEnd(p);
    ZTObject* o = readFromText(p, end, true, error, scratch);
    if (!o) return nullptr;
    while (p < end && isBlank(*p)) ++p;
    // The object itself was read well, but what follows makes the whole invalid, so it is released
    // here and the caller gets only the error.
    if (p < end) {
        o->release();
        error = ReadGarbageError;
        return nullptr;
    }
    return o;
}

ZTString const* ZTString::readFromText(ZBMutableData& into, char const*& cursor, char const* end,
                                       bool multiLine) {
    // The return value is an error and null means success, the opposite of the overload below that
    // returns the string and reports through an argument.
    TextReader r{cursor, end, multiLine, false, nullptr};
    return r.string(into);
}

ZTString const* ZTString::readFromCString(ZBMutableData& into, char const*& cursor) {
    TextReader r{cursor, cEnd(cursor), true, true, nullptr};
    return r.string(into);
}

ZTString const* ZTString::readFromText(char const*& cursor, char const* end, bool multiLine,
                                       ZTString const*& error) {
    ZBMutableData buffer(64);
    // The local buffer only collects the bytes while reading; the returned string is made from it
    // before it goes away.
    TextReader r{cursor, end, multiLine, false, &buffer};
    return static_cast<ZTString const*>(r.stringObject(error));
}

ZTString const* ZTString::readFromCString(char const*& cursor, ZTString const*& error,
                                          ZBMutableData* scratch) {
    ZBMutableData local(256);
    // Uses the caller's buffer when there is one, otherwise the local one.
    TextReader r{cursor, cEnd(cursor), true, true, scratch ? scratch : &local};
    return static_cast<ZTString const*>(r.stringObject(error));
}

ZTString const* ZTString::readParameterFromCString(ZBMutableData& into, char const*& cursor) {
    // Cleared here since the unquoted path does not go through string, which would do it.
    into.setLength(0);
    while (isBlank(*cursor)) ++cursor;
    if (*cursor == '"') {
        // Both flags are false, so exactly one quoted piece is read: a second one after a blank is
        // the next parameter and not joined on.
        TextReader r{cursor, cEnd(cursor), false, false, nullptr};
        return r.string(into);
    }
    char const* start = cursor;
    while (*cursor && !isBlank(*cursor)) ++cursor;
    // Nothing but blanks was left. Otherwise an unquoted parameter runs up to the next blank and
    // may hold any other byte, unlike a bare string in an object text.
    if (cursor == start) return ZTStringNonAtomicDataError;
    into.appendBytes(start, static_cast<unsigned long>(cursor - start));
    return nullptr;
}

ZTNumber const* ZTNumber::readFromText(char const*& cursor, char const* end, bool multiLine,
                                       ZTString const*& error) {
    TextReader r{cursor, end, multiLine, false, nullptr};
    // The cast holds because number returns nothing but a ZTNumber or null; the wrappers below
    // rely on the same for their types.
    return static_cast<ZTNumber const*>(r.number(error));
}

ZTNumber const* ZTNumber::readFromCString(char const*& cursor, ZTString const*& error) {
    TextReader r{cursor, cEnd(cursor), true, true, nullptr};
    return static_cast<ZTNumber const*>(r.number(error));
}

ZTDate* ZTDate::readFromText(char const*& cursor, char const* end, bool multiLine, ZTString const*& error,
                             ZBMutableData*) {
    TextReader r{cursor, end, multiLine, false, nullptr};
    return static_cast<ZTDate*>(r.date(error));
}

ZTDate* ZTDate::readFromCString(char const*& cursor, ZTString const*& error, ZBMutableData*) {
    TextReader r{cursor, cEnd(cursor), true, true, nullptr};
    return static_cast<ZTDate*>(r.date(error));
}

ZTInetPair* ZTInetPair::readFromText(char const*& cursor, char const* end, bool multiLine,
                                     ZTString const*& error, autoreleaseMode mode) {
    TextReader r{cursor, end, multiLine, false, nullptr};
    return static_cast<ZTInetPair*>(r.pair(error, mode));
}

ZTInetPair* ZTInetPair::readFromCString(char const*& cursor, ZTString const*& error, autoreleaseMode mode) {
    TextReader r{cursor, cEnd(cursor), true, true, nullptr};
    return static_cast<ZTInetPair*>(r.pair(error, mode));
}

ZTData* ZTData::readFromText(char const*& cursor, char const* end, bool multiLine, ZTString const*& error,
                             ZBMutableData*, autoreleaseMode mode) {
    TextReader r{cursor, end, multiLine, false, nullptr};
    return static_cast<ZTData*>(r.data(error, mode));
}

ZTData* ZTData::readFromCString(char const*& cursor, ZTString const*& error, ZBMutableData*,
                                autoreleaseMode mode) {
    TextReader r{cursor, cEnd(cursor), true, true, nullptr};
    return static_cast<ZTData*>(r.data(error, mode));
}

ZTArray* ZTArray::readFromText(char const*& cursor, char const* end, bool multiLine, ZTString const*& error,
                               ZBMutableData* scratch) {
    TextReader r{cursor, end, multiLine, false, scratch};
    return static_cast<ZTArray*>(r.array(error));
}

ZTArray* ZTArray::readFromCString(char const*& cursor, ZTString const*& error, ZBMutableData* scratch) {
    TextReader r{cursor, cEnd(cursor), true, true, scratch};
    return static_cast<ZTArray*>(r.array(error));
}

ZTSDictionary* ZTSDictionary::readFromText(char const*& cursor, char const* end, bool multiLine,
                                           ZTString const*& error, ZBMutableData* scratch,
                                           autoreleaseMode mode) {
    TextReader r{cursor, end, multiLine, false, scratch};
    // mode affects a successful result only; on failure null comes back and there is nothing to
    // release.
    return static_cast<ZTSDictionary*>(r.dictionary(error, mode));
}

ZTSDictionary* ZTSDictionary::readFromCString(char const*& cursor, ZTString const*& error,
                                              ZBMutableData* scratch, autoreleaseMode mode) {
    TextReader r{cursor, cEnd(cursor), true, true, scratch};
    return static_cast<ZTSDictionary*>(r.dictionary(error, mode));
}
