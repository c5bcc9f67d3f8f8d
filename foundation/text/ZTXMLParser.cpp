// The XML text parser: one parser per call, reading a byte stream with one byte of look-ahead.
#include "ZBArray.h"
#include "ZBReadable.h"
#include "ZTCharset.h"
#include "ZTMemory.h"
#include "ZTString.h"
#include "ZTXML.h"

#include <cstring>

namespace {
// Parses XML by recursive descent over a stream whose last byte read is the look-ahead.
// parseStream creates the parser, lets parseProlog consume everything up to the first tag while
// collecting the charset and entities, then hands over to parseOne, which calls itself for child
// elements. Helpers generally leave the look-ahead on the first byte they did not consume, but
// parseOne and verifyClosing stop on the final '>' itself. The name and text buffers are shared by
// all levels, so their content must be used before the next read.
bool isNameStart(int c) {
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z');
}
// Bytes of 0x80 and above are not name bytes, so names are limited to ASCII. The colon counts as a
// name byte, which makes a:b one atom that is split later.
bool isNameByte(int c) {
    return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9');
}
bool isBlank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Puts a zero byte just past the counted length so the buffer can be used as a C string: "abc"
// keeps length 3 with the terminator behind it. The pointer is good only until the buffer is next
// changed.
char const* cText(ZBMutableData& d) {
    d.appendSymbol(0);
    d.setLength(d.length - 1);
    return d.chars();
}

// Bounds the recursion of parseOne, and with it the stack a deeply nested document can use.
constexpr unsigned kMaxDepth = 30;
}  // namespace

// Serves a single parse. parseProlog has to run first, because it reads the first byte and sets up
// the charset and entities that the later calls use.
class ZTXMLParser {
  public:
    explicit ZTXMLParser(ZBReadableStream* stream) : in(stream) {}
    ZTString const* parseProlog(bool ignoreEncoding);
    ZTString const* parseOne(ZTXML* element, bool openOnly);
    ZTString const* verifyClosing(ZTXML const* element);

  private:
    // Negative at the end of input, which is why loops that wait for a certain byte also test for
    // a value below zero.
    int cur() const { return in->lastByte; }
    int advance() { return in->next(); }
    void skipBlanks() {
        while (isBlank(cur())) advance();
    }
    bool readAtom(ZBMutableData& out);
    ZTString const* parseAttributes(ZBSDictionary& attributes, ZTXML* element);
    ZTString const* parseComment();
    ZTString const* parseIntSubset();
    ZTString const* skipDeclaration();
    ZTString const* readCDATA(ZBMutableData& out);
    ZTString const* readPlainText(int stop, ZBMutableData& out);
    ZTString const* readQuotedString(ZBMutableData& out);
    ZTString const* readEncoded(ZBMutableData& out);
    ZTString const* appendEntity(ZBMutableData& out, ZTString const* value);

    ZBReadableStream* in;
    unsigned depth = 0;
    // Receives attribute values, entity values and body text in turn, so each is copied into a new
    // string before the next read.
    ZBMutableData text;
    ZBMutableData scratch;
    // Attributes and child elements overwrite this, so a closing tag is checked against the key
    // stored in the element and not against this buffer.
    ZBMutableData name;
    // Maps an entity name to its replacement text, in which references were already expanded when
    // it was declared.
    ZBSDictionary entities;
    // Null means that bytes are taken as they come. It stays null for UTF-8, US-ASCII and
    // encodings that findKnown does not recognise.
    ZTString const* charset = nullptr;
    unsigned long expanded = 0;  // bytes that entity references have produced in this parse
};

// Clears the output even when it returns false, and in that case consumes nothing, so the caller
// can test the same byte for something else.
bool ZTXMLParser::readAtom(ZBMutableData& out) {
    out.setLength(0);
    if (!isNameStart(cur())) return false;
    do out.appendSymbol(char(cur()));
    while (isNameByte(advance()));
    return true;
}

