// What the wire carried between the two sides of a call: dumpcap records the UDP traffic of both
// sides' port ranges while the call runs, and the record is read afterwards. The plug-in's
// statistics count bytes only; the wire gives the packets, and the telephone events as the peer
// receives them, whatever the plug-in says it sent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kvdriver {

// One direction's audio as the capture shows it.
struct AudioFlow {
    long packets = 0;     // RTP packets of the audio stream (voice, events and keep-alives)
    long missing = 0;     // sequence numbers the stream skipped
    long keepAlives = 0;  // RTP keep-alives (8 zero bytes), which the receiver drops uncounted
    long events = 0;      // telephone events (one per digit, however many packets each took)
    std::string digits;   // the events' digits in order; '?' for one whose payload could not be read
};

// An SRTP master key as a crypto line gives it: the suite and the inline key and salt in Base64.
struct SrtpKey {
    std::string suite;
    std::string keySalt;
};

class WireCapture {
  public:
    // Starts dumpcap on `interface` for UDP to and from either port range and waits until it
    // captures; null with `why` when it cannot (not installed, no capture rights). The capture
    // ends by itself after `bound`, and when this process ends, however it ends.
    static std::unique_ptr<WireCapture> start(const std::string& interface, std::pair<int, int> portsA,
                                              std::pair<int, int> portsB, const std::string& pcap,
                                              std::chrono::milliseconds limit, std::chrono::seconds bound,
                                              std::string& why);
    // From now on SIGTERM, SIGINT, SIGHUP and SIGQUIT end a running capture before they end this
    // process (as they would have without a handler). Call once, early.
    static void endOnSignals();
    ~WireCapture();
    WireCapture(const WireCapture&) = delete;
    WireCapture& operator=(const WireCapture&) = delete;

    // Ends the capture, so that what it holds is complete; answers false when dumpcap did not end
    // cleanly within `limit`.
    bool stop(std::chrono::milliseconds limit);
    // The audio the side whose ports are `from` sent; with `key`, its packets are SRTP and the
    // events are read after unprotecting them. Nothing when the capture could not be read.
    std::optional<AudioFlow> audioFrom(std::pair<int, int> from, const std::optional<SrtpKey>& key,
                                       std::string& why) const;
    // The pictures the side whose ports are `from` sent between `since` and `until` (seconds since
    // the epoch, as the capture stamps its packets): its RTP packets other than its voice's that
    // carry more than a keep-alive, one picture for each timestamp (a picture's packets share
    // it). Nothing when the capture could not be read.
    std::optional<long> picturesFrom(std::pair<int, int> from, double since, double until,
                                     std::string& why) const;

  private:
    WireCapture(pid_t pid, int errors, std::string pcap)
        : m_pid(pid), m_errors(errors), m_pcap(std::move(pcap)) {}

    pid_t m_pid;
    int m_errors;  // dumpcap's standard error
    std::string m_pcap;
};

// The sending key of the first crypto line in a description (as GetLocalSDP gives it), if any.
std::optional<SrtpKey> SendingKey(const std::string& description);

}  // namespace kvdriver
