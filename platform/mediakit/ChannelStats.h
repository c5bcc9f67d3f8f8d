#pragma once
// What a voice channel counts and the telephone events it heard, as the channel keeps them and
// as the test probe hands them out.
#include <cstdint>

namespace kv::mediakit {

struct ChannelCounters {
    uint64_t rtpSent = 0, rtpReceived = 0, bytesSent = 0, bytesReceived = 0;
    uint64_t rtcpSent = 0, rtcpReceived = 0, srtpFailures = 0, srtcpFailures = 0, dropped = 0;
    // Datagrams from a source the call did not agree on, and RTP of an SSRC not the peer's.
    uint64_t foreign = 0;
};

struct ReceivedEvent {
    int event = 0;
    int durationMs = 0;
    bool ended = false;
};

}  // namespace kv::mediakit
