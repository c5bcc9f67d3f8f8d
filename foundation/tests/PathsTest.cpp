// Path helpers on buffers and strings.
#include "ZBArray.h"
#include "ZBData.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(ZBMutableData const& d) {
    // chars() may be null for an empty buffer, and std::string must not be built from a null
    // pointer.
    return std::string(d.chars() ? d.chars() : "", d.length);
}

ZBMutableData buffer(char const* s) {
    ZBMutableData d;
    d.appendCString(s);
    return d;
}

}  // namespace

// Each row edits a fresh buffer. Appending a component adds the separator only if the buffer is
// not empty and does not already end in one, while appendCStringWithSeparator adds it regardless:
// A: becomes A::b. A component of length 0 changes nothing. The default extension is used only
// when the component has none, and the leading dot of .rc does not count as one, giving .rc.txt.
TEST(PathNames, EditingTable) {
    // Deleting the first or last component of a name without a slash empties it, and a trailing
    // slash counts as an empty last component, so a/b/ becomes a/b. A dot in an earlier component
    // or at the start of the name does not begin an extension. A named extension is removed only
    // if it matches, ignoring case; null removes whichever is there.
    struct Row {
        char const* start;
        // The lambdas capture nothing and so convert to this plain function pointer.
        void (*edit)(ZBMutableData&);
        char const* expected;
    } const rows[] = {
        {"a", [](ZBMutableData& d) { d.appendPathComponent("b", 1); }, "a/b"},
        {"a/", [](ZBMutableData& d) { d.appendPathComponent("b", 1); }, "a/b"},
        {"", [](ZBMutableData& d) { d.appendPathComponent("b", 1); }, "b"},
        {"a", [](ZBMutableData& d) { d.appendPathComponent("b", 0); }, "a"},
        {"a", [](ZBMutableData& d) { d.appendPathComponentInLowerCase("B_X.TXT"); }, "a/b_x.txt"},
        {"A", [](ZBMutableData& d) { d.appendComponentAsPath("b", ':'); }, "A:b"},
        {"A:", [](ZBMutableData& d) { d.appendComponentAsPath("b", ':'); }, "A:b"},
        {"A:", [](ZBMutableData& d) { d.appendCStringWithSeparator("b", ':'); }, "A::b"},
        {"f", [](ZBMutableData& d) { d.appendPathExtension(nullptr); }, "f"},
        {"f", [](ZBMutableData& d) { d.appendPathExtension("gz"); }, "f.gz"},
        {"d", [](ZBMutableData& d) { d.appendPathComponentAndDefaultExtension("f", "txt"); }, "d/f.txt"},
        {"d", [](ZBMutableData& d) { d.appendPathComponentAndDefaultExtension("f.c", "txt"); }, "d/f.c"},
        {"d", [](ZBMutableData& d) { d.appendPathComponentAndDefaultExtension(".rc", "txt"); }, "d/.rc.txt"},
        {"d", [](ZBMutableData& d) { d.appendPathComponentAndDefaultExtension(nullptr, "txt"); }, "d.txt"},
        {"y", [](ZBMutableData& d) { d.insertFirstComponent("x/"); }, "x/y"},
        {"y", [](ZBMutableData& d) { d.insertFirstComponent("/"); }, "//y"},
        {"", [](ZBMutableData& d) { d.insertFirstComponent("x/"); }, "x/"},
        {"a/b/c", [](ZBMutableData& d) { d.deleteFirstPathComponent(); }, "b/c"},
        {"abc", [](ZBMutableData& d) { d.deleteFirstPathComponent(); }, ""},
        {"a/b/", [](ZBMutableData& d) { d.deleteLastPathComponent(); }, "a/b"},
        {"a/b", [](ZBMutableData& d) { d.deleteLastPathComponent(); }, "a"},
        {"/b", [](ZBMutableData& d) { d.deleteLastPathComponent(); }, ""},
        {"abc", [](ZBMutableData& d) { d.deleteLastPathComponent(); }, ""},
        {"dir/file.txt", [](ZBMutableData& d) { d.deletePathExtension(nullptr); }, "dir/file"},
        {"dir/.profile", [](ZBMutableData& d) { d.deletePathExtension(nullptr); }, "dir/.profile"},
        {"dir/file.txt", [](ZBMutableData& d) { d.deletePathExtension("TXT"); }, "dir/file"},
        {"dir/file.txt", [](ZBMutableData& d) { d.deletePathExtension("doc"); }, "dir/file.txt"},
        {"a.b/c", [](ZBMutableData& d) { d.deletePathExtension(nullptr); }, "a.b/c"},
        {"a.tar", [](ZBMutableData& d) { d.replacePathExtension("gz"); }, "a.gz"},
        {"a", [](ZBMutableData& d) { d.replacePathExtension("gz"); }, "a.gz"},
        {"a.tar", [](ZBMutableData& d) { d.replacePathExtension(nullptr); }, "a"},
        {"a/b/c", [](ZBMutableData& d) { d.replacePathSeparator('\\'); }, "a\\b\\c"},
    };
    for (Row const& r : rows) {
        ZBMutableData d = buffer(r.start);
        r.edit(d);
        // The starting text is added to the message because all rows fail on this same line.
        EXPECT_EQ(text(d), r.expected) << "from '" << r.start << "'";
    }
}

