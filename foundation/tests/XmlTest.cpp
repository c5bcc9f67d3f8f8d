/*
 * Checks ZTXML in both directions: trees built by hand are written as text, and texts are parsed
 * into trees or refused with a given error. The helpers at the top turn results into std::string,
 * so expectations are plain comparisons. Elements made with new or returned by the parser are
 * released by the test, while objects handed to a NoRetain call belong to the tree from then on.
 * Where xmllint or iconv is installed, it serves as an independent judge of the output.
 */
#include "Oracle.h"
#include "ZBArray.h"
#include "ZBReadable.h"
#include "ZTCharset.h"
#include "ZTString.h"
#include "ZTXML.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Holds one reference for the life of the object. As a temporary argument it lasts until the end
// of the full expression, so a callee that keeps the string needs a reference of its own.
struct Str {
    ZTString const* s;
    explicit Str(char const* t) : s(ZTString::newString(t)) {}
    ~Str() { s->release(); }
    operator ZTString const*() const { return s; }
};

// A null eol gives compact text without line breaks or indents. Level -1 writes a whole document,
// with the XML declaration and any DOCTYPE in front. The result is copied because out dies on
// return.
std::string text(ZTXML const* x, char const* eol, int level) {
    ZBMutableData out;
    x->convertToText(out, eol, level);
    return std::string(out.chars(), out.length);
}

// The caller owns the returned element and must release it. On failure the result is null and
// error tells why.
ZTXML* parse(std::string const& s, ZTString const*& error, bool ignoreEncoding = true) {
    return ZTXML::parseText(s.data(), s.size(), ignoreEncoding, error);
}

std::string bodyText(ZTXML const* x) {
    ZTObject* b = x->getBody();
    // The class is compared before the cast because a body can also be an element or another
    // object. The marker text then makes the comparison fail readably.
    if (!b || b->classID() != ZTString::ID.get()) return "<no text>";
    return static_cast<ZTString*>(b)->getText();
}

void expectWellFormed(std::string const& doc) {
    // GTEST_SKIP returns from this helper, not from the test, so the caller's remaining checks and
    // releases still run.
    if (!oracle::have("xmllint")) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    std::string out;
    EXPECT_EQ(oracle::run("xmllint --noout {} 2>&1", doc, out), 0) << doc << "\n" << out;
}
}  // namespace

TEST(XMLCompose, CompactAndIndented) {
    auto* a = new ZTXML;
    a->setKey("a", nullptr);
    Str x("x"), one("1");
    // The new value string passes to the element with its reference, while the name x stays owned
    // by the Str above.
    a->setAttributeNoRetain(ZTString::newString("1"), x, nullptr);
    auto* b = new ZTXML;
    b->setKey("b", nullptr);
    a->addXMLBodyNoRetain(b);
    EXPECT_EQ(text(a, nullptr, 0), "<a x=\"1\"><b /></a>");
    // With an eol given, each level is indented by two spaces and the closing tag gets its own
    // line.
    EXPECT_EQ(text(a, "\n", 0), "<a x=\"1\">\n  <b />\n</a>\n");
    // Adding the element sets its parent link. There is no release for b here because a took over
    // its reference.
    EXPECT_EQ(b->parent, a);
    expectWellFormed(text(a, "\n", -1));
    a->release();
}

TEST(XMLCompose, AttributeOrderEscapesAndBadKeys) {
    auto* e = new ZTXML;
    e->setKey("p:e", nullptr);
    e->setNamespaceForPrefix(Str("urn:x"), Str("p"));
    // Attributes are set as c, B, a but come out as a, B, c. The order ignores case, since by byte
    // value B would come before a.
    e->setAttributeNoRetain(ZTString::newString("3"), Str("c"), nullptr);
    e->setAttributeNoRetain(ZTString::newString("<&\"'>^"), Str("B"), nullptr);
    e->setAttributeNoRetain(ZTString::newString("1"), Str("a"), nullptr);
    // The 98 letters with "p:" in front make 100 characters, which is too long: the attribute is
    // kept under the name (BAD) without a prefix, and the composed text leaves it out.
    std::string longName(98, 'n');
    e->setAttributeNoRetain(ZTString::newString("bad"), Str(longName.c_str()), Str("p"));
    EXPECT_TRUE(e->hasAttribute(Str("(BAD)"), nullptr));
    std::string t = text(e, nullptr, 0);
    EXPECT_EQ(t, "<p:e xmlns:p=\"urn:x\" a=\"1\" B=\"&lt;&amp;&quot;&#39;&gt;&#94;\" c=\"3\" />");
    expectWellFormed(t);
    e->release();
}

