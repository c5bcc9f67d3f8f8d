// The leg's offer-answer exchange on its own: each transition reached from a new leg by a path of
// events, then what the peer's descriptions are taken as, by their directions, crypto suites and
// origins.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MediaDesc.h"
#include "OfferAnswer.h"
#include "SessionDesc.h"

using namespace quorvant::avcore;
using quorvant::util::SocketAddress;
using S = OfferAnswer::State;
using E = OfferAnswer::Event;
using A = OfferAnswer::Action;

namespace {

// Short names keep each row of the table below readable as one step of the exchange.
constexpr E kRead = E::Read, kAnswerable = E::PeerAnswerable, kNotAnswerable = E::PeerNotAnswerable,
            kGivesWay = E::PeerGivesWay, kChange = E::OwnChange;

// One step of the exchange and the way to reach it. The path {kRead, kChange} takes a new leg from
// Changed to OfferOut and on to OfferOutChanged, which must equal the from field before the event
// is tried.
struct TransitionCase {
    const char* name;
    std::vector<E> path;  // from a new leg to the state the case starts in
    S from;
    E event;
    A action;
    S to;
};

class OfferAnswerTransitions : public ::testing::TestWithParam<TransitionCase> {};

// OfferOutChanged remembers that our side changed after the offer was read. The peer's answer then
// leads to Changed instead of Stable, so the next read gives a new offer and not a refresh. When
// offers cross, kNotAnswerable drops ours and leaves us owing an answer, while kGivesWay keeps
// ours out and the state as it was.
const TransitionCase kTransitions[] = {
    // The first read offers our side; a read with nothing changed since offers the last read again.
    {"FirstReadOffers", {}, S::Changed, kRead, A::GiveOffer, S::OfferOut},
    {"ReadAfterTheAnswerRefreshes", {kRead, kAnswerable}, S::Stable, kRead, A::GiveRefresh, S::OfferOut},
    {"ReadAfterOurAnswerRefreshes", {kAnswerable, kRead}, S::Stable, kRead, A::GiveRefresh, S::OfferOut},
    {"OfferReadTwiceRefreshes", {kRead}, S::OfferOut, kRead, A::GiveRefresh, S::OfferOut},
    {"ChangeWhileOfferOutOffersAgain",
     {kRead, kChange},
     S::OfferOutChanged,
     kRead,
     A::GiveOffer,
     S::OfferOut},
    {"ReadAnswersTheOwedOffer", {kAnswerable}, S::AnswerOwed, kRead, A::GiveAnswer, S::Stable},
    // With no offer of ours out, anything from the peer is its offer.
    {"PeerOffersWhenStable", {kRead, kAnswerable}, S::Stable, kAnswerable, A::TakeOffer, S::AnswerOwed},
    {"PeerOffersWhenStableNotAnswerable",
     {kRead, kAnswerable},
     S::Stable,
     kNotAnswerable,
     A::TakeOffer,
     S::AnswerOwed},
    {"PeerOffersWhenStableCrossing", {kRead, kAnswerable}, S::Stable, kGivesWay, A::TakeOffer, S::AnswerOwed},
    {"PeerOffersFirst", {}, S::Changed, kAnswerable, A::TakeOffer, S::AnswerOwed},
    {"PeerOffersAfterOurChange",
     {kAnswerable, kRead, kChange},
     S::Changed,
     kNotAnswerable,
     A::TakeOffer,
     S::AnswerOwed},
    {"PeerOffersAfterOurChangeCrossing",
     {kAnswerable, kRead, kChange},
     S::Changed,
     kGivesWay,
     A::TakeOffer,
     S::AnswerOwed},
    {"NewerOfferReplacesTheOwed", {kAnswerable}, S::AnswerOwed, kAnswerable, A::TakeOffer, S::AnswerOwed},
    {"NewerOfferReplacesTheOwedNotAnswerable",
     {kAnswerable},
     S::AnswerOwed,
     kNotAnswerable,
     A::TakeOffer,
     S::AnswerOwed},
    {"NewerOfferReplacesTheOwedCrossing",
     {kAnswerable},
     S::AnswerOwed,
     kGivesWay,
     A::TakeOffer,
     S::AnswerOwed},
    // With our offer out: its answer, or a crossing offer.
    {"PeerAnswers", {kRead}, S::OfferOut, kAnswerable, A::TakeAnswer, S::Stable},
    {"PeerAnswersAnOfferOvertakenByAChange",
     {kRead, kChange},
     S::OfferOutChanged,
     kAnswerable,
     A::TakeAnswer,
     S::Changed},
    {"GlareOursGivesWay", {kRead}, S::OfferOut, kNotAnswerable, A::TakeOffer, S::AnswerOwed},
    {"GlareOursGivesWayAfterAChange",
     {kRead, kChange},
     S::OfferOutChanged,
     kNotAnswerable,
     A::TakeOffer,
     S::AnswerOwed},
    {"GlareTheirsGivesWay", {kRead}, S::OfferOut, kGivesWay, A::TakeCrossing, S::OfferOut},
    {"GlareTheirsGivesWayAfterAChange",
     {kRead, kChange},
     S::OfferOutChanged,
     kGivesWay,
     A::TakeCrossing,
     S::OfferOutChanged},
    // A change of our side.
    {"ChangeWhenStable", {kRead, kAnswerable}, S::Stable, kChange, A::None, S::Changed},
    {"ChangeTwice", {}, S::Changed, kChange, A::None, S::Changed},
    {"ChangeWhileOfferOut", {kRead}, S::OfferOut, kChange, A::None, S::OfferOutChanged},
    {"ChangeTwiceWhileOfferOut", {kRead, kChange}, S::OfferOutChanged, kChange, A::None, S::OfferOutChanged},
    {"ChangeWhileAnswerOwedGoesIntoTheAnswer", {kAnswerable}, S::AnswerOwed, kChange, A::None, S::AnswerOwed},
};

}  // namespace

