#pragma once
// Calls between two bridge processes, each in a network namespace of the test's own, joined by a
// veth pair that nftables rules can spoil (loss, bursts, duplicates, silence, a changed source
// port); the bridges' resources read from /proc; what each side hears judged from its WAV file.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "BridgeLink.h"
#include "BridgeTestSupport.h"
#include "ChildProcess.h"
#include "KvMediaProbe.h"
#include "PeerPrograms.h"
#include "WavFile.h"

namespace wiretest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A shell command's exit code, its output discarded.
inline int Sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A shell command's standard output.
inline std::string ShOut(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
        ::pclose(p);
    }
    return out;
}

inline bool CanBuildWire() {
    return ::geteuid() == 0 && Sh("command -v nft") == 0 && Sh("command -v ip") == 0;
}

// Two namespaces, side 0 and side 1, each with one end of a veth pair and a documentation address
// (198.51.100.1 and .2); side 0 also carries .3 and .4 for a STUN server. Removed with all in them.
class Wire {
  public:
    Wire() {
        const std::string tag = std::to_string(::getpid());
        for (int s = 0; s < 2; ++s) {
            m_ns[s] = "kvw" + std::to_string(s) + "-" + tag;
            m_dev[s] = "kvw" + std::to_string(s) + "-" + tag;
        }
        m_ok = Sh("ip netns add " + m_ns[0]) == 0 && Sh("ip netns add " + m_ns[1]) == 0 &&
               Sh("ip link add " + m_dev[0] + " netns " + m_ns[0] + " type veth peer name " + m_dev[1] +
                  " netns " + m_ns[1]) == 0;
        for (int s = 0; s < 2 && m_ok; ++s) {
            m_ok = Sh(in(s) + "ip link set lo up") == 0 &&
                   Sh(in(s) + "ip link set " + m_dev[s] + " up") == 0 &&
                   Sh(in(s) + "ip addr add " + address(s) + "/24 dev " + m_dev[s]) == 0;
        }
        m_ok = m_ok && Sh(in(0) + "ip addr add 198.51.100.3/24 dev " + m_dev[0]) == 0 &&
               Sh(in(0) + "ip addr add 198.51.100.4/24 dev " + m_dev[0]) == 0;
    }
    ~Wire() {
        for (const std::string& ns : m_ns) Sh("ip netns delete " + ns);
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    bool ok() const { return m_ok; }
    static std::string address(int side) { return "198.51.100." + std::to_string(side + 1); }
    const std::string& device(int side) const { return m_dev[side]; }
    std::vector<std::string> exec(int side) const { return {"ip", "netns", "exec", m_ns[side]}; }
    std::string in(int side) const { return "ip netns exec " + m_ns[side] + " "; }

    // Loads an nft script into a side's namespace.
    bool nft(int side, const std::string& script) const {
        const std::string file =
            std::filesystem::temp_directory_path() / ("kvw-" + std::to_string(::getpid()) + ".nft");
        {
            std::ofstream out(file);
            out << script << "\n";
        }
        const bool done = Sh(in(side) + "nft -f " + file) == 0;
        std::filesystem::remove(file);
        return done;
    }
    // The packets a named counter of the side's "kvwire" table has seen.
    long counter(int side, const std::string& name) const {
        const std::string text = ShOut(in(side) + "nft list counter inet kvwire " + name + " 2>/dev/null");
        const auto at = text.find("packets ");
        return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 8);
    }

  private:
    std::string m_ns[2];
    std::string m_dev[2];
    bool m_ok = false;
};

// What a leg's statistics say.
struct LegStats {
    long bytesSent = -1;
    long bytesReceived = -1;
    long cumulativeLost = -1;
};

inline LegStats ReadLegStats(const std::string& text) {
    LegStats s;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const char* value = line.c_str() + colon + 1;
        if (key == "AUDIO_BYTES_SENT")
            s.bytesSent = std::atol(value);
        else if (key == "AUDIO_BYTES_RECEIVED")
            s.bytesReceived = std::atol(value);
        else if (key == "AUDIO_PACKET_LOSS") {
            const char* comma = std::strchr(value, ',');
            if (comma) s.cumulativeLost = std::atol(comma + 1);
        }
    }
    return s;
}

using bridgetest::Resources;

