/*
 * Converts ZTXML trees to and from WBXML, where tags are one-byte tokens grouped in code pages. A
 * tree records an element's page as a letter prefix, which the parser produces and the composer
 * turns back into a page number; both look names up in the same kind of page tables. The current
 * page is state that carries over from one element to the next until a switch token changes it.
 * The composer recurses over element bodies, while the parser moves a cursor p towards end, and
 * failures pass through fail() into the caller's error.
 */
#include "ZTBinaryXML.h"

#include "ZBArray.h"
#include "ZTCharset.h"
#include "ZTString.h"

#include <cstring>

ZTErrorConst const ZTXMLUnexpectedBinEndError{"binary XML format error: unexpected end of data"};
ZTErrorConst const ZTXMLTableRefError{"binary XML format error: incorrect string table reference"};
ZTErrorConst const ZTXMLTagPageUnknownError{"binary XML format error: tag not defined in code page"};
ZTErrorConst const ZTXMLTagCodePageError{"binary XML format error: undefined code page"};
ZTErrorConst const ZTXMLIllegalTagTokenError{"binary XML format error: illegal token in tag position"};
ZTErrorConst const ZTXMLStringTableEndError{"binary XML format error: no terminator at string table end"};
ZTErrorConst const ZTXMLInlineStringError{"binary XML format error: no terminator in inline string"};
ZTErrorConst const ZTXMLOpaqueDataError{"binary XML format error: incorrect opaque element length"};
static ZTErrorRegistrar const binaryXMLErrors{
    &ZTXMLUnexpectedBinEndError, &ZTXMLTableRefError,       &ZTXMLTagPageUnknownError, &ZTXMLTagCodePageError,
    &ZTXMLIllegalTagTokenError,  &ZTXMLStringTableEndError, &ZTXMLInlineStringError,   &ZTXMLOpaqueDataError};

namespace {
// The parser compares the whole byte with these tokens before treating it as a tag, because STR_T
// and OPAQUE also have tag flag bits set. LITERAL is the exception: it is compared after the flags
// are masked off.
constexpr unsigned char SWITCH_PAGE = 0x00, END = 0x01, ENTITY = 0x02, STR_I = 0x03, LITERAL = 0x04,
                        STR_T = 0x83, OPAQUE = 0xC3;
// Elements nest no deeper than in the text form: a hostile document must not exhaust the stack.
constexpr unsigned kMaxDepth = 30;
}  // namespace

// Writes the low digit first. The second letter counts from 1, so page 0 is "a" and page
// PagePrefixBase is "aa"; no two pages share a prefix. out must have room for two letters and the
// terminator.
void ZTXMLPagePrefix(unsigned page, char out[3]) {
    out[0] = char('a' + page % PagePrefixBase);
    if (page < PagePrefixBase) {
        out[1] = 0;
    } else {
        out[1] = char('a' + (page / PagePrefixBase - 1));
        out[2] = 0;
    }
}

// Inverse of ZTXMLPagePrefix: "aa" gives 0 + PagePrefixBase * 1. Null, empty, longer than two
// characters or anything outside a to z gives -1.
int ZTXMLPageOfPrefix(char const* prefix) {
    if (!prefix || prefix[0] < 'a' || prefix[0] > 'z') return -1;
    if (!prefix[1]) return prefix[0] - 'a';
    if (prefix[1] < 'a' || prefix[1] > 'z' || prefix[2]) return -1;
    return (prefix[0] - 'a') + int(PagePrefixBase) * (prefix[1] - 'a' + 1);
}

// --- composer ---

