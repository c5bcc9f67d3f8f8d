// One datagram from the network, read by everything in the kit that reads RTP or RTCP: the RTP
// header, an RFC 4733 event in its payload, the compound RTCP reader and the video channel's
// feedback walk. What the readers accept must lie inside the datagram, and a report read back
// must survive being written by the kit's own sender and read again. The same bytes, read as a
// run of sequence numbers and timestamps, drive the receive statistics and their report blocks.
#include "rtp/ReceiveStatistics.h"
#include "rtp/Rtcp.h"
#include "rtp/RtpPacket.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace kv::mediakit::rtp;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void readRtp(const uint8_t* data, size_t size) {
    RtpHeader h;
    if (!parseRtp(data, size, h)) return;
    check(h.csrcCount <= kMaxCsrcs);
    check(h.headerLength >= 12 + 4 * size_t(h.csrcCount));
    check(h.headerLength + h.payloadLength <= size);
    TelephoneEvent e;
    if (parseTelephoneEvent(data + h.headerLength, h.payloadLength, e))
        check(h.payloadLength >= 4 && e.volume < 64);

    // The header as the kit writes it reads back the same.
    uint8_t out[72];
    const size_t n = writeRtpHeader(h, out);
    check(n == 12 + 4 * size_t(h.csrcCount));
    RtpHeader back;
    check(parseRtp(out, n, back) || looksLikeRtcp(out, n));
    if (!looksLikeRtcp(out, n)) {
        check(back.sequence == h.sequence && back.timestamp == h.timestamp && back.ssrc == h.ssrc);
        check(back.payloadType == h.payloadType && back.marker == h.marker && back.csrcCount == h.csrcCount);
        check(std::equal(h.csrcs, h.csrcs + h.csrcCount, back.csrcs));
    }
}

void readRtcp(const uint8_t* data, size_t size) {
    RtcpFeedback fb;
    parseFeedback(data, size, size >= 12 ? get32(data + 8) : 0, fb);
    for (const auto& a : fb.apps) check(a.subType < 32 && a.data.size() + 12 <= size);

    RtcpReport r;
    if (!parseCompound(data, size, r)) return;
    check(r.cname.size() <= 255);
    check(r.blocks.size() <= size / 24);
    const std::vector<ReportBlock> blocks(r.blocks.begin(),
                                          r.blocks.begin() + std::min<size_t>(31, r.blocks.size()));
    const auto again =
        buildCompound(r.senderSsrc, r.hasSenderInfo ? &r.sender : nullptr, blocks, r.cname, r.bye);
    RtcpReport back;
    check(parseCompound(again.data(), again.size(), back));
    check(back.senderSsrc == r.senderSsrc && back.hasSenderInfo == r.hasSenderInfo && back.bye == r.bye);
    check(back.cname == r.cname);
    if (r.hasSenderInfo) {
        check(back.sender.ntp == r.sender.ntp && back.sender.rtpTimestamp == r.sender.rtpTimestamp);
        check(back.sender.packets == r.sender.packets && back.sender.octets == r.sender.octets);
    }
    check(back.blocks.size() == blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        const auto &a = blocks[i], &b = back.blocks[i];
        check(a.ssrc == b.ssrc && a.fractionLost == b.fractionLost && a.cumulativeLost == b.cumulativeLost);
        check(a.extendedMax == b.extendedMax && a.jitter == b.jitter && a.lastSr == b.lastSr);
        check(a.delaySinceSr == b.delaySinceSr);
    }
}

// Six bytes a packet: sequence number and timestamp, arriving 20 ms apart; a report every
// eighth packet.
void readStream(const uint8_t* data, size_t size) {
    ReceiveStatistics stats;
    for (size_t i = 0; i + 6 <= size; i += 6) {
        stats.update(get16(data + i), get32(data + i + 2), uint32_t(i / 6 * 160));
        if (i / 6 % 8 == 7) {
            const ReportBlock b = stats.makeBlock(1, 0, 0);
            check(b.jitter <= 0x7fffffffu);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both readers see every datagram: a peer may multiplex RTCP onto the RTP port.
    readRtp(data, size);
    readRtcp(data, size);
    readStream(data, size);
    return 0;
}
