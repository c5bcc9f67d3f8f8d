// A video call between two bridges in home networks (HomeNetworks.h) that lives a life drawn from a
// seed: holds and resumes on either side or both at once, SRTP switched on and off, camera switches,
// video sending off and on, unchanged re-offers, offers that cross and offers with new ICE
// credentials; in homes behind every kind of NAT, within one LAN and without NAT, either side
// offering first. After every event, within 3 s, the hosts' wires carry audio in each direction
// whose descriptions say so and pictures where both sides want them, and every description read says
// what RFC 3264 makes of the side's wish and the peer's offer, rises in version exactly when it
// changed and names addresses that lead to its host. A failure names the seed, the event's number and
// the event, and KV_RANDOM_LIFE_SEED=N replays that seed alone (scripts/random-life runs many).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "DirectionModel.h"
#include "HomeNetworks.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

// ---- What RFC 3264 makes of each side's descriptions ----

enum Dir { SR, SO, RO, IN };

const char* Text(Dir d) {
    static const char* const names[] = {"sendrecv", "sendonly", "recvonly", "inactive"};
    return names[d];
}
using Directions = kvsupport::DirectionModel<Dir, SR, SO, RO, IN>;

// One side as its page drove it and as its descriptions stand. A read after a change of the side
// (a hold, a resume, SRTP switched) offers its wish; one without offers its last read again; an
// answer is its wish narrowed by the offer. A held side wishes its audio "sendonly" and its video
// "inactive", and sends neither.
struct SideModel {
    bool held = false, changed = true, srtp = false, video = true;
    int camera = 0;
    Dir audio = SR, video_ = SR;         // its last read
    Dir peerAudio = SR, peerVideo = SR;  // the last description it took
    std::string sent;                    // its last read's text
    Dir WishAudio() const { return held ? SO : SR; }
    Dir WishVideo() const { return held ? IN : SR; }
    void Offer() {
        if (changed) audio = WishAudio(), video_ = WishVideo();
        changed = false;
    }
    void Answer(Dir offeredAudio, Dir offeredVideo) {
        audio = Directions::Narrowed(WishAudio(), offeredAudio);
        video_ = Directions::Narrowed(WishVideo(), offeredVideo);
        changed = false;
    }
};

// ---- The events of a life ----

enum class Kind { Hold, HoldBoth, HoldGlare, Srtp, Camera, Video, Refresh, Glare, Restart };

// What a life draws from. KV_RANDOM_LIFE_RESTART=0 leaves out the offers with new ICE credentials.
const std::vector<Kind> kDrawn = {Kind::Hold,    Kind::Hold,    Kind::HoldBoth, Kind::HoldGlare,
                                  Kind::Srtp,    Kind::Camera,  Kind::Video,    Kind::Video,
                                  Kind::Refresh, Kind::Refresh, Kind::Glare};

std::vector<Kind> DrawnKinds() {
    std::vector<Kind> kinds = kDrawn;
    if (const char* restart = std::getenv("KV_RANDOM_LIFE_RESTART"); !restart || std::string(restart) != "0")
        kinds.insert(kinds.end(), {Kind::Restart, Kind::Restart});
    return kinds;
}

struct Event {
    Kind kind;
    int side;  // who acts (offers, holds, switches); both for HoldBoth and Glare
};

// A home layout: a is host 0 of home 0, b the host named.
struct Layout {
    const char* name;
    std::vector<Home> homes;
    int bHome, bHost;
};

const std::vector<Layout>& Layouts() {
    static const std::vector<Layout> layouts = {
        {"two homes behind port-restricted NATs", {{"10.1.0", {2}}, {"10.2.0", {2}}}, 1, 0},
        {"a behind a full cone, b behind a symmetric NAT",
         {{"10.1.0", {2}, Nat::FullCone}, {"10.2.0", {2}, Nat::Symmetric}},
         1,
         0},
        {"a behind a symmetric NAT, b behind a full cone",
         {{"10.1.0", {2}, Nat::Symmetric}, {"10.2.0", {2}, Nat::FullCone}},
         1,
         0},
        {"two homes of one address behind one carrier NAT",
         {{"192.168.1", {2}, Nat::PortRestricted, true}, {"192.168.1", {2}, Nat::PortRestricted, true}},
         1,
         0},
        {"one LAN", {{"192.168.1", {2, 3}}}, 0, 1},
        {"a without NAT, b behind a port-restricted NAT",
         {{"10.1.0", {2}, Nat::None}, {"10.2.0", {2}}},
         1,
         0},
        {"no NAT on either side", {{"10.1.0", {2}, Nat::None}, {"10.2.0", {2}, Nat::None}}, 1, 0},
        {"a behind a carrier NAT, b behind a full cone",
         {{"192.168.1", {2}, Nat::PortRestricted, true}, {"10.2.0", {2}, Nat::FullCone}},
         1,
         0},
    };
    return layouts;
}