TEST(XMLCompose, LeadingBlankTextAndIndentCap) {
    auto* e = new ZTXML;
    e->setKey("t", nullptr);
    // The parser drops leading blanks of a text body, so a blank in first place is written as a
    // character reference. Reading the output back shows that it survives.
    e->addBodyNoRetain(ZTString::newString(" x"));
    EXPECT_EQ(text(e, nullptr, 0), "<t>&#32;x</t>");
    ZTString const* error = nullptr;
    std::string t = text(e, nullptr, 0);
    ZTXML* back = parse(t, error);
    ASSERT_TRUE(back) << error->getText();
    EXPECT_EQ(bodyText(back), " x");
    back->release();
    e->release();
    auto* tab = new ZTXML;
    tab->setKey("t", nullptr);
    tab->addBodyNoRetain(ZTString::newString("\ty"));
    EXPECT_EQ(text(tab, nullptr, 0), "<t>&#09;y</t>");
    // Indentation stops growing at level 10: 10 * 2 = 20 spaces, and level 12 gives the same 20
    // instead of 24.
    EXPECT_EQ(text(tab, "\n", 12), std::string(20, ' ') + "<t>&#09;y</t>\n");
    EXPECT_EQ(text(tab, "\n", 10), std::string(20, ' ') + "<t>&#09;y</t>\n");
    tab->release();
}

TEST(XMLCompose, DocumentWithMixedBodyIsWellFormed) {
    auto* root = new ZTXML;
    root->setKey("doc", nullptr);
    root->setDocType("doc");
    root->addBodyNoRetain(ZTString::newString("lead & <text>"));
    root->addTextSubElementForKey(ZBData("v\r\nw", 4, doCopy), Str("item"), nullptr);
    root->addEnumeratorForKey("Server", Str("env"), Str("code"), nullptr);
    root->addBase64Body(ZBData("abc", 3, doCopy));
    std::string doc = text(root, "\n", -1);
    // A reverse search limited to position 0 tests for a prefix without scanning the rest of the
    // document.
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\"?>\n<!DOCTYPE doc>\n", 0), 0u) << doc;
    EXPECT_NE(doc.find("<base64>YWJj</base64>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<code>env:Server</code>"), std::string::npos) << doc;
    expectWellFormed(doc);
    // The key lookup ignores case. Its last argument counts matches from 0, so index 1 below asks
    // for a second item, which does not exist.
    ZTXML* b64 = root->getXMLBodyByKey("BASE64", nullptr, 0);
    ASSERT_TRUE(b64);
    EXPECT_EQ(bodyText(b64), "YWJj");
    EXPECT_FALSE(root->getXMLBodyByKey("item", nullptr, 1));
    // A deep copy composes to the same text but has body objects of its own and no parent, so the
    // copy and the root are released separately.
    ZTXML* copy = static_cast<ZTXML*>(root->copyComplexObject());
    EXPECT_EQ(text(copy, nullptr, 0), text(root, nullptr, 0));
    EXPECT_NE(copy->getBody(), root->getBody());
    EXPECT_FALSE(copy->parent);
    EXPECT_TRUE(root->containsRecursively(b64));
    copy->release();
    root->release();
}

// The flag fails decides how bodyOrError is read: as the exact error text when set, as the
// expected text body otherwise.
struct ParseCase {
    char const* input;
    char const* bodyOrError;  // expected text body, or the error text
    bool fails;
};

