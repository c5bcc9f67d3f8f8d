#pragma once

// The "rtcpping" RTCP packet: an RFC 3550 SDES packet with one chunk, holding the channel's CNAME
// and a private item that tells the peer which rtcpping value this side received.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvant::avcore {

// One SDES item as it lies in the packet: type, length, then at most 255 bytes of text.
struct sdes_item {
    uint8_t type = 0;
    uint8_t length = 0;
    uint8_t data[255] = {};

    // Throws std::length_error "RTCP SDES item can't exceed 255 bytes" for 256 bytes or more.
    void set(const std::string& text);
    // A private item: prefix length, prefix, value. Throws the same std::length_error for an
    // empty prefix or when prefix and value together reach 255 bytes.
    void set(const std::string& prefix, const std::string& value);
    size_t size() const { return 2u + length; }
};

constexpr size_t RTCP_PING_BUFFER_SIZE = 2048;

// Writes the packet into `buffer` (RTCP_PING_BUFFER_SIZE bytes, zero-filled by the caller) and
// answers its length: a multiple of 4 with at least one zero byte after the last item. Throws
// std::length_error when the CNAME or the private item does not fit an SDES item.
size_t ComposeRtcpPing(uint8_t* buffer, uint32_t ssrc, const std::string& cname, const std::string& prefix,
                       const std::string& value);

}  // namespace quorvant::avcore