// The seeds a run of the suite lives (27: a side restarts after its peer restarted, while both
// hold); KV_RANDOM_LIFE_SEED=N lives N alone.
std::vector<unsigned> Seeds() {
    if (const char* one = std::getenv("KV_RANDOM_LIFE_SEED"); one && *one)
        return {static_cast<unsigned>(std::strtoul(one, nullptr, 10))};
    return {1, 2, 3, 4, 5, 8, 27};
}

constexpr int kEvents = 12;
const char* const kLeg = "life";
const char* const kCameras[] = {"KV Test Pattern A", "KV Test Pattern B"};

// ---- Descriptions in their XML form ----

std::string SectionDirection(const std::string& xml, const std::string& media) {
    const std::string section = Section(xml, media);
    const auto at = section.find("direction=\"");
    if (at == std::string::npos) return {};
    return section.substr(at + 11, section.find('"', at + 11) - at - 11);
}

std::string Field(const std::string& xml, const std::string& key) {
    const auto at = xml.find(key + "=\"");
    if (at == std::string::npos) return {};
    const auto from = at + key.size() + 2;
    return xml.substr(from, xml.find('"', from) - from);
}

unsigned long long Number(const std::string& xml, const std::string& key) {
    return std::strtoull(Field(xml, key).c_str(), nullptr, 10);
}

// A description's text without its version.
std::string Unversioned(const std::string& xml) {
    const std::string key = "sessionVersion=\"";
    const auto at = xml.find(key);
    if (at == std::string::npos) return xml;
    return xml.substr(0, at) + xml.substr(xml.find('"', at + key.size()));
}

// The section's address without its port: ip="[host]:PORT" or ip="host:PORT".
std::string SectionHost(const std::string& xml, const std::string& media) {
    std::string address = Field(Section(xml, media), "ip");
    address = address.substr(0, address.rfind(':'));
    if (!address.empty() && address.front() == '[') address = address.substr(1, address.size() - 2);
    return address;
}

// "[host]:port" of each RTP candidate of a section.
std::vector<std::string> RtpCandidates(const std::string& xml, const std::string& media) {
    std::vector<std::string> found;
    for (const std::string& line : Attrs(Section(xml, media), "candidate")) {
        std::istringstream words(line);
        std::string foundation, component, transport, priority, ip, port;
        words >> foundation >> component >> transport >> priority >> ip >> port;
        if (component == "1") found.push_back("[" + ip + "]:" + port);
    }
    return found;
}

int FirstPayload(const std::string& xml, const std::string& media) {
    const std::string section = Section(xml, media);
    const auto at = section.find("<codec id=\"");
    return at == std::string::npos ? -1 : std::atoi(section.c_str() + at + 11);
}

// A description with other ICE credentials: as a peer that restarted ICE writes its descriptions.
std::string WithCredentials(std::string xml, const std::string (&credentials)[2]) {
    int k = 0;
    for (const char* name : {"ice-ufrag", "ice-pwd"}) {
        const std::string open = "<attr name=\"" + std::string(name) + "\">", &fresh = credentials[k++];
        const auto at = xml.find(open);
        if (at == std::string::npos) continue;
        const auto from = at + open.size();
        xml.replace(from, xml.find('<', from) - from, fresh);
    }
    return xml;
}

class RandomLife : public TwoSidesTest, public ::testing::WithParamInterface<unsigned> {
  protected:
    void SetUp() override {
        if (!CanBuildWire() || !kvsupport::HaveProgram("stund")) GTEST_SKIP() << "needs root, nft, ip, stund";
        seed = GetParam();
        random.seed(seed);
        layout = &Layouts()[seed % Layouts().size()];
        homes = std::make_unique<Homes>(layout->homes);
        ASSERT_EQ(homes->failed(), "") << "could not build the homes";
        server = std::make_unique<kvsupport::ChildProcess>(homes->stunServer());
        ASSERT_TRUE(server->started());
        ASSERT_TRUE(homes->stunListening()) << server->output();
        placeSides("kv-life");
        for (int s = 0; s < 2; ++s) {
            Side& one = side(s);
            ASSERT_NO_FATAL_FAILURE(StartSide(one, homes->exec(home(s), host(s))));
            ASSERT_TRUE(UseStun(one));
            ASSERT_TRUE(StartVideo(one, kCameras[s], "QCIF"));
            model[s].camera = s;
        }
    }
    void TearDown() override {
        TwoSidesTest::TearDown();
        server.reset();
        homes.reset();
    }

