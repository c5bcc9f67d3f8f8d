#include "PeerPrograms.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kvsupport {

namespace {

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
}

std::string loopback(const char* scheme, int port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

// ffmpeg reading a generated source in real time.
std::vector<std::string> ffmpegLive(const std::string& source) {
    return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", source};
}

// Whether a table of /proc/net (udp or udp6) holds a socket bound to the port on one of `addresses`,
// written as the table writes them.
bool boundInTable(const char* table, int port, const std::vector<std::string>& addresses) {
    std::ifstream in(table);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const UdpTableEntry& socket : ParseUdpTable(text)) {
        if (socket.port != port) continue;
        for (const std::string& a : addresses)
            if (socket.address == a) return true;
    }
    return false;
}

}  // namespace

bool UdpPortTaken(const std::string& ipv4, int port) {
    in_addr address{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &address) != 1) return false;
    char own[9];
    std::snprintf(own, sizeof own, "%08X", static_cast<unsigned>(address.s_addr));
    // An IPv6 socket on the wildcard address takes the IPv4 port too, unless it is IPv6 only.
    return boundInTable("/proc/net/udp", port, {own, "00000000"}) ||
           boundInTable("/proc/net/udp6", port, {std::string(32, '0')});
}

std::vector<UdpTableEntry> ParseUdpTable(const std::string& text) {
    std::vector<UdpTableEntry> sockets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "sl: local_address:port rem_address:port st tx_queue:rx_queue ...", in hexadecimal.
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        const auto colon = local.find(':'), queue = queues.find(':');
        if (colon == std::string::npos || queue == std::string::npos) continue;
        sockets.push_back({local.substr(0, colon), int(std::strtol(local.c_str() + colon + 1, nullptr, 16)),
                           std::strtol(queues.c_str() + queue + 1, nullptr, 16)});
    }
    return sockets;
}

std::vector<std::string> LoopbackCapture(const std::string& filter, const std::string& pcap, int packets,
                                         int seconds) {
    std::vector<std::string> args{"dumpcap", "-q", "-i", "lo", "-f", filter, "-w", pcap};
    if (packets > 0) append(args, {"-c", std::to_string(packets)});
    if (seconds > 0) append(args, {"-a", "duration:" + std::to_string(seconds)});
    return args;
}

std::string GstRtpAudioCaps(const std::string& encoding, int payload) {
    return "application/x-rtp,media=audio,clock-rate=8000,encoding-name=" + encoding +
           ",payload=" + std::to_string(payload);
}

std::vector<std::string> GstAudioReceiver(int port, const GstAudioCodec& codec, const std::string& wav) {
    return {"gst-launch-1.0",
            "-e",
            "udpsrc",
            "address=127.0.0.1",
            "port=" + std::to_string(port),
            "caps=" + GstRtpAudioCaps(codec.encoding, codec.payload),
            "!",
            "rtpjitterbuffer",
            "latency=100",
            "!",
            codec.depayloader,
            "!",
            codec.decoder,
            "!",
            "audioconvert",
            "!",
            "audio/x-raw,format=S16LE,channels=1",
            "!",
            "wavenc",
            "!",
            "filesink",
            "location=" + wav};
}

std::vector<std::string> GstDtmfReceiver(int port, int payload) {
    return {"gst-launch-1.0",
            "-m",
            "udpsrc",
            "address=127.0.0.1",
            "port=" + std::to_string(port),
            "caps=" + GstRtpAudioCaps("TELEPHONE-EVENT", payload),
            "!",
            "rtpdtmfdepay",
            "!",
            "fakesink"};
}

std::vector<std::string> GstToneSender(const GstTone& tone) {
    const int rate = tone.codec.rate;
    std::vector<std::string> args{"gst-launch-1.0",
                                  "audiotestsrc",
                                  "freq=" + std::to_string(tone.hz),
                                  "volume=0.3",
                                  "samplesperbuffer=" + std::to_string(rate / 50),
                                  "is-live=true"};
    if (tone.buffers > 0) args.push_back("num-buffers=" + std::to_string(tone.buffers));
    append(args, {"!", "audio/x-raw,rate=" + std::to_string(rate) + ",channels=1", "!", tone.codec.encoder,
                  "!", tone.codec.payloader, "min-ptime=20000000", "max-ptime=20000000"});
    append(args, tone.payloaderOptions);
    args.push_back("!");
    if (!tone.beforeSink.empty()) {
        append(args, tone.beforeSink);
        args.push_back("!");
    }
    append(args, {"udpsink", "host=127.0.0.1", "port=" + std::to_string(tone.toPort)});
    if (tone.fromPort > 0) args.push_back("bind-port=" + std::to_string(tone.fromPort));
    return args;
}

