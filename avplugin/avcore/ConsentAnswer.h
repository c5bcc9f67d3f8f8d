#pragma once
// A peer's Binding requests that reach a channel's ports after ICE: the consent checks of RFC 7675
// (a browser's stack stops sending once some thirty seconds of them went unanswered) and a peer's
// keep-alive checks. The agent that answered checks during ICE is gone by then, so the media
// engine hands them to this answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvant::avcore {

// The signed success (RFC 5245 7.2.1: XOR-MAPPED-ADDRESS of the peer, USERNAME, MESSAGE-INTEGRITY
// with our password) to a Binding request for our user fragment that our password signs; nothing
// for any other datagram. `peerIp` and `peerPort` are where the answer goes: the remote candidate
// of the component's selected pair, whose checks these are.
std::vector<uint8_t> AnswerCheck(const uint8_t* data, size_t length, const std::string& ufrag,
                                 const std::string& password, const std::string& peerIp, uint16_t peerPort);

}  // namespace quorvant::avcore