    int home(int s) const { return s == 0 ? 0 : layout->bHome; }
    int host(int s) const { return s == 0 ? 0 : layout->bHost; }
    std::string hostAddress(int s) const { return homes->address(home(s), host(s)); }
    bool oneLan() const { return layout->homes.size() == 1; }
    bool behindNat(int s) const { return layout->homes[home(s)].nat != Nat::None; }

    std::string Describe(const Event& e) const {
        const std::string who = e.side == 0 ? "a" : "b";
        switch (e.kind) {
            case Kind::Hold:
                return who + " holds or resumes and offers";
            case Kind::HoldBoth:
                return "both hold or resume and offer at once";
            case Kind::HoldGlare:
                return who + " holds or resumes, both offer at once";
            case Kind::Srtp:
                return "both switch SRTP, " + who + " offers";
            case Kind::Camera:
                return who + " switches its camera";
            case Kind::Video:
                return who + " switches its video sending";
            case Kind::Refresh:
                return who + " offers its description again";
            case Kind::Glare:
                return "both offer at once";
            case Kind::Restart:
                return who + " offers with new ICE credentials";
        }
        return "?";
    }

    // ---- Requests; what went wrong is kept in `faults` ----

    void Fault(const std::string& text) { faults += text + "\n"; }
    kvdriver::Reply Ask(int s, const std::string& method, const std::vector<std::string>& args,
                        const std::optional<std::string>& data = std::nullopt) {
        kvdriver::Reply r = side(s).bridge->request(method, args, data, 30s);
        if (!r.ok()) Fault(side(s).name + " " + method + ": " + r.text);
        return r;
    }

    // `who` reads its description, judged against the model and its last read.
    std::string Read(int who) {
        SideModel& m = model[who];
        const std::string text = Ask(who, "GetLocalSDP", {kLeg}).data;
        const std::string name = side(who).name + "'s description";
        for (auto [media, want] : {std::pair{"audio", m.audio}, std::pair{"video", m.video_}}) {
            if (SectionDirection(text, media) != Text(want))
                Fault(name + ": " + media + " " + SectionDirection(text, media) + ", expected " + Text(want));
            const std::string section = Section(text, media);
            const bool savp = section.find("protocol=\"RTP/SAVP\"") != std::string::npos;
            if (savp != m.srtp || Attrs(section, "crypto").empty() == m.srtp)
                Fault(name + ": " + media + " SRTP " + (savp ? "on" : "off") + ", expected " +
                      (m.srtp ? "on" : "off"));
            checkAddress(who, text, media);
        }
        if (!m.sent.empty()) {
            const bool changed = Unversioned(text) != Unversioned(m.sent);
            const auto was = Number(m.sent, "sessionVersion"), now = Number(text, "sessionVersion");
            if (now != was + (changed ? 1 : 0))
                Fault(name + ": version " + std::to_string(now) + " after " + std::to_string(was) +
                      (changed ? ", changed" : ", unchanged"));
        }
        m.sent = text;
        return text;
    }

    // The addresses a section names lead to its host: within one LAN its own; across homes, once
    // ICE has chosen, the pair's local candidate alone, never the address of a host behind a NAT.
    // Under the credentials of a restart the section lists the restart's candidates, its address one
    // of them, until the restart's checks select a pair or keep the one before: then it names that
    // alone again.
    void checkAddress(int who, const std::string& text, const std::string& media) {
        const std::string name = side(who).name + "'s " + media + " section";
        const std::string address = SectionHost(text, media);
        if (firstAddress[who].empty()) firstAddress[who] = address;
        if (!chosen) return;
        if (oneLan()) {
            // The answerer that found the offerer on its own address skipped ICE; the offerer, told of
            // no ICE by the answer, stays on the default address it offered first.
            const std::string want = who == firstOfferer ? firstAddress[who] : hostAddress(who);
            if (address != want) Fault(name + " names " + address + ", not " + want);
            return;
        }
        const std::vector<std::string> rtp = RtpCandidates(text, media);
        const std::string full = Field(Section(text, media), "ip");
        const std::vector<std::string> ufrag = Attrs(text, "ice-ufrag");
        const bool restarting = ufrag != aloneUfrag[who];
        if (rtp == std::vector<std::string>{full}) {
            if (restarting) aloneUfrag[who] = ufrag;
        } else if (!restarting || std::find(rtp.begin(), rtp.end(), full) == rtp.end()) {
            std::string listed;
            for (const std::string& c : rtp) listed += " " + c;
            Fault(name + " names " + full + " among RTP candidates" + listed);
        }
        if (behindNat(who) && address == hostAddress(who))
            Fault(name + " names its host's address " + address + " behind its NAT");
    }

