// kv-call-driver: the application's part of a call between two bridges on this machine. It starts
// two bridge programs, each hosting the audio/video plug-in with its own sound source and sink,
// and drives one audio call between them through the line protocol alone: descriptions both ways,
// SRTP, activation, DTMF, hold and resume, statistics while the call runs, and the end. With
// --video the call carries each side's camera too, and each side shows its video window.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "AudioDevices.h"
#include "BridgeLink.h"
#include "RunTool.h"
#include "WireCapture.h"

using kvdriver::BridgeError;
using kvdriver::BridgeLink;
using kvdriver::Reply;
using kvdriver::RunTool;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The engine counts a side's incoming pictures a second at a time and reports each count at least
// a second after the one before, so a figure read within two seconds of a change (the peer's hold,
// its resume, the first pictures) may count pictures from before it: 24/s from a peer that already
// holds, 0/s from one that has resumed. Lines read sooner say the figure is settling instead.
constexpr Clock::duration kPictureFigureSettles = 2250ms;

// Now as the capture stamps its packets: seconds since the epoch.
double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* const kUsage =
    "usage: kv-call-driver [options]\n"
    "Starts two bridges (side a and side b), each hosting the audio/video plug-in, and makes one\n"
    "audio call between them through the bridge's line protocol; prints events and statistics as\n"
    "the call runs and a summary at the end. Exit code 0 when media flowed both ways, the capture\n"
    "(if any) shows the digits sent (with --video: pictures too, the pictures side b shows while a\n"
    "holds and after it resumes agree with those the capture shows a sending, and the screenshots\n"
    "asked for were written); 1 when the call failed; 2 for a wrong option.\n"
    "\n"
    "  --bridge PATH        the bridge program (default: KestrelvaneAIRPluginGIPS beside this one)\n"
    "  --ip ADDRESS         local address both sides use (default 127.0.0.1)\n"
    "  --out DIR            folder for what each side hears (default: the current folder)\n"
    "  --input-a SOURCE     what side a sends: tone:HZ[:AMPLITUDE], file:PATH.wav or silence\n"
    "                       (default tone:440)\n"
    "  --input-b SOURCE     what side b sends (default tone:1000)\n"
    "  --output-a SINK      where side a's speaker goes: file:PATH.wav or null\n"
    "                       (default file:DIR/a-hears.wav)\n"
    "  --output-b SINK      (default file:DIR/b-hears.wav)\n"
    "  --ports-a FIRST-LAST RTP ports of side a (default 47100-47199)\n"
    "  --ports-b FIRST-LAST RTP ports of side b (default 47200-47299)\n"
    "  --seconds N          how long the call runs before hold, and again after resume (default 3;\n"
    "                       with --video the hold and the resume last 3 s at least, for the\n"
    "                       pictures' figures to settle)\n"
    "  --dtmf DIGITS        digits side a sends, one SendDTMF request each, for the plug-in\n"
    "                       sends one event per request (default 1234#)\n"
    "  --no-srtp            plain RTP\n"
    "  --video              the call carries video too: each side sends a test-pattern camera\n"
    "                       (a: KV Test Pattern A, b: KV Test Pattern B) and shows the peer's\n"
    "                       picture in its \"Video Window\" (on DISPLAY when set)\n"
    "  --screenshots        with --video: writes each side's video window, as the X display\n"
    "                       shows it, to DIR/a-window.png and DIR/b-window.png (needs DISPLAY,\n"
    "                       xdotool and ffmpeg)\n"
    "  -h, --help           this text\n"
    "\n"
    "While the call runs, dumpcap records the wire between the sides to DIR/call.pcap (when it\n"
    "may capture: as root, or with the capture rights Debian's wireshark-common can give); the\n"
    "summary's packet counts and the digits the peer was sent come from that record. The capture\n"
    "ends with the driver, however the driver ends, and at the latest after 4 x N + 300 seconds.\n";

struct Options {
    std::string bridge;
    std::string ip = "127.0.0.1";
    std::string out = ".";
    std::string inputA = "tone:440";
    std::string inputB = "tone:1000";
    std::string outputA;
    std::string outputB;
    std::pair<int, int> portsA{47100, 47199};
    std::pair<int, int> portsB{47200, 47299};
    int seconds = 3;
    std::string dtmf = "1234#";
    bool srtp = true;
    bool video = false;
    bool screenshots = false;
};

