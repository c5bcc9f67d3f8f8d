#pragma once
// A plug-in bundle loaded into the test's own process by the bridge's NPAPI host: whether its code
// is still mapped, the process's threads, and a host that looks for bundles only beside the bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "MediaPlugin.h"

namespace bundletest {

// Whether a file of the bundle folder `bundle` (e.g. "Name.plugin") is mapped into this process.
inline bool bundleMapped(const std::string& bundle) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(bundle) != std::string::npos;
}

inline std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Threads may take a moment to be reaped after they were joined.
inline bool threadsBackTo(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threadCount() > count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return threadCount() <= count;
}

// The bridge's host, emptied before and after each test, finding bundles in `binFolder` only.
class BridgeHostTest : public ::testing::Test {
  protected:
    explicit BridgeHostTest(std::string binFolder) : m_binFolder(std::move(binFolder)) {}
    void SetUp() override {
        using namespace quorvant::media;
        plugin = CMediaPlugin::Instance();
        plugin->Clear();
        plugin->setLibraryFolder(LibraryLoadingPlace_ExecutableFolder, m_binFolder);
        plugin->setLibraryFolder(LibraryLoadingPlace_UserPlugins, "");
        plugin->setLibraryFolder(LibraryLoadingPlace_SystemPlugins, "");
    }
    void TearDown() override { plugin->Clear(); }

    quorvant::media::CMediaPlugin* plugin = nullptr;

  private:
    std::string m_binFolder;
};

}  // namespace bundletest
