// Two legs of one facade exchanging descriptions as two pages and the bridge between them do: each
// description read is sent and taken at once, or two cross. After every description sent, its
// directions say what an offer or an answer must (RFC 3264 6.1) and its version says whether it
// changed (RFC 3264 8); at the end of each life, audio and pictures flow both ways. Also the answer
// whose crypto suite was never offered, refused.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "DirectionModel.h"
#include "MediaDesc.h"
#include "VideoCallSupport.h"

// A namespace of its own: the folder's tests share one unity source.
namespace legexchange {

using namespace videotest;
using legtest::ServeUntil;
using quorvant::avcore::_spd_media_direction;
using quorvant::avcore::MEDIA_DIRECTION_INACTIVE;
using quorvant::avcore::MEDIA_DIRECTION_RECVONLY;
using quorvant::avcore::MEDIA_DIRECTION_SENDONLY;
using quorvant::avcore::MEDIA_DIRECTION_SENDRECV;
using quorvant::avcore::MEDIA_SIDE_BOTH;
using quorvant::avcore::MEDIA_SIDE_VIDEO;
using quorvant::avcore::MEDIA_TYPE_AUDIO;
using quorvant::avcore::MEDIA_TYPE_VIDEO;

constexpr auto SR = MEDIA_DIRECTION_SENDRECV;
constexpr auto SO = MEDIA_DIRECTION_SENDONLY;
constexpr auto RO = MEDIA_DIRECTION_RECVONLY;
constexpr auto IN = MEDIA_DIRECTION_INACTIVE;

enum class Version { Any, Same, Higher };

// The two legs and the last description each sent.
struct Call {
    VideoPage page;
    CMediaLegPtr legs[2] = {page.Leg("a"), page.Leg("b")};
    std::string sent[2];  // the last description each sent

