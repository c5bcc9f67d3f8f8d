// The command lines of the Debian programs that tests and benchmarks use as independent peers, and
// how to tell that one has started listening. Every peer sends to and listens on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kvsupport {

// How long a peer program may take to start listening. GStreamer may first rebuild its registry of
// plug-ins and tshark loads all its dissectors: with the sanitized stages' tests running beside
// them on two cores, that took more than ten seconds.
inline constexpr int kPeerStartMs = 60000;

// coturn's turnserver as a plain STUN server on 127.0.0.1:`port`, writing no log and no files;
// `more` adds options (e.g. "-f" for fingerprints).
// One relay thread: by default coturn listens with one socket per processor, all bound to the port
// (SO_REUSEPORT), each served by a thread of its own, and the kernel hands each client address to
// one of them. A probe answered then proves only that the socket its own address falls to is served;
// on a loaded machine the thread behind the socket a test's address falls to may not run for longer
// than a STUN transaction lasts (1.1 s), and the test's request goes unanswered.
inline std::vector<std::string> CoturnStunServer(uint16_t port, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"turnserver",
                                  "-n",
                                  "--stun-only",
                                  "--relay-threads=1",
                                  "--no-cli",
                                  "--listening-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(port),
                                  "--no-tls",
                                  "--no-dtls",
                                  "--log-file=/dev/null",
                                  "--no-stdout-log",
                                  "--pidfile=/dev/null"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// True once some process holds the UDP port on the IPv4 address (or on any address): a peer program
// is listening there. Nothing else tells when a server that prints nothing is ready. The kernel's
// socket table is read rather than the port tried: a bind of our own, however brief, could take the
// port from the peer at the moment it binds, and it would then never be seen to start.
bool UdpPortTaken(const std::string& ipv4, int port);

// One socket of a /proc/net/udp or udp6 table: its local address as the table writes it
// (hexadecimal, in the kernel's byte order), its port, and the bytes that wait to be read on it.
struct UdpTableEntry {
    std::string address;
    int port = 0;
    long unread = 0;
};
// The sockets listed in the text of such a table; the header line lists none.
std::vector<UdpTableEntry> ParseUdpTable(const std::string& text);

// dumpcap writing what passes the loopback interface and matches the capture `filter` to `pcap`,
// ending after `packets` packets or `seconds` when given (otherwise at SIGINT). It prints "Capturing
// on" once it captures. tshark reads the file afterwards: started live, it first loads all its
// dissectors, which takes tens of seconds on a loaded machine.
std::vector<std::string> LoopbackCapture(const std::string& filter, const std::string& pcap, int packets = 0,
                                         int seconds = 0);

// An audio codec as GStreamer's elements name it.
struct GstAudioCodec {
    const char* encoding;  // RTP encoding name in the caps
    int payload;
    int rate;  // the encoder's sample rate (G.722's RTP clock stays 8000)
    const char* encoder;
    const char* payloader;
    const char* depayloader;
    const char* decoder;
};
inline constexpr GstAudioCodec kGstPcmu{"PCMU",         0,         8000, "mulawenc", "rtppcmupay",
                                        "rtppcmudepay", "mulawdec"};
inline constexpr GstAudioCodec kGstPcma{"PCMA", 8, 8000, "alawenc", "rtppcmapay", "rtppcmadepay", "alawdec"};
inline constexpr GstAudioCodec kGstG722{"G722",         9,           16000, "avenc_g722", "rtpg722pay",
                                        "rtpg722depay", "avdec_g722"};
// Test parameters print as their encoding name.
inline void PrintTo(const GstAudioCodec& codec, std::ostream* out) {
    *out << codec.encoding;
}

// The caps a GStreamer RTP source needs for audio of `encoding` (all of ours have an 8000 Hz clock).
std::string GstRtpAudioCaps(const std::string& encoding, int payload);

// GStreamer decoding RTP of `codec` received on `port` into a 16-bit WAV file. It prints "PLAYING"
// once it listens; SIGINT ends the stream (-e) so that the file gets its lengths.
std::vector<std::string> GstAudioReceiver(int port, const GstAudioCodec& codec, const std::string& wav);

// GStreamer reading telephone events from RTP of `payload` on `port` and printing each as a bus
// message ("number=(int)7", "method=(int)1" when it came as an RTP event).
std::vector<std::string> GstDtmfReceiver(int port, int payload);

// A tone sent by GStreamer in 20 ms RTP packets.
struct GstTone {
    GstAudioCodec codec = kGstPcmu;
    int hz = 1000;
    int toPort = 0;
    int fromPort = 0;  // the port it sends from, where a peer's answer reaches it; 0: any
    int buffers = 0;   // 20 ms buffers before the stream ends; 0: until it is interrupted
    std::vector<std::string> payloaderOptions{};  // e.g. "seqnum-offset=65500"
    std::vector<std::string> beforeSink{};        // elements between the payloader and the sink (netsim)
};
std::vector<std::string> GstToneSender(const GstTone& tone);

// A sine tone sent by ffmpeg (-re: in real time) in RTP of G.711 at 8000 Hz.
struct FfmpegTone {
    int hz = 1000;
    std::string seconds = "2";
    std::string samplesPerFrame{};  // the sine source's frame size, a number or expression; empty: its own
    std::string codec = "pcm_mulaw";
    int payload = 0;
    int toPort = 0;
    int fromPort = 0;  // 0: any
    // SRTP when set: the suite's name and the key and salt in base64.
    std::string srtpSuite{};
    std::string srtpKey{};
};
std::vector<std::string> FfmpegToneSender(const FfmpegTone& tone);

// One media section a receiving ffmpeg reads: RTP on 127.0.0.1:port, SRTP with a crypto line.
struct PeerSdp {
    std::string media = "audio";
    int port = 0;
    int payload = 0;
    std::string rtpmap{};  // e.g. "PCMA/8000"
    std::string fmtp{};    // empty: none
    std::string crypto{};  // "SUITE inline:KEY"; empty: plain RTP
};
std::string PeerSdpText(const PeerSdp& section);
// Writes the description to `path`; answers the path.
std::string WritePeerSdp(const std::string& path, const PeerSdp& section);

// ffmpeg recording `seconds` of the audio stream the description at `sdp` names into a WAV file of
// one channel at `rate`.
std::vector<std::string> FfmpegAudioReceiver(const std::string& sdp, const std::string& seconds, int rate,
                                             const std::string& wav);

// Decoders writing the first `pictures` H.264 pictures of RTP of `payload` received on `port` into a
// raw I420 file: ffmpeg reads the stream's description, which it writes to `sdp`.
std::vector<std::string> FfmpegH264Receiver(int port, int payload, int packetization, int pictures,
                                            const std::string& sdp, const std::string& out);
std::vector<std::string> GstH264Receiver(int port, int payload, int pictures, const std::string& out);

// Encoders sending 320 x 240 test pictures at 30 per second as H.264 RTP of `payload` to `port`, with
// a key picture each second. ffmpeg sends for `seconds` in the baseline profile, its RTCP to port + 1.
std::vector<std::string> FfmpegH264Sender(int port, int payload, int seconds);
// GStreamer sends `pictures` pictures in `profile` (empty: the encoder's choice); with a CNAME its
// RTCP (reports with that CNAME) goes to port + 1.
std::vector<std::string> GstH264Sender(int port, int payload, int pictures, const std::string& profile,
                                       const std::string& cname = "");

}  // namespace kvsupport
