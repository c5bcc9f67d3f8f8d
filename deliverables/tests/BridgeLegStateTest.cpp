// Whether each side of a video call sends its audio and its camera, and shows the other side's
// pictures, follows what its page asked and what the peer's latest description says, whatever the
// order of the calls and whether ICE runs. Two bridges, each in a network namespace of its own with
// a camera; every sequence of page calls is made once with ICE and once without, several calls at a
// time. Each side's wire is counted by medium (nftables counters on the packets each namespace
// sends: the call by its port block, the medium by the RTP payload type) and each side's picture
// rate is read. The expectation comes from a model of the calls made and the descriptions exchanged,
// never from the other mode's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PeerPrograms.h"
#include "WireSupport.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

// Absent: the description has no video section.
enum class Dir { SendRecv, SendOnly, RecvOnly, Inactive, Absent };

const char* Text(Dir d) {
    switch (d) {
        case Dir::SendRecv:
            return "sendrecv";
        case Dir::SendOnly:
            return "sendonly";
        case Dir::RecvOnly:
            return "recvonly";
        case Dir::Inactive:
            return "inactive";
        case Dir::Absent:
            return "";
    }
    return "";
}

// A peer's direction says what the peer does (RFC 3264 6.1): we send where it receives.
bool LetsSend(Dir d) {
    return d == Dir::SendRecv || d == Dir::RecvOnly;
}

bool Sends(Dir d) {
    return d == Dir::SendRecv || d == Dir::SendOnly;
}

// An answerer's wish narrowed by the offer: it sends where the offerer receives, and receives
// where the offerer sends.
Dir Narrowed(Dir wish, Dir offer) {
    const bool send = Sends(wish) && LetsSend(offer), receive = LetsSend(wish) && Sends(offer);
    if (send) return receive ? Dir::SendRecv : Dir::SendOnly;
    return receive ? Dir::RecvOnly : Dir::Inactive;
}

// Whether an answer in `answered` can answer a section offered in `offered` (RFC 3264 6.1).
bool Answers(Dir offered, Dir answered) {
    if (offered == Dir::Absent || answered == Dir::Absent || offered == Dir::SendRecv) return true;
    if (offered == Dir::SendOnly) return answered == Dir::RecvOnly || answered == Dir::Inactive;
    if (offered == Dir::RecvOnly) return answered == Dir::SendOnly || answered == Dir::Inactive;
    return answered == Dir::Inactive;
}

// Where a side's offer-answer exchange stands. A read answers the peer's offer taken last when one
// is owed; any other read offers: the side's wish when it changed its side (a hold or a resume)
// since its last read, or never read, else its last read once more. A description taken while the
// side's offer is out answers it (they can answer one another); any other is an offer.
enum class Exchange { Stable, Changed, OfferOut, OfferOutChanged, AnswerOwed };

// What the page asked of one side, the directions of the last description it took, of the last
// offer it took and of its own last read, and its exchange.
struct SideModel {
    bool leg = true;
    bool active = false;
    bool video = false;
    bool held = false;
    Dir audioFromPeer = Dir::SendRecv;
    Dir videoFromPeer = Dir::SendRecv;
    Dir audioOffered = Dir::SendRecv;
    Dir videoOffered = Dir::SendRecv;
    Dir audioRead = Dir::SendRecv;
    Dir videoRead = Dir::SendRecv;
    Exchange exchange = Exchange::Changed;
    // A side that answered an offer without video describes none from then on.
    bool describesVideo = true;