    // `who` takes the other side's description, with the credentials of its restart once it
    // restarted.
    void Take(int who, const std::string& text) {
        const std::string(&restarted)[2] = credentials[1 - who];
        Ask(who, "SetRemoteSDP", {kLeg}, restarted[0].empty() ? text : WithCredentials(text, restarted));
    }

    // `who` offers and the other side answers; `restart`: the offer is the first with new credentials.
    void Exchange(int who, bool restart = false) {
        const int other = 1 - who;
        model[who].Offer();
        const std::string offer = Read(who);
        Take(other, offer);
        model[other].peerAudio = model[who].audio;
        model[other].peerVideo = model[who].video_;
        model[other].Answer(model[who].audio, model[who].video_);
        const std::string before = model[other].sent;
        const std::string answer = Read(other);
        if (restart && !before.empty() && Attrs(answer, "ice-ufrag") == Attrs(before, "ice-ufrag"))
            Fault(side(other).name + " answers an ICE restart with its old credentials");
        Take(who, answer);
        model[who].peerAudio = model[other].audio;
        model[who].peerVideo = model[other].video_;
    }

    // Both offer at once. Where either offer can answer the other, each takes the other's as its
    // answer; else the side of the lower origin answers the other's.
    void Cross() {
        model[0].Offer();
        model[1].Offer();
        const std::string offers[2] = {Read(0), Read(1)};
        Take(1, offers[0]);
        Take(0, offers[1]);
        for (int s : {0, 1}) {
            model[s].peerAudio = model[1 - s].audio;
            model[s].peerVideo = model[1 - s].video_;
        }
        const SideModel &ma = model[0], &mb = model[1];
        const bool settled =
            (Directions::Answers(ma.audio, mb.audio) && Directions::Answers(ma.video_, mb.video_)) ||
            (Directions::Answers(mb.audio, ma.audio) && Directions::Answers(mb.video_, ma.video_));
        if (settled) return;
        const auto rank = [](const std::string& text) {
            return std::pair{Number(text, "sessionID"), Number(text, "sessionVersion")};
        };
        const int loser = rank(offers[0]) > rank(offers[1]) ? 1 : 0, winner = 1 - loser;
        model[loser].Answer(model[winner].audio, model[winner].video_);
        Take(winner, Read(loser));
        model[winner].peerAudio = model[loser].audio;
        model[winner].peerVideo = model[loser].video_;
    }

    void Renew(std::string (&fresh)[2]) {
        for (std::string& text : fresh) {
            text.clear();
            for (int i = 0; i < 24; ++i) text += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
        }
    }

    void ToggleHold(int s) {
        model[s].held = !model[s].held;
        model[s].changed = true;
        Ask(s, "SetHold", {kLeg, model[s].held ? "true" : "false"});
    }

    void Apply(const Event& e) {
        SideModel& m = model[e.side];
        switch (e.kind) {
            case Kind::Hold:
                ToggleHold(e.side);
                Exchange(e.side);
                break;
            case Kind::HoldBoth:
                ToggleHold(0);
                ToggleHold(1);
                Cross();
                break;
            case Kind::HoldGlare:
                ToggleHold(e.side);
                Cross();
                break;
            case Kind::Srtp: {
                const bool on = !m.srtp;
                for (int s : {0, 1}) {
                    model[s].srtp = on;
                    model[s].changed = true;
                    Ask(s, on ? "EnableSRTP" : "DisableSRTP", {kLeg});
                }
                Exchange(e.side);
                break;
            }
            case Kind::Camera:
                m.camera = 1 - m.camera;
                Ask(e.side, "StartVideoCapture", {kCameras[m.camera]});
                break;
            case Kind::Video:
                m.video = !m.video;
                Ask(e.side, "SetTransmitVideo", {kLeg, m.video ? "true" : "false"});
                break;
            case Kind::Refresh:
                Exchange(e.side);
                break;
            case Kind::Glare:
                Cross();
                break;
            case Kind::Restart:
                // Our page has no call that restarts ICE: the side's descriptions carry new
                // credentials on their way from now on, as a standard peer's would after a restart.
                // The side's own checks and answers go on under the credentials it has, so this is
                // a peer whose restart finds no new pair: the other side answers with a restart of
                // its own, and the answer's new credentials restart the acting side's ICE too (its
                // next offer carries them, a change of the side). Neither's checks of the other's
                // new candidates can all succeed; the media stay on the pair selected before, and
                // descriptions taken meanwhile change the call at once. An answer to a restart
                // carries new credentials too (RFC 8445 9): the other side's, once it restarted
                // itself, are drawn anew for its answer, or the acting side would read the answer as
                // no restart at all.
                Renew(credentials[e.side]);
                if (!credentials[1 - e.side][0].empty()) Renew(credentials[1 - e.side]);
                Exchange(e.side, true);
                model[e.side].changed = true;
                break;
        }
    }