// The sanitizers keep freed memory in quarantine: resident size says nothing under them.
#if defined(KV_SANITIZER_ADDRESS) || defined(KV_SANITIZER_THREAD)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// The audio port of a description's audio section: ip="[host]:PORT".
inline int AudioPort(const std::string& xml) {
    const auto media = xml.find("media=\"audio\"");
    const auto ip = xml.find("ip=\"", media);
    const auto close = xml.find('"', ip + 4);
    const auto colon = xml.rfind(':', close);
    return std::atoi(xml.c_str() + colon + 1);
}

// How much of a recording carries a tone: the share of its 200 ms windows (from the first one that
// does to the last one) where `hz` stands well above its neighbours a third of an octave away.
struct ToneRun {
    std::size_t windows = 0;
    std::size_t clear = 0;
    std::size_t tail = 0;  // windows after the last one that carries the tone
    double share() const { return windows ? double(clear) / double(windows) : 0; }
};

inline ToneRun ToneThrough(const std::string& wav, double hz) {
    ToneRun run;
    std::vector<bool> marks;
    try {
        const auto image = kv::audiodev::readWavFile(wav);
        const auto s = kv::audiodev::resample(image.mono, image.format.sampleRate, 16000);
        const std::size_t n = 3200;
        for (std::size_t start = 0; start + n <= s.size(); start += n) {
            const std::vector<int16_t> w(s.begin() + long(start), s.begin() + long(start + n));
            const double level = kv::mediakit::probe::toneLevel(w, hz, 16000);
            marks.push_back(level > 500 && level > 8 * kv::mediakit::probe::toneLevel(w, hz / 1.26, 16000) &&
                            level > 8 * kv::mediakit::probe::toneLevel(w, hz * 1.26, 16000));
        }
    } catch (const std::exception&) {
        return run;
    }
    std::size_t first = marks.size(), last = 0;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (!marks[i]) continue;
        first = std::min(first, i);
        last = i;
    }
    if (first == marks.size()) return run;
    for (std::size_t i = first; i <= last; ++i) run.clear += marks[i];
    run.windows = last - first + 1;
    run.tail = marks.size() - 1 - last;
    return run;
}

// One side of a call: a bridge hosting the plug-in, with a home folder of its own (where the
// plug-in writes its logs), a tone to send, a WAV file of what it hears and its standard error in
// a file.
struct Side {
    std::string name;
    std::filesystem::path home;
    std::string tone;
    std::unique_ptr<kvdriver::BridgeLink> bridge;
    std::vector<std::string> events;
    std::string description;
    int audioPort = 0;

    std::filesystem::path heard() const { return home / (name + "-hears.wav"); }
    std::filesystem::path errors() const { return home / (name + "-stderr.txt"); }
    std::string stats(const std::string& leg) const {
        return bridge->request("GetLegStatistics", {leg}, {}, 20s).text;
    }
    LegStats legStats(const std::string& leg) const { return ReadLegStats(stats(leg)); }
    bool saw(const std::string& event) const {
        for (const std::string& e : events) {
            if (e == event) return true;
        }
        return false;
    }
};

// Sides a and b, sending 440 Hz and 1000 Hz, with homes under `dir`.
inline void NameSides(Side& a, Side& b, const std::filesystem::path& dir) {
    a.name = "a";
    a.home = dir / "a";
    a.tone = "440";
    b.name = "b";
    b.home = dir / "b";
    b.tone = "1000";
}

// A fixture of two sides whose homes share one folder per test process, named `prefix`-PID. The
// bridges end before the folder goes, which KV_KEEP_TEST_FILES keeps for a look afterwards.
class TwoSidesTest : public ::testing::Test {
  protected:
    void placeSides(const std::string& prefix) {
        dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
        NameSides(a, b, dir);
    }
    void TearDown() override {
        a.bridge.reset();
        b.bridge.reset();
        // A bridge that ended mid-test ("closed its output") said why only on its standard error,
        // which goes with the folder.
        if (HasFailure()) {
            for (const Side* s : {&a, &b}) PrintTail(s->errors(), s->name + "'s standard error");
        }
        std::error_code ec;
        if (!dir.empty() && !std::getenv("KV_KEEP_TEST_FILES")) std::filesystem::remove_all(dir, ec);
    }
    Side& side(int s) { return s == 0 ? a : b; }