char const* ZTXMLBinaryComposer::compose(ZTXML const* element) {
    // Returns null on success or a message on failure; bytes written before the failure stay in
    // out.
    ZTString* prefix;
    ZTString* tag = element->getKey(prefix);
    int page = prefix ? ZTXMLPageOfPrefix(prefix->getText()) : -1;
    // The page is written as a single byte after SWITCH_PAGE, hence the limit of 255. An element
    // without a prefix has no page and is refused too.
    if (page < 0 || page > 255) return "ZTXMLBinaryComposer: unknown tag page";
    ZTIntDictionary const* table =
        tagPages ? static_cast<ZTIntDictionary const*>(tagPages->objectForKey(page)) : nullptr;
    if (!table || table->classID() != ZTIntDictionary::ID.get())
        return "ZTXMLBinaryComposer: tag page is not found";
    int token = -1;
    // Names are matched by address, not by text, so the element's key must be the very string
    // object the table holds.
    for (unsigned i = table->count(); i-- > 0;)
        if (table->objectAtIndex(i) == tag) {
            token = table->keyAtIndex(i) & 0xFF;
            break;
        }
    if (token < 0) return "ZTXMLBinaryComposer: unknown tag";
    // A switch is written just when the page changes, so neighbouring elements of one page share
    // it.
    if (page != tagPage) {
        out.appendSymbol(char(SWITCH_PAGE));
        out.appendSymbol(char(page));
        tagPage = static_cast<unsigned char>(page);
    }
    ZTObject const* body = element->getBody();
    // Bit 0x40 announces content: token 0x05 is written as 0x45 with a body and as 0x05 without.
    // The END below must be written exactly when this bit is set, or a reader loses its place in
    // the nesting.
    out.appendSymbol(char((token & 0x3F) | (body ? 0x40 : 0)));
    if (!body) return nullptr;
    // Strings go inline with a zero terminator and child elements recurse. Objects of other
    // classes are passed over without an error.
    auto item = [&](ZTObject const* o) -> char const* {
        if (o->classID() == ZTString::ID.get()) {
            out.appendSymbol(char(STR_I));
            out.appendCString(static_cast<ZTString const*>(o)->getText());
            out.appendSymbol(0);
        } else if (o->classID() == ZTXML::ID.get()) {
            return compose(static_cast<ZTXML const*>(o));
        }
        return nullptr;
    };
    if (body->classID() == ZTArray::ID.get()) {
        auto const* array = static_cast<ZTArray const*>(body);
        for (unsigned i = 0; i < array->count(); ++i)
            if (char const* e = item(array->objectAtIndex(i))) return e;
    } else if (body->classID() == ZTString::ID.get() || body->classID() == ZTXML::ID.get()) {
        if (char const* e = item(body)) return e;
    }
    out.appendSymbol(char(END));
    return nullptr;
}

char const* ZTXML::convertToBinary(ZBMutableData& out, unsigned char version, ZBIntDictionary const* tagPages,
                                   ZBIntDictionary const* attributePages) const {
    out.setLength(0);
    // The four fields are in the order parseDocument reads them. The last is the string table
    // length, zero because the composer writes its strings inline.
    unsigned char const header[4] = {version, 0x01, 0x6A, 0x00};
    out.appendBytes(header, 4);
    ZTXMLBinaryComposer composer(out, tagPages, attributePages);
    return composer.compose(this);
}

// --- parser ---