    CMediaLeg& Leg(int who) { return *legs[who]; }
    // `who` reads its description; answers the text read.
    std::string Read(int who) { return Leg(who).GetLocalSDP()->asXML(); }
    void Take(int who, const std::string& text) {
        quorvant::avcore::ViECodecPtr codec(page.av->GetVideoEngine());
        Leg(who).SetRemoteSdp(SessionDesc::fromString(codec, text, quorvant::avcore::SDP_FORMAT_XML));
    }
};

SessionDescPtr Parse(const std::string& text) {
    return SessionDesc::fromString(nullptr, text, quorvant::avcore::SDP_FORMAT_XML);
}

int Direction(const std::string& text, int type) {
    return int(Parse(text)->mediaFor(type)->direction());
}

unsigned long VersionOf(const std::string& text) {
    return std::stoul(Parse(text)->sessionVersion());
}

const char* Name(int direction) {
    return quorvant::avcore::format_sdp_media_direction(direction);
}

// What a description sent must say: its directions, and its version against the last one that leg
// sent.
void ExpectSent(const std::string& before, const std::string& text, _spd_media_direction audio,
                _spd_media_direction video, Version version) {
    EXPECT_EQ(Direction(text, MEDIA_TYPE_AUDIO), audio)
        << "audio " << Name(Direction(text, MEDIA_TYPE_AUDIO));
    EXPECT_EQ(Direction(text, MEDIA_TYPE_VIDEO), video)
        << "video " << Name(Direction(text, MEDIA_TYPE_VIDEO));
    if (version == Version::Same) {
        EXPECT_EQ(text, before) << "an unchanged description";
    } else if (version == Version::Higher) {
        EXPECT_EQ(VersionOf(text), VersionOf(before) + 1) << text;
    }
}

// Audio packets and pictures each leg receives rise.
void ExpectMediaBothWays(Call& call) {
    auto& page = call.page;
    const auto received = [&](int who) { return page.Counters(call.Leg(who)).rtpReceived; };
    const auto frames = [&](int who) { return page.render->Frames(page.VideoId(call.Leg(who))); };
    const uint64_t audio0 = received(0), audio1 = received(1);
    const size_t video0 = frames(0), video1 = frames(1);
    ServeUntil(
        [&] {
            return received(0) > audio0 + 50 && received(1) > audio1 + 50 && frames(0) > video0 + 10 &&
                   frames(1) > video1 + 10;
        },
        20000);
    EXPECT_GT(received(0), audio0 + 50) << "audio to a";
    EXPECT_GT(received(1), audio1 + 50) << "audio to b";
    EXPECT_GT(frames(0), video0 + 10) << "pictures to a";
    EXPECT_GT(frames(1), video1 + 10) << "pictures to b";
}

constexpr int A = 0, B = 1;

// One step of a life.
struct Step {
    enum Kind { Send, Cross, Hold, Resume, HoldVideo, ResumeVideo, Srtp } kind;
    int who = A;
    // For Send: the directions and version of the description sent; for Cross: those of a's, and
    // b's directions below.
    _spd_media_direction audio = SR, video = SR;
    Version version = Version::Any;
    _spd_media_direction audioB = SR, videoB = SR;
};

Step Send(int who, _spd_media_direction audio, _spd_media_direction video, Version version = Version::Any) {
    return {Step::Send, who, audio, video, version};
}
// a's and b's read at once, and each taken by the other.
Step Cross(_spd_media_direction audioA, _spd_media_direction videoA, _spd_media_direction audioB,
           _spd_media_direction videoB, Version version) {
    return {Step::Cross, A, audioA, videoA, version, audioB, videoB};
}
Step Do(Step::Kind kind, int who) {
    return {kind, who};
}

struct LifeCase {
    const char* name;
    std::vector<Step> steps;
};

class LegExchange : public ::testing::TestWithParam<LifeCase> {};

void Apply(Call& call, const Step& step) {
    switch (step.kind) {
        case Step::Send: {
            const std::string text = call.Read(step.who);
            ExpectSent(call.sent[step.who], text, step.audio, step.video, step.version);
            call.sent[step.who] = text;
            call.Take(1 - step.who, text);
            break;
        }
        case Step::Cross: {
            const std::string texts[2] = {call.Read(A), call.Read(B)};
            for (int who : {A, B}) {
                SCOPED_TRACE(who == A ? "a's" : "b's");
                ExpectSent(call.sent[who], texts[who], who == A ? step.audio : step.audioB,
                           who == A ? step.video : step.videoB, step.version);
                call.sent[who] = texts[who];
            }
            call.Take(B, texts[A]);
            call.Take(A, texts[B]);
            break;
        }
        case Step::Hold:
        case Step::Resume:
            call.Leg(step.who).Hold(step.kind == Step::Hold, MEDIA_SIDE_BOTH);
            break;
        case Step::HoldVideo:
        case Step::ResumeVideo:
            call.Leg(step.who).Hold(step.kind == Step::HoldVideo, MEDIA_SIDE_VIDEO);
            break;
        case Step::Srtp:
            call.Leg(step.who).EnableSRTP(true);
            break;
    }
}

// Which leg's offer stood where two crossed and neither could answer the other: the higher origin.
int GlareLoser(const Call& call) {
    const auto rank = [](const std::string& text) {
        const SessionDescPtr d = Parse(text);
        return std::make_pair(std::stoull(d->sessionId()), std::stoull(d->sessionVersion()));
    };
    return rank(call.sent[A]) > rank(call.sent[B]) ? B : A;
}

// A call between a and b, a offering, then the case's steps; media flow both ways at the end.
TEST_P(LegExchange, EveryDescriptionOffersOrAnswersAsItMust) {
    Call call;
    ASSERT_TRUE(call.Leg(A).GetVideoChannel() && call.Leg(B).GetVideoChannel());
    int n = 0;
    bool active = false;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        Apply(call, step);
        // Both pages activate once the first offer is answered.
        if (!active && !call.sent[A].empty() && !call.sent[B].empty()) {
            call.Leg(A).Activate(false);
            call.Leg(B).Activate(false);
            active = true;
        }
    }
    ExpectMediaBothWays(call);
}