TEST_P(OfferAnswerTransitions, Moves) {
    const TransitionCase& row = GetParam();
    OfferAnswer exchange;
    // Actions on the way are not checked here, because each step used in a path is also the event
    // of a row of its own.
    for (E event : row.path) exchange.On(event);
    // Stops the case when the path ends elsewhere, since the checks below would then be about the
    // wrong state.
    ASSERT_EQ(exchange.GetState(), row.from) << OfferAnswer::Name(exchange.GetState());
    // Peek has to come before On, which moves the state. Both must name the same action for the
    // same event.
    EXPECT_EQ(exchange.Peek(row.event), row.action);
    EXPECT_EQ(exchange.GetState(), row.from) << "a look moves nothing";
    EXPECT_EQ(exchange.On(row.event), row.action) << OfferAnswer::Name(row.action);
    EXPECT_EQ(exchange.GetState(), row.to) << OfferAnswer::Name(exchange.GetState());
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, OfferAnswerTransitions, ::testing::ValuesIn(kTransitions),
                         [](const auto& tp) { return std::string(tp.param.name); });

// The cases above cover every state and event of the table, each once.
TEST(OfferAnswerTable, EveryStateAndEventOnce) {
    // Sets of state and event pairs. Stable with kRead has two rows above, reached through the
    // peer's answer and through ours; they merge into one pair in cases. A pair repeated in kTable
    // itself is reported by the insert below.
    std::set<std::pair<int, int>> cases, table;
    for (const TransitionCase& row : kTransitions) cases.insert({int(row.from), int(row.event)});
    for (std::size_t i = 0; i < OfferAnswer::kTableSize; ++i) {
        const auto& row = OfferAnswer::kTable[i];
        EXPECT_TRUE(table.insert({int(row.from), int(row.event)}).second) << "row " << i << " twice";
    }
    // Five states times five events gives 25 distinct pairs, so the table has no gap. The
    // comparison after it then fails if a table row has no test case, or a test case no table row.
    EXPECT_EQ(table.size(), 5u * 5u);
    EXPECT_EQ(cases, table);
}

namespace {

constexpr auto SR = MEDIA_DIRECTION_SENDRECV, SO = MEDIA_DIRECTION_SENDONLY, RO = MEDIA_DIRECTION_RECVONLY,
               IN = MEDIA_DIRECTION_INACTIVE;

// Rows fill this by position, so the order of the fields matters: {SO, IN, -1, -1, false, 8, 1} is
// a held call with origin id 8 and version 1. The defaults let a row give only the two directions,
// and make both sides share id 7 and version 1 unless it says otherwise.
struct Sections {
    _spd_media_direction audio, video;
    int audioSuite = SRTP_FORMAT_NONE, videoSuite = SRTP_FORMAT_NONE;
    bool videoRefused = false;
    uint32_t id = 7, version = 1;
};

// Builds a description with one audio and one video section, without codec or engine behind it, so
// the rules are tested on directions, suites, ports and origins alone.
SessionDesc Describe(const Sections& s) {
    SessionDesc description(nullptr, SocketAddress::from("192.0.2.10"), nullptr, s.id, s.version,
                            AV_QUALITY_NOT_SET, AV_QUALITY_NOT_SET, {}, {});
    const auto add = [&](_sdp_media_type type, _spd_media_direction direction, int suite, const char* at) {
        auto section = std::make_shared<MediaDesc>(
            nullptr, type, direction, "RTP/AVP", SocketAddress::from(at), AV_QUALITY_NOT_SET, PayloadOrder());
        // A section with no suite is left as constructed, without any SRTP call, and so stands for
        // a description that carries no crypto.
        if (suite != SRTP_FORMAT_NONE) section->enableSRTP(true, suite);
        description.addMediaDesc(section);
    };
    add(MEDIA_TYPE_AUDIO, s.audio, s.audioSuite, "192.0.2.10:50000");
    // Port 0 is how a description refuses a medium; the section stays in place, still with its
    // direction.
    add(MEDIA_TYPE_VIDEO, s.video, s.videoSuite, s.videoRefused ? "192.0.2.10:0" : "192.0.2.10:50002");
    return description;
}

}  // namespace

