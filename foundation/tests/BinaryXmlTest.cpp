/*
 * XML trees are composed to WBXML bytes and parsed back, with the expected bytes written out by
 * hand. Tag names come from a table of code pages, and the prefix of an element's name selects the
 * page, "a" for page 0 and "b" for page 1. Malformed inputs are each checked for their exact
 * error. One test has the external wbxml2xml tool read a composed document, so that composer and
 * parser can't merely agree with each other.
 */
#include "Oracle.h"
#include "ZBDictionary.h"
#include "ZTBinaryXML.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Tag pages: page number -> (token -> constant name).
struct Pages {
    // Maps a page number to its own token dictionary, which add creates when the page is first
    // named. The NoRetain call hands the new dictionary's reference to the outer one.
    ZBIntDictionary pages;
    void add(int page, int token, char const* name) {
        auto* table = static_cast<ZTIntDictionary*>(pages.objectForKey(page));
        if (!table) {
            table = new ZTIntDictionary;
            pages.setObjectForKeyNoRetain(table, page);
        }
        table->setConstObjectForKey(ZTString::newConstant(name), token);
    }
};

ZTXML* element(char const* prefixedName) {
    auto* x = new ZTXML;
    x->setKey(prefixedName, nullptr);
    return x;
}

std::string binaryBodyText(ZTXML const* x) {
    ZTObject* b = x->getBody();
    return b && b->classID() == ZTString::ID.get() ? static_cast<ZTString*>(b)->getText() : "<none>";
}

// The length is passed along, so inputs may contain zero bytes. The caller owns the returned tree
// and must release it.
ZTXML* parse(std::string const& bytes, ZTString const*& error, Pages& pages) {
    return ZTXML::parseBinary(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), error,
                              &pages.pages, nullptr);
}
}  // namespace

TEST(BinaryXML, PagePrefixes) {
    char text[3];
    // Values around the change from one letter to two. From page 26 on, the first letter counts
    // fastest: 27 is 26 + 1 + 0 * 26, so "ba", and 52 is 26 + 0 + 1 * 26, so "ab".
    for (unsigned page : {0u, 25u, 26u, 27u, 52u, 255u}) {
        ZTXMLPagePrefix(page, text);
        EXPECT_EQ(ZTXMLPageOfPrefix(text), int(page)) << text;
    }
    ZTXMLPagePrefix(27, text);
    EXPECT_STREQ(text, "ba");
    ZTXMLPagePrefix(52, text);
    EXPECT_STREQ(text, "ab");
    // Capital letters and prefixes of three letters name no page.
    EXPECT_EQ(ZTXMLPageOfPrefix("A"), -1);
    EXPECT_EQ(ZTXMLPageOfPrefix("abc"), -1);
}

TEST(BinaryXML, ComposeAndParseBack) {
    Pages pages;
    pages.add(0, 5, "x");
    pages.add(1, 6, "y");
    ZTXML* x = element("a:x");
    x->addBodyNoRetain(ZTString::newString("hi"));
    ZBMutableData out;
    ASSERT_EQ(x->convertToBinary(out, 3, &pages.pages, nullptr), nullptr);
    // Header: version 1.3, unknown public id, charset 0x6A (UTF-8), empty string table. Then 0x45
    // is tag 5 with the content bit 0x40, 0x03 starts an inline string ended by zero, and 0x01
    // closes the element. The explicit length keeps the embedded zeros.
    EXPECT_EQ(std::string(out.chars(), out.length), std::string("\x03\x01\x6A\x00\x45\x03hi\x00\x01", 10));
    ZTString const* error = nullptr;
    ZTXML* back = parse(std::string(out.chars(), out.length), error, pages);
    ASSERT_TRUE(back) << error->getText();
    ZTString* prefix;
    EXPECT_STREQ(back->getCKey(prefix), "x");
    EXPECT_STREQ(prefix->getText(), "a");
    EXPECT_EQ(binaryBodyText(back), "hi");
    back->release();
    x->release();

    ZTXML* y = element("b:y");
    y->addXMLBodyNoRetain(element("b:y"));
    ASSERT_EQ(y->convertToBinary(out, 3, &pages.pages, nullptr), nullptr);
    // After the 4 header bytes, 00 01 switches to page 1 and 0x46 opens tag 6 with content. The
    // empty child is a bare 0x06: without the content bit it has no end token, and being on the
    // same page it needs no second switch.
    EXPECT_EQ(std::string(out.chars() + 4, out.length - 4), std::string("\x00\x01\x46\x06\x01", 5));
    y->release();

    // Three different failures: no prefix at all, a prefix whose page 2 isn't in the table, and a
    // known page without that tag.
    ZTXML* bare = element("x");
    EXPECT_STREQ(bare->convertToBinary(out, 3, &pages.pages, nullptr),
                 "ZTXMLBinaryComposer: unknown tag page");
    bare->release();
    ZTXML* far = element("c:x");
    EXPECT_STREQ(far->convertToBinary(out, 3, &pages.pages, nullptr),
                 "ZTXMLBinaryComposer: tag page is not found");
    far->release();
    ZTXML* unknown = element("a:zz");
    EXPECT_STREQ(unknown->convertToBinary(out, 3, &pages.pages, nullptr), "ZTXMLBinaryComposer: unknown tag");
    unknown->release();
}

