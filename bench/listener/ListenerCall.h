// One call of the end-to-end loss bench: a sending bridge and a receiving one, each with a plug-in,
// their media through a UDP relay of the bench's own on loopback that drops the sender's audio as a
// loss pattern says and keeps what it dropped and forwarded, and what the receiver recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kvlistener {

// Seconds since the bench started.
double Now();

struct Receiver {
    const char* what;
    const char* codec;  // as descriptions name it
    int type;           // its RTP payload type
    unsigned rate;      // of the devices, the decode and the judging
    bool audioOnly;
};

// An audio packet the sender sent, as it reached the relay, and what became of it.
struct RelayedPacket {
    double at = 0;  // when it reached the relay
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint8_t pt = 0;
    std::vector<uint8_t> payload;
    bool dropped = false;
};

struct Call {
    std::vector<RelayedPacket> packets;
    std::vector<std::pair<double, long>> growth;
    std::vector<int16_t> played;
    unsigned recordedRate = 0;   // of the recording as written, before it is brought to the codec's
    std::vector<double> stalls;  // when the receiver was stopped
    std::string error;
};

// One call from a to b through the relay, `seconds` long.
// `stallReceiver`: every 3 s the receiving bridge stops 150 ms, all its threads (SIGSTOP), as a
// machine that does not run it.
Call MakeCall(Receiver const& r, std::vector<bool> const& lost, std::filesystem::path const& dir,
              std::string const& speech, double seconds, bool stallReceiver = false);

}  // namespace kvlistener