bool ZTXMLBinaryParser::readMultiByte() {
    // Seven bits per byte, highest group first, with the top bit set while more follow: 0x81 0x20
    // gives (1 << 7) | 0x20 = 160. The result goes into multiByte, which keeps its old value on
    // failure.
    uint32_t v = 0;
    for (;;) {
        if (p >= end) return fail(ZTXMLUnexpectedBinEndError);
        unsigned char b = *p++;
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    multiByte = v;
    return true;
}

bool ZTXMLBinaryParser::setStringTable(unsigned length) {
    // Compares with the bytes remaining instead of forming p + length, which could point past the
    // input.
    if (length > static_cast<unsigned long>(end - p)) return fail(ZTXMLUnexpectedBinEndError);
    // A zero at the very end guarantees that a string starting at any offset inside the table is
    // terminated, so tableString needs to check just the offset.
    if (length && p[length - 1] != 0) return fail(ZTXMLStringTableEndError);
    // The table is used in place, not copied, so the input must remain valid while parsing.
    stringTable = p;
    stringTableLength = length;
    p += length;
    return true;
}

// Consumes page switches before the token, several in a row if need be. It serves the root; inside
// elements parseOne's content loop handles switches itself.
bool ZTXMLBinaryParser::readTagByte(unsigned char& token) {
    for (;;) {
        if (p >= end) return fail(ZTXMLUnexpectedBinEndError);
        if (*p != SWITCH_PAGE) break;
        if (end - p < 2) return fail(ZTXMLUnexpectedBinEndError);
        tagPage = p[1];
        p += 2;
    }
    token = *p++;
    return true;
}

// Attribute pages are tracked apart from tag pages, so a switch here leaves tagPage alone.
bool ZTXMLBinaryParser::readAttrByte(unsigned char& token) {
    for (;;) {
        if (p >= end) return fail(ZTXMLUnexpectedBinEndError);
        if (*p != SWITCH_PAGE) break;
        if (end - p < 2) return fail(ZTXMLUnexpectedBinEndError);
        attributePage = p[1];
        p += 2;
    }
    token = *p++;
    return true;
}

ZTXML* ZTXMLBinaryParser::parseDocument() {
    error = nullptr;
    if (p >= end) {
        fail(ZTXMLUnexpectedBinEndError);
        return nullptr;
    }
    // Skips the version byte without checking it.
    ++p;
    if (p >= end) {
        fail(ZTXMLUnexpectedBinEndError);
        return nullptr;
    }
    // A zero public identifier means that a string table index follows, so one more number has to
    // be consumed than for a plain identifier.
    if (*p == 0) {
        ++p;
        if (!readMultiByte()) return nullptr;
    } else if (!readMultiByte()) {
        return nullptr;
    }
    // Reads the character set and then the table length; the second read overwrites multiByte, so
    // the length is what reaches setStringTable.
    if (!readMultiByte() || !readMultiByte() || !setStringTable(multiByte)) return nullptr;
    unsigned char token;
    if (!readTagByte(token)) return nullptr;
    ZBMutableData text;
    bool opaqueWithZero = false;
    ZTXML* root = parseOne(token, text, opaqueWithZero);
    // parseOne returns null without an error for text tokens, so a document that starts with text
    // instead of an element is caught here.
    if (!root && !error) fail(ZTXMLIllegalTagTokenError);
    return root;
}

// Handles one token with three outcomes: an element that the caller owns, null with error set, or
// null without error when the token was text and has been appended to the caller's buffer.
ZTXML* ZTXMLBinaryParser::parseOne(unsigned char token, ZBMutableData& text, bool& opaqueWithZero) {
    auto tableString = [&](ZBMutableData* into) -> char const* {
        if (!readMultiByte()) return nullptr;
        if (multiByte >= stringTableLength) {
            fail(ZTXMLTableRefError);
            return nullptr;
        }
        lastTableEntry = reinterpret_cast<char const*>(stringTable + multiByte);
        if (into) into->appendCString(lastTableEntry);
        return lastTableEntry;
    };
    switch (token) {
        case END:
            fail(ZTXMLIllegalTagTokenError);
            return nullptr;
        case ENTITY: {
            if (!readMultiByte()) return nullptr;
            // A 16-bit code takes at most three bytes in UTF-8, so four are enough.
            char utf8[4];
            text.appendBytes(utf8,
                             ZTCharset::fromUnicode(static_cast<unsigned short>(multiByte & 0xFFFF), utf8));
            return nullptr;
        }
        case STR_I: {
            auto const* zero =
                static_cast<unsigned char const*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
            if (!zero) {
                fail(ZTXMLInlineStringError);
                return nullptr;
            }
            text.appendBytes(p, static_cast<unsigned long>(zero - p));
            p = zero + 1;
            return nullptr;
        }
        case STR_T:
            tableString(&text);
            return nullptr;
        case OPAQUE: {
            if (!readMultiByte()) return nullptr;
            if (multiByte > static_cast<unsigned long>(end - p)) {
                fail(ZTXMLOpaqueDataError);
                return nullptr;
            }
            // Opaque data has an explicit length and may contain zeros. The flag makes the
            // enclosing element store the whole run of text as base64 when it is flushed.
            if (std::memchr(p, 0, multiByte)) opaqueWithZero = true;
            text.appendBytes(p, multiByte);
            p += multiByte;
            return nullptr;
        }
        default:
            break;
    }
    unsigned code = token & 0x3F;
    // Low six bits of 0 to 3 belong to control tokens, whatever the flag bits say; tags start
    // above LITERAL.
    if (code < 4) {
        fail(ZTXMLIllegalTagTokenError);
        return nullptr;
    }
    // The root is parsed at depth 0, so 30 levels are accepted and the 31st fails.
    if (depth >= kMaxDepth) {
        fail(XMLNestingLimitError);
        return nullptr;
    }
    auto* element = new ZTXML;
    // A literal tag takes its name from the string table and gets no prefix, as it belongs to no
    // code page.
    if (code == LITERAL) {
        char const* name = tableString(nullptr);
        if (!name) {
            element->release();
            return nullptr;
        }
        element->setKey(name, nullptr);
    } else {
        auto const* table =
            tagPages ? static_cast<ZTIntDictionary const*>(tagPages->objectForKey(tagPage)) : nullptr;
        if (!table || table->classID() != ZTIntDictionary::ID.get()) {
            fail(ZTXMLTagCodePageError);
            element->release();
            return nullptr;
        }
        ZTObject const* name = table->objectForKey(int(code));
        if (!name || name->classID() != ZTString::ID.get()) {
            fail(ZTXMLTagPageUnknownError);
            element->release();
            return nullptr;
        }
        char prefix[3];
        // Records the page in the prefix, which is how the composer finds the table again when the
        // tree is written back.
        ZTXMLPagePrefix(tagPage, prefix);
        element->setKeyC(static_cast<ZTString const*>(name), prefix);
    }
    if (token & 0x80) {
        // Attribute values are not decoded: skip to the END of the attribute list.
        for (;;) {
            if (p >= end) {
                fail(ZTXMLUnexpectedBinEndError);
                element->release();
                return nullptr;
            }
            unsigned char b = *p++;
            if (b == END) break;
            if (b == SWITCH_PAGE) {
                // A switch cut off by the end of input goes round once more, where the check at
                // the top reports it.
                if (p >= end) continue;
                attributePage = *p++;
            }
        }
    }
    // Without the content bit no END follows, so reading on here would consume the parent's bytes.
    if (!(token & 0x40)) return element;
    ZBMutableData inner;
    bool innerZero = false;
    // Attaches the text gathered so far. It has to run before a child is added and again at END,
    // or text and elements would lose their order: for "x", child, "y" it is called twice with
    // text. Adjacent text tokens become one string.
    auto flush = [&]() {
        if (!inner.length) return;
        if (innerZero) {
            ZBMutableData b64;
            b64.setEncodedBase64Bytes(inner.chars(), inner.length);
            element->addTextSubElementForKey(b64, ZTXML::keyBase64, nullptr);
        } else {
            element->addBodyNoRetain(ZTString::newText(inner));
        }
        inner.setLength(0);
        innerZero = false;
    };
    ++depth;
    for (;;) {
        if (p >= end) {
            fail(ZTXMLUnexpectedBinEndError);
            break;
        }
        unsigned char b = *p++;
        // The new page outlives this element: it is not restored at END, so following siblings are
        // read with it as well.
        if (b == SWITCH_PAGE) {
            if (p >= end) {
                fail(ZTXMLUnexpectedBinEndError);
                break;
            }
            tagPage = *p++;
            continue;
        }
        if (b == END) {
            flush();
            --depth;
            return element;
        }
        // Text tokens append to this element's own buffer, so a null child without an error just
        // means that the run of text goes on.
        ZTXML* child = parseOne(b, inner, innerZero);
        if (error) break;
        if (child) {
            flush();
            // The child is not released here, because its reference passes to the element.
            element->addXMLBodyNoRetain(child);
        }
    }
    // Reached on errors alone. Undoes the depth count and releases the partly built element, so
    // the caller gets null and has nothing to clean up.
    --depth;
    element->release();
    return nullptr;
}

// The parser reports through the error reference, which parseDocument clears first, so a value
// left from an earlier call does not survive. The returned tree belongs to the caller.
ZTXML* ZTXML::parseBinary(unsigned char const* data, unsigned long length, ZTString const*& error,
                          ZBIntDictionary const* tagPages, ZBIntDictionary const* attributePages) {
    ZTXMLBinaryParser parser(data, length, error, tagPages, attributePages);
    return parser.parseDocument();
}