TEST(XMLParse, EdgeTable) {
    // The nesting limit lies between these two: 30 open elements parse, and the 31st gives the
    // limit error.
    std::string nested30, nested31;
    for (int i = 0; i < 30; ++i) nested30 += "<e>";
    nested30 += "x";
    for (int i = 0; i < 30; ++i) nested30 += "</e>";
    for (int i = 0; i < 31; ++i) nested31 += "<e>";
    for (int i = 0; i < 31; ++i) nested31 += "</e>";
    // Among the accepted rows, built-in entity names match in any case, unknown or unterminated
    // references stay as literal text, and character 0 becomes a question mark. Leading blanks are
    // dropped but trailing ones kept. Among the refused ones, a closing tag must repeat the
    // opening one exactly, with its prefix and case.
    ParseCase const cases[] = {
        {"<a>&#x41;&#65;&lt;&QUOT;&foo;&amp</a>", "AA<\"&foo;&amp", false},
        {"<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>", "v", false},
        {"<?xml version='1.0'?><!-- c --><!DOCTYPE a SYSTEM \"a.dtd\"><a>  t </a>", "t ", false},
        {"<a><![CDATA[x]]]></a>", "x]", false},
        {"<a>&#0;&#x20AC;</a>", "?\xE2\x82\xAC", false},
        {"<a>&abcdefghijk;</a>", "&abcdefghijk;", false},
        {"<a>x<?pi y?></a>", "x", false},
        {"<a></b>", "XML nesting error", true},
        {"<p:a></a>", "XML nesting error", true},
        {"<a></p:a>", "XML nesting error", true},
        {"<a></A>", "XML nesting error", true},
        {"<a>x<!-- c -- d --></a>", "XML syntax error", true},
        {"<a><![cdata[x]]></a>", "XML CDATA error", true},
        {"<a>text", "XML sytnax error: unexpected end of data", true},
        {"<a x='1></a>", "XML syntax error: bad string", true},
        {"<a x", "XML syntax error: no '>'", true},
        {"<1a/>", "XML syntax error: bad atom", true},
        {"x<a/>", "XML syntax error", true},
        {"<a><b/ ></a>", "XML syntax error: no '>'", true},
        {"<a>< x/></a>", "XML syntax error", true},
    };
    for (ParseCase const& c : cases) {
        // The pointer is cleared for each row so that a success can be checked to leave it null.
        ZTString const* error = nullptr;
        ZTXML* x = parse(c.input, error);
        if (c.fails) {
            EXPECT_FALSE(x) << c.input;
            ASSERT_TRUE(error) << c.input;
            EXPECT_STREQ(error->getText(), c.bodyOrError) << c.input;
        } else {
            ASSERT_TRUE(x) << c.input << ": " << (error ? error->getText() : "");
            EXPECT_FALSE(error);
            EXPECT_EQ(bodyText(x), c.bodyOrError) << c.input;
        }
        if (x) x->release();
    }
    ZTString const* error = nullptr;
    ZTXML* x = parse(nested30, error);
    ASSERT_TRUE(x);
    x->release();
    EXPECT_FALSE(parse(nested31, error));
    // The parser hands out the shared error object itself, so comparing pointers is enough.
    EXPECT_EQ(error, XMLNestingLimitError.get());
}

