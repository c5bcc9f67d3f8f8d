#pragma once

// The plug-in's own RTCP application packets (RFC 3550 section 6.7) on the video channel:
// "Perf" announces a resolution step of this side, "LocV" tells the peer at which position of our
// conference mix its own picture lies, so that it can hide that echo of its camera.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvant::avcore {

inline constexpr uint8_t kAppSubtype = 1;
inline constexpr const char* kAppNamePerf = "Perf";
inline constexpr const char* kAppNameLocalVideo = "LocV";
// The packet is composed in a buffer of this size; the header takes 12 bytes and at least one zero
// byte must follow the data.
inline constexpr size_t kAppPacketBufferSize = 2048;
inline constexpr size_t kAppPacketMaxData = kAppPacketBufferSize - 13;

// The four name characters as the video engine reports them: the first in the high byte.
constexpr uint32_t AppName(const char* name) {
    return (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) |
           (uint32_t(uint8_t(name[2])) << 8) | uint32_t(uint8_t(name[3]));
}

// The whole packet: version 2, subtype 1, type 204, the length field, the SSRC, the first four
// characters of `name` (zero bytes for missing ones) and `data` followed by 1 to 4 zero bytes up to
// a multiple of four. Data longer than kAppPacketMaxData gives an empty vector.
std::vector<uint8_t> BuildAppPacket(uint32_t ssrc, const std::string& name, const std::string& data);

// The layer number a peer's "LocV" carries: its leading decimal digits, read only within `length`
// bytes (the data is the peer's and has no terminator). Nothing when there are no digits or the
// number does not fit an int.
std::optional<int> ReadAppLayerNumber(const char* data, size_t length);

}  // namespace quorvant::avcore