    // The last lines of a file, printed under a heading; nothing for an empty or missing file.
    static void PrintTail(const std::filesystem::path& file, const std::string& heading,
                          std::size_t lines = 60) {
        std::ifstream in(file);
        std::vector<std::string> tail;
        for (std::string line; std::getline(in, line);) {
            tail.push_back(line);
            if (tail.size() > lines) tail.erase(tail.begin());
        }
        if (tail.empty()) return;
        std::printf("--- %s, last %zu lines ---\n", heading.c_str(), tail.size());
        for (const std::string& line : tail) std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    std::filesystem::path dir;
    Side a, b;
};

// Two sides on a wire of their own: SetUpWire builds it, or skips the test where the machine lacks
// root, nft, ip or one of the programs the test names.
class WireSidesTest : public TwoSidesTest {
  protected:
    void SetUpWire(const std::string& prefix, const std::vector<std::string>& programs) {
        bool have = CanBuildWire();
        std::string needs = "needs root, nft, ip";
        for (const std::string& program : programs) {
            have = have && kvsupport::HaveProgram(program);
            needs += ", " + program;
        }
        if (!have) GTEST_SKIP() << needs;
        wire = std::make_unique<Wire>();
        ASSERT_TRUE(wire->ok()) << "could not build the namespaces";
        placeSides(prefix);
    }
    // SetUpWire with a STUN server on side 0's extra addresses (`stun`) and both sides' bridges
    // started and pointed at it; with `cameraSize` each side's camera runs too ("KV Test Pattern A"
    // at a, "B" at b), its pictures of that size.
    void SetUpStunSides(const std::string& prefix, const std::optional<std::string>& cameraSize);
    void TearDown() override {
        TwoSidesTest::TearDown();
        stun.reset();
        wire.reset();
    }

    std::unique_ptr<Wire> wire;
    std::unique_ptr<kvsupport::ChildProcess> stun;
};

// A description's section of that media (XML form), from its opening tag to its end; empty without
// one.
inline std::string Section(const std::string& xml, const std::string& media) {
    const auto at = xml.find("<media media=\"" + media + "\"");
    if (at == std::string::npos) return {};
    const auto end = xml.find("</media>", at);
    return xml.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The texts of a description's attributes of that name (XML form), in order.
inline std::vector<std::string> Attrs(const std::string& xml, const std::string& name) {
    std::vector<std::string> found;
    const std::string open = "<attr name=\"" + name + "\">";
    for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const auto from = at + open.size();
        found.push_back(xml.substr(from, xml.find('<', from) - from));
    }
    return found;
}

// A number after "NAME: " in a statistics text; -1 when absent.
inline int StatisticsNumber(const std::string& text, const std::string& name) {
    const auto at = text.find(name + ": ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size() + 2);
}

// The lines a peer program prints about itself before a call, up to its line "GATHERED" (left out),
// within the time a peer has to start.
inline ::testing::AssertionResult ReadUntilGathered(kvsupport::ChildProcess& peer,
                                                    std::vector<std::string>& lines) {
    const auto until = Clock::now() + std::chrono::milliseconds(kvsupport::kPeerStartMs);
    while (Clock::now() < until) {
        const auto line = peer.readLine(1000);
        if (!line) {
            if (!peer.running()) break;
            continue;
        }
        if (*line == "GATHERED") return ::testing::AssertionSuccess();
        lines.push_back(*line);
    }
    return ::testing::AssertionFailure() << "the peer did not start: " << peer.output();
}

// Starts a side's bridge, its standard error into the side's file; `launcher` runs it elsewhere
// (in a namespace). `env` adds to or overrides the environment.
inline void StartSide(Side& side, std::vector<std::string> launcher,
                      std::map<std::string, std::string> env = {}) {
    std::filesystem::create_directories(side.home);
    env["HOME"] = side.home.string();
    env.try_emplace("KV_AUDIO_INPUT", "tone:" + side.tone);
    env.try_emplace("KV_AUDIO_OUTPUT", "file:" + side.heard().string());
    launcher.insert(launcher.end(), {"sh", "-c", "exec \"$0\" 2>>\"" + side.errors().string() + "\""});
    side.bridge = std::make_unique<kvdriver::BridgeLink>(side.name, KV_BRIDGE_BINARY, env, launcher);
    side.bridge->onEvent(
        [&side](const std::string&, const std::string& line) { side.events.push_back(line); });
    side.bridge->start(30s);
}

// Reads both sides' events for `span`.
inline void Pump(Side& a, Side& b, std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
        a.bridge->pumpEvents(50ms);
        b.bridge->pumpEvents(50ms);
    }
}

// Waits (reading events) until `done` holds or `limit` passes; answers whether it held.
template <typename Done>
bool PumpUntil(Side& a, Side& b, std::chrono::milliseconds limit, Done done) {
    const auto until = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= until) return false;
        Pump(a, b, 200ms);
    }
}