TEST(XMLParse, AttributesNamespacesAndRoundTrip) {
    ZTString const* error = nullptr;
    ZTXML* x = parse(
        "<r:root xmlns:r='urn:R' xmlns='urn:D' b Id=v2 c=\"&amp;1\"><child/><r:k>t</r:k></r:root>", error);
    ASSERT_TRUE(x) << error->getText();
    ZTString* prefix;
    EXPECT_STREQ(x->getCKey(prefix), "root");
    EXPECT_STREQ(prefix->getText(), "r");
    // An attribute written without a value exists, but both getters return null for it. A caller
    // has to use hasAttribute to tell this from a missing one.
    EXPECT_TRUE(x->hasAttribute(Str("b"), nullptr));
    EXPECT_FALSE(x->getCAttribute(Str("b"), nullptr));
    EXPECT_FALSE(x->getAttribute(Str("b"), nullptr));
    EXPECT_STREQ(x->getCAttribute(Str("id"), nullptr), "v2");
    EXPECT_STREQ(x->getCAttribute(Str("C"), nullptr), "&1");
    // Both the key and the namespace compare without case. The element's prefix r is bound to
    // urn:R, so the default namespace urn:D does not match it.
    EXPECT_TRUE(x->isOfKey("ROOT", Str("URN:r")));
    EXPECT_FALSE(x->isOfKey("root", Str("urn:D")));
    ZTXML* child = x->getXMLBodyByKey("child", Str("urn:D"), 0);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->parent, x);
    // The child declares no namespaces, so both lookups have to climb to the root: a null prefix
    // finds the default namespace, and urn:R finds the prefix r.
    EXPECT_STREQ(child->namespaceForPrefix(nullptr)->getText(), "urn:D");
    EXPECT_STREQ(child->prefixForNamespace("URN:R")->getText(), "r");
    EXPECT_TRUE(x->getXMLBodyByKey("k", Str("urn:R"), 0));
    ZBMutableData name, pfx;
    // Indexes follow the sorted order b, c, Id, not the order in the source. The namespace
    // declarations are not counted, so index 3 is already past the end.
    EXPECT_TRUE(x->getAttributeByIndex(name, pfx, 0));
    EXPECT_TRUE(name.equalsString("b"));
    EXPECT_FALSE(x->getAttributeByIndex(name, pfx, 3));
    std::string t = text(x, nullptr, 0);
    EXPECT_EQ(
        t,
        "<r:root xmlns=\"urn:D\" xmlns:r=\"urn:R\" b c=\"&amp;1\" Id=\"v2\"><child /><r:k>t</r:k></r:root>");
    x->release();

    x = parse("<a b>", error);
    EXPECT_FALSE(x);
    x = parse("<a b/>", error);
    ASSERT_TRUE(x);
    EXPECT_EQ(text(x, nullptr, 0), "<a b />");
    x->release();
}

TEST(XMLParse, ReadsSeveralDocumentsInSequence) {
    char const doc[] = "<a>1</a><b>2</b>";
    char const* p = doc;
    ZTString const* error = nullptr;
    ZTXML* a = ZTXML::readFromText(p, doc + sizeof doc - 1, false, error, nullptr);
    ASSERT_TRUE(a);
    // The cursor stops right behind the first closing tag: 3 + 1 + 4 = 8 characters. The second
    // read goes on from there.
    EXPECT_EQ(p - doc, 8);
    ZTXML* b = ZTXML::readFromCString(p, error, nullptr);
    ASSERT_TRUE(b);
    EXPECT_EQ(bodyText(b), "2");
    a->release();
    b->release();
}

TEST(XMLParse, EntityExpansionIsCapped) {
    // Each level multiplies by ten: the ninth would be a gigabyte.
    std::string doc = "<!DOCTYPE a [<!ENTITY e0 \"0123456789\">";
    // Each entity holds ten references to the one before it: e1 expands to 100 characters, e2 to
    // 1000, and so on. The declarations stay small; it is the expansion that has to be refused.
    for (int i = 1; i < 10; ++i) {
        std::string prev = "&e" + std::to_string(i - 1) + ";";
        std::string v;
        for (int k = 0; k < 10; ++k) v += prev;
        doc += "<!ENTITY e" + std::to_string(i) + " \"" + v + "\">";
    }
    doc += "]><a>&e9;</a>";
    ZTString const* error = nullptr;
    ZTXML* x = parse(doc, error);
    EXPECT_FALSE(x);
    EXPECT_EQ(error, XMLSyntaxError.get());
    // Many references to a modest entity are capped on the total, too.
    std::string big(60000, 'x');
    std::string many = "<!DOCTYPE a [<!ENTITY b \"" + big + "\">]><a>";
    // Forty references of 60000 characters would give 2400000, although each single expansion is
    // acceptable.
    for (int i = 0; i < 40; ++i) many += "&b;";
    many += "</a>";
    EXPECT_FALSE(parse(many, error));
    EXPECT_EQ(error, XMLSyntaxError.get());
    // Ordinary use stays untouched.
    x = parse("<!DOCTYPE a [<!ENTITY b \"" + big + "\"><!ENTITY b \"other\">]><a>&b;&b;</a>", error);
    ASSERT_TRUE(x);
    // The first declaration of a repeated entity wins: two references give 2 * 60000 characters,
    // while the later value would give ten in total.
    EXPECT_EQ(bodyText(x).size(), 120000u);
    x->release();
}