    // A held side wishes its audio "sendonly" and its video "inactive".
    void Read(Dir& sound, Dir& pictures) {
        sound = held ? Dir::SendOnly : Dir::SendRecv;
        pictures = !describesVideo ? Dir::Absent : held ? Dir::Inactive : Dir::SendRecv;
        if (exchange == Exchange::AnswerOwed) {
            sound = Narrowed(sound, audioOffered);
            if (pictures != Dir::Absent) pictures = Narrowed(pictures, videoOffered);
            exchange = Exchange::Stable;
        } else {
            if (exchange == Exchange::Stable || exchange == Exchange::OfferOut) {
                sound = audioRead;
                if (pictures != Dir::Absent) pictures = videoRead;
            }
            exchange = Exchange::OfferOut;
        }
        audioRead = sound;
        videoRead = pictures;
    }
    void Take(Dir sound, Dir pictures) {
        audioFromPeer = sound;
        videoFromPeer = pictures;
        const bool offerOut = exchange == Exchange::OfferOut || exchange == Exchange::OfferOutChanged;
        const bool answers = (Answers(audioRead, sound) && Answers(videoRead, pictures)) ||
                             (Answers(sound, audioRead) && Answers(pictures, videoRead));
        if (offerOut && answers) {
            exchange = exchange == Exchange::OfferOut ? Exchange::Stable : Exchange::Changed;
            return;
        }
        audioOffered = sound;
        videoOffered = pictures;
        exchange = Exchange::AnswerOwed;
        if (pictures == Dir::Absent) describesVideo = false;
    }
    void Hold(bool on) {
        if (on == held) return;
        held = on;
        if (exchange == Exchange::Stable) exchange = Exchange::Changed;
        if (exchange == Exchange::OfferOut) exchange = Exchange::OfferOutChanged;
    }
};

enum class Kind {
    Activate,
    Deactivate,
    VideoOff,
    VideoOn,
    Hold,
    Resume,
    CameraCycle,  // the camera stopped and started again
    Offer,
    OfferInactive,  // an offer whose video section the way turned "inactive"
    Destroy,
    StunOff,
    OfferRecvonly,   // an offer whose sections the way turned "recvonly", as a peer that listens
    OfferSendonly,   // an offer whose sections the way turned "sendonly", as a standard peer holds
    OfferAudioOnly,  // an offer whose video section the way removed
};

const char* Text(Kind k) {
    static const char* const names[] = {"Activate",      "Deactivate",    "VideoOff",    "VideoOn",
                                        "Hold",          "Resume",        "CameraCycle", "Offer",
                                        "OfferInactive", "Destroy",       "StunOff",     "OfferRecvonly",
                                        "OfferSendonly", "OfferAudioOnly"};
    return names[static_cast<int>(k)];
}

// One page call of side 0 (a) or 1 (b), `at` seconds after the call was set up.
struct Step {
    double at;
    int side;
    Kind kind;
};

// Calls made before the first exchange, then the exchange (a offers, b answers, a activates; the
// way removes the offer's video where the call starts without it), then the timed calls.
struct Sequence {
    std::string name;
    std::vector<Step> before;
    std::vector<Step> steps;
    bool startsWithoutVideo = false;
};

// Both sides of one call in the model.
struct Model {
    SideModel side[2];

    // `from`'s page reads its description and the other side's takes it, then the other side's
    // reads its own and `from`'s takes that: an offer and its answer (`from`'s read offers its last
    // read again when it changed nothing since, and answers when it owes an answer). The way
    // may change the first description's directions (`way`, for the sections it names). An
    // answer is its side's wish narrowed by the offer (RFC 3264 6.1).
    void Exchange(int from, Kind way, Dir& answerAudio, Dir& answerVideo) {
        SideModel& offerer = side[from];
        SideModel& answerer = side[1 - from];
        Dir offerAudio, offerVideo;
        offerer.Read(offerAudio, offerVideo);
        if (way == Kind::OfferInactive) offerVideo = Dir::Inactive;
        if (way == Kind::OfferRecvonly) offerAudio = offerVideo = Dir::RecvOnly;
        if (way == Kind::OfferSendonly) offerAudio = offerVideo = Dir::SendOnly;
        if (way == Kind::OfferAudioOnly) offerVideo = Dir::Absent;
        answerer.Take(offerAudio, offerVideo);
        answerer.Read(answerAudio, answerVideo);
        offerer.Take(answerAudio, answerVideo);
    }
    bool SendsAudio(int s) const {
        const SideModel& m = side[s];
        return m.leg && m.active && !m.held && LetsSend(m.audioFromPeer);
    }
    bool SendsVideo(int s) const {
        const SideModel& m = side[s];
        return m.leg && m.active && m.video && !m.held && LetsSend(m.videoFromPeer);
    }
    bool Shows(int s) const {
        const SideModel& m = side[s];
        return m.leg && m.active && !m.held && SendsVideo(1 - s);
    }
};