// On success the look-ahead is the byte after the '<' of the first tag: the start of a name for
// parseOne, or '/' for a closing tag. Anything but blanks before a '<' is a syntax error.
ZTString const* ZTXMLParser::parseProlog(bool ignoreEncoding) {
    // Loads the first byte; until then the look-ahead does not belong to this parse.
    advance();
    for (;;) {
        skipBlanks();
        if (cur() != '<') return XMLSyntaxError;
        advance();
        if (cur() == '?') {
            advance();
            ZBMutableData target;
            if (!readAtom(target)) return XMLNoAtomError;
            // The contents are read as attributes into a temporary dictionary. The null element
            // keeps an xmlns entry from being treated as a namespace declaration.
            ZBSDictionary pseudo;
            if (ZTString const* e = parseAttributes(pseudo, nullptr)) return e;
            skipBlanks();
            if (cur() != '?' || advance() != '>') return XMLTagEndSyntaxError;
            advance();
            if (!ignoreEncoding && target.equalsStringNoCase("xml")) {
                char const* enc = pseudo.cStringForCKey("encoding");
                if (!enc) enc = pseudo.cStringForCKey("charset");
                ZTString const* cs = enc ? ZTCharset::findKnown(enc) : nullptr;
                if (cs && cs != ZTCharset::UTF8.get() && cs != ZTCharset::USASCII.get()) charset = cs;
            }
        } else if (cur() == '!') {
            advance();
            if (cur() == '-') {
                advance();
                if (ZTString const* e = parseComment()) return e;
                continue;
            }
            ZBMutableData keyword;
            if (readAtom(keyword) && keyword.equalsStringNoCase("DOCTYPE")) {
                skipBlanks();
                readAtom(name);
                skipBlanks();
                ZBMutableData id;
                if (readAtom(id)) {
                    // Number of quoted literals that must follow: one for SYSTEM, two for PUBLIC.
                    // They are read only to get past them, and nothing is fetched. With any other
                    // word the count is 0 and the checks below expect '[' or '>'.
                    int literals = id.equalsStringNoCase("SYSTEM")   ? 1
                                   : id.equalsStringNoCase("PUBLIC") ? 2
                                                                     : 0;
                    for (int i = 0; i < literals; ++i) {
                        skipBlanks();
                        if (ZTString const* e = readQuotedString(scratch)) return e;
                    }
                }
                skipBlanks();
                if (cur() == '[') {
                    advance();
                    if (ZTString const* e = parseIntSubset()) return e;
                }
                skipBlanks();
                if (cur() != '>') return XMLSyntaxError;
                advance();
            } else if (ZTString const* e = skipDeclaration()) {
                return e;
            }
        } else {
            return nullptr;
        }
    }
}

// Consumes the '>' as well, so the caller goes on with the byte after it. End of input must be
// tested here, or the loop would never finish.
ZTString const* ZTXMLParser::skipDeclaration() {
    while (cur() != '>') {
        if (cur() < 0) return XMLUnexpectedEndError;
        advance();
    }
    advance();
    return nullptr;
}

// Ends successfully at the first byte that cannot start a name, leaving the caller to check
// whether it is '>', '/' or '?'. An unquoted value has to be an atom, so a=b is accepted and a=1
// is not.
ZTString const* ZTXMLParser::parseAttributes(ZBSDictionary& attributes, ZTXML* element) {
    for (;;) {
        skipBlanks();
        if (!readAtom(name)) return nullptr;
        skipBlanks();
        ZTObject const* value;
        if (cur() != '=') {
            value = ZTData::emptyData();
            // The setters below take over one reference. newText already supplies one, so the
            // empty value needs its own retain to match.
            value->retain();
        } else {
            advance();
            skipBlanks();
            if (cur() == '"' || cur() == '\'') {
                if (ZTString const* e = readQuotedString(text)) return e;
            } else if (!readAtom(text)) {
                return XMLNoAtomError;
            }
            value = ZTString::newText(text);
        }
        char const* n = cText(name);
        // The sixth byte separates the cases: xmlns has the terminator there and xmlns:a a colon,
        // while xmlnsfoo stays an ordinary attribute. cText must run first, as it provides that
        // terminator.
        if (element && name.length >= 5 && ZTEqualStringAndTextNoCase("xmlns", n, 5) &&
            (n[5] == 0 || n[5] == ':')) {
            // Only a ZTString may be cast for the namespace setter. Any other value is dropped,
            // and its reference is given up here.
            if (value->classID() == ZTString::ID.get())
                element->setNamespaceForPrefixNoRetain(
                    const_cast<ZTString*>(static_cast<ZTString const*>(value)), n[5] ? n + 6 : "");
            else
                value->release();
        } else {
            attributes.setObjectForCKeyNoRetain(value, n);
        }
    }
}

