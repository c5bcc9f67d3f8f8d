// Bundle folders and versions as plug-ins read them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "Desktop.h"
#include "TempFolder.h"

namespace {

using kv::appkit::Desktop;

// Builds a small bundle on disk, then reads its version and resource folder back through the path
// of an executable that is never created.
TEST(Desktop, BundleResourcesAndVersion) {
    kvsupport::TempFolder const folder("kv-appkit");
    std::string const& root = folder.path();
    ASSERT_FALSE(root.empty());
    std::string contents = root + "/X.bundle/Contents/";
    std::filesystem::create_directories(contents + "MacOS");
    // The temporary stream closes at the end of this statement, so the plist is complete on disk
    // before it is read. The short version is placed second, so taking the first version key would
    // answer 7.
    std::ofstream(contents + "Info.plist")
        << "<plist><dict><key>CFBundleVersion</key><string>7</string>"
           "<key>CFBundleShortVersionString</key><string>1.2.3</string></dict></plist>";
    std::string exe = contents + "MacOS/X";
    EXPECT_EQ(Desktop::bundleVersion(exe), "1.2.3");
    EXPECT_EQ(Desktop::bundleResourceFolder(exe), contents + "Resources/");
    ::setenv("KV_BUNDLE_RESOURCES", "/elsewhere", 1);
    // The variable is set without a trailing slash, yet the answer carries one.
    EXPECT_EQ(Desktop::bundleResourceFolder(exe), "/elsewhere/");
    ::unsetenv("KV_BUNDLE_RESOURCES");
    EXPECT_EQ(Desktop::bundleVersion(root + "/none/Contents/MacOS/X"), "");
}

TEST(Desktop, HeadlessAnswers) {
    // Button 1 is the default here.
    EXPECT_EQ(Desktop::alert("t", "m", {"OK", "Cancel"}, 1), 1);
    EXPECT_FALSE(Desktop::processName().empty());
    Desktop::setMouseLocation({3, 4});
    EXPECT_EQ(Desktop::mouseLocation().x, 3);
    EXPECT_GT(Desktop::mainScreenFrame().width, 0);
}

}  // namespace