TEST(XMLParse, DeclaredEncodingPassesThroughCharsetHook) {
    // The test program's hook copies bytes: an ISO-8859-1 declaration must still give the text.
    std::string doc = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a v='\xE9'>\xE9</a>";
    ZTString const* error = nullptr;
    // Passing false makes the parser honour the declared encoding instead of ignoring it.
    ZTXML* x = parse(doc, error, false);
    ASSERT_TRUE(x);
    EXPECT_EQ(bodyText(x), "\xE9");
    x->release();
}

TEST(XMLCompose, UTF16FormMatchesIconv) {
    if (!oracle::have("iconv")) GTEST_SKIP() << "iconv is not installed";
    auto* e = new ZTXML;
    e->setKey("n", nullptr);
    e->addBodyNoRetain(ZTString::newString("caf\xC3\xA9 \xE2\x82\xAC 1"));
    std::string doc = text(e, nullptr, -1);
    e->release();
    ZBMutableData utf16;
    ZTCharset::toUnicode(doc.data(), doc.size(), utf16, false);
    std::string expected;
    ASSERT_EQ(oracle::run("iconv -f UTF-8 -t UTF-16BE {}", doc, expected), 0);
    // The length has to be passed along, since the UTF-16 form of plain letters contains zero
    // bytes that would end a C string. The big-endian iconv form has no byte order mark, so none
    // may be written here either.
    EXPECT_EQ(std::string(utf16.chars(), utf16.length), expected);
    ZBMutableData back;
    ASSERT_TRUE(ZTCharset::fromUnicode(utf16.chars(), utf16.length, back, false));
    ZTString const* error = nullptr;
    ZTXML* x = ZTXML::parseText(back.chars(), back.length, true, error);
    ASSERT_TRUE(x);
    EXPECT_EQ(bodyText(x), "caf\xC3\xA9 \xE2\x82\xAC 1");
    x->release();
}

TEST(XMLParse, OpenOnlyThenContinue) {
    char const doc[] = "<a x='1'></a>";
    ZBStreamedMemory s(doc, sizeof doc - 1);
    ZTString const* error = nullptr;
    // With the fourth argument true the parser returns as soon as the opening tag is read, and the
    // stream stays behind it.
    ZTXML* a = ZTXML::parseStream(&s, error, nullptr, true, true);
    ASSERT_TRUE(a);
    EXPECT_STREQ(a->getCAttribute(Str("x"), nullptr), "1");
    // Going on with a as the parent meets its closing tag at once. A null result with a null error
    // means that the element has ended, not that parsing failed.
    EXPECT_FALSE(ZTXML::parseStream(&s, error, a, false, true));
    EXPECT_FALSE(error);
    a->release();
    // An empty-element tag closes itself, so there is nothing left open to continue and the
    // open-only mode reports an error.
    char const empty[] = "<a/>";
    ZBStreamedMemory e(empty, 4);
    EXPECT_FALSE(ZTXML::parseStream(&e, error, nullptr, true, true));
    EXPECT_EQ(error, XMLNoOpenError.get());
}

TEST(XMLTags, CheckAndFix) {
    EXPECT_TRUE(ZTXML::checkTagName("a:b-c.1"));
    EXPECT_FALSE(ZTXML::checkTagName("1a"));
    EXPECT_FALSE(ZTXML::checkTagName("a b"));
    // Repair works in place and byte by byte, keeping the length: the blank becomes one
    // underscore, and the two bytes of the accented letter become two.
    char name[] = "ab c\xC3\xA9";
    EXPECT_TRUE(ZTXML::fixTagName(name));
    EXPECT_STREQ(name, "ab_c__");
    // A wrong first character is not repaired: the call fails and leaves the text untouched.
    char bad[] = "-x";
    EXPECT_FALSE(ZTXML::fixTagName(bad));
    EXPECT_STREQ(bad, "-x");
}
