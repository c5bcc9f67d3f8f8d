#include "VideoAppPacket.h"

#include <climits>

namespace quorvant::avcore {

std::vector<uint8_t> BuildAppPacket(uint32_t ssrc, const std::string& name, const std::string& data) {
    if (data.size() > kAppPacketMaxData) return {};
    // OR 3 then + 1 rounds up to a multiple of four and always leaves room for a zero byte, which
    // the peers of this packet read as the end of the text.
    const size_t total = ((data.size() + 12) | 3) + 1;
    std::vector<uint8_t> packet(total, 0);
    packet[0] = 0x80 | kAppSubtype;
    packet[1] = 204;
    const size_t words = total / 4 - 1;
    packet[2] = uint8_t(words >> 8);
    packet[3] = uint8_t(words);
    for (int i = 0; i < 4; ++i) packet[4 + i] = uint8_t(ssrc >> (24 - 8 * i));
    for (size_t i = 0; i < 4 && i < name.size(); ++i) packet[8 + i] = uint8_t(name[i]);
    for (size_t i = 0; i < data.size(); ++i) packet[12 + i] = uint8_t(data[i]);
    return packet;
}

std::optional<int> ReadAppLayerNumber(const char* data, size_t length) {
    if (!data) return std::nullopt;
    long long value = 0;
    size_t i = 0;
    for (; i < length && data[i] >= '0' && data[i] <= '9'; ++i) {
        value = value * 10 + (data[i] - '0');
        if (value > INT_MAX) return std::nullopt;
    }
    if (i == 0) return std::nullopt;
    return int(value);
}

}  // namespace quorvant::avcore