INSTANTIATE_TEST_SUITE_P(
    Lives, LegExchange,
    ::testing::Values(
        // The answerer reads its description again and sends it: an unchanged offer, which a answers;
        // b's hold and resume are then offers of their own, and a's replies answers.
        LifeCase{"RefreshByTheAnswererThenHoldAndResume",
                 {Send(A, SR, SR), Send(B, SR, SR), Send(B, SR, SR, Version::Same), Send(A, SR, SR),
                  Do(Step::Hold, B), Send(B, SO, IN, Version::Higher), Send(A, RO, IN, Version::Higher),
                  Do(Step::Resume, B), Send(B, SR, SR, Version::Higher), Send(A, SR, SR, Version::Higher)}},
        // a's reply to b's resume holds a's video: b takes it as the answer, so b's next read is its
        // offer once more, not an answer narrowed by a's.
        LifeCase{"TheReplyToAResumeIsAnAnswer",
                 {Send(A, SR, SR), Send(B, SR, SR), Send(B, SR, SR, Version::Same), Send(A, SR, SR),
                  Do(Step::Hold, B), Send(B, SO, IN, Version::Higher), Send(A, RO, IN, Version::Higher),
                  Do(Step::Resume, B), Send(B, SR, SR, Version::Higher), Do(Step::HoldVideo, A),
                  Send(A, SR, IN, Version::Higher), Send(B, SR, SR, Version::Same), Do(Step::ResumeVideo, A),
                  Send(A, SR, SR, Version::Higher), Send(B, SR, SR, Version::Same)}},
        // The answerer of the last exchange reads again after a's offer was answered, twice over.
        LifeCase{"RefreshesOnBothSides",
                 {Send(A, SR, SR), Send(B, SR, SR), Send(A, SR, SR), Send(B, SR, SR, Version::Same),
                  Send(B, SR, SR, Version::Same), Send(A, SR, SR, Version::Same), Do(Step::Hold, A),
                  Send(A, SO, IN, Version::Higher), Send(B, RO, IN, Version::Higher), Do(Step::Resume, A),
                  Send(A, SR, SR, Version::Higher), Send(B, SR, SR, Version::Higher)}},
        // a's hold crosses b's refresh: each takes the other's as its answer; a's resume is then an
        // offer.
        LifeCase{"HoldCrossesARefresh",
                 {Send(A, SR, SR), Send(B, SR, SR), Do(Step::Hold, A), Cross(SO, IN, SR, SR, Version::Any),
                  Do(Step::Resume, A), Send(A, SR, SR, Version::Higher), Send(B, SR, SR)}},
        // Both sides read again at once: each takes the other's unchanged offer as its answer.
        LifeCase{"RefreshesCross", {Send(A, SR, SR), Send(B, SR, SR), Cross(SR, SR, SR, SR, Version::Any)}},
        LifeCase{"RefreshesCrossThenHold",
                 {Send(A, SR, SR), Send(B, SR, SR), Cross(SR, SR, SR, SR, Version::Any), Do(Step::Hold, B),
                  Send(B, SO, IN, Version::Higher), Send(A, RO, IN, Version::Higher), Do(Step::Resume, B),
                  Send(B, SR, SR, Version::Higher), Send(A, SR, SR, Version::Higher)}},
        // SRTP on at a before the call and at b in it: b's offer names the suites b chose, and a's
        // answer takes them.
        LifeCase{"SrtpBeforeTheCallAtOneEndInItAtTheOther",
                 {Do(Step::Srtp, A), Send(A, SR, SR), Send(B, SR, SR), Do(Step::Srtp, B),
                  Send(B, SR, SR, Version::Higher), Send(A, SR, SR, Version::Higher),
                  Send(B, SR, SR, Version::Same), Send(A, SR, SR, Version::Same)}},
        // SRTP switched on at both ends, the answerer's read first: an offer of its own, answered;
        // then both sides refresh.
        LifeCase{"SrtpByTheAnswerer",
                 {Send(A, SR, SR), Send(B, SR, SR), Do(Step::Srtp, A), Do(Step::Srtp, B),
                  Send(B, SR, SR, Version::Higher), Send(A, SR, SR, Version::Higher),
                  Send(B, SR, SR, Version::Same), Send(A, SR, SR, Version::Same), Do(Step::Hold, B),
                  Send(B, SO, IN, Version::Higher), Send(A, RO, IN, Version::Higher), Do(Step::Resume, B),
                  Send(B, SR, SR, Version::Higher), Send(A, SR, SR, Version::Higher)}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Both sides hold at once: neither offer can answer the other, the higher origin's stands and the
// other side answers it; each side's resume is then an offer.
TEST(LegGlare, BothHoldAtOnce) {
    Call call;
    for (const Step& step : {Send(A, SR, SR), Send(B, SR, SR)}) Apply(call, step);
    call.Leg(A).Activate(false);
    call.Leg(B).Activate(false);
    Apply(call, Do(Step::Hold, A));
    Apply(call, Do(Step::Hold, B));
    Apply(call, Cross(SO, IN, SO, IN, Version::Higher));
    const int loser = GlareLoser(call), winner = 1 - loser;
    SCOPED_TRACE(loser == A ? "a gave way" : "b gave way");
    // The loser answers the offer that stood; the winner's next read is its offer still.
    Apply(call, Send(loser, IN, IN, Version::Higher));
    Apply(call, Send(winner, SO, IN, Version::Same));
    Apply(call, Send(loser, IN, IN, Version::Same));
    for (int who : {A, B}) {
        SCOPED_TRACE(who == A ? "a resumes" : "b resumes");
        Apply(call, Do(Step::Resume, who));
        Apply(call, Send(who, SR, SR, Version::Higher));
        // b answers a's resume on hold still.
        Apply(call, Send(1 - who, who == A ? SO : SR, who == A ? IN : SR));
    }
    ExpectMediaBothWays(call);
}

// RFC 4568 6: an answer chooses one of the crypto lines offered. One naming a suite we did not
// offer is refused, as a bad crypto line is, and leaves the leg waiting for the answer.
TEST(LegAnswerSuite, ASuiteNeverOfferedIsRefused) {
    Call call;
    call.Leg(A).EnableSRTP(true);
    call.Leg(B).EnableSRTP(true);
    const std::string offer = call.Read(A);
    const auto offered = Parse(offer)->mediaFor(MEDIA_TYPE_AUDIO);
    ASSERT_EQ(offered->getSRTPFormat(), quorvant::avcore::AES_CM_128_HMAC_SHA1_32);
    call.Take(B, offer);
    const std::string answer = call.Read(B);
    // The answer as a peer might write it: its audio suite switched to the other one.
    SessionDescPtr other = Parse(answer);
    const auto audio = other->mediaFor(MEDIA_TYPE_AUDIO);
    audio->enableSRTP(false, -1);
    audio->enableSRTP(true, quorvant::avcore::AES_CM_128_HMAC_SHA1_80);
    try {
        call.Take(A, other->asXML());
        FAIL() << "an answer with a suite never offered was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("AES_CM_128_HMAC_SHA1_80"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(call.Leg(A).GetRemoteSdp()) << "nothing of the refused answer was taken";
    // The right answer is still taken, and the call goes on with the offered suites.
    call.Take(A, answer);
    EXPECT_TRUE(call.Leg(A).GetRemoteSdp());
    call.Leg(A).Activate(false);
    call.Leg(B).Activate(false);
    ExpectMediaBothWays(call);
}

// ---- Seeded lives ----

using Directions = kvsupport::DirectionModel<_spd_media_direction, SR, SO, RO, IN>;

// What one side's page asked, and what it read last, as RFC 3264 has it: a read after a change of
// the side offers its wish, one without offers the last read again, and an answer is the wish
// narrowed by the offer.
struct SideModel {
    bool held = false, srtp = false, changed = true;
    _spd_media_direction audio = SR, video = SR;  // the last read
    _spd_media_direction WishAudio() const { return held ? SO : SR; }
    _spd_media_direction WishVideo() const { return held ? IN : SR; }
    void Offer() {
        if (changed) audio = WishAudio(), video = WishVideo();
        changed = false;
    }
    void Answer(_spd_media_direction offeredAudio, _spd_media_direction offeredVideo) {
        audio = Directions::Narrowed(WishAudio(), offeredAudio);
        video = Directions::Narrowed(WishVideo(), offeredVideo);
        changed = false;
    }
};

// A description's text without its version.
std::string Unversioned(const std::string& text) {
    const std::string key = "sessionVersion=\"";
    const auto at = text.find(key);
    return text.substr(0, at) + text.substr(text.find('"', at + key.size()));
}

struct Life {
    Call call;
    SideModel model[2];

    // `who` reads; its description must say what the model does, its version rise by one exactly
    // when its text changed.
    std::string Read(int who) {
        const std::string text = call.Read(who);
        const std::string& before = call.sent[who];
        EXPECT_EQ(Direction(text, MEDIA_TYPE_AUDIO), model[who].audio)
            << (who == A ? "a's audio " : "b's audio ") << Name(Direction(text, MEDIA_TYPE_AUDIO));
        EXPECT_EQ(Direction(text, MEDIA_TYPE_VIDEO), model[who].video)
            << (who == A ? "a's video " : "b's video ") << Name(Direction(text, MEDIA_TYPE_VIDEO));
        if (!before.empty()) {
            const bool changed = Unversioned(text) != Unversioned(before);
            EXPECT_EQ(VersionOf(text), VersionOf(before) + (changed ? 1 : 0)) << "version";
        }
        call.sent[who] = text;
        return text;
    }
    // `who` offers and the other side answers.
    void Exchange(int who) {
        model[who].Offer();
        call.Take(1 - who, Read(who));
        model[1 - who].Answer(model[who].audio, model[who].video);
        call.Take(who, Read(1 - who));
    }
    // Both offer at once. Where either offer can answer the other, each takes the other's as its
    // answer; else the side of the lower origin answers the other's.
    void Cross() {
        model[A].Offer();
        model[B].Offer();
        const std::string offers[2] = {Read(A), Read(B)};
        call.Take(B, offers[A]);
        call.Take(A, offers[B]);
        const SideModel &ma = model[A], &mb = model[B];
        const bool settled =
            (Directions::Answers(ma.audio, mb.audio) && Directions::Answers(ma.video, mb.video)) ||
            (Directions::Answers(mb.audio, ma.audio) && Directions::Answers(mb.video, ma.video));
        if (settled) return;
        const int loser = GlareLoser(call), winner = 1 - loser;
        model[loser].Answer(model[winner].audio, model[winner].video);
        call.Take(winner, Read(loser));
    }
};

std::string Describe(const std::vector<std::string>& events) {
    std::string text;
    for (const auto& e : events) text += (text.empty() ? "" : ", ") + e;
    return text;
}

class LegLife : public ::testing::TestWithParam<unsigned> {};

// A life of a call drawn from a seed: holds and resumes on either side, the camera off and on, SRTP
// switched, exchanges started by either side (an unchanged one is a refresh) and crossing ones. Every
// description read is judged as it leaves; at the end each side on hold resumes and offers that, and
// audio and pictures flow both ways.
TEST_P(LegLife, EveryDescriptionOffersOrAnswersAsItMust) {
    const unsigned seed = GetParam();
    std::mt19937 random(seed);
    Life life;
    std::vector<std::string> events;
    SCOPED_TRACE("seed " + std::to_string(seed));
    life.Exchange(A);
    life.call.Leg(A).Activate(false);
    life.call.Leg(B).Activate(false);
    for (int i = 0; i < 16 && !HasFailure(); ++i) {
        SCOPED_TRACE("after: " + Describe(events));
        const int who = int(random() % 2);
        const char* side = who == A ? "a " : "b ";
        SideModel& m = life.model[who];
        switch (random() % 6) {
            case 0:
                m.held = !m.held;
                m.changed = true;
                life.call.Leg(who).Hold(m.held, MEDIA_SIDE_BOTH);
                events.push_back(side + std::string(m.held ? "holds" : "resumes"));
                break;
            case 1: {
                const bool on = random() % 2;
                life.call.Leg(who).SetTransmitVideo(on, false);
                events.push_back(side + std::string(on ? "camera on" : "camera off"));
                break;
            }
            case 2:
                m.srtp = !m.srtp;
                m.changed = true;
                life.call.Leg(who).EnableSRTP(m.srtp);
                events.push_back(side + std::string(m.srtp ? "SRTP on" : "SRTP off"));
                break;
            case 3:
            case 4:
                life.Exchange(who);
                events.push_back(side + std::string("offers"));
                break;
            case 5:
                life.Cross();
                events.push_back("both offer");
                break;
        }
    }
    // Each side that holds resumes and offers that, as its page does; the cameras go on.
    bool offered = false;
    for (int who : {A, B}) {
        life.call.Leg(who).SetTransmitVideo(true, false);
        if (!life.model[who].held) continue;
        life.model[who].held = false;
        life.model[who].changed = true;
        life.call.Leg(who).Hold(false, MEDIA_SIDE_BOTH);
        life.Exchange(who);
        offered = true;
    }
    if (!offered) life.Exchange(A);
    SCOPED_TRACE("life: " + Describe(events));
    ExpectMediaBothWays(life.call);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LegLife, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

}  // namespace legexchange
