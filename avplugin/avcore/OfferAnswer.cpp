#include "OfferAnswer.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include "MediaDesc.h"
#include "SessionDesc.h"

namespace quorvant::avcore {

namespace {

using S = OfferAnswer::State;
using E = OfferAnswer::Event;
using A = OfferAnswer::Action;

MediaDescPtr Section(const SessionDesc& description, int type) {
    try {
        return description.mediaFor(type);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool Refused(const MediaDesc& section) {
    return section.address() && section.address()->port() == 0;
}

const char* SuiteName(int format) {
    return format == AES_CM_128_HMAC_SHA1_80 ? "AES_CM_128_HMAC_SHA1_80" : "AES_CM_128_HMAC_SHA1_32";
}

}  // namespace

// clang-format off
const OfferAnswer::Transition OfferAnswer::kTable[] = {
    // A read answers an owed offer; any other read offers, our side as it is now when it changed
    // since the last read, else the last read's description once more.
    {S::Stable,          E::Read,              S::OfferOut,        A::GiveRefresh},
    {S::Changed,         E::Read,              S::OfferOut,        A::GiveOffer},
    {S::OfferOut,        E::Read,              S::OfferOut,        A::GiveRefresh},
    {S::OfferOutChanged, E::Read,              S::OfferOut,        A::GiveOffer},
    {S::AnswerOwed,      E::Read,              S::Stable,          A::GiveAnswer},
    // With no offer of ours out, whatever the peer sends is its offer; a newer one replaces an
    // offer not answered yet.
    {S::Stable,          E::PeerAnswerable,    S::AnswerOwed,      A::TakeOffer},
    {S::Stable,          E::PeerNotAnswerable, S::AnswerOwed,      A::TakeOffer},
    {S::Stable,          E::PeerGivesWay,      S::AnswerOwed,      A::TakeOffer},
    {S::Changed,         E::PeerAnswerable,    S::AnswerOwed,      A::TakeOffer},
    {S::Changed,         E::PeerNotAnswerable, S::AnswerOwed,      A::TakeOffer},
    {S::Changed,         E::PeerGivesWay,      S::AnswerOwed,      A::TakeOffer},
    {S::AnswerOwed,      E::PeerAnswerable,    S::AnswerOwed,      A::TakeOffer},
    {S::AnswerOwed,      E::PeerNotAnswerable, S::AnswerOwed,      A::TakeOffer},
    {S::AnswerOwed,      E::PeerGivesWay,      S::AnswerOwed,      A::TakeOffer},
    // With our offer out, the peer's description answers it (or crossed it, where either answers the
    // other); a change of ours since that offer still waits for the next. Crossing offers where
    // neither answers the other: where ours gives way, the peer's is answered, our side going into
    // the answer as far as the peer's offer lets it; where the peer's gives way, its answer to ours
    // is still to come.
    {S::OfferOut,        E::PeerAnswerable,    S::Stable,          A::TakeAnswer},
    {S::OfferOutChanged, E::PeerAnswerable,    S::Changed,         A::TakeAnswer},
    {S::OfferOut,        E::PeerNotAnswerable, S::AnswerOwed,      A::TakeOffer},
    {S::OfferOutChanged, E::PeerNotAnswerable, S::AnswerOwed,      A::TakeOffer},
    {S::OfferOut,        E::PeerGivesWay,      S::OfferOut,        A::TakeCrossing},
    {S::OfferOutChanged, E::PeerGivesWay,      S::OfferOutChanged, A::TakeCrossing},
    // A change of our side makes the next read an offer, except where an answer is owed: the answer
    // carries it.
    {S::Stable,          E::OwnChange,         S::Changed,         A::None},
    {S::Changed,         E::OwnChange,         S::Changed,         A::None},
    {S::OfferOut,        E::OwnChange,         S::OfferOutChanged, A::None},
    {S::OfferOutChanged, E::OwnChange,         S::OfferOutChanged, A::None},
    {S::AnswerOwed,      E::OwnChange,         S::AnswerOwed,      A::None},
};
// clang-format on
const std::size_t OfferAnswer::kTableSize = sizeof kTable / sizeof kTable[0];

const OfferAnswer::Transition& OfferAnswer::Find(State from, Event event) {
    for (const Transition& row : kTable) {
        if (row.from == from && row.event == event) return row;
    }
    throw std::logic_error("OfferAnswer: no transition");
}

OfferAnswer::Action OfferAnswer::On(Event event) {
    const Transition& row = Find(m_state, event);
    m_state = row.to;
    return row.action;
}

const char* OfferAnswer::Name(State state) {
    switch (state) {
        case S::Stable:
            return "stable";
        case S::Changed:
            return "changed";
        case S::OfferOut:
            return "offer-out";
        case S::OfferOutChanged:
            return "offer-out-changed";
        case S::AnswerOwed:
            return "answer-owed";
    }
    return "?";
}

const char* OfferAnswer::Name(Action action) {
    switch (action) {
        case A::None:
            return "none";
        case A::GiveOffer:
            return "offer";
        case A::GiveRefresh:
            return "refresh";
        case A::GiveAnswer:
            return "answer";
        case A::TakeOffer:
            return "peer's offer";
        case A::TakeAnswer:
            return "peer's answer";
        case A::TakeCrossing:
            return "peer's crossing offer";
    }
    return "?";
}

OfferAnswer::Event OfferAnswer::PeerEvent(const SessionDesc* ours, const SessionDesc& theirs) {
    // Where ours can answer the peer's, the peer takes it as its answer, crossing or not.
    if (!ours || DescriptionAnswers(*ours, theirs) || DescriptionAnswers(theirs, *ours))
        return Event::PeerAnswerable;
    return OutranksInGlare(*ours, theirs) ? Event::PeerGivesWay : Event::PeerNotAnswerable;
}

bool OutranksInGlare(const SessionDesc& ours, const SessionDesc& theirs) {
    const auto number = [](const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); };
    const auto rank = [&](const SessionDesc& d) {
        return std::make_pair(number(d.sessionId()), number(d.sessionVersion()));
    };
    return rank(ours) > rank(theirs);
}

bool DirectionAnswers(int offered, int answered) {
    switch (offered) {
        case MEDIA_DIRECTION_SENDRECV:
            return true;
        case MEDIA_DIRECTION_SENDONLY:
            return answered == MEDIA_DIRECTION_RECVONLY || answered == MEDIA_DIRECTION_INACTIVE;
        case MEDIA_DIRECTION_RECVONLY:
            return answered == MEDIA_DIRECTION_SENDONLY || answered == MEDIA_DIRECTION_INACTIVE;
        default:
            return answered == MEDIA_DIRECTION_INACTIVE;
    }
}

bool DescriptionAnswers(const SessionDesc& offer, const SessionDesc& reply) {
    for (const int type : {MEDIA_TYPE_AUDIO, MEDIA_TYPE_VIDEO}) {
        const MediaDescPtr offered = Section(offer, type);
        const MediaDescPtr answered = Section(reply, type);
        if (!offered || !answered || Refused(*answered)) continue;
        if (!DirectionAnswers(offered->direction(), answered->direction())) return false;
    }
    return true;
}

std::string AnswerCryptoError(const SessionDesc& offer, const SessionDesc& answer) {
    for (const int type : {MEDIA_TYPE_AUDIO, MEDIA_TYPE_VIDEO}) {
        const MediaDescPtr offered = Section(offer, type);
        const MediaDescPtr answered = Section(answer, type);
        if (!offered || !answered || !offered->isEnableSRTP() || !answered->isEnableSRTP()) continue;
        if (answered->getSRTPFormat() != offered->getSRTPFormat())
            return std::string("Invalid crypto attribute: the answer's ") + answered->getMediaType() +
                   " suite " + SuiteName(answered->getSRTPFormat()) + " was not offered (" +
                   SuiteName(offered->getSRTPFormat()) + " was)";
    }
    return {};
}

}  // namespace quorvant::avcore