std::vector<std::string> FfmpegToneSender(const FfmpegTone& tone) {
    std::string source =
        "sine=frequency=" + std::to_string(tone.hz) + ":sample_rate=8000:duration=" + tone.seconds;
    if (!tone.samplesPerFrame.empty()) source += ":samples_per_frame=" + tone.samplesPerFrame;
    std::vector<std::string> args = ffmpegLive(source);
    append(args, {"-c:a", tone.codec, "-ar", "8000", "-ac", "1", "-f", "rtp", "-payload_type",
                  std::to_string(tone.payload)});
    const bool srtp = !tone.srtpSuite.empty();
    if (srtp) append(args, {"-srtp_out_suite", tone.srtpSuite, "-srtp_out_params", tone.srtpKey});
    std::string url = loopback(srtp ? "srtp" : "rtp", tone.toPort);
    if (tone.fromPort > 0) url += "?localrtpport=" + std::to_string(tone.fromPort);
    args.push_back(url);
    return args;
}

std::string PeerSdpText(const PeerSdp& section) {
    const std::string payload = std::to_string(section.payload);
    std::string text =
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=" + section.media +
        " " + std::to_string(section.port) + (section.crypto.empty() ? " RTP/AVP " : " RTP/SAVP ") + payload +
        "\r\na=rtpmap:" + payload + " " + section.rtpmap + "\r\n";
    if (!section.fmtp.empty()) text += "a=fmtp:" + payload + " " + section.fmtp + "\r\n";
    if (!section.crypto.empty()) text += "a=crypto:1 " + section.crypto + "\r\n";
    return text;
}

std::string WritePeerSdp(const std::string& path, const PeerSdp& section) {
    std::ofstream(path) << PeerSdpText(section);
    return path;
}

std::vector<std::string> FfmpegAudioReceiver(const std::string& sdp, const std::string& seconds, int rate,
                                             const std::string& wav) {
    return {"ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-protocol_whitelist",
            "file,udp,rtp,srtp",
            "-i",
            sdp,
            "-t",
            seconds,
            "-ar",
            std::to_string(rate),
            "-ac",
            "1",
            "-y",
            wav};
}

std::vector<std::string> FfmpegH264Receiver(int port, int payload, int packetization, int pictures,
                                            const std::string& sdp, const std::string& out) {
    WritePeerSdp(
        sdp, {"video", port, payload, "H264/90000", "packetization-mode=" + std::to_string(packetization)});
    return {"ffmpeg",
            "-nostdin",
            "-loglevel",
            "error",
            "-protocol_whitelist",
            "file,udp,rtp",
            "-i",
            sdp,
            "-fps_mode",
            "passthrough",
            "-frames:v",
            std::to_string(pictures),
            "-f",
            "rawvideo",
            "-pix_fmt",
            "yuv420p",
            "-y",
            out};
}

std::vector<std::string> GstH264Receiver(int port, int payload, int pictures, const std::string& out) {
    // The socket binds well before the pipeline plays; a loaded machine can take seconds between
    // the two, and the kernel's default buffer holds only a second or two of the stream.
    return {"gst-launch-1.0",
            "-q",
            "udpsrc",
            "address=127.0.0.1",
            "port=" + std::to_string(port),
            "buffer-size=4194304",
            "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=" +
                std::to_string(payload),
            "!",
            "rtph264depay",
            "!",
            "h264parse",
            "!",
            "avdec_h264",
            "!",
            "videoconvert",
            "!",
            "video/x-raw,format=I420",
            "!",
            "identity",
            "eos-after=" + std::to_string(pictures),
            "!",
            "filesink",
            "location=" + out};
}

std::vector<std::string> FfmpegH264Sender(int port, int payload, int seconds) {
    std::vector<std::string> args = ffmpegLive("testsrc=size=320x240:rate=30");
    append(args, {"-t", std::to_string(seconds), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v",
                  "baseline", "-tune", "zerolatency", "-preset", "ultrafast", "-g", "30", "-payload_type",
                  std::to_string(payload), "-f", "rtp",
                  loopback("rtp", port) + "?rtcpport=" + std::to_string(port + 1)});
    return args;
}

std::vector<std::string> GstH264Sender(int port, int payload, int pictures, const std::string& profile,
                                       const std::string& cname) {
    std::vector<std::string> args{"gst-launch-1.0", "-q"};
    // rtpbin adds RTCP (sender reports and SDES with the CNAME) beside the media.
    if (!cname.empty())
        append(args,
               {"rtpbin", "name=rb", "sdes=application/x-rtp-source-sdes,cname=(string)\"" + cname + "\""});
    append(args, {"videotestsrc", "num-buffers=" + std::to_string(pictures), "is-live=true", "!",
                  "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "tune=zerolatency",
                  "speed-preset=ultrafast", "key-int-max=30", "!"});
    if (!profile.empty()) append(args, {"video/x-h264,profile=" + profile, "!"});
    append(args, {"rtph264pay", "pt=" + std::to_string(payload), "config-interval=1", "!"});
    if (!cname.empty())
        append(args, {"rb.send_rtp_sink_0", "rb.send_rtp_src_0", "!", "udpsink", "host=127.0.0.1",
                      "port=" + std::to_string(port), "rb.send_rtcp_src_0", "!", "udpsink", "host=127.0.0.1",
                      "sync=false", "async=false", "port=" + std::to_string(port + 1)});
    else
        append(args, {"udpsink", "host=127.0.0.1", "port=" + std::to_string(port)});
    return args;
}

}  // namespace kvsupport