TEST(BinaryXML, ParserTokensAndErrors) {
    Pages pages;
    pages.add(0, 5, "x");
    pages.add(0, 6, "y");
    std::string const header("\x03\x01\x6A\x00", 4);
    // Numbers are stored in groups of 7 bits, high group first, with 0x80 set on all but the last
    // byte: 81 80 00 is 1 << 14, or 0x4000. Tag 0xC5 is tag 5 with both the attribute bit 0x80 and
    // the content bit. 0xC3 introduces opaque data with a length; 8F FF FF FF 7F encodes
    // 0xFFFFFFFF, which would wrap if added to a 32-bit offset. 0x83 refers into the string table,
    // which is empty here.
    struct {
        std::string body;
        char const* error;  // NULL: parses
        char const* text;   // expected text of the root
    } const cases[] = {
        {std::string("\x45\x02\x81\x80\x00\x01", 6), nullptr, "\xE4\x80\x80"},  // ENTITY 0x4000 -> U+4000
        {std::string("\x45\x02\x84\x80\x41\x01", 6), nullptr, "A"},             // 0x10041 reduced to 0x41
        {std::string("\x45\xC3\x02hi\x01", 6), nullptr, "hi"},
        {std::string("\xC5\x05\x85\x01\x03t\x00\x01", 8), nullptr, "t"},  // attributes skipped
        {std::string("\x03hi\x00", 4), "binary XML format error: illegal token in tag position", nullptr},
        {std::string("\x45\x03hi", 4), "binary XML format error: no terminator in inline string", nullptr},
        {std::string("\x45\xC3\x09hi\x01", 6), "binary XML format error: incorrect opaque element length",
         nullptr},
        {std::string("\x45\xC3\x8F\xFF\xFF\xFF\x7Fhi\x01", 10),
         "binary XML format error: incorrect opaque element length", nullptr},
        {std::string("\x47", 1), "binary XML format error: tag not defined in code page", nullptr},
        {std::string("\x00\x07\x45", 3), "binary XML format error: undefined code page", nullptr},
        {std::string("\x45\x03hi\x00", 5), "binary XML format error: unexpected end of data", nullptr},
        {std::string("\x45\x83\x05\x01", 4), "binary XML format error: incorrect string table reference",
         nullptr},
        {std::string("\x01", 1), "binary XML format error: illegal token in tag position", nullptr},
        {std::string("\x45\x40", 2), "binary XML format error: illegal token in tag position", nullptr},
    };
    for (auto const& c : cases) {
        // Reset for each case, so an error can't be left over from the one before.
        ZTString const* error = nullptr;
        ZTXML* x = parse(header + c.body, error, pages);
        if (c.error) {
            EXPECT_FALSE(x);
            ASSERT_TRUE(error);
            EXPECT_STREQ(error->getText(), c.error);
        } else {
            ASSERT_TRUE(x) << c.body.size() << " " << (error ? error->getText() : "");
            EXPECT_EQ(binaryBodyText(x), c.text);
        }
        if (x) x->release();
    }
    ZTString const* error = nullptr;
    EXPECT_FALSE(parse("", error, pages));
    // Compared by pointer, as these errors are shared constants.
    EXPECT_EQ(error, ZTXMLUnexpectedBinEndError.get());
    // The header promises a string table of 5 bytes, but only 2 follow.
    EXPECT_FALSE(parse(std::string("\x03\x01\x6A\x05"
                                   "ab",
                                   6),
                       error, pages));
    EXPECT_EQ(error, ZTXMLUnexpectedBinEndError.get());
    // The table is complete at 2 bytes, but its last string has no terminating zero.
    EXPECT_FALSE(parse(std::string("\x03\x01\x6A\x02"
                                   "ab\x45\x01",
                                   7),
                       error, pages));
    EXPECT_EQ(error, ZTXMLStringTableEndError.get());
    // A string table with a literal tag and a table string.
    ZTXML* lit = parse(std::string("\x03\x01\x6A\x08p:lit\x00t\x00\x44\x00\x83\x06\x01", 17), error, pages);
    ASSERT_TRUE(lit) << error->getText();
    ZTString* prefix;
    EXPECT_STREQ(lit->getCKey(prefix), "lit");
    EXPECT_STREQ(prefix->getText(), "p");
    EXPECT_EQ(binaryBodyText(lit), "t");
    lit->release();
    // Opaque bytes with a zero become a base64 child.
    ZTXML* z = parse(header + std::string("\x45\xC3\x02\x00\x01\x01", 6), error, pages);
    ASSERT_TRUE(z);
    ZTXML* b64 = z->getXMLBodyByKey("base64", nullptr, 0);
    ASSERT_TRUE(b64);
    EXPECT_EQ(binaryBodyText(b64), "AAE=");
    z->release();
}