[[noreturn]] void UsageError(const std::string& message) {
    std::cerr << "kv-call-driver: " << message << "\n\n" << kUsage;
    std::exit(2);
}

int WholeNumber(const std::string& text, const std::string& option, int low, int high) {
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (...) {
        used = 0;
    }
    if (used != text.size() || text.empty() || value < low || value > high)
        UsageError(option + " wants a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not '" + text + "'");
    return static_cast<int>(value);
}

std::pair<int, int> PortRange(const std::string& text, const std::string& option) {
    auto dash = text.find('-');
    if (dash == std::string::npos) UsageError(option + " wants FIRST-LAST, not '" + text + "'");
    int first = WholeNumber(text.substr(0, dash), option, 1024, 65535);
    int last = WholeNumber(text.substr(dash + 1), option, 1024, 65535);
    if (last < first + 3) UsageError(option + ": the range needs at least four ports");
    return {first, last};
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (a == "--no-srtp") {
            o.srtp = false;
            continue;
        }
        if (a == "--video" || a == "--screenshots") {
            (a == "--video" ? o.video : o.screenshots) = true;
            continue;
        }
        static const char* const kValued[] = {"--bridge",  "--ip",       "--out",      "--input-a",
                                              "--input-b", "--output-a", "--output-b", "--ports-a",
                                              "--ports-b", "--seconds",  "--dtmf"};
        bool known = false;
        for (const char* k : kValued) known = known || a == k;
        if (!known) UsageError("unknown option '" + a + "'");
        if (i + 1 >= argc) UsageError(a + " wants a value");
        std::string v = argv[++i];
        if (a == "--bridge")
            o.bridge = v;
        else if (a == "--ip")
            o.ip = v;
        else if (a == "--out")
            o.out = v;
        else if (a == "--input-a")
            o.inputA = v;
        else if (a == "--input-b")
            o.inputB = v;
        else if (a == "--output-a")
            o.outputA = v;
        else if (a == "--output-b")
            o.outputB = v;
        else if (a == "--ports-a")
            o.portsA = PortRange(v, a);
        else if (a == "--ports-b")
            o.portsB = PortRange(v, a);
        else if (a == "--seconds")
            o.seconds = WholeNumber(v, a, 1, 600);
        else
            o.dtmf = v;
    }
    if (o.bridge.empty()) {
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        o.bridge = (ec ? std::filesystem::path(".") : self.parent_path()) / "KestrelvaneAIRPluginGIPS";
    }
    if (::access(o.bridge.c_str(), X_OK) != 0)
        UsageError("no bridge program at " + o.bridge + " (see --bridge)");
    std::error_code ec;
    if (!std::filesystem::is_directory(o.out, ec)) UsageError("--out: no folder " + o.out);
    if (o.screenshots && !o.video) UsageError("--screenshots wants --video");
    if (o.screenshots && !std::getenv("DISPLAY")) UsageError("--screenshots wants an X display (DISPLAY)");
    if (o.outputA.empty()) o.outputA = "file:" + (std::filesystem::path(o.out) / "a-hears.wav").string();
    if (o.outputB.empty()) o.outputB = "file:" + (std::filesystem::path(o.out) / "b-hears.wav").string();
    // A source or sink the bridges could not open would stop the plug-in from starting; it is named
    // here, before any bridge starts.
    using kv::audiodev::Direction;
    for (const auto& [option, value, direction] : {std::tuple{"--input-a", o.inputA, Direction::Capture},
                                                   std::tuple{"--input-b", o.inputB, Direction::Capture},
                                                   std::tuple{"--output-a", o.outputA, Direction::Playout},
                                                   std::tuple{"--output-b", o.outputB, Direction::Playout}}) {
        const std::string why = kv::audiodev::locatorProblem(value, direction);
        if (!why.empty()) UsageError(std::string(option) + " " + value + ": " + why);
    }
    return o;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// What one side's statistics say.
