// The real bundle in this process: loaded by the bridge's NPAPI host as the bridge does it, and by
// the fake browser; unloading leaves no thread and no mapping behind.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "BundleHostSupport.h"
#include "FakeBrowser.h"
#include "MainRunLoop.h"
#include "MediaPlugin.h"

namespace {

namespace fs = std::filesystem;
using bundletest::bundleMapped;
using bundletest::threadCount;
using bundletest::threadsBackTo;

const std::string kBinFolder = fs::path(KV_AVPLUGIN_BUNDLE).parent_path().string();
const std::string kExecutable = std::string(KV_AVPLUGIN_BUNDLE) + "/Contents/MacOS/KVaneAVPluginGIPS";

class BridgeHostLoad : public bundletest::BridgeHostTest {
  protected:
    BridgeHostLoad() : BridgeHostTest(kBinFolder) {}
};

TEST_F(BridgeHostLoad, LoadsAnswersAndUnloadsWithoutTrace) {
    // The count is taken after a first round: runtimes (a sanitizer's, a system library's) may start a
    // helper thread of their own the first time any thread starts, and keep it.
    std::size_t threadsBefore = 0;
    for (int round = 0; round < 3; ++round) {
        // Loading makes the instance, sets onUserAction and the ICE callback and reads the version:
        // a refusal of any of them fails reinit.
        ASSERT_TRUE(plugin->reinit("GIPS")) << "round " << round;
        EXPECT_TRUE(bundleMapped("KVaneAVPluginGIPS.bundle"));
        std::string version = plugin->getVersion();
        EXPECT_NE(version.find("2.0.0.0"), std::string::npos) << version;
        EXPECT_THROW(plugin->getRemoteEnergy("a"), std::runtime_error)
            << "a method the plug-in does not have";

        plugin->Clear();
        EXPECT_FALSE(bundleMapped("KVaneAVPluginGIPS.bundle")) << "round " << round;
        if (round == 0) {
            threadsBefore = threadCount();
        } else {
            EXPECT_TRUE(threadsBackTo(threadsBefore))
                << threadCount() << " threads, " << threadsBefore << " before";
        }
    }
}

class FakeBrowserLoad : public ::testing::Test {
  protected:
    void TearDown() override { ::unsetenv("KV_AVPLUGIN_UPDATE_HOST"); }
};

TEST_F(FakeBrowserLoad, OnlyTheEntryPointsAreExported) {
    kvtest::PluginModule module(kExecutable);
    ASSERT_TRUE(module.isOpen()) << module.error();
    EXPECT_NE(module.entryPoints().initialize, nullptr);
    EXPECT_NE(module.entryPoints().getEntryPoints, nullptr);
    EXPECT_NE(module.entryPoints().shutdown, nullptr);
    ASSERT_NE(module.entryPoints().mimeDescription, nullptr);
    EXPECT_STREQ(module.entryPoints().mimeDescription(),
                 "application/npKestrelvaneAV-plugin-GIPS:rtp:Kestrelvane AV Plugin/GIPS");
    void* handle = ::dlopen(kExecutable.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    for (const char* hidden : {"_Z10InitPluginv", "_Z17GetPluginMimeTypev", "browser"}) {
        EXPECT_EQ(::dlsym(handle, hidden), nullptr) << hidden;
    }
    ::dlclose(handle);
}

TEST_F(FakeBrowserLoad, ShortTablesAreRefused) {
    kvtest::PluginModule module(kExecutable);
    ASSERT_TRUE(module.isOpen()) << module.error();
    kvtest::FakeBrowser fake;
    fake.tableSize = 40;
    EXPECT_EQ(fake.load(module.entryPoints()), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(module.entryPoints().initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
}

TEST_F(FakeBrowserLoad, UpdateAnswerInBlocksIsJudgedAgainstTheBundleVersion) {
    ::setenv("KV_AVPLUGIN_UPDATE_HOST", "updates.test", 1);
    struct Case {
        std::vector<std::string> blocks;
        bool alert;
    };
    const Case cases[] = {
        {{"2.0.", "1.0\n"}, true},
        {{"2.0.0.0"}, false},
        {{"1.9.9"}, false},
        {{"2.0.0.1"}, true},
    };
    kvtest::PluginModule module(kExecutable);
    ASSERT_TRUE(module.isOpen()) << module.error();
    kvtest::FakeBrowser fake;
    ASSERT_EQ(fake.load(module.entryPoints()), NPERR_NO_ERROR);
    for (const auto& c : cases) {
        NPP_t npp{};
        ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
        ASSERT_FALSE(fake.urlRequests().empty());
        EXPECT_EQ(fake.urlRequests().back().first, "http://updates.test/MediaPluginGIPS/update.info");
        const NPPluginFuncs& f = fake.pluginFuncs();
        NPStream stream{};
        uint16_t type = 0;
        ASSERT_EQ(f.newstream(&npp, const_cast<char*>("text/plain"), &stream, 0, &type), NPERR_NO_ERROR);
        testing::internal::CaptureStderr();
        int32_t offset = 0;
        for (const auto& block : c.blocks) {
            EXPECT_EQ(f.write(&npp, &stream, offset, static_cast<int32_t>(block.size()),
                              const_cast<char*>(block.data())),
                      static_cast<int32_t>(block.size()));
            offset += static_cast<int32_t>(block.size());
        }
        f.destroystream(&npp, &stream, NPRES_DONE);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Current version:\t2.0.0.0") != std::string::npos, c.alert) << c.blocks[0] << err;
        fake.destroyInstance(npp);
    }
    fake.unload();
}

}  // namespace