// RFC 3264 6.1, every pair of directions.
TEST(OfferAnswerRules, DirectionAnswers) {
    const struct {
        _spd_media_direction offered;
        std::vector<_spd_media_direction> answers;
    } rows[] = {{SR, {SR, SO, RO, IN}}, {SO, {RO, IN}}, {RO, {SO, IN}}, {IN, {IN}}};
    // All sixteen pairs are tried, so a pair wrongly allowed fails as surely as one wrongly
    // refused. For an offered SO, RO and IN must pass, SR and SO must not.
    for (const auto& row : rows) {
        for (auto answered : {SR, SO, RO, IN}) {
            const bool allowed =
                std::find(row.answers.begin(), row.answers.end(), answered) != row.answers.end();
            EXPECT_EQ(DirectionAnswers(row.offered, answered), allowed)
                << format_sdp_media_direction(row.offered) << " answered "
                << format_sdp_media_direction(answered);
        }
    }
}

// What the peer's description is taken as, while our offer is out.
TEST(OfferAnswerRules, PeerEvent) {
    // Directions are weighed before origins. In the first row the peer's id 9 is above our 7, yet
    // RO and IN both answer SR, so it is an answer. In the refresh row RO and SO do not answer our
    // IN, but our IN answers both of them, which also counts. With SO on both sides neither
    // answers the other; id 8 then beats id 7 whatever the versions, and with equal ids version 6
    // beats 5.
    const struct {
        const char* name;
        Sections ours, theirs;
        E event;
    } rows[] = {
        {"answer to sendrecv", {SR, SR}, {RO, IN, SRTP_FORMAT_NONE, SRTP_FORMAT_NONE, false, 9}, kAnswerable},
        {"answer to a hold", {SO, IN}, {RO, IN}, kAnswerable},
        {"refused video answers anything",
         {SO, IN},
         {RO, SR, SRTP_FORMAT_NONE, SRTP_FORMAT_NONE, true},
         kAnswerable},
        // Ours answers theirs, so the peer takes ours as its answer, and we take theirs as ours.
        {"their change crosses our refresh", {IN, IN}, {RO, SO}, kAnswerable},
        {"our hold crosses their refresh", {SO, IN}, {SR, SR}, kAnswerable},
        // Neither answers the other: the higher origin stands.
        {"both hold, ours higher", {SO, IN, -1, -1, false, 8, 1}, {SO, IN, -1, -1, false, 7, 5}, kGivesWay},
        {"both hold, theirs higher",
         {SO, IN, -1, -1, false, 7, 5},
         {SO, IN, -1, -1, false, 8, 1},
         kNotAnswerable},
        {"both hold, one session, ours later",
         {SO, IN, -1, -1, false, 7, 6},
         {SO, IN, -1, -1, false, 7, 5},
         kGivesWay},
    };
    for (const auto& row : rows) {
        const SessionDesc ours = Describe(row.ours), theirs = Describe(row.theirs);
        EXPECT_EQ(OfferAnswer::PeerEvent(&ours, theirs), row.event) << row.name;
    }
    // With no description of ours there is nothing to compare directions or origins with. In the
    // table above, kAnswerable on a new leg means TakeOffer, so the peer's first description is
    // still taken as an offer.
    const SessionDesc theirs = Describe({SO, SO});
    EXPECT_EQ(OfferAnswer::PeerEvent(nullptr, theirs), kAnswerable) << "before our first description";
}

// RFC 4568 6: the answer's suite is one we offered.
TEST(OfferAnswerRules, AnswerCryptoSuite) {
    // Audio and video offer different suites on purpose, so the check has to go section by
    // section. Answering audio with k80 is refused although video offered k80, and video with k32
    // although audio offered it. Crypto missing on either side is no error to this check.
    constexpr int k32 = AES_CM_128_HMAC_SHA1_32, k80 = AES_CM_128_HMAC_SHA1_80, kNone = SRTP_FORMAT_NONE;
    const struct {
        const char* name;
        int ourAudio, ourVideo, theirAudio, theirVideo;
        bool refused;
    } rows[] = {
        {"the offered suites", k32, k80, k32, k80, false},
        {"audio answered with another suite", k32, k80, k80, k80, true},
        {"video answered with another suite", k32, k80, k32, k32, true},
        {"no crypto in the answer", k32, k80, kNone, kNone, false},
        {"no crypto offered", kNone, kNone, k80, k32, false},
    };
    for (const auto& row : rows) {
        const SessionDesc ours = Describe({SR, SR, row.ourAudio, row.ourVideo});
        const SessionDesc theirs = Describe({SR, SR, row.theirAudio, row.theirVideo});
        const std::string error = AnswerCryptoError(ours, theirs);
        // Only whether there is an error text is compared, so its wording can change without
        // breaking the test.
        EXPECT_EQ(!error.empty(), row.refused) << row.name << ": " << error;
    }
}
