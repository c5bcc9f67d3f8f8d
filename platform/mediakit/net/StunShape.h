#pragma once
// Telling STUN apart from media on a socket that carries both (RFC 7983): a STUN message starts
// with two zero bits (RTP and RTCP with version 2), carries the magic cookie, and its length
// field counts the rest of the datagram.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::mediakit::net {

inline bool looksLikeStun(const uint8_t* data, size_t len) {
    return len >= 20 && (data[0] & 0xC0) == 0 && data[4] == 0x21 && data[5] == 0x12 && data[6] == 0xA4 &&
           data[7] == 0x42 && size_t((data[2] << 8) | data[3]) + 20 == len;
}

// Hands a datagram that looks like STUN to `responder` (when there is one) and its answer, if any,
// to `send`; whether the datagram was taken as STUN, and so is no media.
template <class Responder, class Send>
bool answerStun(const Responder& responder, const uint8_t* data, size_t len, bool rtcpSocket, Send send) {
    if (!responder || !looksLikeStun(data, len)) return false;
    const std::vector<uint8_t> answer = responder(data, len, rtcpSocket);
    if (!answer.empty()) send(answer);
    return true;
}

}  // namespace kv::mediakit::net