TEST(BinaryXML, NestingIsCapped) {
    Pages pages;
    pages.add(0, 5, "x");
    std::string deep("\x03\x01\x6A\x00", 4);
    // Each byte opens one more element and none is closed, so the parser has to stop at its
    // nesting limit and not follow all 100000 levels.
    for (int i = 0; i < 100000; ++i) deep += '\x45';
    ZTString const* error = nullptr;
    EXPECT_FALSE(parse(deep, error, pages));
    EXPECT_EQ(error, XMLNestingLimitError.get());
    std::string ok("\x03\x01\x6A\x00", 4);
    // 30 levels, properly closed, must still be accepted.
    ok += std::string(30, '\x45') + std::string(30, '\x01');
    ZTXML* x = parse(ok, error, pages);
    EXPECT_TRUE(x);
    if (x) x->release();
}

TEST(BinaryXML, Wbxml2xmlReadsOurDocument) {
    if (!oracle::have("wbxml2xml")) GTEST_SKIP() << "wbxml2xml (libwbxml2-utils) is not installed";
    // WML 1.3 tag tokens of code page 0.
    Pages pages;
    pages.add(0, 0x3F, "wml");
    pages.add(0, 0x27, "card");
    pages.add(0, 0x20, "p");
    pages.add(0, 0x26, "br");
    pages.add(0, 0x24, "b");
    ZTXML* wml = element("a:wml");
    ZTXML* card = element("a:card");
    ZTXML* p = element("a:p");
    // The text has characters that XML must escape, while the binary form carries them raw; the
    // escapes expected below come from the tool.
    p->addBodyNoRetain(ZTString::newString("Hello & <you>"));
    p->addXMLBodyNoRetain(element("a:br"));
    ZTXML* b = element("a:b");
    b->addBodyNoRetain(ZTString::newString("caf\xC3\xA9"));
    p->addXMLBodyNoRetain(b);
    card->addXMLBodyNoRetain(p);
    wml->addXMLBodyNoRetain(card);
    ZBMutableData out;
    ASSERT_EQ(wml->convertToBinary(out, 3, &pages.pages, nullptr), nullptr);
    std::string xml;
    // The header names no public id, so the tool is told the language. The error output is joined
    // to the result, so a failure message shows up in the assertion.
    ASSERT_EQ(oracle::run("wbxml2xml -l WML13 -m 0 -o /dev/stdout {} 2>&1",
                          std::string(out.chars(), out.length), xml),
              0)
        << xml;
    EXPECT_NE(xml.find("<wml><card><p>Hello &amp; &lt;you&gt;<br/><b>caf\xC3\xA9</b></p></card></wml>"),
              std::string::npos)
        << xml;
    ZTString const* error = nullptr;
    ZTXML* back = parse(std::string(out.chars(), out.length), error, pages);
    ASSERT_TRUE(back);
    ZBMutableData again;
    ASSERT_EQ(back->convertToBinary(again, 3, &pages.pages, nullptr), nullptr);
    // Identical bytes after a second composition show that parsing restored the tags, page
    // prefixes, texts and order.
    EXPECT_EQ(std::string(again.chars(), again.length), std::string(out.chars(), out.length));
    back->release();
    // Releases the whole tree, because the children were handed over with NoRetain.
    wml->release();
}
