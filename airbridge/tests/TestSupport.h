// A fixture that loads the test plug-in into this process through the bridge's NPAPI host.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AIROutput.h"
#include "MainRunLoop.h"
#include "MediaPlugin.h"
#include "TempFolder.h"

namespace kvtest {

inline std::string pluginFolder(const std::string& variant) {
    return std::string(KV_TEST_PLUGINS) + "/" + variant;
}

class LoadedPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed assertion leaves SetUp here, before the environment or the host is touched.
        ASSERT_FALSE(m_dir.empty());
        ::setenv("KV_TESTPLUGIN_JOURNAL", (m_dir + "/journal").c_str(), 1);
        ::setenv("KV_TESTPLUGIN_ANSWERS", (m_dir + "/answers").c_str(), 1);
        plugin = quorvant::media::CMediaPlugin::Instance();
        plugin->Clear();
        plugin->setOutput(&output);
        output.writeReady();
        folders("", "", "");
    }

    void TearDown() override {
        plugin->Clear();
        // The output is a member of this fixture and dies with it, so the host has to drop the
        // pointer first.
        plugin->setOutput(nullptr);
        ::unsetenv("KV_TESTPLUGIN_JOURNAL");
        ::unsetenv("KV_TESTPLUGIN_ANSWERS");
    }

    // Sets the three places together, so an empty string here replaces whatever path an earlier
    // call left for that place.
    void folders(const std::string& a, const std::string& b, const std::string& c) {
        plugin->setLibraryFolder(quorvant::media::LibraryLoadingPlace_ExecutableFolder, a);
        plugin->setLibraryFolder(quorvant::media::LibraryLoadingPlace_UserPlugins, b);
        plugin->setLibraryFolder(quorvant::media::LibraryLoadingPlace_SystemPlugins, c);
    }

    // A failed assertion returns from this helper alone; the calling test carries on with its next
    // statement.
    void loadGood(const std::string& type = "GIPS") {
        folders(pluginFolder("good"), "", "");
        ASSERT_TRUE(plugin->reinit(type));
    }

    // Opening the file truncates it, so each call replaces the previous script. The plug-in reads
    // the file anew at each invoke, so a script may change between two calls.
    void script(const std::vector<std::string>& lines) {
        std::ofstream f(m_dir + "/answers");
        for (const auto& l : lines) f << l << '\n';
    }

    // Gives an empty list when nothing has been journaled yet and the file does not exist.
    std::vector<std::string> journal() const {
        std::ifstream f(m_dir + "/journal");
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        return lines;
    }

    // The plug-in reopens its journal for each line, so the next entry simply creates the file
    // again.
    void clearJournal() { std::filesystem::remove(m_dir + "/journal"); }

    std::vector<std::string> outputLines() const {
        std::istringstream in(out.str());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) {
            if (l != "READY") lines.push_back(l);
        }
        return lines;
    }

    // Serves the main run loop until the condition holds or two seconds pass.
    bool pumpUntil(const std::function<bool()>& done) {
        return kv::appkit::MainRunLoop::main().runUntil(done, std::chrono::milliseconds(2000));
    }

    // The order of these members matters: m_dir is initialised from m_folder and output from out,
    // so each source has to be declared before its user.
    kvsupport::TempFolder m_folder{"kv-bridge"};
    const std::string m_dir = m_folder.path();
    std::ostringstream out;
    quorvant::airplugin::AIROutput output{out};
    quorvant::media::CMediaPlugin* plugin = nullptr;
};

}  // namespace kvtest
