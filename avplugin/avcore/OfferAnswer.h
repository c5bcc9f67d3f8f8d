#pragma once

// Where a call leg's offer-answer exchange stands (RFC 3264), and what each page call and each of the
// peer's descriptions means for it. The descriptions carry no mark of offer or answer: the page reads
// ours and passes the peer's, and which of the two each one is follows from the order alone.
//
// The rules: whoever changes its side of the call offers; an offer is answered; a read that answers
// nothing is an offer, and one after our own change offers our side as it is now (a new version),
// while one with nothing changed offers the description as it was last read (a refresh, the same
// version); a description from the peer while our offer is out is its answer when it can answer it
// (RFC 3264 6.1). Nothing marks a description as an offer, so the peer's offer crossing ours (glare)
// is told from an answer only where it cannot be one, and glare is resolved one way, the same on
// both sides: where either offer can answer the other, each side takes the other's as its answer (the
// side whose offer answers the other's cannot tell it from an answer); where neither can, the offer
// of the higher origin (session id, then version) stands and the other side answers it.
//
// A restart of ICE follows the same rules: the peer's restart reaches us as its offer, and one of our
// own is a change of our side (OwnChange) that the next read offers.
//
// Threads: none of its own; the leg calls it under the leg lock.

#include <cstddef>
#include <string>

namespace quorvant::avcore {

class SessionDesc;

class OfferAnswer {
  public:
    enum class State {
        // Nothing outstanding, and our side as the last read gave it.
        Stable,
        // Nothing outstanding, and our side changed since the last read (or was never read).
        Changed,
        // Our offer was read; the peer's next description answers it.
        OfferOut,
        // Our offer was read, and our side changed since: the next read is a new offer.
        OfferOutChanged,
        // The peer's offer was taken; the next read answers it.
        AnswerOwed,
    };
    enum class Event {
        Read,
        // The peer's description, when it and the offer we have out can answer one another (or we
        // have none out).
        PeerAnswerable,
        // The peer's offer, crossing ours, when neither can answer the other and ours gives way.
        PeerNotAnswerable,
        // The same, when ours stands.
        PeerGivesWay,
        OwnChange,
    };
    enum class Action {
        None,
        // A read: our side as it is now.
        GiveOffer,
        // A read: the description as it was last read.
        GiveRefresh,
        // A read: our side narrowed by the peer's offer.
        GiveAnswer,
        // The peer's description is its offer.
        TakeOffer,
        // The peer's description answers our offer.
        TakeAnswer,
        // The peer's offer crossed ours and gives way: it is the peer's side until its answer comes,
        // and nothing answers it.
        TakeCrossing,
    };
    struct Transition {
        State from;
        Event event;
        State to;
        Action action;
    };

    // Every transition, one row per state and event.
    static const Transition kTable[];
    static const std::size_t kTableSize;

    State GetState() const { return m_state; }
    // What `event` means in the current state, without moving.
    Action Peek(Event event) const { return Find(m_state, event).action; }
    // Moves on `event`; answers what it means.
    Action On(Event event);
    // The event the peer's description `theirs` is for our description `ours` (when there is one).
    static Event PeerEvent(const SessionDesc* ours, const SessionDesc& theirs);

    static const Transition& Find(State from, Event event);
    static const char* Name(State state);
    static const char* Name(Action action);

  private:
    State m_state = State::Changed;
};

// RFC 3264 6.1: whether a section answered with `answered` can answer one offered with `offered`
// (directions as `_spd_media_direction`): sendrecv takes any answer, sendonly recvonly or
// inactive, recvonly sendonly or inactive, inactive only inactive.
bool DirectionAnswers(int offered, int answered);

// Whether `reply` can answer `offer`, section by section of each type both have (a refused
// section, port 0, answers anything).
bool DescriptionAnswers(const SessionDesc& offer, const SessionDesc& reply);

// Whether `ours` stands where it crosses `theirs` and neither answers the other: the higher origin,
// session id and then version read as numbers.
bool OutranksInGlare(const SessionDesc& ours, const SessionDesc& theirs);

// RFC 4568 6: an answer takes one of the crypto lines offered. Why `answer` does not (a suite in a
// section of ours that offered another one); empty when it does.
std::string AnswerCryptoError(const SessionDesc& offer, const SessionDesc& answer);

}  // namespace quorvant::avcore