TEST(PathNames, ExtensionQueries) {
    EXPECT_EQ(ZBMutableData::findPathExtension("a.b/c"), nullptr);
    char const* emptyExtension = "a/b.";
    // The result points into the argument, just past the dot. For a/b. that is offset 4, the
    // terminator, so an empty extension differs from none, which is null. Holding the text in a
    // variable makes both pointers refer to the same array.
    EXPECT_EQ(ZBMutableData::findPathExtension(emptyExtension), emptyExtension + 4);
    EXPECT_EQ(ZBMutableData::findPathExtension(".profile"), nullptr);
    EXPECT_EQ(ZBMutableData::findPathExtension(nullptr), nullptr);
    EXPECT_STREQ(ZBMutableData::findLastComponent("a/b/c.txt"), "c.txt");
    EXPECT_STREQ(ZBMutableData::findLastComponent("plain"), "plain");
    EXPECT_EQ(ZBMutableData::findLastComponent(nullptr), nullptr);

    char b[8];
    // The size includes the terminator: 4 leaves room for jpe, and a cut extension still counts as
    // success. A size of 1 leaves no room for a letter and fails.
    EXPECT_TRUE(buffer("x.jpeg").getPathExtension(b, 4));
    EXPECT_STREQ(b, "jpe");
    EXPECT_FALSE(buffer("x.jpeg").getPathExtension(b, 1));
    EXPECT_FALSE(buffer("").getPathExtension(b, sizeof b));
    EXPECT_STREQ(b, "");
    EXPECT_FALSE(buffer(".rc").getPathExtension(b, sizeof b));

    EXPECT_TRUE(buffer("d/f.TXT").hasPathExtension("txt"));
    EXPECT_TRUE(buffer("d/.txt").hasPathExtension("txt"));  // a dot after a slash counts here
    EXPECT_FALSE(buffer(".txt").hasPathExtension("txt"));   // but not one at the start
    EXPECT_FALSE(buffer("").hasPathExtension(""));
    // The first path minus its extension must equal the second exactly, case included. A first
    // path without an extension never matches here, even when both are the same.
    EXPECT_TRUE(ZBMutableData::equalsWithoutExtension("d/f.c", "d/f"));
    EXPECT_TRUE(ZBMutableData::equalsWithoutExtension("d/.c", "d/"));
    EXPECT_FALSE(ZBMutableData::equalsWithoutExtension(".c", ""));
    EXPECT_FALSE(ZBMutableData::equalsWithoutExtension("d/f.c", "d/F"));
    EXPECT_FALSE(ZBMutableData::equalsWithoutExtension("d/f", "d/f"));

    EXPECT_TRUE(buffer("usr/lib").startsWithComponent("usr"));
    // The component must be followed by a slash and something after it, so neither usr/ nor
    // usrlib/x qualifies.
    EXPECT_FALSE(buffer("usr/").startsWithComponent("usr"));
    EXPECT_FALSE(buffer("usrlib/x").startsWithComponent("usr"));
    EXPECT_FALSE(buffer("usr/lib").startsWithComponent(""));
}

TEST(PathNames, StringHelpersAndArrays) {
    // The last column is the length up to the last dot of the final component, or the full length
    // if there is none: a.b.c gives 3 and a.b/c gives 5. In contrast to the buffer functions
    // above, a leading dot counts here, so .profile is all extension with length 0.
    struct {
        char const* path;
        char const* extension;
        unsigned long without;
    } const rows[] = {{".profile", "profile", 0},
                      {"a/b.c", "c", 3},
                      {"a.b/c", "", 5},
                      {"a/", "", 2},
                      {"a.", "", 1},
                      {"", "", 0},
                      {"x/.y", "y", 2},
                      {"a.b.c", "c", 3}};
    for (auto const& r : rows) {
        ZTString const* s = ZTString::newString(r.path);
        EXPECT_STREQ(s->pathExtension(), r.extension) << r.path;
        EXPECT_EQ(s->pathLengthWithoutExtension(), r.without) << r.path;
        s->release();
    }
    ZTArray paths(0), extensions(0);
    // Order is kept, and a.wav, b.snd and e.wav remain. The comparison respects case, which drops
    // d.WAV; .wav is dropped too, as are the name without an extension and the number added below.
    for (char const* p : {"a.wav", "b.snd", "c", ".wav", "d.WAV", "e.wav"}) paths.addCString(p);
    paths.addNumber(7);
    extensions.addCString("wav");
    extensions.addCString("snd");
    ZTArray* matching = paths.arrayWithPathsMatchingExtensions(&extensions);
    ASSERT_EQ(matching->count(), 3u);
    EXPECT_STREQ(matching->cStringAtIndex(0), "a.wav");
    EXPECT_STREQ(matching->cStringAtIndex(1), "b.snd");
    EXPECT_STREQ(matching->cStringAtIndex(2), "e.wav");
    // The caller holds the only reference to the new array and must release it.
    EXPECT_EQ(matching->getRefCount(), 1);
    matching->release();
}
