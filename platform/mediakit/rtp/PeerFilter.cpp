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

}  // namespace

void PeerFilter::setDestination(const net::Endpoint& rtp, const net::Endpoint& rtcp) {
    if (!same(rtp, rtpDest_) || !same(rtcp, rtcpDest_)) reopen();
    rtpDest_ = rtp;
    rtcpDest_ = rtcp;
}

void PeerFilter::setAgreed(std::vector<net::Endpoint> addresses, bool learn) {
    described_ = std::move(addresses);
    learn_ = learn;
    reopen();
}

void PeerFilter::reopen() {
    if (place_.valid()) was_ = place_;
    place_ = net::Endpoint{};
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

bool PeerFilter::mayTakeNewSsrc(const net::Endpoint& from, uint64_t nowMs) const {
    if (open_) return true;
    // The peer where it said it is, over a place learnt while it was not heard yet.
    if (agreed(from) && !agreed(place_)) return true;
    return peersHost(from) && (ended_ || nowMs - lastHeardMs_ >= kSilenceMs);
}

PeerFilter::Admit PeerFilter::admit(const net::Endpoint& from, uint32_t ssrc, uint16_t sequence,
                                    uint64_t nowMs) {
    const bool sameStream = haveSsrc_ && ssrc == ssrc_;
    // A restart's old stream, straggling or sent beside the new one, never takes it back.
    if (!sameStream && haveRetired_ && ssrc == retired_) return Admit::Dropped;
    if (place_.valid() && same(from, place_)) {
        if (sameStream) {
            lastHeardMs_ = nowMs;
            return Admit::Same;
        }
        // One socket sends one stream: a new SSRC there is the peer's new stream.
        return take(from, ssrc, nowMs);
    }
    if (!learn_ && !peersHost(from)) return Admit::Dropped;
    if (!sameStream && !mayTakeNewSsrc(from, nowMs)) return Admit::Dropped;
    // The stream that was the source before a new description opened it again goes on at once
    // from where it was learnt: a hold and resume cost a peer behind a NAT nothing.
    const bool resumed = sameStream && open_ && same(from, was_);
    if (!agreed(from) && !resumed && !run(from, ssrc, sequence, nowMs)) return Admit::Dropped;
    return take(from, ssrc, nowMs);
}

bool PeerFilter::run(const net::Endpoint& from, uint32_t ssrc, uint16_t sequence, uint64_t nowMs) {
    auto r =
        std::find_if(runs_.begin(), runs_.end(), [&](const Run& x) { return x.count && same(x.from, from); });
    if (r == runs_.end()) {
        r = std::min_element(runs_.begin(), runs_.end(),
                             [](const Run& a, const Run& b) { return a.touchedMs < b.touchedMs; });
        *r = Run{from, ssrc, sequence, 0, nowMs};
    }
    if (r->ssrc != ssrc || r->next != sequence) r->count = 0;
    r->ssrc = ssrc;
    r->next = uint16_t(sequence + 1);
    r->touchedMs = nowMs ? nowMs : 1;
    return ++r->count >= kRun;
}

PeerFilter::Admit PeerFilter::take(const net::Endpoint& from, uint32_t ssrc, uint64_t nowMs) {
    const Admit admit = !haveSsrc_ ? Admit::First : ssrc == ssrc_ ? Admit::Same : Admit::Changed;
    if (admit == Admit::Changed) {
        haveRetired_ = true;
        retired_ = ssrc_;
    }
    haveSsrc_ = true;
    ssrc_ = ssrc;
    ended_ = false;
    place_ = from;
    was_ = net::Endpoint{};
    open_ = false;
    lastHeardMs_ = nowMs;
    runs_ = {};
    return admit;
}

void PeerFilter::bye(uint32_t ssrc) {
    if (haveSsrc_ && ssrc == ssrc_) ended_ = true;
}

}  // namespace kv::mediakit::rtp
