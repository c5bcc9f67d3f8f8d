#pragma once
// What RFC 3264 makes of a section's direction in an offer and in its answer, for the tests that
// model a call's descriptions; written once over whichever enumeration of the four directions a
// test reads its descriptions into.
namespace kvsupport {

template <typename D, D SendRecv, D SendOnly, D RecvOnly, D Inactive>
struct DirectionModel {
    static bool Sends(D d) { return d == SendRecv || d == SendOnly; }
    static bool Receives(D d) { return d == SendRecv || d == RecvOnly; }
    static D Of(bool send, bool receive) {
        if (send) return receive ? SendRecv : SendOnly;
        return receive ? RecvOnly : Inactive;
    }
    // An answerer's wish narrowed by the offer (6.1): it sends where the offerer receives, and
    // receives where the offerer sends.
    static D Narrowed(D wish, D offered) {
        return Of(Sends(wish) && Receives(offered), Receives(wish) && Sends(offered));
    }
    // Whether a section in `answered` can answer one offered in `offered`.
    static bool Answers(D offered, D answered) {
        return offered == SendRecv ||
               (offered == SendOnly && (answered == RecvOnly || answered == Inactive)) ||
               (offered == RecvOnly && (answered == SendOnly || answered == Inactive)) ||
               answered == Inactive;
    }
};

}  // namespace kvsupport
