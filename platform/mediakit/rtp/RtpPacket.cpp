/*
 * Converts between RTP header bytes and RtpHeader, and tells RTCP from RTP by the second byte.
 * parseRtp asks looksLikeRtcp first, so a datagram is never taken for both.
 */
#include "rtp/RtpPacket.h"

namespace kv::mediakit::rtp {

bool parseRtp(const uint8_t* data, size_t len, RtpHeader& out) {
    if (len < 12 || (data[0] >> 6) != 2) return false;
    // This also refuses RTP with the marker set and payload types 64 to 95, as 0x80 | 72 is 200.
    if (looksLikeRtcp(data, len)) return false;
    const bool padding = data[0] & 0x20;
    const bool extension = data[0] & 0x10;
    out.csrcCount = data[0] & 0x0f;
    out.marker = data[1] & 0x80;
    out.payloadType = data[1] & 0x7f;
    out.sequence = get16(data + 2);
    out.timestamp = get32(data + 4);
    out.ssrc = get32(data + 8);
    size_t pos = 12 + 4 * size_t(out.csrcCount);
    if (pos > len) return false;
    for (size_t i = 0; i < out.csrcCount; ++i) out.csrcs[i] = get32(data + 12 + 4 * i);
    if (extension) {
        if (pos + 4 > len) return false;
        // The extension's length leaves out its own four bytes: a length of 1 skips 8.
        pos += 4 + 4 * size_t(get16(data + pos + 2));
        if (pos > len) return false;
    }
    size_t end = len;
    if (padding) {
        const size_t pad = data[len - 1];
        // The pad count includes its own byte, so 0 is invalid.
        if (pad == 0 || pad > end - pos) return false;
        end -= pad;
    }
    out.headerLength = pos;
    out.payloadLength = end - pos;
    return true;
}

size_t writeRtpHeader(const RtpHeader& h, uint8_t* out) {
    // The cap keeps the loop inside csrcs and the header within 72 bytes.
    const uint8_t cc = h.csrcCount > kMaxCsrcs ? uint8_t(kMaxCsrcs) : h.csrcCount;
    out[0] = uint8_t(0x80 | cc);
    out[1] = uint8_t((h.marker ? 0x80 : 0) | (h.payloadType & 0x7f));
    put16(out + 2, h.sequence);
    put32(out + 4, h.timestamp);
    put32(out + 8, h.ssrc);
    for (size_t i = 0; i < cc; ++i) put32(out + 12 + 4 * i, h.csrcs[i]);
    return 12 + 4 * size_t(cc);
}

// Bytes after the fourth are ignored.
bool parseTelephoneEvent(const uint8_t* payload, size_t len, TelephoneEvent& out) {
    if (len < 4) return false;
    out.event = payload[0];
    out.end = payload[1] & 0x80;
    out.volume = payload[1] & 0x3f;
    out.duration = get16(payload + 2);
    return true;
}

bool looksLikeRtcp(const uint8_t* data, size_t len) {
    return len >= 8 && (data[0] >> 6) == 2 && data[1] >= 192 && data[1] <= 223;
}

}  // namespace kv::mediakit::rtp
