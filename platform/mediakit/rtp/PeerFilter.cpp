#include "rtp/PeerFilter.h"

#include <netinet/in.h>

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
    if (!same(rtp, rtpDest_) || !same(rtcp, rtcpDest_)) learnt_ = net::Endpoint{};
    rtpDest_ = rtp;
    rtcpDest_ = rtcp;
}

void PeerFilter::setAgreed(std::vector<net::Endpoint> addresses, bool learn) {
    described_ = std::move(addresses);
    learn_ = learn;
    if (!learn_ && !agreedHost(learnt_)) learnt_ = net::Endpoint{};
}

bool PeerFilter::agreed(const net::Endpoint& from) const {
    if (same(from, rtpDest_) || same(from, rtcpDest_)) return true;
    for (const auto& d : described_) {
        if (same(from, d)) return true;
    }
    return false;
}

bool PeerFilter::agreedHost(const net::Endpoint& from) const {
    if (sameHost(from, rtpDest_) || sameHost(from, rtcpDest_) || sameHost(from, learnt_)) return true;
    for (const auto& d : described_) {
        if (sameHost(from, d)) return true;
    }
    return false;
}

PeerFilter::Verdict PeerFilter::check(const net::Endpoint& from, bool rtcp, uint64_t nowMs) const {
    if (agreed(from) || same(from, learnt_)) return Verdict::Accept;
    // A channel that listens before it is told of any peer reads what comes until it learns one.
    const bool told = rtpDest_.valid() || !described_.empty() || learnt_.valid();
    const bool peersHost = agreedHost(from);
    if (rtcp) return peersHost || !told ? Verdict::Accept : Verdict::Reject;
    if (!learn_ && !peersHost) return Verdict::Reject;
    return lastHeardMs_ == 0 || nowMs - lastHeardMs_ >= kSilenceMs ? Verdict::Learn : Verdict::Reject;
}

void PeerFilter::heard(const net::Endpoint& from, Verdict verdict, uint64_t nowMs) {
    if (verdict == Verdict::Reject) return;
    if (verdict == Verdict::Learn) {
        learnt_ = from;
    } else if (agreed(from)) {
        // The peer is where it said it is: a source learnt in a silence before is nobody's now.
        learnt_ = net::Endpoint{};
    }
    lastHeardMs_ = nowMs ? nowMs : 1;
}

}  // namespace kv::mediakit::rtp