// Entered on the second '-' of the opening. A double '-' inside the comment that is not followed
// by '>' is an error, as is a zero byte or the end of input.
ZTString const* ZTXMLParser::parseComment() {
    if (cur() != '-') return XMLSyntaxError;
    // Starts at zero so that the opening dashes do not count towards the end: in <!--> the '>' is
    // just the first byte of the comment.
    int prev = 0;
    for (;;) {
        int c = advance();
        if (c <= 0) return XMLSyntaxError;
        if (c == '-' && prev == '-') {
            if (advance() != '>') return XMLSyntaxError;
            advance();
            return nullptr;
        }
        prev = c;
    }
}

// Entered just after '[' and leaves just after ']'. Only general entities with a quoted value are
// kept; parameter entities, external entities and other declarations are skipped.
ZTString const* ZTXMLParser::parseIntSubset() {
    for (;;) {
        skipBlanks();
        if (cur() == ']') {
            advance();
            return nullptr;
        }
        if (cur() != '<' || advance() != '!') return XMLSyntaxError;
        advance();
        if (cur() == '-') {
            advance();
            if (ZTString const* e = parseComment()) return e;
            continue;
        }
        ZBMutableData keyword;
        if (readAtom(keyword) && keyword.equalsStringNoCase("ENTITY")) {
            skipBlanks();
            if (cur() != '%' && readAtom(name)) {
                ZTString const* entity = ZTString::newText(name);
                skipBlanks();
                if (cur() == '"' || cur() == '\'') {
                    // References inside the value are expanded now. If a holds 100 bytes, a later
                    // b declared as "&a;&a;" is stored as 200 bytes, and the expansion total grows
                    // by 200. An entity that names itself is not yet in the table, so that
                    // reference stays as plain text and cannot loop.
                    ZTString const* e = readQuotedString(text);
                    if (!e && text.length > ZTXML::maxEntityValue) e = XMLSyntaxError;
                    if (e) {
                        entity->release();
                        return e;
                    }
                    // The first declaration of a name wins; later ones are read and dropped.
                    if (entities.findKey(entity->getText()) < 0)
                        entities.setObjectForKeyNoRetain(ZTString::newText(text), entity);
                }
                entity->release();
            }
        }
        // The quoted value has been consumed by this point, so a '>' inside it does not end the
        // declaration early.
        if (ZTString const* e = skipDeclaration()) return e;
    }
}

ZTString const* ZTXMLParser::readQuotedString(ZBMutableData& out) {
    int quote = cur();
    if (quote != '"' && quote != '\'') return XMLStringError;
    advance();
    if (ZTString const* e = readPlainText(quote, out)) return e;
    // readPlainText also succeeds at the end of input, so this test is what catches a missing
    // closing quote.
    if (cur() != quote) return XMLStringError;
    advance();
    return nullptr;
}

// Reads up to the stop byte without consuming it. Reaching the end of input is not an error here,
// so callers must check the look-ahead afterwards.
ZTString const* ZTXMLParser::readPlainText(int stop, ZBMutableData& out) {
    out.setLength(0);
    while (cur() >= 0 && cur() != stop) {
        if (cur() == '&') {
            if (ZTString const* e = readEncoded(out)) return e;
        } else {
            out.appendSymbol(char(cur()));
            advance();
        }
    }
    if (charset && out.length) {
        scratch.setLength(0);
        // Converts the whole run at once and swaps the result in; if the conversion reports
        // failure, the bytes stay as they were read.
        if (ZTCharset::toUTF8(out, charset, scratch)) out.swapData(scratch);
    }
    return nullptr;
}

ZTString const* ZTXMLParser::appendEntity(ZBMutableData& out, ZTString const* value) {
    unsigned long n = std::strlen(value->getText());
    // Counted before appending, so output past the limit is refused before the buffer grows. The
    // appended text is not scanned again, so an '&' in it starts no new reference.
    expanded += n;
    if (expanded > ZTXML::maxEntityExpansion) return XMLSyntaxError;
    out.appendBytes(value->getText(), n);
    return nullptr;
}

