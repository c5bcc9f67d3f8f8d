#include "TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each folder is new and the test's alone, and nothing of it, nested folders and files included, is
// left behind.
TEST(TempFolder, OwnFolderRemovedWithWhatItHolds) {
    std::string first, second;
    {
        kvsupport::TempFolder a("kv-tempfolder");
        kvsupport::TempFolder b("kv-tempfolder");
        ASSERT_FALSE(a.path().empty());
        ASSERT_FALSE(b.path().empty());
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        EXPECT_TRUE(fs::is_empty(a.path()));
        fs::create_directories(a.file("x/y"));
        std::ofstream(a.file("x/y/z")) << "z";
        std::ofstream(a.file("top")) << "top";
        EXPECT_EQ(a.file("top"), a.path() + "/top");
        first = a.path();
        second = b.path();
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

}  // namespace
