/*
 * Lays out outgoing RTCP compounds and reads incoming ones in two independent walks. buildCompound
 * appends packet after packet to one vector and fills in a length field once its packet is
 * complete. parseCompound collects reports, CNAME and BYE and judges the datagram as a whole,
 * while parseFeedback goes over the same kind of bytes for APP, key frame and bitrate requests.
 * Both walks step by the length field and check it against the remaining bytes first. Neither
 * clears its out argument, so a caller starts with a fresh one.
 */
#include "rtp/Rtcp.h"
#include "rtp/RtpPacket.h"

#include <chrono>

namespace kv::mediakit::rtp {

// NTP counts from 1900 and the system clock from 1970, hence the added seconds. The result is
// 32.32 fixed point: 500000 microseconds give a fraction of 0x80000000.
uint64_t ntpNow() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    const uint64_t us = uint64_t(duration_cast<microseconds>(since).count());
    const uint64_t secs = us / 1000000 + 2208988800ull;
    // The remainder is below 2^20, so shifting it by 32 stays inside 64 bits.
    const uint64_t frac = ((us % 1000000) << 32) / 1000000;
    return (secs << 32) | frac;
}

namespace {

void appendBlock(std::vector<uint8_t>& p, const ReportBlock& b) {
    uint8_t x[24];
    put32(x, b.ssrc);
    // The wire field is a signed 24-bit number, so the count is clamped before it is masked;
    // otherwise a large loss would wrap to another value. -1 leaves as 0xffffff.
    const int32_t lost = b.cumulativeLost > 0x7fffff
                             ? 0x7fffff
                             : (b.cumulativeLost < -0x800000 ? -0x800000 : b.cumulativeLost);
    put32(x + 4, (uint32_t(b.fractionLost) << 24) | (uint32_t(lost) & 0xffffff));
    put32(x + 8, b.extendedMax);
    put32(x + 12, b.jitter);
    put32(x + 16, b.lastSr);
    put32(x + 20, b.delaySinceSr);
    p.insert(p.end(), x, x + 24);
}

// The field holds the packet's 32-bit words minus one: an RR without blocks (8 bytes) gets 1. The
// packet must still be the last one in p and a multiple of four bytes long.
void setLength(std::vector<uint8_t>& p, size_t start) {
    put16(p.data() + start + 2, uint16_t((p.size() - start) / 4 - 1));
}

}  // namespace

std::vector<uint8_t> buildCompound(uint32_t ssrc, const SenderInfo* sender,
                                   const std::vector<ReportBlock>& blocks, const std::string& cname, bool bye,
                                   std::span<const uint8_t> packets) {
    std::vector<uint8_t> p;
    // The count field has five bits; blocks past the 31st are left out.
    const size_t n = blocks.size() > 31 ? 31 : blocks.size();
    p.push_back(uint8_t(0x80 | n));
    p.push_back(sender ? 200 : 201);
    p.push_back(0);
    p.push_back(0);
    uint8_t w[4];
    put32(w, ssrc);
    p.insert(p.end(), w, w + 4);
    if (sender) {
        uint8_t s[20];
        put32(s, uint32_t(sender->ntp >> 32));
        put32(s + 4, uint32_t(sender->ntp));
        put32(s + 8, sender->rtpTimestamp);
        put32(s + 12, sender->packets);
        put32(s + 16, sender->octets);
        p.insert(p.end(), s, s + 20);
    }
    for (size_t i = 0; i < n; ++i) appendBlock(p, blocks[i]);
    setLength(p, 0);

    // SDES with one chunk: CNAME, then the terminating zero and padding to 32 bits.
    const size_t sdes = p.size();
    // An SDES item states its length in one byte, so a longer name is cut.
    const std::string name = cname.substr(0, 255);
    p.insert(p.end(), {0x81, 202, 0, 0});
    p.insert(p.end(), w, w + 4);
    p.push_back(1);
    p.push_back(uint8_t(name.size()));
    p.insert(p.end(), name.begin(), name.end());
    // The item list needs at least one zero, so a chunk already on the boundary grows by four: a
    // 10-byte name makes 20 bytes, then 24, while a 9-byte name takes a single zero.
    do {
        p.push_back(0);
    } while ((p.size() - sdes) % 4 != 0);
    setLength(p, sdes);

    p.insert(p.end(), packets.begin(), packets.end());
    if (bye) {
        p.insert(p.end(), {0x81, 203, 0, 1});
        p.insert(p.end(), w, w + 4);
    }
    return p;
}