struct Stats {
    long bytesSent = -1;
    long bytesReceived = -1;
    long cumulativeLost = -1;
    std::string codecTx;
};

Stats ReadStats(const std::string& text) {
    Stats s;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        auto number = [&](std::size_t from = 0) { return std::strtol(value.c_str() + from, nullptr, 10); };
        if (key == "AUDIO_BYTES_SENT")
            s.bytesSent = number();
        else if (key == "AUDIO_BYTES_RECEIVED")
            s.bytesReceived = number();
        else if (key == "AUDIO_PACKET_LOSS") {
            auto comma = value.find(',');
            if (comma != std::string::npos) s.cumulativeLost = number(comma + 1);
        } else if (key == "AUDIO_CODEC_TX") {
            s.codecTx = value.substr(value.find_first_not_of(' '));
        }
    }
    return s;
}

// What one side heard: the tone sox hears in its WAV file, "none" for no tone, or why it was not
// judged (a sink that is no file, no sox).
std::string ToneOf(const std::string& sink) {
    if (sink.rfind("file:", 0) != 0) return "not judged: " + sink + " is no file";
    if (!kvdriver::OnPath("sox")) return "not judged: " + kvdriver::NotInstalled("sox");
    const std::string output = RunTool({"sox", sink.substr(5), "-n", "stat"}).second;
    auto at = output.find("Rough   frequency:");
    if (at == std::string::npos) return "none";
    return std::to_string(std::lround(std::strtod(output.c_str() + at + 18, nullptr))) + " Hz";
}

struct Side {
    std::string name;
    std::unique_ptr<BridgeLink> bridge;
    std::string input;
    std::string output;
    std::pair<int, int> ports;
    std::string camera;
    int windowX = 0;  // the video window's left edge on the screen
};

// Where a side's video window goes, as the page gives it: screen points from the bottom left. The
// two windows stand side by side, clear of each other, so each shows in full.
constexpr int kWindowBottom = 120, kWindowWidth = 480, kWindowHeight = 360;

// A number after "NAME: " in a statistics text; -1 when absent.
long StatisticsNumber(const std::string& text, const std::string& name) {
    auto at = text.find(name + ": ");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

// Writes the side's video window, as the X server shows it, to a PNG file: the bridge's own
// visible window is found by its process id (xdotool) and read from the server (ffmpeg). Answers
// what went wrong, or nothing.
std::optional<std::string> Screenshot(const Side& side, const std::string& path) {
    auto [found, ids] =
        RunTool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(side.bridge->pid())});
    const unsigned long window = found ? std::strtoul(ids.c_str(), nullptr, 10) : 0;
    if (window == 0) return "no visible window of the bridge (xdotool: " + ids + ")";
    auto [grabbed, said] = RunTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab",
                                    "-draw_mouse", "0", "-window_id", std::to_string(window), "-i",
                                    std::getenv("DISPLAY"), "-frames:v", "1", "-y", path});
    if (!grabbed) return "ffmpeg could not read the window: " + said;
    return std::nullopt;
}