// The first payload type of a description's section of that media (XML form); -1 without one.
int FirstPayload(const std::string& xml, const std::string& media) {
    const std::string section = Section(xml, media);
    const auto at = section.find("<codec id=\"");
    return at == std::string::npos ? -1 : std::atoi(section.c_str() + at + 11);
}

std::string DirectionOf(const std::string& xml, const std::string& media) {
    const std::string section = Section(xml, media);
    const auto at = section.find("direction=\"");
    if (at == std::string::npos) return {};
    return section.substr(at + 11, section.find('"', at + 11) - at - 11);
}

std::string WithDirection(std::string description, const std::string& media, const char* direction) {
    const auto section = description.find("<media media=\"" + media + "\"");
    const auto at = description.find("direction=\"", section);
    if (section == std::string::npos || at == std::string::npos) return description;
    const auto from = at + 11;
    return description.replace(from, description.find('"', from) - from, direction);
}

// The offer as the way carries it.
std::string OnTheWay(std::string description, Kind way) {
    if (way == Kind::OfferInactive) return WithDirection(description, "video", "inactive");
    if (way == Kind::OfferAudioOnly) {
        const auto from = description.find("<media media=\"video\"");
        const auto to = description.find("</media>", from);
        if (from == std::string::npos || to == std::string::npos) return description;
        return description.erase(from, to + 8 - from);
    }
    if (way != Kind::OfferRecvonly && way != Kind::OfferSendonly) return description;
    const char* direction = way == Kind::OfferRecvonly ? "recvonly" : "sendonly";
    return WithDirection(WithDirection(description, "audio", direction), "video", direction);
}

// One sequence's call while it runs.
struct CallRun {
    const Sequence* sequence;
    std::string leg;
    int block;  // the first port of side a's block; b's follows 200 ports later
    Model model;
    Clock::time_point setUp;
    std::string failures;  // what went wrong while the calls were made
    bool withoutIce = false;
};

constexpr int kFirstPort = 20000;
constexpr int kBlock = 400;

// Packets per medium that count as sent in the judged seconds, and as nothing sent (a few RTP
// keep-alives may leave when a channel starts).
constexpr long kAudioSent = 40, kVideoSent = 12, kNothingSent = 6;
constexpr auto kJudged = 3s;
// Rounds of questions in the window at least: on loaded cores one round (every leg's statistics on
// both sides) took longer than the window, and its one figure per leg fell in a second in which the
// sending process had stalled (4 pictures in 1.4 s), so a leg that showed pictures read as showing
// none. A leg that wrongly shows none reads 0 in every round.
constexpr int kJudgedRounds = 4;
// Instrumented, a receiver on a loaded machine decodes seconds behind its socket, so pictures it
// counts in the window may have been sent before it; elsewhere any picture counted there is wrong.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDecodesBehindTheWire = true;
#else
constexpr bool kDecodesBehindTheWire = false;
#endif

