// The call driver's video mode on a private X display: both bridges show their video window, the
// screenshots the driver writes show each side's pictures (the peer's camera filling the window),
// not an empty window with only the controls, and the pictures it says b showed around a's hold
// are those the wire carried.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "PngCodec.h"
#include "XvfbSession.h"

namespace {

TEST(DriverVideo, EachSidesWindowShowsThePeersPicture) {
    kv::gfx::testing::XvfbSession session(1100, 700);
    if (!session.ok()) GTEST_SKIP() << "no X server could be started: " << session.error();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kv-driver-video-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    // The driver bounds each of its own waits; `timeout` bounds the whole run all the same. Under
    // ThreadSanitizer on a loaded machine a good run has taken over 100 s.
    const std::string output =
        session.run("timeout 240 " KV_CALL_DRIVER " --video --screenshots --seconds 1 --out " + dir.string() +
                    "; echo exit=$?");
    EXPECT_NE(output.find("exit=0"), std::string::npos) << output;

    // While a holds it sends no pictures, and b shows none; after the resume both are back.
    static const std::regex kHold(
        R"(pictures on hold +b showed (\d+)/s while a held \(the wire carried (\d+) pictures from a in [0-9.]+ s\), )"
        R"((\d+)/s after resume \(the wire carried (\d+) pictures from a in [0-9.]+ s\))");
    std::smatch hold;
    if (output.find("capture: none") == std::string::npos) {
        ASSERT_TRUE(std::regex_search(output, hold, kHold)) << output;
        EXPECT_EQ(std::stol(hold[1]), 0) << hold[0];
        EXPECT_EQ(std::stol(hold[2]), 0) << hold[0];
        EXPECT_GT(std::stol(hold[3]), 0) << hold[0];
        EXPECT_GT(std::stol(hold[4]), 0) << hold[0];
    }
    // No line reads a figure of the moments before a change as the moments after it: each hold line
    // (there are more once the figure has settled) shows b receiving no pictures.
    std::istringstream lines(output);
    int holdLines = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("] hold ");
        if (at == std::string::npos || line.find("settling") != std::string::npos) continue;
        ++holdLines;
        EXPECT_TRUE(line.size() > 4 && line.compare(line.size() - 4, 4, " b:0") == 0) << line;
    }
    EXPECT_GT(holdLines, 0) << output;

    for (const char* side : {"a", "b"}) {
        SCOPED_TRACE(side);
        auto image = kv::gfx::PngCodec::load((dir / (std::string(side) + "-window.png")).string());
        ASSERT_TRUE(image) << output;
        ASSERT_GT(image->width(), 200);
        ASSERT_GT(image->height(), 150);
        // The window's own background is black and the controls are small: a window showing the
        // peer's picture is lit over most of its area, in many colours (the pattern's gradients).
        std::set<std::uint32_t> colours;
        int lit = 0, seen = 0;
        for (int y = 0; y < image->height(); y += 4) {
            for (int x = 0; x < image->width(); x += 4) {
                const auto p = image->pixelFromTop(x, y);
                colours.insert(std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 | p.b);
                lit += p.r + p.g + p.b > 60;
                ++seen;
            }
        }
        EXPECT_GT(colours.size(), 200u);
        EXPECT_GT(lit * 4, seen * 3) << lit << " of " << seen << " points lit";
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
