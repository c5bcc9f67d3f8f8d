#include "rtp/PeerFilter.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kv::mediakit::rtp {
namespace {

// The IPv6 form of an address (IPv4 as mapped), so that a socket listening on "::" compares what
// it hears with a destination written in IPv4.
bool hostOf(const net::Endpoint& e, in6_addr& out) {
    if (e.addr.ss_family == AF_INET6) {
        out = reinterpret_cast<const sockaddr_in6&>(e.addr).sin6_addr;
        return true;
    }
    if (e.addr.ss_family != AF_INET) return false;
    std::memset(&out, 0, sizeof out);
    out.s6_addr[10] = out.s6_addr[11] = 0xff;
    std::memcpy(out.s6_addr + 12, &reinterpret_cast<const sockaddr_in&>(e.addr).sin_addr, 4);
    return true;
}

bool sameHost(const net::Endpoint& a, const net::Endpoint& b) {
    in6_addr x, y;
    return a.valid() && b.valid() && hostOf(a, x) && hostOf(b, y) && std::memcmp(&x, &y, sizeof x) == 0;
}

bool same(const net::Endpoint& a, const net::Endpoint& b) {
    return a.port() == b.port() && sameHost(a, b);
}

// 0.0.0.0 or ::, as a hold of the old kind writes into its description: nobody.
bool unspecified(const net::Endpoint& e) {
    in6_addr a;
    if (!hostOf(e, a)) return false;
    static const uint8_t mappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    return IN6_IS_ADDR_UNSPECIFIED(&a) || std::memcmp(&a, mappedAny, sizeof a) == 0;
}

}  // namespace

void PeerFilter::setDestination(const net::Endpoint& rtp, const net::Endpoint& rtcp) {
    // A hold that names no address leaves the peer where it was.
    if (unspecified(rtp)) return;
    if (!same(rtp, rtpDest_) || !same(rtcp, rtcpDest_)) reopen();
    rtpDest_ = rtp;
    rtcpDest_ = rtcp;
}

void PeerFilter::setAgreed(std::vector<net::Endpoint> addresses, bool learn) {
    learn_ = learn;
    // Only a hold names nobody: the peer sends from where the last description said.
    if (!addresses.empty() && std::all_of(addresses.begin(), addresses.end(), unspecified)) return;
    // A description that names the addresses the last one named (a hold, a resume, a new codec)
    // is the same peer: opening the stream would only let a stranger in while the peer pauses.
    const bool sameAddresses = addresses.size() == described_.size() &&
                               std::equal(addresses.begin(), addresses.end(), described_.begin(), same);
    described_ = std::move(addresses);
    if (!sameAddresses) reopen();
}

void PeerFilter::reopen() {
    if (haveSsrc_ && place_.valid()) old_ = Place{place_, ssrc_, true};
    place_ = net::Endpoint{};
    displaced_ = Place{};
    open_ = true;
    runs_ = {};
}

bool PeerFilter::agreed(const net::Endpoint& from) const {
    if (same(from, rtpDest_) || same(from, rtcpDest_)) return true;
    for (const auto& d : described_) {
        if (same(from, d)) return true;
    }
    return false;
}

bool PeerFilter::peersHost(const net::Endpoint& from) const {
    if (sameHost(from, rtpDest_) || sameHost(from, rtcpDest_) || sameHost(from, place_)) return true;
    for (const auto& d : described_) {
        if (sameHost(from, d)) return true;
    }
    return false;
}

bool PeerFilter::mayCome(const net::Endpoint& from, bool rtcp) const {
    if (rtcp) {
        // A channel that listens before it is told of any peer reads what comes until it learns one.
        const bool told = rtpDest_.valid() || !described_.empty() || place_.valid() || haveSsrc_;
        return !told || peersHost(from);
    }
    return learn_ || agreed(from) || peersHost(from);
}

