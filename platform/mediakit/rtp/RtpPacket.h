#pragma once
// RTP (RFC 3550 section 5) header reading and writing.
#include <cstddef>
#include <cstdint>

namespace kv::mediakit::rtp {

constexpr size_t kMaxCsrcs = 15;

struct RtpHeader {
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint8_t csrcCount = 0;
    uint32_t csrcs[kMaxCsrcs] = {};
    size_t headerLength = 0;   // fixed header, CSRCs and extension
    size_t payloadLength = 0;  // padding removed
};

// False for anything that is not a well-formed version 2 RTP packet.
bool parseRtp(const uint8_t* data, size_t len, RtpHeader& out);
// Writes the fixed header and CSRCs; answers the header length (at most 72 bytes).
size_t writeRtpHeader(const RtpHeader& h, uint8_t* out);
// One RFC 4733 event payload (section 2.3); false when it is shorter than the four bytes.
struct TelephoneEvent {
    uint8_t event = 0;
    bool end = false;
    uint8_t volume = 0;     // -dBm0, 0..63
    uint16_t duration = 0;  // in RTP clock ticks
};
bool parseTelephoneEvent(const uint8_t* payload, size_t len, TelephoneEvent& out);
// RTCP packet types 192..223 in the second byte tell RTCP apart where both share a socket.
bool looksLikeRtcp(const uint8_t* data, size_t len);

inline uint16_t get16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace kv::mediakit::rtp