// What a description becomes on its way to side `to` (0 is a, 1 is b).
using Carry = std::function<std::string(int to, const std::string& description)>;

// One call leg on each side, a offering and b answering, both active: each side's description and
// audio port are kept (as written, before `carry` changed them on the way).
inline ::testing::AssertionResult Connect(Side& a, Side& b, const std::string& leg, const std::string& ipA,
                                          const std::string& ipB, bool srtp, const Carry& carry = {}) {
    int first = 47100;
    for (Side* s : {&a, &b}) {
        const std::string ip = s == &a ? ipA : ipB;
        for (const std::vector<std::string>& r : std::vector<std::vector<std::string>>{
                 {"SetLocalIP", ip},
                 {"SetLocalPorts", std::to_string(first), std::to_string(first + 99), "false"},
                 {"CreateLeg", leg},
                 {"StartLegStatistics", leg}}) {
            kvdriver::Reply reply =
                s->bridge->request(r[0], std::vector<std::string>(r.begin() + 1, r.end()), {}, 20s);
            if (!reply.ok())
                return ::testing::AssertionFailure() << s->name << " " << r[0] << ": " << reply.text;
        }
        if (srtp && !s->bridge->request("EnableSRTP", {leg}, {}, 20s).ok())
            return ::testing::AssertionFailure() << s->name << " EnableSRTP";
        first += 100;
    }
    kvdriver::Reply offer = a.bridge->request("GetLocalSDP", {leg}, {}, 30s);
    if (!offer.ok()) return ::testing::AssertionFailure() << "offer: " << offer.text;
    kvdriver::Reply set =
        b.bridge->request("SetRemoteSDP", {leg}, carry ? carry(1, offer.data) : offer.data, 30s);
    if (!set.ok()) return ::testing::AssertionFailure() << "b takes the offer: " << set.text;
    kvdriver::Reply answer = b.bridge->request("GetLocalSDP", {leg}, {}, 30s);
    if (!answer.ok()) return ::testing::AssertionFailure() << "answer: " << answer.text;
    set = a.bridge->request("SetRemoteSDP", {leg}, carry ? carry(0, answer.data) : answer.data, 30s);
    if (!set.ok()) return ::testing::AssertionFailure() << "a takes the answer: " << set.text;
    a.description = offer.data;
    b.description = answer.data;
    a.audioPort = AudioPort(offer.data);
    b.audioPort = AudioPort(answer.data);
    for (Side* s : {&a, &b}) {
        kvdriver::Reply on = s->bridge->request("Activate", {leg}, {}, 30s);
        if (!on.ok()) return ::testing::AssertionFailure() << s->name << " Activate: " << on.text;
    }
    return ::testing::AssertionSuccess();
}

// Waits until both sides have received more audio than `from` says, within `limit`.
inline bool MediaGrows(Side& a, Side& b, const std::string& leg, long fromA, long fromB,
                       std::chrono::milliseconds limit) {
    return PumpUntil(a, b, limit, [&] {
        return a.legStats(leg).bytesReceived > fromA && b.legStats(leg).bytesReceived > fromB;
    });
}

// A STUN server on side 0's two extra addresses, for the ICE agents of both sides.
inline std::vector<std::string> StunServer(const Wire& wire) {
    std::vector<std::string> command = wire.exec(0);
    for (const char* arg : {"stund", "-h", "198.51.100.3", "-a", "198.51.100.4"}) command.push_back(arg);
    return command;
}

// Points a side's plug-in at that server.
inline ::testing::AssertionResult UseStun(Side& s) {
    if (!s.bridge->request("SetStunServer", {"198.51.100.3"}).ok() ||
        !s.bridge->request("SetUseStun", {"true"}).ok())
        return ::testing::AssertionFailure() << s.name << ": the STUN settings were refused";
    return ::testing::AssertionSuccess();
}