// On false, out may already hold what the earlier packets gave.
bool parseCompound(const uint8_t* data, size_t len, RtcpReport& out) {
    size_t pos = 0;
    bool any = false;
    while (pos + 4 <= len) {
        const uint8_t* h = data + pos;
        if ((h[0] >> 6) != 2) return false;
        const size_t plen = 4 * (size_t(get16(h + 2)) + 1);
        if (pos + plen > len) return false;
        const uint8_t count = h[0] & 0x1f;
        const uint8_t type = h[1];
        if ((type == 200 || type == 201) && plen >= 8) {
            out.senderSsrc = get32(h + 4);
            size_t off = 8;
            if (type == 200) {
                if (plen < 28) return false;
                out.hasSenderInfo = true;
                out.sender.ntp = (uint64_t(get32(h + 8)) << 32) | get32(h + 12);
                out.sender.rtpTimestamp = get32(h + 16);
                out.sender.packets = get32(h + 20);
                out.sender.octets = get32(h + 24);
                off = 28;
            }
            // Count and packet length both bound the loop, so a count that promises too much
            // yields only the blocks that fit.
            for (uint8_t i = 0; i < count && off + 24 <= plen; ++i, off += 24) {
                ReportBlock b;
                const uint8_t* r = h + off;
                b.ssrc = get32(r);
                b.fractionLost = r[4];
                // The left shift drops the fraction byte and the shift back extends the 24-bit
                // sign: 0x05ffffff reads as -1.
                b.cumulativeLost = int32_t(get32(r + 4) << 8) >> 8;
                b.extendedMax = get32(r + 8);
                b.jitter = get32(r + 12);
                b.lastSr = get32(r + 16);
                b.delaySinceSr = get32(r + 20);
                out.blocks.push_back(b);
            }
        } else if (type == 202 && count >= 1 && plen >= 8) {
            // First chunk only: the CNAME of the sender.
            size_t off = 8;
            while (off + 2 <= plen && h[off] != 0) {
                const uint8_t itemLen = h[off + 1];
                if (off + 2 + itemLen > plen) break;
                // The first CNAME that is not empty wins for the whole compound.
                if (h[off] == 1 && out.cname.empty()) {
                    out.cname.assign(reinterpret_cast<const char*>(h + off + 2), itemLen);
                    out.cnameSsrc = get32(h + 4);
                }
                off += 2 + itemLen;
            }
        } else if (type == 203) {
            out.bye = true;
            // SSRC number i ends at byte 8 + 4 * i, which must lie within the packet.
            for (size_t i = 0; i < count && 8 + 4 * i <= plen; ++i) out.byes.push_back(get32(h + 4 + 4 * i));
        }
        any = true;
        pos += plen;
    }
    // An empty datagram fails here, and so do one to three stray bytes after the last packet.
    return any && pos == len;
}

namespace {

// Whether one of the `size`-byte FCI entries of a feedback packet (RFC 4585 6.1) names `ssrc`;
// answers its place or null.
const uint8_t* entryFor(const uint8_t* p, size_t plen, size_t size, uint32_t ssrc) {
    // Entries follow the 4-byte header and two SSRCs. An entry that is cut short is not looked at,
    // so the caller may read all `size` bytes of the answer.
    for (size_t off = 12; off + size <= plen; off += size) {
        if (get32(p + off) == ssrc) return p + off;
    }
    return nullptr;
}

// TMMBR's exponent and mantissa as bit/s. Exponents above 47 can shift the 17-bit mantissa past
// 64 bits: the rate saturates.
uint64_t tmmbrRate(uint32_t v) {
    const uint32_t exp = v >> 26, mantissa = (v >> 9) & 0x1FFFF;
    // At exponent 48 a mantissa of 0xFFFF still fits, while 0x10000 would need a 65th bit. The
    // first test also keeps 64 - exp at 16 or less, a valid shift for 32 bits.
    return exp > 47 && (mantissa >> (64 - exp)) != 0 ? UINT64_MAX : uint64_t(mantissa) << exp;
}

}  // namespace

void parseFeedback(const uint8_t* data, size_t len, uint32_t mediaSsrc, RtcpFeedback& out) {
    size_t off = 0;
    while (off + 4 <= len) {
        const uint8_t* p = data + off;
        if ((p[0] >> 6) != 2) break;
        const size_t plen = (size_t(get16(p + 2)) + 1) * 4;
        if (off + plen > len) break;
        const uint8_t pt = p[1], count = p[0] & 0x1F;
        if (pt == 204 && plen >= 12) {
            size_t dataLen = plen - 12;
            // Padding counts only on the datagram's last packet; its final byte tells how much to
            // take off. With 8 data bytes and a pad of 3, 5 remain; a pad larger than the data
            // leaves none.
            if (p[0] & 0x20 && off + plen == len && dataLen > 0) {
                const uint8_t pad = p[plen - 1];
                dataLen = pad <= dataLen ? dataLen - pad : 0;
            }
            out.apps.push_back(
                {count, get32(p + 8), std::string(reinterpret_cast<const char*>(p + 12), dataLen)});
        } else if (pt == 206 && count == 1 && plen >= 12) {
            // PLI names the media source in its header.
            if (get32(p + 8) == mediaSsrc) out.keyFrameRequested = true;
        } else if (pt == 206 && count == 4) {
            // FIR names each stream it asks of in an entry of its own; the header's field is 0.
            if (entryFor(p, plen, 8, mediaSsrc)) out.keyFrameRequested = true;
        } else if (pt == 192 && plen >= 8) {
            // The FIR of RFC 2032 names the stream in its only field.
            if (get32(p + 4) == mediaSsrc) out.keyFrameRequested = true;
        } else if (pt == 205 && count == 3) {
            const uint8_t* entry = entryFor(p, plen, 8, mediaSsrc);
            // No matching entry gives 0, whose rate is 0 too, so an earlier request in out stays
            // as it was.
            const uint32_t v = entry ? get32(entry + 4) : 0;
            if (const uint64_t bps = tmmbrRate(v)) {
                out.tmmbrBps = bps;
                out.tmmbrSender = get32(p + 4);
                out.tmmbrRequest = v;
            }
        }
        off += plen;
    }
}

}  // namespace kv::mediakit::rtp