    // ---- The wire: RTP packets that reach each host's media ports, by payload type ----

    bool countArrivals(int s) {
        const std::string ports = "udp dport 47000-47999 @th,73,7 ";
        return homes->countArrivals(home(s), host(s), ports + std::to_string(audioType),
                                    ports + std::to_string(videoType));
    }
    Arrived arrived(int s) const { return homes->arrived(home(s), host(s)); }

    // Whether s sends each medium to its peer, by the model.
    bool sendsAudio(int s) const { return !model[s].held && Directions::Receives(model[s].peerAudio); }
    bool sendsVideo(int s) const {
        return model[s].video && !model[s].held && Directions::Receives(model[s].peerVideo);
    }

    // The wire comes to what the model says within `limit`, over a second at least: each flow that
    // should run carries packets (audio `kAudio`, pictures `kVideo`) in the last second, and each that
    // should not at most `kStray`. Answers a report of the last look when it did not.
    std::string judgeWire(std::chrono::milliseconds limit, std::string& figures) {
        constexpr long kAudio = 10, kVideo = 3, kStray = 3;
        struct Sample {
            Clock::time_point at;
            Arrived got[2];
        };
        std::vector<Sample> samples;
        const auto began = Clock::now();
        std::string report;
        for (;;) {
            samples.push_back({Clock::now(), {arrived(0), arrived(1)}});
            const Sample &first = samples.front(), &last = samples.back();
            // The latest sample a second or more before the last.
            const Sample* second = nullptr;
            for (const Sample& s : samples)
                if (last.at - s.at >= 1s) second = &s;
            bool all = true;
            report.clear();
            for (int s = 0; s < 2; ++s) {
                const int to = 1 - s;
                for (auto [medium, on, need, now, then, recent] :
                     {std::tuple{"audio", sendsAudio(s), kAudio, last.got[to].audio, first.got[to].audio,
                                 second ? second->got[to].audio : -1L},
                      std::tuple{"video", sendsVideo(s), kVideo, last.got[to].video, first.got[to].video,
                                 second ? second->got[to].video : -1L}}) {
                    const long grew = now - then, lately = second ? now - recent : -1;
                    const bool good = second && (on ? grew >= need && lately >= need : lately <= kStray);
                    all = all && good && now >= 0;
                    report += side(s).name + "->" + side(to).name + " " + medium + (on ? " on" : " off") +
                              ": " + std::to_string(grew) + " since, " +
                              (second ? std::to_string(lately) : "-") + " in the last second" +
                              (good ? "" : " (wrong)") + "; ";
                }
            }
            if (all) {
                figures =
                    report + "settled in " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()) +
                    " ms";
                slowest = std::max(slowest, Clock::now() - began);
                return {};
            }
            // A verdict needs a second of the wire seen to its end after the limit: where this
            // process could not read the counters in time (a loaded machine stalls it), it reads on,
            // for a bounded while.
            const auto seen = Clock::now() - began;
            if ((seen >= limit && second && last.at - began >= limit) || seen >= limit + 10s)
                return report + std::to_string(samples.size()) + " looks in " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(seen).count()) +
                       " ms";
            Pump(a, b, 200ms);
        }
    }

    unsigned seed = 0;
    std::mt19937 random;
    const Layout* layout = nullptr;
    SideModel model[2];
    std::string faults;
    int firstOfferer = 0;
    std::string credentials[2][2];           // each side's ICE credentials (user fragment, password) as
                                             // its peer reads them, once it restarted
    std::string firstAddress[2];             // the address each side's first description named
    Clock::duration slowest{};               // the longest an event's wire took to come to the model
    bool chosen = false;                     // ICE has chosen its pairs: the sections name them alone
    std::vector<std::string> aloneUfrag[2];  // the credentials under which each side's sections
                                             // last named one candidate alone
    int audioType = -1, videoType = -1;
    std::unique_ptr<Homes> homes;
    std::unique_ptr<kvsupport::ChildProcess> server;
};

