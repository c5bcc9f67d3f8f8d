// The bridge as a process, as the AIR application starts it, with a copy of the bundle moved beside
// it and an empty home folder: the plug-in loads, answers what it has, reloads and ends cleanly;
// what a page or a user gets wrong (a colour, a plug-in's name, a bundle cut short, a mode, a
// picture) is refused with its reason, and what it sets is read back as set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

    void start(const std::vector<std::string>& args = {}) {
        // The plug-in's microphone a tone and its speaker silent, whatever the machine has.
        bridge->start(args, {{"HOME", home}, {"KV_AUDIO_INPUT", "tone:700"}, {"KV_AUDIO_OUTPUT", "null"}});
        ASSERT_EQ(bridge->readLine(std::chrono::milliseconds(20000)), std::optional<std::string>("READY"));
    }

    // The copy's shared object, as the bridge loads it.
    std::string sharedObject() const {
        return bridge->binFolder() + "/KVaneAVPluginGIPS.bundle/Contents/MacOS/KVaneAVPluginGIPS";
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

// One request of a row and the reply it must get (the tag left out); in a pattern "{so}" stands for
// the bundle copy's shared object, and the rest is a regular expression.
struct Exchange {
    std::string request;
    std::string reply;
    bool pattern = false;
};

struct Refusal {
    const char* name;
    std::vector<std::string> args;  // the bridge's arguments
    std::uintmax_t cutTo = 0;       // the shared object cut to this many bytes; 0: whole
    std::vector<Exchange> exchanges;
    int exitCode = 0;
    const char* stderrHas = "";  // for a bridge that refuses to start
};

// Rows are named by their names in test names and messages.
void PrintTo(const Refusal& row, std::ostream* out) {
    *out << row.name;
}

std::string Escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

const char* const kColourRefused = "500 \"Invalid background color, %, should be RRGGBB or #RRGGBB\"";

std::string ColourRefused(const std::string& text) {
    std::string reply = kColourRefused;
    return reply.replace(reply.find('%'), 1, text);
}

// A colour text that is not six hexadecimal digits, with or without "#", leaves the colour as it
// was (the fresh window's AAAAAA).
Refusal Colour(const char* name, const std::string& text) {
    return {name,
            {},
            0,
            {{"SetBackgroundColor " + text, ColourRefused(text)}, {"GetBackgroundColor", "200 AAAAAA"}}};
}

// A volume is read back as it was set, at both ends of the scale.
Refusal Volume(const char* name, const std::string& direction, const std::string& volume) {
    return {name,
            {},
            0,
            {{"Set" + direction + "Volume leg " + volume, "200 OK"},
             {"Get" + direction + "Volume", "200 " + volume}}};
}

// A bundle cut short is one more place that did not load, with its reason, and the bridge goes on.
Refusal Cut(const char* name, std::uintmax_t bytes) {
    return {name,
            {},
            bytes,
            {{"GetVersion",
              "500 \"Plugin object is failed: no plug-in could be loaded; tried, in this order: \\{so\\}: "
              "the file is cut short: " +
                  std::to_string(bytes) + " bytes where its ELF headers reach [0-9]+\"",
              true}}};
}

// A plug-in name that is neither KVS nor GIPS is refused before READY, as an unknown option is.
Refusal Named(const char* name, const std::string& word) {
    return {name, {word}, 0, {}, 78, "unknown plug-in "};
}

// The same name to Reinit is refused and the loaded plug-in goes on answering its own commands.
Refusal Reinit(const char* name, const std::string& word) {
    return {name,
            {},
            0,
            {{"Reinit " + word, "400 \"unknown plug-in " + word + ", should be KVS or GIPS\""},
             {"GetUseStun", "200 false"}}};
}

const char* const kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// 4000 x 10 blue pixels: past the timeout picture's 2048 a side.
const char* const kPng4000x10 =
    "iVBORw0KGgoAAAANSUhEUgAAD6AAAAAKCAIAAAAv0jY0AAAAn0lEQVR42u3aQQkAAAjAwPUvrTUUDi7B3qsGAAAAAAAAAAAAAAAOkAAA"
    "AAAAAAAAAAAA"
    "AIM7AAAAAAAAAAAAAAAY3AEAAAAAAAAAAAAAMLgDAAAAAAAAAAAAAIDBHQAAAAAAAAAAAAAAgzsAAAAAAAAAAAAAABjcAQAAAAAAAAAA"
    "AAAwuAMAAAAAAAAA"
    "AAAAgMEdAAAAAAAAAAAAAIAHFlBFrNbvaCWIAAAAAElFTkSuQmCC";

std::vector<Refusal> Refusals() {
    return {
        Colour("ColourName", "white"),
        Colour("ColourNameBlack", "black"),
        Colour("ColourWithPrefix0x", "0xFF8000"),
        Colour("ColourFunction", "rgb(255,0,0)"),
        Colour("ColourNotHex", "GG0000"),
        Colour("ColourSevenDigits", "1234567"),
        Colour("ColourFiveDigitsAfterHash", "#12345"),
        {"ColourSixDigitsWithAndWithoutHash",
         {},
         0,
         {{"SetBackgroundColor #ff8000", "200 OK"},
          {"GetBackgroundColor", "200 FF8000"},
          {"SetBackgroundColor 00aBcD", "200 OK"},
          {"GetBackgroundColor", "200 00ABCD"}}},
        Cut("BundleCutTo4KiB", 4096),
        Cut("BundleCutTo64KiB", 65536),
        Cut("BundleCutTo1MB", 1000000),
        Named("NameInSmallLetters", "kvs"),
        Named("NameMisspelt", "KVX"),
        Reinit("ReinitNameInSmallLetters", "kvs"),
        Reinit("ReinitUnknownName", "BOGUS"),
        // From the loopback address nothing reaches a server elsewhere: the send fails, and the
        // answer says so, not "std::exception".
        {"NatTypeServerOutOfReach",
         {},
         0,
         {{"SetLocalIP 127.0.0.1", "200 OK"},
          {"GetNATType 198.51.100.2 true",
           R"(200 "\|198\.51\.100\.2:Can't reach server 198\.51\.100\.2:3478 from 127\.0\.0\.1: [^;"]+;")",
           true}}},
        Volume("OutputVolume100", "Output", "100"),
        Volume("OutputVolume99", "Output", "99"),
        Volume("OutputVolume1", "Output", "1"),
        Volume("InputVolume100", "Input", "100"),
        Volume("InputVolume99", "Input", "99"),
        Volume("InputVolume1", "Input", "1"),
        {"EchoModeUnknown",
         {},
         0,
         {{"SetAECMode EC_SOMETHING AES_HIGH 7",
           "500 \"Unknown echo control mode EC_SOMETHING, should be one of EC_DEFAULT, EC_CONFERENCE, "
           "EC_AEC, "
           "EC_AES, EC_AECM\""},
          {"SetAECMode EC_AES AES_HIGH 7", "200 OK"}}},
        {"TimeoutImageNotPng",
         {},
         0,
         {{"CreateLeg call", "200 OK"},
          {"SetVideoTimeoutImage call R0lGODlhAQABAAAAACw= text",
           "500 \"Video timeout image is not a PNG picture in Base64\""},
          {"SetVideoTimeoutImage call not-base64! text",
           "500 \"Video timeout image is not a PNG picture in Base64\""},
          {std::string("SetVideoTimeoutImage call ") + kPng + " text", "200 OK"}}},
        // A leg with video hands the picture to the render, which decodes it whole.
        {"TimeoutImageBrokenOrTooLarge",
         {},
         0,
         {{"SetUseVideo true", "200 OK"},
          {"CreateLeg call", "200 OK"},
          {"SetVideoTimeoutImage call iVBORw0KGgpqdW5ranVua2p1bmtqdW5ranVua2p1bmtqdW5ranVuaw== text",
           "500 \"Video timeout image is not a PNG picture in Base64\""},
          {std::string("SetVideoTimeoutImage call ") + kPng4000x10 + " text",
           "500 \"Video timeout image is larger than 2048 x 2048 pixels\""},
          {std::string("SetVideoTimeoutImage call ") + kPng + " text", "200 OK"}}},
    };
}

class BundleRefusals : public BundleProcessTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BundleRefusals, AnswerAsTheReferenceSays) {
    const Refusal& row = GetParam();
    if (row.cutTo) {
        ASSERT_GT(fs::file_size(sharedObject()), row.cutTo);
        fs::resize_file(sharedObject(), row.cutTo);
    }
    if (row.exitCode != 0) {
        bridge->start(row.args, {{"HOME", home}});
        EXPECT_EQ(bridge->readLine(std::chrono::milliseconds(20000)), std::nullopt)
            << "nothing on standard output";
        EXPECT_EQ(bridge->wait(std::chrono::milliseconds(20000)), std::optional<int>(row.exitCode));
        EXPECT_NE(stderrText().find(row.stderrHas + row.args.front()), std::string::npos) << stderrText();
        return;
    }
    start(row.args);
    int tag = 0;
    for (const Exchange& e : row.exchanges) {
        const std::string t = "r" + std::to_string(++tag);
        const Lines got = ask(t + " " + e.request, 1);
        ASSERT_EQ(got.size(), 1u) << e.request << ": no answer\n" << stderrText();
        if (e.pattern) {
            std::string pattern = e.reply;
            const std::string so = "\\{so\\}";
            for (std::size_t at; (at = pattern.find(so)) != std::string::npos;)
                pattern.replace(at, so.size(), Escaped(sharedObject()));
            EXPECT_TRUE(std::regex_match(got[0], std::regex(t + " " + pattern))) << e.request << "\n"
                                                                                 << got[0];
        } else {
            EXPECT_EQ(got[0], t + " " + e.reply) << e.request;
        }
    }
    EXPECT_EQ(ask("exit", 1), Lines{"exit"});
    EXPECT_EQ(bridge->wait(std::chrono::milliseconds(20000)), std::optional<int>(0)) << stderrText();
}

INSTANTIATE_TEST_SUITE_P(Rows, BundleRefusals, ::testing::ValuesIn(Refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& row) { return row.param.name; });

}  // namespace