class LegState : public VideoWireSidesTest {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpVideoSides("kv-leg-state", "QCIF")); }

    ::testing::AssertionResult Ask(Side& s, const std::string& method, const std::vector<std::string>& args,
                                   const std::optional<std::string>& data = std::nullopt,
                                   kvdriver::Reply* out = nullptr) {
        const kvdriver::Reply reply = s.bridge->request(method, args, data, 30s);
        if (out) *out = reply;
        if (reply.ok()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << s.name << " " << method << ": " << reply.text;
    }

    ::testing::AssertionResult UseIce(int s, bool on) {
        return Ask(side(s), "SetUseStun", {on ? "true" : "false"});
    }

    // `from` offers, the other side answers; the answer's directions must be the model's.
    ::testing::AssertionResult Exchange(CallRun& run, int from, Kind way) {
        Side& offerer = side(from);
        Side& answerer = side(1 - from);
        kvdriver::Reply offer, answer;
        if (auto done = Ask(offerer, "GetLocalSDP", {run.leg}, std::nullopt, &offer); !done) return done;
        const std::string carried = OnTheWay(offer.data, way);
        if (auto done = Ask(answerer, "SetRemoteSDP", {run.leg}, carried); !done) return done;
        if (auto done = Ask(answerer, "GetLocalSDP", {run.leg}, std::nullopt, &answer); !done) return done;
        if (auto done = Ask(offerer, "SetRemoteSDP", {run.leg}, answer.data); !done) return done;
        Dir audio, video;
        run.model.Exchange(from, way, audio, video);
        if (DirectionOf(answer.data, "audio") != Text(audio) ||
            DirectionOf(answer.data, "video") != Text(video))
            return ::testing::AssertionFailure()
                   << answerer.name << " answers audio " << DirectionOf(answer.data, "audio") << ", video "
                   << DirectionOf(answer.data, "video") << " to an offer of audio "
                   << DirectionOf(carried, "audio") << ", video " << DirectionOf(carried, "video")
                   << "; expected " << Text(audio) << ", " << Text(video);
        if (audioType < 0) {
            audioType = FirstPayload(answer.data, "audio");
            videoType = FirstPayload(answer.data, "video");
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Do(CallRun& run, const Step& step) {
        Side& s = side(step.side);
        SideModel& m = run.model.side[step.side];
        const std::vector<std::string> leg{run.leg};
        switch (step.kind) {
            case Kind::Activate:
                m.active = m.video = true;
                return Ask(s, "Activate", leg);
            case Kind::Deactivate:
                m.active = false;
                return Ask(s, "Deactivate", leg);
            case Kind::VideoOff:
            case Kind::VideoOn:
                m.video = step.kind == Kind::VideoOn;
                return Ask(s, "SetTransmitVideo", {run.leg, m.video ? "true" : "false"});
            case Kind::Hold:
            case Kind::Resume:
                m.Hold(step.kind == Kind::Hold);
                return Ask(s, "SetHold", {run.leg, m.held ? "true" : "false"});
            case Kind::CameraCycle:
                if (auto done = Ask(s, "StopVideoCapture", {}); !done) return done;
                return Ask(s, "StartVideoCapture", {Camera(step.side)});
            case Kind::Offer:
            case Kind::OfferInactive:
            case Kind::OfferRecvonly:
            case Kind::OfferSendonly:
            case Kind::OfferAudioOnly:
                return Exchange(run, step.side, step.kind);
            case Kind::Destroy:
                m.leg = false;
                return Ask(s, "DestroyLeg", leg);
            case Kind::StunOff:
                return UseIce(step.side, false);
        }
        return ::testing::AssertionFailure() << "unknown call";
    }

    // Both legs in their port blocks, the calls before the exchange, the exchange, a's activation
    // and the calls at 0 s.
    void SetUpCall(CallRun& run, bool ice) {
        for (int s = 0; s < 2; ++s) {
            const int first = run.block + 200 * s;
            for (const std::vector<std::string>& r : std::vector<std::vector<std::string>>{
                     {"SetLocalIP", Wire::address(s)},
                     {"SetLocalPorts", std::to_string(first), std::to_string(first + 99), "false"},
                     {"CreateLeg", run.leg}}) {
                const auto done = Ask(side(s), r[0], std::vector<std::string>(r.begin() + 1, r.end()));
                if (!done) run.failures += std::string(done.message()) + "\n";
            }
        }
        bool stunOff = false;
        for (const Step& step : run.sequence->before) {
            stunOff = stunOff || step.kind == Kind::StunOff;
            run.withoutIce = stunOff;
            if (auto done = Do(run, step); !done) run.failures += std::string(done.message()) + "\n";
        }
        const Kind first = run.sequence->startsWithoutVideo ? Kind::OfferAudioOnly : Kind::Offer;
        if (auto done = Exchange(run, 0, first); !done) run.failures += std::string(done.message()) + "\n";
        if (auto done = Do(run, Step{0, 0, Kind::Activate}); !done)
            run.failures += std::string(done.message()) + "\n";
        // The setting is the bridge's: the calls set up after this one use ICE again.
        if (ice && stunOff && !UseIce(1, true)) run.failures += "STUN back on refused\n";
        run.setUp = Clock::now();
    }

    // The nft counters of each call's media, per side, from now on.
    bool Count(const std::vector<CallRun>& runs) {
        for (int s = 0; s < 2; ++s) {
            std::string script = "table inet kvwire {\n";
            for (std::size_t i = 0; i < runs.size(); ++i)
                script += "  counter c" + std::to_string(i) + "_audio { }\n  counter c" + std::to_string(i) +
                          "_video { }\n";
            script += "  chain out {\n    type filter hook output priority 0; policy accept;\n";
            for (std::size_t i = 0; i < runs.size(); ++i) {
                const int first = runs[i].block + 200 * s;
                const std::string ports = std::to_string(first) + "-" + std::to_string(first + 199);
                for (auto [medium, type] : {std::pair{"audio", audioType}, std::pair{"video", videoType}})
                    script += "    udp sport " + ports + " @th,64,2 2 @th,73,7 " + std::to_string(type) +
                              " counter name c" + std::to_string(i) + "_" + medium + "\n";
            }
            script += "  }\n}\n";
            wire->nft(s, "delete table inet kvwire");
            if (!wire->nft(s, script)) return false;
        }
        return true;
    }

    // Every counter of a side's table: name -> packets.
    std::map<std::string, long> Counters(int s) {
        std::map<std::string, long> found;
        std::istringstream text(ShOut(wire->in(s) + "nft list counters table inet kvwire 2>/dev/null"));
        std::string line, name;
        while (std::getline(text, line)) {
            const auto counter = line.find("counter ");
            if (counter != std::string::npos && line.find('{') != std::string::npos) {
                name = line.substr(counter + 8, line.find(' ', counter + 8) - counter - 8);
                continue;
            }
            const auto packets = line.find("packets ");
            if (packets != std::string::npos && !name.empty())
                found[name] = std::atol(line.c_str() + packets + 8);
        }
        return found;
    }

    // A side's UDP sockets as the kernel lists them, read once for every call.
    std::string UdpTable(int s) { return ShOut(wire->in(s) + "cat /proc/net/udp"); }

    // Bytes that reached a side's sockets in a call's port block and wait there to be read, from
    // the side's UdpTable.
    long Unread(int s, const CallRun& run, const std::string& udpTable) {
        const int first = run.block + 200 * s;
        long unread = 0;
        for (const kvsupport::UdpTableEntry& socket : kvsupport::ParseUdpTable(udpTable)) {
            if (socket.port >= first && socket.port < first + 200) unread += socket.unread;
        }
        return unread;
    }

    int PicturesPerSecond(int s, const std::string& leg) {
        return StatisticsNumber(side(s).bridge->request("GetVideoStatistics", {leg}, {}, 20s).text, "FPS_RX");
    }

    // With ICE, each side's accept step has ended for every leg it still has (or the wait's bound
    // passed): only then do the channels bind and the media follow what was asked.
    void AwaitIceEnd(const std::vector<CallRun>& runs) {
        const auto ended = [&](int s, const CallRun& run) {
            std::ifstream in(side(s).home / "Library/Logs/KestrelvaneMediaGIPSVideo_Ice.log");
            const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return log.find("[ICE] leg=\"" + run.leg + "\" CMediaLeg::IceAccept finished") !=
                   std::string::npos;
        };
        const bool all = PumpUntil(a, b, 40s, [&] {
            for (const CallRun& run : runs) {
                for (int s = 0; s < 2; ++s) {
                    // A side whose peer left while ICE ran ends ICE only at the agent's timeout.
                    // A leg whose side had STUN turned off runs without ICE, and its peer's ICE ends
                    // at once for want of candidates.
                    if (run.model.side[s].leg && run.model.side[1 - s].leg && !run.withoutIce &&
                        !ended(s, run))
                        return false;
                }
            }
            return true;
        });
        EXPECT_TRUE(all) << "ICE did not end everywhere";
    }

    void Round(bool ice, const std::vector<Sequence>& sequences);

    int audioType = -1;
    int videoType = -1;
};

void LegState::Round(bool ice, const std::vector<Sequence>& sequences) {
    for (int s = 0; s < 2; ++s) ASSERT_TRUE(UseIce(s, ice));
    const std::string mode = ice ? "ice" : "plain";
    std::vector<CallRun> runs;
    for (const Sequence& sequence : sequences) {
        CallRun run;
        run.sequence = &sequence;
        run.leg = mode + "-" + std::to_string(runs.size());
        run.block = kFirstPort + kBlock * int(runs.size());
        runs.push_back(run);
    }
    // Calls set up one after the other, each followed at once by its calls at 0 s (with ICE the
    // checks have only begun); the later calls at their times.
    struct Due {
        Clock::time_point when;
        CallRun* run;
        Step step;
    };
    std::vector<Due> due;
    for (CallRun& run : runs) {
        SetUpCall(run, ice);
        for (const Step& step : run.sequence->steps) {
            if (step.at == 0) {
                if (auto done = Do(run, step); !done) run.failures += std::string(done.message()) + "\n";
            } else {
                due.push_back({run.setUp + std::chrono::milliseconds(int(step.at * 1000)), &run, step});
            }
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const Due& x, const Due& y) { return x.when < y.when; });
    for (const Due& d : due) {
        while (Clock::now() < d.when) Pump(a, b, 20ms);
        if (auto done = Do(*d.run, d.step); !done) d.run->failures += std::string(done.message()) + "\n";
    }
    ASSERT_GE(audioType, 0);
    ASSERT_GE(videoType, 0);
    ASSERT_TRUE(Count(runs)) << "nft refused the counters";
    if (ice) AwaitIceEnd(runs);
    // A rate covers the second before it was read, and a resumed picture waits for a key picture.
    Pump(a, b, 2s);

    std::map<std::string, long> from[2] = {Counters(0), Counters(1)};
    std::vector<int> most[2] = {std::vector<int>(runs.size(), 0), std::vector<int>(runs.size(), 0)};
    std::vector<long> unread[2] = {std::vector<long>(runs.size(), 0), std::vector<long>(runs.size(), 0)};
    const auto judgedUntil = Clock::now() + kJudged;
    for (int round = 0; round < kJudgedRounds || Clock::now() < judgedUntil; ++round) {
        Pump(a, b, 300ms);
        const std::string tables[2] = {UdpTable(0), UdpTable(1)};
        for (std::size_t i = 0; i < runs.size(); ++i) {
            for (int s = 0; s < 2; ++s) {
                if (!runs[i].model.side[s].leg) continue;
                most[s][i] = std::max(most[s][i], PicturesPerSecond(s, runs[i].leg));
                unread[s][i] = std::max(unread[s][i], Unread(s, runs[i], tables[s]));
            }
        }
    }
    std::map<std::string, long> to[2] = {Counters(0), Counters(1)};
    // Where the receiver falls behind its socket, a side that is to show none must come to none
    // once what waited for it has been read; one that shows pictures it should not goes on showing
    // them, as long as its peer sends. Elsewhere none may be counted in the window at all.
    std::vector<bool> settles[2] = {std::vector<bool>(runs.size(), true),
                                    std::vector<bool>(runs.size(), true)};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        for (int s = 0; s < 2; ++s) {
            if (!runs[i].model.side[s].leg || runs[i].model.Shows(s) || most[s][i] == 0) continue;
            if (!kDecodesBehindTheWire)
                settles[s][i] = false;
            else
                settles[s][i] = PumpUntil(a, b, 30s, [&] { return PicturesPerSecond(s, runs[i].leg) == 0; });
        }
    }

    for (std::size_t i = 0; i < runs.size(); ++i) {
        const CallRun& run = runs[i];
        SCOPED_TRACE(mode + " " + run.leg + " " + run.sequence->name);
        EXPECT_TRUE(run.failures.empty()) << run.failures;
        for (int s = 0; s < 2; ++s) {
            const std::string who = s == 0 ? "a" : "b";
            const long audio =
                to[s]["c" + std::to_string(i) + "_audio"] - from[s]["c" + std::to_string(i) + "_audio"];
            const long video =
                to[s]["c" + std::to_string(i) + "_video"] - from[s]["c" + std::to_string(i) + "_video"];
            const std::string figures = who + " sent " + std::to_string(audio) + " audio and " +
                                        std::to_string(video) + " video packets, showed at most " +
                                        std::to_string(most[s][i]) + " pictures a second with up to " +
                                        std::to_string(unread[s][i]) + " bytes waiting on its sockets";
            // Pictures counted in the window where none may be shown came from before it.
            const char* late =
                kDecodesBehindTheWire && !run.model.Shows(s) && most[s][i] > 0 ? " (decoded late)" : "";
            std::printf("%s %-45s %s%s\n", run.leg.c_str(), run.sequence->name.c_str(), figures.c_str(),
                        late);
            // A side whose peer left while ICE ran sends once its ICE fails, at the agent's timeout.
            const bool judgeWire = !(ice && !run.model.side[1 - s].leg);
            if (judgeWire) {
                if (run.model.SendsAudio(s))
                    EXPECT_GT(audio, kAudioSent) << who << " sends audio; " << figures;
                else
                    EXPECT_LE(audio, kNothingSent) << who << " sends no audio; " << figures;
                if (run.model.SendsVideo(s))
                    EXPECT_GT(video, kVideoSent) << who << " sends pictures; " << figures;
                else
                    EXPECT_LE(video, kNothingSent) << who << " sends no pictures; " << figures;
            }
            if (run.model.Shows(s))
                EXPECT_GT(most[s][i], 0) << who << " shows pictures; " << figures;
            else
                EXPECT_TRUE(settles[s][i])
                    << who << " shows no pictures"
                    << (kDecodesBehindTheWire ? " once it has read what came before; " : "; ") << figures;
        }
    }
    for (const CallRun& run : runs) {
        for (int s = 0; s < 2; ++s) {
            if (run.model.side[s].leg) side(s).bridge->request("DestroyLeg", {run.leg}, {}, 20s);
        }
    }
    for (int s = 0; s < 2; ++s) wire->nft(s, "delete table inet kvwire");
}

// b's calls unless a's are named; all at 0 s unless timed.
Step B(Kind k, double at = 0) {
    return Step{at, 1, k};
}
Step A(Kind k, double at = 0) {
    return Step{at, 0, k};
}

const std::vector<Sequence> kFirst = {
    {"never activated", {}, {}},
    {"activated, deactivated 1 s later", {}, {B(Kind::Activate), B(Kind::Deactivate, 1)}},
    {"deactivated, then held and resumed",
     {},
     {B(Kind::Activate), B(Kind::Deactivate), B(Kind::Hold), B(Kind::Resume)}},
    {"video off while held", {}, {B(Kind::Activate), B(Kind::Hold), B(Kind::VideoOff), B(Kind::Resume)}},
    {"peer's video inactive, then held and resumed",
     {},
     {B(Kind::Activate), A(Kind::OfferInactive), B(Kind::Hold), B(Kind::Resume)}},
    {"deactivated, the same offer again", {}, {B(Kind::Activate), B(Kind::Deactivate), A(Kind::Offer)}},
    {"video off, the same offer again", {}, {B(Kind::Activate), B(Kind::VideoOff), A(Kind::Offer)}},
    {"activated before the exchange, STUN off, deactivated",
     {B(Kind::Activate), B(Kind::StunOff), B(Kind::Deactivate)},
     {}},
    {"a offers to listen only", {}, {B(Kind::Activate), A(Kind::OfferRecvonly)}},
    {"b offers to listen only", {}, {B(Kind::Activate), B(Kind::OfferRecvonly, 0.3)}},
    {"a holds as a standard peer does, then resumes",
     {},
     {B(Kind::Activate), A(Kind::OfferSendonly), A(Kind::Offer, 1)}},
    {"b holds as a standard peer does", {}, {B(Kind::Activate), B(Kind::OfferSendonly, 0.3)}},
    {"video off, camera stopped and started",
     {},
     {B(Kind::Activate), B(Kind::VideoOff), B(Kind::CameraCycle, 0.3)}},
    // Last: the video channel that the peer's video makes takes its ports from the range the bridge
    // was given last, which must be this call's own.
    {"video off on a call without video, then a offers video",
     {},
     {B(Kind::Activate), B(Kind::VideoOff), A(Kind::Offer, 0.3)},
     true},
};

const std::vector<Sequence> kSecond = {
    {"activated, deactivated, activated", {}, {B(Kind::Activate), B(Kind::Deactivate), B(Kind::Activate)}},
    {"video off and on", {}, {B(Kind::Activate), B(Kind::VideoOff, 0.3), B(Kind::VideoOn, 1)}},
    {"camera stopped and started", {}, {B(Kind::Activate), B(Kind::CameraCycle, 0.3)}},
    {"offered again", {}, {B(Kind::Activate), A(Kind::Offer, 0.3)}},
    {"offered again, video inactive", {}, {B(Kind::Activate), A(Kind::OfferInactive)}},
    {"b holds and resumes, offering each time",
     {},
     {B(Kind::Activate), B(Kind::Hold), B(Kind::Offer), B(Kind::Resume, 1), B(Kind::Offer, 1)}},
    {"a holds and resumes, offering each time",
     {},
     {B(Kind::Activate), A(Kind::Hold), A(Kind::Offer), A(Kind::Resume, 1), A(Kind::Offer, 1)}},
    {"b holds, a offers", {}, {B(Kind::Activate), B(Kind::Hold), A(Kind::Offer, 0.3)}},
    {"leg destroyed", {}, {B(Kind::Activate), B(Kind::Destroy, 0.3)}},
};

// Seeded: the same calls every run. Each call's four calls at 0, 0.3, 1 and 2 s.
std::vector<Sequence> RandomSequences(unsigned seed, int count) {
    const Step kinds[] = {B(Kind::Activate), B(Kind::Deactivate), B(Kind::VideoOff),
                          B(Kind::VideoOn),  B(Kind::Hold),       B(Kind::Resume),
                          B(Kind::Offer),    A(Kind::Offer),      A(Kind::OfferInactive),
                          A(Kind::Hold),     A(Kind::Resume),     B(Kind::CameraCycle)};
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kinds) - 1);
    std::vector<Sequence> sequences;
    for (int n = 0; n < count; ++n) {
        Sequence sequence{"random " + std::to_string(n) + ":", {}, {}};
        for (double at : {0.0, 0.3, 1.0, 2.0}) {
            Step step = kinds[pick(random)];
            step.at = at;
            sequence.steps.push_back(step);
            sequence.name += std::string(" ") + (step.side ? "b." : "a.") + Text(step.kind);
        }
        sequences.push_back(sequence);
    }
    return sequences;
}

}  // namespace

TEST_F(LegState, SequencesOfTheFaultsFollowTheState) {
    for (bool ice : {false, true}) ASSERT_NO_FATAL_FAILURE(Round(ice, kFirst));
}

TEST_F(LegState, OtherSequencesFollowTheState) {
    for (bool ice : {false, true}) ASSERT_NO_FATAL_FAILURE(Round(ice, kSecond));
}

TEST_F(LegState, RandomSequencesFollowTheState) {
    const std::vector<Sequence> sequences = RandomSequences(64, 8);
    for (bool ice : {false, true}) ASSERT_NO_FATAL_FAILURE(Round(ice, sequences));
}
