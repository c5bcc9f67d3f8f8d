#pragma once
// RTCP (RFC 3550 section 6): compound packets of SR or RR, SDES CNAME, the channel's own packets
// (feedback, APP) and BYE, and a reader that picks out what the statistics need. APP and other
// packets are skipped by the reader, so the plug-in's own SDES and APP packets do no harm.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kv::mediakit::rtp {

struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0;
    uint32_t extendedMax = 0;
    uint32_t jitter = 0;
    uint32_t lastSr = 0;        // middle 32 bits of the NTP time of the last SR
    uint32_t delaySinceSr = 0;  // 1/65536 s
};

struct SenderInfo {
    uint64_t ntp = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
};

struct RtcpReport {
    uint32_t senderSsrc = 0;
    bool hasSenderInfo = false;
    SenderInfo sender;
    std::vector<ReportBlock> blocks;
    std::string cname;
    uint32_t cnameSsrc = 0;  // the source that the CNAME's chunk names
    bool bye = false;
    std::vector<uint32_t> byes;  // the SSRCs that the BYE packets name
};

// Builds SR (when sender is given) or RR, then SDES with CNAME, then `packets` (whole RTCP
// packets, as given), then BYE when asked: every RTCP packet leaves in such a compound (RFC 3550
// 6.1, RFC 4585 3.1) unless reduced size was agreed.
std::vector<uint8_t> buildCompound(uint32_t ssrc, const SenderInfo* sender,
                                   const std::vector<ReportBlock>& blocks, const std::string& cname, bool bye,
                                   std::span<const uint8_t> packets = {});

// False when the compound packet is malformed (the first packet must be SR or RR, RFC 3550 6.1,
// but we accept any order so as to read peers that lead with SDES).
bool parseCompound(const uint8_t* data, size_t len, RtcpReport& out);

// What the video channel reads beyond parseCompound: APP (RFC 3550 6.7), and the feedback that
// names `mediaSsrc`, the stream it sends: PLI and FIR (RFC 4585 6.3.1, RFC 5104 4.3.1) and TMMBR
// (RFC 5104 4.2.1: a request binds only the media sender whose SSRC it names). The walk stops at
// the first malformed packet and keeps what came before it.
struct RtcpFeedback {
    struct App {
        uint8_t subType = 0;
        uint32_t name = 0;
        std::string data;
    };
    std::vector<App> apps;
    bool keyFrameRequested = false;
    uint64_t tmmbrBps = 0;  // the last nonzero TMMBR rate (at most UINT64_MAX), 0 when none came
    // That TMMBR's sender and its request as written (exponent, mantissa, overhead), which the
    // notification that answers it repeats (RFC 5104 4.2.2).
    uint32_t tmmbrSender = 0, tmmbrRequest = 0;
};
void parseFeedback(const uint8_t* data, size_t len, uint32_t mediaSsrc, RtcpFeedback& out);

uint64_t ntpNow();
inline uint32_t ntpMiddle(uint64_t ntp) {
    return uint32_t(ntp >> 16);
}

}  // namespace kv::mediakit::rtp