// Video on for a side's plug-in, pictures of `size` ("CIF", "QCIF", ...), and its camera (the test
// pattern `camera`) started.
inline ::testing::AssertionResult StartVideo(Side& s, const std::string& camera,
                                             const std::string& size = "CIF") {
    for (const std::vector<std::string>& r :
         std::vector<std::vector<std::string>>{{"SetLogLevel", "2"},
                                               {"SetUseVideo", "true"},
                                               {"SetResolution", size},
                                               {"StartVideoCapture", camera}}) {
        kvdriver::Reply reply =
            s.bridge->request(r[0], std::vector<std::string>(r.begin() + 1, r.end()), {}, 20s);
        if (!reply.ok()) return ::testing::AssertionFailure() << s.name << " " << r[0] << ": " << reply.text;
    }
    return ::testing::AssertionSuccess();
}

inline void WireSidesTest::SetUpStunSides(const std::string& prefix,
                                          const std::optional<std::string>& cameraSize) {
    ASSERT_NO_FATAL_FAILURE(SetUpWire(prefix, {"stund"}));
    if (::testing::Test::IsSkipped()) return;
    stun = std::make_unique<kvsupport::ChildProcess>(StunServer(*wire));
    ASSERT_TRUE(stun->started());
    for (int s = 0; s < 2; ++s) {
        Side& one = side(s);
        ASSERT_NO_FATAL_FAILURE(StartSide(one, wire->exec(s)));
        ASSERT_TRUE(one.bridge->request("SetStunServer", {"198.51.100.3"}).ok()) << one.name;
        if (cameraSize) {
            ASSERT_TRUE(StartVideo(one, s == 0 ? "KV Test Pattern A" : "KV Test Pattern B", *cameraSize));
        }
    }
}

// Ends the call, a's leg first, and answers how long that took: b goes on recording the silence
// after a has gone until its own leg ends.
inline std::chrono::milliseconds HangUp(Side& a, Side& b, const std::string& leg) {
    const auto began = std::chrono::steady_clock::now();
    for (Side* s : {&a, &b}) EXPECT_TRUE(s->bridge->request("DestroyLeg", {leg}, {}, 20s).ok()) << s->name;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
}

// Each side heard the other's tone (a b's 1000 Hz, b a's 440 Hz) in more than `share` of its 200 ms
// windows, and still at the end of the call: after the last window with the tone comes no more
// silence than the hang-up took.
inline void ExpectTonesHeard(const Side& a, const Side& b, double share, std::chrono::milliseconds hangUp) {
    const std::size_t quietEnd = 3 + std::size_t(hangUp / 200ms);
    for (auto [s, hz] : {std::pair{&a, 1000.0}, std::pair{&b, 440.0}}) {
        SCOPED_TRACE(s->name);
        const ToneRun run = ToneThrough(s->heard().string(), hz);
        std::printf("%s hears the tone in %zu of %zu windows\n", s->name.c_str(), run.clear, run.windows);
        EXPECT_GT(run.share(), share) << run.clear << " of " << run.windows << " windows carry the tone";
        EXPECT_GT(run.windows, 0u);
        EXPECT_LE(run.tail, quietEnd) << "the tone stopped before the call ended";
    }
}

// Two sides on a wire of their own, each with video on (pictures of `size`, the test pattern A at a
// and B at b) and pointed at a STUN server of the test's own, which legs use once SetUseStun says so.
class VideoWireSidesTest : public WireSidesTest {
  protected:
    void SetUpVideoSides(const std::string& prefix, const std::string& size) {
        ASSERT_NO_FATAL_FAILURE(SetUpWire(prefix, {"stund"}));
        if (IsSkipped()) return;
        server = std::make_unique<kvsupport::ChildProcess>(StunServer(*wire));
        ASSERT_TRUE(server->started());
        for (int s = 0; s < 2; ++s) {
            Side& one = side(s);
            ASSERT_NO_FATAL_FAILURE(StartSide(one, wire->exec(s)));
            ASSERT_TRUE(one.bridge->request("SetStunServer", {"198.51.100.3"}, {}, 30s).ok()) << one.name;
            ASSERT_TRUE(StartVideo(one, Camera(s), size));
        }
    }
    void TearDown() override {
        WireSidesTest::TearDown();
        server.reset();
    }
    static std::string Camera(int s) { return s == 0 ? "KV Test Pattern A" : "KV Test Pattern B"; }

    std::unique_ptr<kvsupport::ChildProcess> server;
};

}  // namespace wiretest