// A PNG file's width and height from its header, as "WxH".
std::string PngSize(const std::string& path) {
    unsigned char header[24] = {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    const bool read = f && std::fread(header, 1, sizeof header, f) == sizeof header;
    if (f) std::fclose(f);
    if (!read) return "size unknown";
    auto number = [&](int at) {
        return unsigned(header[at]) << 24 | unsigned(header[at + 1]) << 16 | unsigned(header[at + 2]) << 8 |
               header[at + 3];
    };
    return std::to_string(number(16)) + "x" + std::to_string(number(20));
}

// "x, y, width, height" (GetSizePos) as whole "WxH".
std::string WindowSize(const std::string& text) {
    double x = 0, y = 0, width = 0, height = 0;
    if (std::sscanf(text.c_str(), "%lf, %lf, %lf, %lf", &x, &y, &width, &height) != 4) return text;
    return std::to_string(std::lround(width)) + "x" + std::to_string(std::lround(height));
}

// Asks and insists on success.
Reply Must(Side& side, const std::string& command, const std::vector<std::string>& params = {},
           const std::optional<std::string>& block = std::nullopt) {
    Reply r = side.bridge->request(command, params, block);
    if (!r.ok())
        throw BridgeError("side " + side.name + ": " + command + " failed: " + std::to_string(r.code) + " " +
                          r.text);
    return r;
}

// Longer than any run of the driver: its phases take about 3 x --seconds, and each of its waits
// is bounded. Should the driver's own ending fail to stop the capture, the capture stops there.
std::chrono::seconds CaptureBound(const Options& o) {
    return std::chrono::seconds(4 * o.seconds + 300);
}

int Run(const Options& o) {
    const std::string leg = "call1";
    std::vector<Side> sides(2);
    sides[0] = {"a", nullptr, o.inputA, o.outputA, o.portsA, "KV Test Pattern A", 40};
    sides[1] = {"b", nullptr, o.inputB, o.outputB, o.portsB, "KV Test Pattern B", 60 + kWindowWidth};
    std::map<std::string, std::vector<std::string>> events;
    const auto began = Clock::now();
    for (Side& s : sides) {
        s.bridge = std::make_unique<BridgeLink>(
            s.name, o.bridge,
            std::map<std::string, std::string>{{"KV_AUDIO_INPUT", s.input}, {"KV_AUDIO_OUTPUT", s.output}});
        s.bridge->onEvent([&events, began](const std::string& bridge, const std::string& line) {
            std::printf("[%6.2f s] side %s: event %s\n", Seconds(Clock::now() - began), bridge.c_str(),
                        line.c_str());
            std::fflush(stdout);
            events[bridge].push_back(line);
        });
        s.bridge->start(10s);
        std::printf("side %s: bridge ready (sends %s, hears into %s)\n", s.name.c_str(), s.input.c_str(),
                    s.output.c_str());
    }
    for (Side& s : sides) {
        Reply version = s.bridge->request("GetVersion");
        if (version.ok() && !version.data.empty())
            std::printf("side %s: %s\n", s.name.c_str(),
                        version.data.substr(0, version.data.find('\n')).c_str());
        Must(s, "SetLocalIP", {o.ip});
        Must(s, "SetLocalPorts", {std::to_string(s.ports.first), std::to_string(s.ports.second), "false"});
        if (o.video) {
            // Video is chosen before the leg, so its description offers video.
            Must(s, "SetUseVideo", {"true"});
            Must(s, "SetResolution", {"CIF"});
        }
        Must(s, "CreateLeg", {leg});
        if (o.video) {
            Must(s, "StartVideoCapture", {s.camera});
            Must(s, "SetSizePos",
                 {std::to_string(s.windowX), std::to_string(kWindowBottom), std::to_string(kWindowWidth),
                  std::to_string(kWindowHeight)});
            Must(s, "SetRenderingMode", {"window"});
            std::printf("side %s: camera %s, video window at %d,%d (%dx%d)\n", s.name.c_str(),
                        s.camera.c_str(), s.windowX, kWindowBottom, kWindowWidth, kWindowHeight);
        }
        Must(s, "StartLegStatistics", {leg});
        if (o.srtp) Must(s, "EnableSRTP", {leg});
    }
    Side& a = sides[0];
    Side& b = sides[1];
    std::string noCapture;
    const std::string pcap = (std::filesystem::path(o.out) / "call.pcap").string();
    auto capture = kvdriver::WireCapture::start(o.ip.rfind("127.", 0) == 0 ? "lo" : "any", a.ports, b.ports,
                                                pcap, 20s, CaptureBound(o), noCapture);
    if (capture)
        std::printf("capture: the wire between the sides goes to %s\n", pcap.c_str());
    else
        std::printf("capture: none (%s); packets are not counted and the digits not confirmed\n",
                    noCapture.c_str());
    // a offers, b answers.
    Reply offer = Must(a, "GetLocalSDP", {leg});
    std::printf("side a: local description, %zu bytes\n", offer.data.size());
    Must(b, "SetRemoteSDP", {leg}, offer.data);
    Reply answer = Must(b, "GetLocalSDP", {leg});
    std::printf("side b: local description, %zu bytes\n", answer.data.size());
    Must(a, "SetRemoteSDP", {leg}, answer.data);
    const auto described = Clock::now();
    Must(a, "Activate", {leg});
    Must(b, "Activate", {leg});
    std::printf("both sides active; waiting for media\n");

    auto stats = [&](Side& s) { return ReadStats(Must(s, "GetLegStatistics", {leg}).text); };
    auto level = [&](Side& s) {
        Reply r = s.bridge->request("GetInputLevel", {leg});
        return r.ok() ? std::atoi(r.text.c_str()) : -1;
    };
    // Frames per second of the peer's picture a side receives.
    auto framesReceived = [&](Side& s) {
        return StatisticsNumber(Must(s, "GetVideoStatistics", {leg}).text, "FPS_RX");
    };
    // When the pictures each side receives last changed: their start, the hold, the resume.
    auto picturesChanged = Clock::now();
    auto progress = [&](const char* phase) {
        Stats sa = stats(a), sb = stats(b);
        std::string video;
        if (o.video && Clock::now() - picturesChanged < kPictureFigureSettles)
            video = "  pictures/s settling";
        else if (o.video)
            video = "  pictures/s a:" + std::to_string(framesReceived(a)) +
                    " b:" + std::to_string(framesReceived(b));
        std::printf("[%6.2f s] %-8s received a:%7ld B b:%7ld B  lost a:%ld b:%ld  level a:%d b:%d%s\n",
                    Seconds(Clock::now() - began), phase, sa.bytesReceived, sb.bytesReceived,
                    sa.cumulativeLost, sb.cumulativeLost, level(a), level(b), video.c_str());
        std::fflush(stdout);
        return std::make_pair(sa, sb);
    };

    std::optional<double> toMedia;
    const auto mediaDeadline = Clock::now() + 10s;
    while (!toMedia && Clock::now() < mediaDeadline) {
        Stats sa = stats(a), sb = stats(b);
        if (sa.bytesReceived > 0 && sb.bytesReceived > 0)
            toMedia = Seconds(Clock::now() - described);
        else {
            a.bridge->pumpEvents(20ms);
            b.bridge->pumpEvents(20ms);
        }
    }
    if (!toMedia) throw BridgeError("no media in either direction within 10 s of the descriptions");
    std::printf("media flows both ways %.2f s after the descriptions\n", *toMedia);
    std::printf(
        "each line: the bytes of audio each side has received so far and the packets it counts lost\n"
        "(GetLegStatistics), how loud each side hears the other (GetInputLevel, 0 silent to 9 loud)%s\n",
        o.video ? ",\nthe peer's pictures per second each side receives (GetVideoStatistics)" : "");

    auto runFor = [&](Clock::duration length, const char* phase) {
        const auto until = Clock::now() + length;
        std::pair<Stats, Stats> last;
        while (Clock::now() < until) {
            last = progress(phase);
            a.bridge->pumpEvents(250ms);
            b.bridge->pumpEvents(250ms);
        }
        return last;
    };
    auto saw = [&](const std::string& side, const std::string& text) {
        for (const std::string& e : events[side]) {
            if (e.find(text) != std::string::npos) return true;
        }
        return false;
    };
    std::map<std::string, std::string> screenshots;  // side -> file, or what went wrong
    if (o.video) {
        const auto pictureDeadline = Clock::now() + 15s;
        while (!(framesReceived(a) > 0 && framesReceived(b) > 0) && Clock::now() < pictureDeadline) {
            a.bridge->pumpEvents(100ms);
            b.bridge->pumpEvents(100ms);
        }
        picturesChanged = Clock::now();
        // A few pictures more, so the window shows a settled picture rather than the first.
        runFor(1s, "video");
        if (o.screenshots) {
            for (Side& s : sides) {
                const std::string file = (std::filesystem::path(o.out) / (s.name + "-window.png")).string();
                auto failure = Screenshot(s, file);
                screenshots[s.name] = failure ? "NOT written: " + *failure : file;
                std::printf("side %s: video window %s\n", s.name.c_str(), screenshots[s.name].c_str());
                if (!failure)
                    screenshots[s.name] += " (" + PngSize(file) + ", the picture below the title bar)";
            }
        }
        // The window takes the shape of the peer's picture when it arrives, keeping its height.
        for (Side& s : sides) {
            Reply where = s.bridge->request("GetSizePos");
            if (where.ok())
                std::printf(
                    "side %s: video window %s with its title bar (GetSizePos; asked %dx%d): it took the "
                    "shape of the peer's picture\n",
                    s.name.c_str(), WindowSize(where.text).c_str(), kWindowWidth, kWindowHeight);
        }
    }

    runFor(std::chrono::seconds(o.seconds / 2 + 1), "call");
    // One event per request: the plug-in sends a text's first character only.
    std::string digitsSent;
    for (char digit : o.dtmf) {
        Must(a, "SendDTMF", {leg, std::string(1, digit)});
        digitsSent += digitsSent.empty() ? "" : " ";
        digitsSent += digit;
        // An event lasts 160 ms; the next starts after it, as a key pressed again would.
        a.bridge->pumpEvents(250ms);
    }
    std::printf("side a: sent DTMF %s, one request per digit\n", digitsSent.c_str());
    runFor(std::chrono::seconds(o.seconds - o.seconds / 2), "call");

    // With video each phase outlasts the pictures' figure settling, so that it ends on a figure of
    // its own.
    const Clock::duration least = o.video ? kPictureFigureSettles + 750ms : Clock::duration(0);
    Must(a, "SetHold", {leg, "true"});
    picturesChanged = Clock::now();
    // What the wire carries from a while it holds: from when its packets in flight are in.
    const double heldFrom = WallSeconds() + 0.3;
    std::printf("side a: hold\n");
    a.bridge->pumpEvents(300ms);  // packets in flight arrive
    long bytesHeldFrom = stats(b).bytesReceived;
    auto held = runFor(std::max<Clock::duration>(1s, least), "hold");
    const long duringHold = held.second.bytesReceived - bytesHeldFrom;
    const long picturesHeld = o.video ? framesReceived(b) : -1;
    Must(a, "SetHold", {leg, "false"});
    picturesChanged = Clock::now();
    const double resumedAt = WallSeconds();
    std::printf("side a: resume\n");
    auto resumed = runFor(std::max<Clock::duration>(std::chrono::seconds(o.seconds), least), "resumed");
    const long afterResume = resumed.second.bytesReceived - held.second.bytesReceived;

    const long framesA = o.video ? framesReceived(a) : -1, framesB = o.video ? framesReceived(b) : -1;
    // The second the figure after the resume counts lies within the last two before it was read.
    const double resumedUntil = WallSeconds();
    const double resumedFrom = std::max(resumedAt, resumedUntil - 2);
    // Both sides stop sending before the last reading, so that what one side sent has all arrived
    // when the other is asked: read while media flows, the two readings are of different moments.
    // One after the other, each once the other's packets in flight are in: a held side still
    // receives, but its hold may drop what waits in its queue.
    for (Side& s : sides) {
        Must(s, "SetHold", {leg, "true"});
        s.bridge->pumpEvents(300ms);
    }
    Stats fa = stats(a), fb = stats(b);
    std::optional<kvdriver::AudioFlow> wireAb, wireBa;
    std::optional<long> wireHeld, wireResumed;
    std::string unread;
    if (capture) {
        capture->stop(10s);
        if (o.video) {
            wireHeld = capture->picturesFrom(a.ports, heldFrom, resumedAt, unread);
            wireResumed = capture->picturesFrom(a.ports, resumedFrom, resumedUntil, unread);
        }
        wireAb =
            capture->audioFrom(a.ports, o.srtp ? kvdriver::SendingKey(offer.data) : std::nullopt, unread);
        wireBa =
            capture->audioFrom(b.ports, o.srtp ? kvdriver::SendingKey(answer.data) : std::nullopt, unread);
    }
    std::printf("\n");
    for (Side& s : sides) Must(s, "DestroyLeg", {leg});
    int codes[2];
    // A bridge with running video takes longer to end on a loaded machine.
    for (int i = 0; i < 2; ++i)
        codes[i] = sides[static_cast<std::size_t>(i)].bridge->finish(o.video ? 30s : 10s);

    const std::string toneA = ToneOf(a.output);
    const std::string toneB = ToneOf(b.output);
    std::printf("summary\n");
    std::printf("  descriptions to media      %.2f s\n", *toMedia);
    auto established = [&](const std::string& side) { return saw(side, "SRTP_ESTABLISHED"); };
    std::printf("  codec                      a sends %s, b sends %s\n", fa.codecTx.c_str(),
                fb.codecTx.c_str());
    std::printf("  SRTP                       %s\n", !o.srtp ? "off"
                                                     : established("a") && established("b")
                                                         ? "established on both sides"
                                                         : "NOT established");
    auto way = [&](const char* name, const std::optional<kvdriver::AudioFlow>& wire, const Stats& from,
                   const Stats& to, const char* receiver) {
        const std::string packets = wire ? std::to_string(wire->packets) + " packets on the wire, " +
                                               std::to_string(wire->missing) + " missing; "
                                         : "packets not counted; ";
        // The sender counts its keep-alives' bytes; the receiver drops them uncounted.
        const std::string keepAlives =
            wire && wire->keepAlives > 0 ? " (with keep-alives, which the receiver drops)" : "";
        std::printf("  %-27s%sbytes: %ld sent%s, %ld received; %s counts %ld lost\n", name, packets.c_str(),
                    from.bytesSent, keepAlives.c_str(), to.bytesReceived, receiver, to.cumulativeLost);
    };
    way("a -> b", wireAb, fa, fb, "b");
    way("b -> a", wireBa, fb, fa, "a");
    std::string digitsOnWire;
    for (char digit : wireAb ? wireAb->digits : "") {
        digitsOnWire += digitsOnWire.empty() ? "" : " ";
        digitsOnWire += digit;
    }
    std::printf(
        "  DTMF                       a sent %s; %s\n", digitsSent.c_str(),
        wireAb ? ("the wire carried " + (digitsOnWire.empty() ? std::string("none") : digitsOnWire) + " to b")
                     .c_str()
               : ("not confirmed: " + (capture ? unread : noCapture)).c_str());
    std::printf("  hold                       b received %ld bytes while a held, %ld after resume\n",
                duringHold, afterResume);
    bool picturesAgree = true;
    if (o.video) {
        auto wire = [&](const std::optional<long>& pictures, double from, double to) {
            char text[96];
            if (pictures)
                std::snprintf(text, sizeof text, "the wire carried %ld pictures from a in %.1f s", *pictures,
                              to - from);
            else
                std::snprintf(text, sizeof text, "pictures on the wire not counted");
            return std::string(text);
        };
        std::printf(
            "  pictures on hold           b showed %ld/s while a held (%s), %ld/s after resume (%s)\n",
            picturesHeld, wire(wireHeld, heldFrom, resumedAt).c_str(), framesB,
            wire(wireResumed, resumedFrom, resumedUntil).c_str());
        // What b shows agrees with what a sent.
        if (wireHeld && wireResumed)
            picturesAgree = (picturesHeld > 0) == (*wireHeld > 0) && (framesB > 0) == (*wireResumed > 0);
    }
    std::printf("  side a hears               %s (b sends %s)\n", toneA.c_str(), b.input.c_str());
    std::printf("  side b hears               %s (a sends %s)\n", toneB.c_str(), a.input.c_str());
    bool good = fa.bytesReceived > 0 && fb.bytesReceived > 0 && codes[0] == 0 && codes[1] == 0 &&
                (!wireAb || digitsOnWire == digitsSent);
    if (o.video) {
        std::printf("  video                      a shows b's camera at %ld frames/s, b shows a's at %ld\n",
                    framesA, framesB);
        good = good && framesA > 0 && framesB > 0 && picturesAgree;
        for (const auto& [side, file] : screenshots) {
            std::printf("  %-27s%s\n", ("side " + side + "'s window").c_str(), file.c_str());
            good = good && file.rfind("NOT", 0) != 0;
        }
    }
    std::printf("  bridges exited             a:%d b:%d\n", codes[0], codes[1]);
    std::printf("  events (ASYNC lines above) a:%zu b:%zu\n", events["a"].size(), events["b"].size());
    return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = Parse(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    kvdriver::WireCapture::endOnSignals();
    try {
        return Run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kv-call-driver: %s\n", e.what());
        return 1;
    }
}