ZTString const* ZTXMLParser::readEncoded(ZBMutableData& out) {
    // Room for '&', nine bytes and ';'. A longer reference is never looked up and passes through
    // as ordinary text.
    char ref[11];
    unsigned n = 0;
    ref[n++] = '&';
    for (int c = advance();; c = advance()) {
        if (n < sizeof ref && c == ';') {
            ref[n++] = ';';
            advance();
            break;
        }
        // Not a reference after all: what was collected is output literally, and the offending
        // byte stays as look-ahead. In AT&T< the "&T" is kept and the '<' still ends the text run.
        if (c < 0x20 || c >= 0x80 || c == '<' || c == '"' || c == '\'' || n >= sizeof ref) {
            out.appendBytes(ref, n);
            return nullptr;
        }
        ref[n++] = char(c);
    }
    char const* body = ref + 1;
    // Leaves out the '&' and the ';': &lt; has n = 4, so the name is 2 bytes long.
    unsigned len = n - 2;
    if (n >= 3 && ref[1] == '#') {
        // Cannot overflow: the size of ref allows at most eight decimal or seven hex digits.
        unsigned value = 0;
        char const* p = ref + 2;
        char const* end = ref + n - 1;
        if (p < end && (*p == 'x' || *p == 'X')) {
            // For &#x41; the steps give 4, then 4 * 16 + 1 = 65, the letter A.
            for (++p; p < end && ZTHexValue(*p) >= 0; ++p) value = value * 16 + unsigned(ZTHexValue(*p));
        } else {
            for (; p < end && *p >= '0' && *p <= '9'; ++p) value = value * 10 + unsigned(*p - '0');
        }
        // Covers &#0; and references without digits such as &#;. The substitute keeps a zero byte
        // out of text that other code here measures with strlen.
        if (value == 0) {
            out.appendSymbol('?');
        } else if (value <= 0x7F) {
            out.appendSymbol(char(value));
        } else {
            char utf8[4];
            out.appendBytes(utf8, ZTCharset::fromUnicode(static_cast<unsigned short>(value & 0xFFFF), utf8));
        }
        return nullptr;
    }
    // The length test stops a shortened name from matching: &l; agrees with "lt" in its one byte,
    // but 2 is not 1. These built-in names ignore case and are tried before declared entities, so
    // a document cannot redefine them.
    auto is = [&](char const* word) {
        return ZTEqualTextsNoCase(body, word, len) && std::strlen(word) == len;
    };
    if (is("lt")) {
        out.appendSymbol('<');
    } else if (is("gt")) {
        out.appendSymbol('>');
    } else if (is("amp")) {
        out.appendSymbol('&');
    } else if (is("quot")) {
        out.appendSymbol('"');
    } else if (is("apos")) {
        out.appendSymbol('\'');
    } else if (is("nbsp")) {
        out.appendSymbol(' ');
    } else if (ZTObject const* value = entities.objectForKeyWithLength(body, len)) {
        return appendEntity(out, static_cast<ZTString const*>(value));
    } else {
        // An unknown name is kept exactly as written, with its '&' and ';', and is not treated as
        // an error.
        out.appendBytes(ref, n);
    }
    return nullptr;
}

// Copies bytes without decoding references. The bracket count stops at 2, so extra brackets remain
// content: for ]]]> three are appended, two are removed at the '>', and one is left.
ZTString const* ZTXMLParser::readCDATA(ZBMutableData& out) {
    out.setLength(0);
    unsigned brackets = 0;
    for (;;) {
        int c = cur();
        if (c < 0) return XMLUnexpectedEndError;
        if (c == '>' && brackets == 2) {
            out.setLength(out.length - 2);
            advance();
            return nullptr;
        }
        if (c == ']') {
            if (brackets < 2) ++brackets;
        } else {
            brackets = 0;
        }
        out.appendSymbol(char(c));
        advance();
    }
}

// Entered on the first byte after "</". It stops on the '>' without reading on, so a live stream
// is not asked for a byte that may not have arrived.
ZTString const* ZTXMLParser::verifyClosing(ZTXML const* element) {
    if (!readAtom(name)) return XMLNestingError;
    char const* full = cText(name);
    char const* colon = std::strrchr(full, ':');
    ZTString* prefix;
    char const* tag = element->getCKey(prefix);
    char const* localName = colon ? colon + 1 : full;
    // Both tags must agree on having a prefix: <a:b> is closed by </a:b> and not by </b>. The
    // comparison of the local name is case-sensitive.
    bool prefixMatches = colon ? prefix && ZTEqualStringAndText(prefix->getText(), full,
                                                                static_cast<unsigned long>(colon - full))
                               : prefix == nullptr;
    if (!prefixMatches || !tag || std::strcmp(tag, localName) != 0) return XMLNestingError;
    skipBlanks();
    if (cur() != '>') return XMLTagEndSyntaxError;
    return nullptr;
}