PeerFilter::Admit PeerFilter::admit(const net::Endpoint& from, uint32_t ssrc, uint16_t sequence,
                                    uint64_t nowMs) {
    const bool sameStream = haveSsrc_ && ssrc == ssrc_;
    if (place_.valid() && same(from, place_)) {
        if (sameStream) {
            lastHeardMs_ = nowMs;
            // The stream it replaced, sent beside it, never completes a run.
            forgetRun(from);
            return Admit::Same;
        }
        // One socket sends one stream: a new SSRC there is the peer's new stream. The one it
        // replaced comes back after a run, so that its stragglers do not take the place back.
        if (haveRetired_ && ssrc == retired_ && !run(from, ssrc, sequence, nowMs)) return Admit::Dropped;
        return take(from, ssrc, nowMs, Via::Place);
    }
    if (!learn_ && !peersHost(from)) return Admit::Dropped;
    if (displaced_.valid && ssrc == displaced_.ssrc && same(from, displaced_.at))
        return take(from, ssrc, nowMs, Via::Return);
    // The old party of a transfer, still sending from where it was, is not the new one.
    if (open_ && old_.valid && ssrc == old_.ssrc && same(from, old_.at) && !agreed(from))
        return Admit::Dropped;
    Via via = Via::Run;
    if (!sameStream && haveSsrc_ && !open_ && !(agreed(from) && !agreed(place_))) {
        // Another stream while the source holds the stream: it takes over once the source has
        // ended, from the peer's hosts, or when a source learnt where no description put it has
        // stopped sending.
        const uint64_t quiet = nowMs - lastHeardMs_;
        const bool learntGone = learn_ && !agreed(place_) && quiet >= kLearntHoldMs;
        const bool ended = peersHost(from) && (ended_ || quiet >= kSilenceMs);
        if (!learntGone && !ended) return Admit::Dropped;
        via = Via::Over;
    }
    if (!agreed(from) && !run(from, ssrc, sequence, nowMs)) return Admit::Dropped;
    return take(from, ssrc, nowMs, via);
}

PeerFilter::Run* PeerFilter::slotFor(const net::Endpoint& from, uint64_t nowMs) {
    int ofHost = 0;
    for (const Run& r : runs_) ofHost += r.count && sameHost(r.from, from);
    // A host that holds its share of the runs gives up one of its own.
    const bool own = ofHost >= kRunsPerHost;
    Run* free = nullptr;
    Run* oldest = nullptr;
    for (Run& r : runs_) {
        if (own && !sameHost(r.from, from)) continue;
        if (!r.count) return &r;
        if (r.broken || nowMs - r.touchedMs >= kSilenceMs) {
            if (!free || r.touchedMs < free->touchedMs) free = &r;
        }
        if (!oldest || r.touchedMs < oldest->touchedMs) oldest = &r;
    }
    if (free) return free;
    // Every run of other hosts is going on: the newcomer waits for a place.
    return own ? oldest : nullptr;
}

bool PeerFilter::run(const net::Endpoint& from, uint32_t ssrc, uint16_t sequence, uint64_t nowMs) {
    auto r =
        std::find_if(runs_.begin(), runs_.end(), [&](const Run& x) { return x.count && same(x.from, from); });
    Run* slot = r != runs_.end() ? &*r : slotFor(from, nowMs);
    if (!slot) return false;
    if (r == runs_.end()) *slot = Run{from, ssrc, sequence, 0, false, nowMs};
    const bool goesOn = slot->count && slot->ssrc == ssrc && slot->next == sequence;
    slot->broken = slot->count && !goesOn;
    if (!goesOn) slot->count = 0;
    slot->ssrc = ssrc;
    slot->next = uint16_t(sequence + 1);
    slot->touchedMs = nowMs;
    return ++slot->count >= kRun;
}

void PeerFilter::forgetRun(const net::Endpoint& from) {
    for (Run& r : runs_) {
        if (r.count && same(r.from, from)) r = Run{};
    }
}

PeerFilter::Admit PeerFilter::take(const net::Endpoint& from, uint32_t ssrc, uint64_t nowMs, Via via) {
    const Admit admit = !haveSsrc_ ? Admit::First : ssrc == ssrc_ ? Admit::Same : Admit::Changed;
    const Place before{place_, ssrc_, haveSsrc_ && place_.valid()};
    haveRetired_ = admit == Admit::Changed && via == Via::Place;
    retired_ = ssrc_;
    // The stream taken over after it went quiet is still the peer's when it comes again from
    // where it was: the peer's hosts may be a NAT that others share.
    displaced_ = via == Via::Over ? before : Place{};
    haveSsrc_ = true;
    ssrc_ = ssrc;
    ended_ = false;
    place_ = from;
    old_ = Place{};
    open_ = false;
    lastHeardMs_ = nowMs;
    runs_ = {};
    return admit;
}

void PeerFilter::bye(uint32_t ssrc) {
    if (haveSsrc_ && ssrc == ssrc_) ended_ = true;
}

}  // namespace kv::mediakit::rtp
