// The bridge as a process, as the AIR application starts it, with a copy of the bundle moved beside
// it and an empty home folder: the plug-in loads, answers what it has, reloads and ends cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "BridgeProcess.h"

namespace {

namespace fs = std::filesystem;
using kvtest::BridgeProcess;
using Lines = std::vector<std::string>;

class BundleProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only the program's own folder is searched: the copy there is the one that loads.
        bridge = std::make_unique<BridgeProcess>(std::map<std::string, std::string>{
            {"airbridge.libraryFolder.user", ""}, {"airbridge.libraryFolder.system", ""}});
        fs::copy(KV_AVPLUGIN_BUNDLE, bridge->binFolder() + "/KVaneAVPluginGIPS.bundle",
                 fs::copy_options::recursive);
        home = bridge->folder() + "/home";
        fs::create_directories(home);
    }

    void start() {
        bridge->start({}, {{"HOME", home}});
        ASSERT_EQ(bridge->readLine(std::chrono::milliseconds(20000)), std::optional<std::string>("READY"));
    }

    Lines ask(const std::string& line, std::size_t replies) {
        bridge->send(line + "\n");
        Lines got;
        for (std::size_t i = 0; i < replies; ++i) {
            auto reply = bridge->readLine(std::chrono::milliseconds(20000));
            if (!reply) break;
            got.push_back(*reply);
        }
        return got;
    }

    // A multi-line answer: "<tag> 201 <n>", n bytes, "<tag> 200 OK".
    std::string askBlock(const std::string& tag, const std::string& command) {
        Lines first = ask(tag + " " + command, 1);
        if (first.empty()) return "<no answer>";
        std::smatch m;
        if (!std::regex_match(first[0], m, std::regex(tag + " 201 ([0-9]+)"))) return first[0];
        std::size_t length = std::stoul(m[1]);
        std::string block;
        while (block.size() < length) {
            auto line = bridge->readLine(std::chrono::milliseconds(20000));
            if (!line) return "<short block>";
            if (!block.empty()) block += "\n";
            block += *line;
        }
        auto ok = bridge->readLine(std::chrono::milliseconds(20000));
        return ok && *ok == tag + " 200 OK" ? block : "<no end>";
    }

    std::string stderrText() const {
        std::ifstream f(bridge->folder() + "/stderr");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::unique_ptr<BridgeProcess> bridge;
    std::string home;
};

TEST_F(BundleProcessTest, RelocatedBundleLoadsAnswersReloadsAndExits) {
    // The version comes from the bundle that was loaded, not from the code.
    std::string plist = bridge->binFolder() + "/KVaneAVPluginGIPS.bundle/Contents/Info.plist";
    std::ifstream in(plist);
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    std::string edited = std::regex_replace(text.str(), std::regex("2\\.0\\.0\\.0"), "7.6.5.4");
    std::ofstream(plist) << edited;

    start();
    std::string version = askBlock("t1", "GetVersion");
    EXPECT_NE(version.find("7.6.5.4"), std::string::npos) << version << "\n" << stderrText();

    // A method the plug-in does not have is a failed call, not a crash.
    Lines failed = ask("t2 GetRemoteEnergy a", 1);
    ASSERT_EQ(failed.size(), 1u) << stderrText();
    EXPECT_EQ(failed[0].rfind("t2 500 ", 0), 0u) << failed[0];

    EXPECT_EQ(ask("t3 Reinit", 1), Lines{"t3 200 OK"}) << stderrText();
    EXPECT_NE(askBlock("t4", "GetVersion").find("7.6.5.4"), std::string::npos);

    EXPECT_EQ(ask("exit", 1), Lines{"exit"});
    EXPECT_EQ(bridge->wait(std::chrono::milliseconds(20000)), std::optional<int>(0)) << stderrText();
}

}  // namespace