ZTString const* ZTXMLParser::parseOne(ZTXML* element, bool openOnly) {
    // The root is parsed at depth 0, so 30 nested elements are accepted and the 31st fails.
    if (depth >= kMaxDepth) return XMLNestingLimitError;
    if (!readAtom(name)) return XMLNoAtomError;
    // Must come before the attributes are parsed, since they reuse the name buffer.
    element->setKey(cText(name), nullptr);
    if (ZTString const* e = parseAttributes(*element, element)) return e;
    skipBlanks();
    if (cur() == '/') {
        if (advance() != '>') return XMLTagEndSyntaxError;
        // With openOnly the caller expects an element that stays open, so a self-closed one is
        // reported as an error.
        return openOnly ? XMLNoOpenError.get() : nullptr;
    }
    if (cur() != '>') return XMLTagEndSyntaxError;
    // Returns with '>' as the last byte read; the next parse on this stream begins with its own
    // advance.
    if (openOnly) return nullptr;
    advance();
    for (;;) {
        // Drops blanks before each piece of content, so runs of only blanks leave no body item.
        // Trailing blanks survive: "<a> x </a>" yields "x ".
        skipBlanks();
        if (cur() != '<') {
            if (cur() < 0) return XMLUnexpectedEndError;
            if (ZTString const* e = readPlainText('<', text)) return e;
            if (text.length) element->addBodyNoRetain(ZTString::newText(text));
            continue;
        }
        advance();
        if (cur() == '/') {
            advance();
            return verifyClosing(element);
        }
        if (isNameStart(cur())) {
            auto* child = new ZTXML;
            ++depth;
            ZTString const* e = parseOne(child, false);
            --depth;
            if (e) {
                // The failed child is not yet attached to the element, so nothing else would
                // release it.
                child->release();
                return e;
            }
            element->addXMLBodyNoRetain(child);
            // Steps past the '>' on which the child's parse stopped.
            advance();
            continue;
        }
        if (cur() == '?') {
            for (int c = advance();; c = advance()) {
                if (c <= 0) return XMLUnexpectedEndError;
                if (c == '>') break;
                if (c == '?') {
                    if (advance() <= 0) return XMLUnexpectedEndError;
                    break;
                }
            }
            advance();
            continue;
        }
        skipBlanks();
        if (cur() != '!') return XMLSyntaxError;
        advance();
        skipBlanks();
        if (cur() == '-') {
            advance();
            if (ZTString const* e = parseComment()) return e;
            continue;
        }
        if (cur() != '[') return XMLSyntaxError;
        advance();
        skipBlanks();
        ZBMutableData keyword;
        // Case matters here, unlike for DOCTYPE and ENTITY.
        if (!readAtom(keyword) || !keyword.equalsString("CDATA")) return XMLCDATAError;
        skipBlanks();
        if (cur() != '[') return XMLCDATAError;
        advance();
        if (ZTString const* e = readCDATA(text)) return e;
        // Added even when empty, unlike plain text, and as an item separate from the text around
        // it.
        element->addBodyNoRetain(ZTString::newText(text));
    }
}

ZTXML* ZTXML::parseStream(ZBReadableStream* in, ZTString const*& error, ZTXML* parent, bool openOnly,
                          bool ignoreEncoding) {
    ZTXMLParser parser(in);
    error = parser.parseProlog(ignoreEncoding);
    if (error) return nullptr;
    // A '/' here means the stream's next tag closes the parent that was opened by an earlier
    // openOnly call. No element results, and the error stays null if the tag matches.
    if (parent && in->lastByte == '/') {
        in->next();
        error = parser.verifyClosing(parent);
        return nullptr;
    }
    auto* root = new ZTXML;
    error = parser.parseOne(root, openOnly);
    if (error) {
        root->release();
        return nullptr;
    }
    root->parent = parent;
    return root;
}

// Stops at the '>' that ends the root, so anything after it in the text is not examined.
ZTXML* ZTXML::parseText(char const* text, unsigned long length, bool ignoreEncoding, ZTString const*& error) {
    ZBStreamedMemory stream(text, length);
    return parseStream(&stream, error, nullptr, false, ignoreEncoding);
}

ZTXML* ZTXML::readFromText(char const*& p, char const* end, bool, ZTString const*& error, ZBMutableData*) {
    ZBStreamedMemory stream(p, static_cast<unsigned long>(end - p));
    ZTXML* result = parseStream(&stream, error, nullptr, false, true);
    // Moves p on failure too, so a caller that wants to retry must keep its own copy of the start.
    p += stream.getPosition();
    return result;
}

ZTXML* ZTXML::readFromCString(char const*& p, ZTString const*& error, ZBMutableData*) {
    ZBStreamedMemory stream(p, std::strlen(p));
    ZTXML* result = parseStream(&stream, error, nullptr, false, false);
    p += stream.getPosition();
    return result;
}
