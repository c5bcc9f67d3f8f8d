#pragma once
// Who the peer is: the one place that says whose media and RTCP a channel takes, by address and by
// SSRC. A process that sends to the port, from another host or through loopback, would otherwise
// be played, or obeyed when it asks for less bandwidth or for key pictures.
//
// The agreed addresses are the send destination (after ICE: the selected remote candidate) and
// the addresses the peer's latest description names, from which a peer whose ICE failed where
// ours completed still sends. The source is the place (address and port) and the SSRC of the
// stream the channel plays; its packets are taken, and nothing else is:
// - Without ICE a peer behind a NAT sends from a place its description cannot know. A source is
//   learnt there only while the stream is open: at its start, after a description that names
//   other addresses or a new destination (a transfer; the old party's stream is not learnt again
//   from where it was), and once a source learnt so has sent nothing for kLearntHoldMs (it keeps
//   the stream while it sends). A description naming the same addresses (a hold, a resume) opens
//   nothing. Learning takes a run of kRun packets in sequence
//   (RFC 3550 A.1's probation, as long as strict RTP handling in SIP servers makes it), each of
//   them valid, authentic under SRTP and of a payload type the channel takes: one datagram, or junk
//   the channel drops, teaches nothing. From an agreed place no run is needed, and the peer there
//   wins over a place learnt before it.
// - The same stream (its SSRC) from another place is the peer moved (a NAT that maps it anew, a
//   new port): it is followed after a run from there, at any time. After ICE only the peer's own
//   hosts may be such places.
// - A new SSRC from the source's own place is the peer restarting its stream (RFC 3550 8.2): it
//   takes the stream at once. The stream it replaced takes the place back after a run that the
//   new one does not break (a relay's party after its music on hold); its stragglers do not.
// - From elsewhere a new SSRC waits until the stream is open, or, from the peer's hosts, until the
//   old one has ended: an RTCP BYE for it (RFC 3550 6.3.7) ends it at once, kSilenceMs of silence
//   otherwise. The peer's hosts may be a NAT that others share, so the stream displaced so takes
//   the stream back as soon as it comes again from where it was. A stranger sending while the peer
//   pauses so takes nothing, and a stranger sending from many ports holds only kRunsPerHost of the
//   runs under way: it cannot crowd out the peer's.
// Nothing is banned for good: each packet is judged by these rules as they stand.
// RTCP never teaches a source: it is taken from any port of the peer's hosts (a NAT maps each port
// apart), or from anyone while the channel knows no peer at all (it listens before a leg tells it
// one). What it reports counts only when it comes from the source (RtpSession).
//
// Not thread-safe: guarded by the channel's mutex with the session that owns it.
#include "net/UdpSocket.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kv::mediakit::rtp {

class PeerFilter {
  public:
    // Packets in sequence from a new place before its stream is taken.
    static constexpr int kRun = 4;
    // How long a stream must have been silent before a new SSRC from another port of the peer's
    // hosts takes its place: longer than any pause between a live sender's packets.
    static constexpr uint64_t kSilenceMs = 2000;
    // How long a source learnt where no description put it holds the stream while it sends
    // nothing: longer than the pauses of a live peer that sends no new description.
    static constexpr uint64_t kLearntHoldMs = 5000;
    // Runs under way from one host at most.
    static constexpr int kRunsPerHost = 2;

    enum class Admit {
        Same,     // the source's stream
        First,    // the first stream the channel takes
        Changed,  // another stream takes the source's place
        Dropped,  // not the peer's, or not yet
    };

    // The send destination. A new one is a new peer: the stream is open again.
    void setDestination(const net::Endpoint& rtp, const net::Endpoint& rtcp);
    // A new description: the addresses it names, and whether sources may be learnt from any
    // address (no ICE) or only from the peer's hosts. Other addresses than the last description
    // named open the stream again.
    void setAgreed(std::vector<net::Endpoint> addresses, bool learn);

    // Before a datagram is parsed: whether it may be the peer's (RTP) or is taken (RTCP).
    bool mayCome(const net::Endpoint& from, bool rtcp) const;
    // A valid RTP packet of a payload type the channel takes: whether it is the peer's. Packets
    // that the channel drops never come here.
    Admit admit(const net::Endpoint& from, uint32_t ssrc, uint16_t sequence, uint64_t nowMs);
    // An RTCP BYE, taken from the peer's hosts, naming `ssrc`.
    void bye(uint32_t ssrc);

    bool hasSource() const { return haveSsrc_; }
    uint32_t ssrc() const { return ssrc_; }

  private:
    struct Place {
        net::Endpoint at;
        uint32_t ssrc = 0;
        bool valid = false;
    };
    bool agreed(const net::Endpoint& from) const;
    bool peersHost(const net::Endpoint& from) const;
    // Counts `from`'s packet towards its run; true once the run is complete.
    bool run(const net::Endpoint& from, uint32_t ssrc, uint16_t sequence, uint64_t nowMs);
    struct Run;
    // Where a run from a new place is counted; null: nowhere yet.
    Run* slotFor(const net::Endpoint& from, uint64_t nowMs);
    void forgetRun(const net::Endpoint& from);
    // How a stream came to be the source: after a run or from an agreed place, as a restart on
    // the source's place, over a source that ended or went quiet, back where it was displaced.
    enum class Via { Run, Place, Over, Return };
    Admit take(const net::Endpoint& from, uint32_t ssrc, uint64_t nowMs, Via via);
    void reopen();

    net::Endpoint rtpDest_, rtcpDest_;
    std::vector<net::Endpoint> described_;
    bool learn_ = true;  // from any address

    net::Endpoint place_;  // the source's place; invalid while open
    bool open_ = true;     // no source yet, or a new description or destination opened the stream
    bool haveSsrc_ = false, ended_ = false;
    uint32_t ssrc_ = 0;
    bool haveRetired_ = false;
    uint32_t retired_ = 0;      // the SSRC a restart on the source's place replaced
    uint64_t lastHeardMs_ = 0;  // the source's last packet
    Place old_;                 // the source when a transfer opened the stream: not learnt again
    Place displaced_;           // the source another stream took over from when it went quiet

    // Runs under way from new places. A few, so that a stranger's datagrams do not break the
    // peer's run: a newcomer takes an empty place, or one whose run broke or went quiet, and a
    // host that holds kRunsPerHost gives up one of its own.
    struct Run {
        net::Endpoint from;
        uint32_t ssrc = 0;
        uint16_t next = 0;
        int count = 0;
        bool broken = false;  // its last packet did not go on from the one before
        uint64_t touchedMs = 0;
    };
    std::array<Run, 8> runs_{};
};

}  // namespace kv::mediakit::rtp
