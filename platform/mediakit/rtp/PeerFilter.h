#pragma once
// Where a channel takes media and RTCP from: the peer the call agreed on, never anyone who can
// reach the port. A process that sends to the port, from another host or through loopback, would
// otherwise be played, or obeyed when it asks for less bandwidth or for key pictures.
//
// The agreed addresses are the send destination (after ICE: the selected remote candidate) and
// the addresses the peer's latest description names, from which a peer whose ICE failed where
// ours completed still sends. Without ICE a peer behind a NAT sends from an address that its
// description cannot know: its first valid RTP from elsewhere is learnt, as strict RTP handling
// in SIP servers does against RTP injection, kept while it is heard, and replaced only after it
// has fallen silent. After ICE only a new port of the peer's own hosts is learnt so (a NAT before
// the selected candidate that maps it anew): another address is never the peer. RTCP never teaches
// a source: it is taken from any port of the hosts whose RTP is taken (a NAT maps each port apart),
// or from anyone while the channel knows no peer at all (it listens before a leg tells it one).
//
// Not thread-safe: guarded by the channel's mutex with the session that owns it.
#include "net/UdpSocket.h"

#include <cstdint>
#include <vector>

namespace kv::mediakit::rtp {

class PeerFilter {
  public:
    // The time a learnt source must have been silent before another takes its place: longer than
    // any pause between a live sender's packets, short enough that a NAT that maps the peer anew
    // costs no more than this of its media.
    static constexpr uint64_t kSilenceMs = 2000;

    enum class Verdict {
        Accept,  // from the peer
        Learn,   // RTP from elsewhere while no source of the peer is heard: the peer, if valid
        Reject,
    };

    // The send destination. A new one is a new peer: what was learnt goes.
    void setDestination(const net::Endpoint& rtp, const net::Endpoint& rtcp);
    // Addresses the peer's description names, and whether sources of any address may be learnt (no
    // ICE) or only new ports of the peer's hosts.
    void setAgreed(std::vector<net::Endpoint> addresses, bool learn);

    Verdict check(const net::Endpoint& from, bool rtcp, uint64_t nowMs) const;
    // A valid RTP packet, of the verdict check gave: its source is the peer's, heard now.
    void heard(const net::Endpoint& from, Verdict verdict, uint64_t nowMs);

  private:
    bool agreed(const net::Endpoint& from) const;
    bool agreedHost(const net::Endpoint& from) const;

    net::Endpoint rtpDest_, rtcpDest_;
    std::vector<net::Endpoint> described_;
    bool learn_ = true;  // from any address
    net::Endpoint learnt_;
    uint64_t lastHeardMs_ = 0;  // RTP from the peer, agreed or learnt; 0: never
};

}  // namespace kv::mediakit::rtp
