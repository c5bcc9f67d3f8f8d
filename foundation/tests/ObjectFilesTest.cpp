/*
 * Checks that dictionaries and arrays written as text files read back equal, and pins down the
 * exact text of the file and description layouts. The fixture gives each file test its own
 * temporary folder with raw read and write helpers, so the tests can compare bytes or plant
 * malformed input. Objects follow manual reference counting: the NoRetain setters take over the
 * caller's reference, so releasing the outermost container is enough.
 */
#include "TempFolder.h"
#include "ZBArray.h"
#include "ZBData.h"
#include "ZBDictionary.h"
#include "ZTString.h"
#include "ZTTextForm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {
class ObjectFiles : public ::testing::Test {
  protected:
    // Without a folder the paths would be meaningless, so the test stops here.
    void SetUp() override { ASSERT_FALSE(folder.path().empty()); }
    std::string path(char const* name) const { return folder.file(name); }
    void write(char const* name, std::string const& text) const {
        // Binary mode keeps byte order marks, zero bytes and line ends exactly as given.
        FILE* f = std::fopen(path(name).c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string read(char const* name) const {
        std::string out;
        FILE* f = std::fopen(path(name).c_str(), "rb");
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
        return out;
    }
    kvsupport::TempFolder folder{"kv-objfiles"};
};

// Takes over the caller's reference: the text is copied out before the release, so the result of
// description() can be passed in directly.
std::string text(ZTString const* s) {
    std::string t = s->getText();
    s->release();
    return t;
}

// Builds a dictionary with the cases a writer can get wrong: a key and a value that need quoting,
// a line break, a negative number, data with a zero byte, a list, and dictionaries nested two
// deep. The caller owns the result and releases only that.
ZTSDictionary* sample() {
    auto* d = new ZTSDictionary;
    d->setObjectForCKeyNoRetain(ZTString::newString("plain"), "s");
    d->setObjectForCKeyNoRetain(ZTString::newString("two words\nand a line"), "quoted key");
    d->setNumberForCKey(-42, "n");
    d->setObjectForCKeyNoRetain(new ZTData("\x00\x01\xFE", 3, doCopy), "data");
    auto* a = new ZTArray;
    a->addCString("x");
    a->addNumber(2);
    d->setObjectForCKeyNoRetain(a, "list");
    auto* inner = new ZTSDictionary;
    inner->setNumberForCKey(1, "deep");
    auto* innermost = new ZTSDictionary;
    innermost->setObjectForCKeyNoRetain(ZTString::newString("v"), "k");
    inner->setObjectForCKeyNoRetain(innermost, "more");
    d->setObjectForCKeyNoRetain(inner, "sub");
    return d;
}
}  // namespace

TEST_F(ObjectFiles, DictionaryLayoutsReadBack) {
    ZTSDictionary* d = sample();
    ASSERT_EQ(d->writeToFileOneLevel(path("one").c_str(), 1), nullptr);
    // The levels cover no expansion, expansion that stops above the innermost dictionary, and more
    // levels than the sample has.
    for (unsigned levels : {0u, 1u, 5u})
        ASSERT_EQ(d->writeToFileNLevels(path(("n" + std::to_string(levels)).c_str()).c_str(), levels, 1),
                  nullptr);
    for (char const* name : {"one", "n0", "n1", "n5"}) {
        ZTString const* error = nullptr;
        ZTSDictionary* back = ZTSDictionary::readFileContents(path(name).c_str(), error);
        // A failed read returns null and sets error, so the message may use error only in that
        // case.
        ASSERT_TRUE(back) << name << ": " << error->getText() << "\n" << read(name);
        EXPECT_TRUE(d->isEqualTo(back)) << name << "\n" << read(name);
        back->release();
    }
    EXPECT_NE(read("n1").find(" sub =  {\n"), std::string::npos) << read("n1");
    d->release();
}

TEST_F(ObjectFiles, ArrayLayoutAndStrayText) {
    auto* a = new ZTArray;
    a->addCString("a");
    a->addNumber(2);
    ASSERT_EQ(a->writeToFileOneLevel(path("a").c_str(), 0), nullptr);
    // Each element has its own line without indentation; a number is marked with # so that it
    // reads back as a number and not as the string 2.
    EXPECT_EQ(read("a"), "(\na,\n#2\n)\n");
    ZTString const* error = nullptr;
    ZTArray* back = ZTArray::readFileContents(path("a").c_str(), error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(a->isEqualTo(back));
    back->release();
    a->release();

    // The explicit lengths matter because the text holds a zero byte. The first 17 bytes run from
    // the byte order mark to the closing brace; the reader has to skip the mark and blank lines
    // and stop at the zero, ignoring junk.
    write("bom", std::string("\xEF\xBB\xBF\n\n{ a = #1;\n\n}\n\n", 17) + std::string("\0junk", 5));
    ZTSDictionary* d = ZTSDictionary::readFileContents(path("bom").c_str(), error);
    ASSERT_TRUE(d) << error->getText();
    EXPECT_EQ(d->numberValueForCKey("a"), 1);
    d->release();
    // Unlike text behind a zero byte, a word after the closing brace makes the whole read fail.
    write("stray", "{ a = #1; } word\n");
    EXPECT_FALSE(ZTSDictionary::readFileContents(path("stray").c_str(), error));
    EXPECT_EQ(error, ZTObject::ReadGarbageError.get());
    EXPECT_FALSE(ZTSDictionary::readFileContents(path("missing").c_str(), error));
    EXPECT_TRUE(error);
    write("empty", "");
    ZTString const* s = ZTString::readFileContents(path("empty").c_str(), error);
    EXPECT_EQ(s, ZTString::emptyString.get());
}

TEST(ReadableForms, ArraysAndDictionaries) {
    auto* ten = new ZTArray;
    auto* fifty = new ZTArray;
    for (int i = 0; i < 50; ++i) {
        // Letters repeat after z, so the last one, at index 49, is 49 % 26 = 23, an x. The ending
        // checked below relies on that.
        char letter[2] = {char('a' + i % 26), 0};
        if (i < 10) ten->addCString(letter);
        fifty->addCString(letter);
    }
    // Ten short items stay on one line; fifty are broken into one indented item per line.
    EXPECT_EQ(text(ten->description()), "(a, b, c, d, e, f, g, h, i, j)");
    std::string many = text(fifty->description());
    EXPECT_EQ(many.rfind("(\n  a,\n  b,\n", 0), 0u) << many;
    EXPECT_EQ(many.substr(many.size() - 8), "w,\n  x\n)");
    auto* one = new ZTSDictionary;
    one->setNumberForCKey(1, "a");
    EXPECT_EQ(text(one->description()), "{ a = #1;}");
    // The dictionary now owns fifty, which is why only ten and one are released at the end. The
    // long list also forces the dictionary around it into the multi-line form.
    one->setObjectForCKeyNoRetain(fifty, "list");
    std::string nested = text(one->description());
    EXPECT_EQ(nested.rfind("{\n  a =  #1;\n  list =  (\n    a,\n", 0), 0u) << nested;
    ZTSDictionary empty;
    EXPECT_EQ(text(empty.description()), "{}");
    ten->release();
    one->release();
    ZBMutableData out;
    out.appendIndentedString("x\ny\n", "> ");
    // The prefix is written after every line break, even the final one, so a bare prefix ends the
    // text.
    EXPECT_EQ(std::string(out.chars(), out.length), "> x\n> y\n> ");
}

TEST(ReadableForms, NLevelIndentIsCapped) {
    auto* root = new ZTSDictionary;
    ZTSDictionary* at = root;
    for (int i = 0; i < 25; ++i) {
        auto* next = new ZTSDictionary;
        // Each level is handed to its parent, so root owns the whole chain and one release frees
        // it.
        at->setObjectForCKeyNoRetain(next, "k");
        at = next;
    }
    ZBMutableData out;
    // The limit of 30 levels exceeds the 25 nested ones, so the depth limit cannot be what keeps
    // the indentation down to 20 spaces.
    root->dumpNLevels(out, 0, 30);
    std::string t(out.chars(), out.length);
    size_t start = 0;
    while (start < t.size()) {
        size_t end = t.find('\n', start);
        if (end == std::string::npos) end = t.size();
        size_t lead = t.find_first_not_of(' ', start) - start;
        EXPECT_LE(lead, 20u);
        start = end + 1;
    }
    root->release();
}

TEST(TextForm, PairsAndOneLine) {
    ZBMutableData out;
    ZTNumber const* n = ZTNumber::newNumber(3);
    ZBSDictionary::appendPairToText(out, "a b", n);
    out.appendSymbol('|');
    ZBSDictionary::appendPairToText(out, "gone", nullptr);
    // A key with a space is quoted, and a null value is written as a dash before the key. No
    // separator is added, hence the bar put in by hand.
    EXPECT_EQ(std::string(out.chars(), out.length), "\"a b\" = #3|-gone");
    n->release();
}
