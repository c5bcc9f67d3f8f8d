#include "RtcpPingPacket.h"

#include <cstring>
#include <stdexcept>

namespace quorvant::avcore {

namespace {

const char* const kItemTooLong = "RTCP SDES item can't exceed 255 bytes";
constexpr uint8_t kSdesCname = 1;
constexpr uint8_t kSdesPriv = 8;

size_t put(uint8_t* at, const sdes_item& item) {
    std::memcpy(at, &item, item.size());
    return item.size();
}

}  // namespace

void sdes_item::set(const std::string& text) {
    if (text.size() >= 256) throw std::length_error(kItemTooLong);
    length = uint8_t(text.size());
    std::memcpy(data, text.data(), text.size());
}

void sdes_item::set(const std::string& prefix, const std::string& value) {
    if (prefix.empty() || prefix.size() + value.size() >= 255) throw std::length_error(kItemTooLong);
    length = uint8_t(prefix.size() + value.size() + 1);
    data[0] = uint8_t(prefix.size());
    std::memcpy(data + 1, prefix.data(), prefix.size());
    std::memcpy(data + 1 + prefix.size(), value.data(), value.size());
}

size_t ComposeRtcpPing(uint8_t* buffer, uint32_t ssrc, const std::string& cname, const std::string& prefix,
                       const std::string& value) {
    static_assert(sizeof(sdes_item) == 257, "an SDES item is copied into the packet as it lies");
    sdes_item name;
    name.type = kSdesCname;
    name.set(cname);
    sdes_item ping;
    ping.type = kSdesPriv;
    ping.set(prefix, value);

    buffer[0] = 0x81;  // version 2, no padding, one chunk
    buffer[1] = 0xCA;  // SDES
    buffer[4] = uint8_t(ssrc >> 24);
    buffer[5] = uint8_t(ssrc >> 16);
    buffer[6] = uint8_t(ssrc >> 8);
    buffer[7] = uint8_t(ssrc);
    size_t end = 8;
    end += put(buffer + end, name);
    end += put(buffer + end, ping);
    // The item list ends with a zero byte and the chunk is padded to 32 bits (RFC 3550 6.5),
    // which the zero-filled buffer already holds.
    const size_t total = (end | 3) + 1;
    const size_t words = total / 4 - 1;
    buffer[2] = uint8_t(words >> 8);
    buffer[3] = uint8_t(words);
    return total;
}

}  // namespace quorvant::avcore