TEST_P(RandomLife, EveryEventLeavesTheCallAsItsDescriptionsSay) {
    const std::vector<Kind> kinds = DrawnKinds();
    const int first = firstOfferer = int(random() % 2);
    const bool srtp = random() % 2;
    std::vector<Event> events;
    for (int i = 0; i < kEvents; ++i) {
        const Kind kind = kinds[random() % kinds.size()];
        const int who = int(random() % 2);
        // Without ICE between the sides there are no credentials to renew: an unchanged offer instead.
        events.push_back({kind == Kind::Restart && oneLan() ? Kind::Refresh : kind, who});
    }
    std::printf("seed %u: %s, %s offers first, SRTP %s\n", seed, layout->name, first == 0 ? "a" : "b",
                srtp ? "on" : "off");
    for (int i = 0; i < kEvents; ++i)
        std::printf("  event %d: %s\n", i + 1, Describe(events[std::size_t(i)]).c_str());
    std::fflush(stdout);

    const auto failAt = [&](int n, const std::string& what, const std::string& wire) {
        const std::string event = n == 0 ? "the call's set-up" : Describe(events[std::size_t(n - 1)]);
        std::printf("random-life: seed %u failed at event %d (%s)\n", seed, n, event.c_str());
        std::fflush(stdout);
        ADD_FAILURE() << "seed " << seed << " (" << layout->name << "), event " << n << ": " << event << "\n"
                      << what << (wire.empty() ? "" : "the wire: " + wire);
    };

    for (int s = 0; s < 2; ++s) {
        Ask(s, "SetLocalIP", {hostAddress(s)});
        Ask(s, "SetLocalPorts", {"47100", "47199", "false"});
        Ask(s, "CreateLeg", {kLeg});
        if (srtp) Ask(s, "EnableSRTP", {kLeg});
        model[s].srtp = srtp;
    }
    Exchange(first);
    for (int s = 0; s < 2; ++s) Ask(s, "Activate", {kLeg});
    if (!faults.empty()) return failAt(0, faults, "");
    audioType = FirstPayload(model[1 - first].sent, "audio");
    videoType = FirstPayload(model[1 - first].sent, "video");
    ASSERT_TRUE(audioType >= 0 && videoType >= 0) << model[1 - first].sent;
    ASSERT_TRUE(countArrivals(0) && countArrivals(1)) << "could not count the wire";
    std::string figures;
    // ICE takes seconds to choose its pairs before anything flows.
    if (const std::string wire = judgeWire(30s, figures); !wire.empty()) return failAt(0, "", wire);
    std::printf("  set up: %s\n", figures.c_str());
    chosen = true;
    for (int s = 0; s < 2; ++s) aloneUfrag[s] = Attrs(model[s].sent, "ice-ufrag");
    slowest = {};

    for (int n = 1; n <= int(events.size()); ++n) {
        const Event e = events[std::size_t(n - 1)];
        faults.clear();
        Apply(e);
        const std::string wire = judgeWire(3s, figures);
        if (!faults.empty() || !wire.empty())
            return failAt(n, faults, wire.empty() ? figures + " (as it should)" : wire);
        std::printf("  event %d (%s): %s\n", n, Describe(e).c_str(), figures.c_str());
        std::fflush(stdout);
        // At the end of the life each side that holds resumes and offers that, and each side that
        // stopped sending its video sends it again: the call comes back to audio and pictures both ways.
        if (n == int(events.size())) {
            for (int s : {0, 1}) {
                if (model[s].held) events.push_back({Kind::Hold, s});
                if (!model[s].video) events.push_back({Kind::Video, s});
            }
        }
    }
    std::printf(
        "random-life: seed %u lived %d events, the slowest settled in %lld ms\n", seed, int(events.size()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    for (int s = 0; s < 2; ++s) Ask(s, "DestroyLeg", {kLeg});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomLife, ::testing::ValuesIn(Seeds()),
                         [](const ::testing::TestParamInfo<unsigned>& row) {
                             return "seed" + std::to_string(row.param);
                         });

}  // namespace
