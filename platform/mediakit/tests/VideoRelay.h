#pragma once
// The relay between a GStreamer H.264 sender and our engine that the video peer tests put on the
// wire, and the sender's command lines.
#include "PeerSupport.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

using RelayClock = std::chrono::steady_clock;

// Forwards RTP arriving on its port to the engine's, in the order and at the times its kind
// decides; reads the engine's RTCP on its port + 1, counts the picture loss indications in it and,
// for a sender that reads RTCP, passes it on.
class Relay {
  public:
    Relay(int port, int enginePort) {
        rtp_ = bound(port);
        rtcp_ = bound(port + 1);
        engine_.sin_family = AF_INET;
        engine_.sin_port = htons(uint16_t(enginePort));
        engine_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    virtual ~Relay() {
        stop();
        ::close(rtp_);
        ::close(rtcp_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool ready() const { return rtp_ >= 0 && rtcp_ >= 0; }
    // Where the engine's RTCP goes on to (127.0.0.1); before the thread starts.
    void passRtcpTo(int port) {
        sender_.sin_family = AF_INET;
        sender_.sin_port = htons(uint16_t(port));
        sender_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // Ends the relay's thread; what it counted may be read after.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int pictureLossIndications() const { return plis_; }
    // Those that came at `from` or later; read after stop().
    long pictureLossIndicationsSince(RelayClock::time_point from) const {
        return std::count_if(plisAt_.begin(), plisAt_.end(),
                             [&](RelayClock::time_point t) { return t >= from; });
    }
    // When each came; read after stop().
    const std::vector<RelayClock::time_point>& pictureLossIndicationTimes() const { return plisAt_; }
    bool sequenceWrapped() const { return wrapped_; }
    int gapsBefore() const { return gapsBefore_; }
    int engineLost() const { return engineLost_; }
    int engineLostLowest() const { return engineLostLowest_; }
    // When each picture's last packet went on to the engine; read after stop().
    const std::vector<RelayClock::time_point>& picturesForwarded() const { return pictures_; }

  protected:
    // Each kind starts the thread at the end of its constructor, once its own members are made.
    void start() {
        thread_ = std::thread([this] { run(); });
    }

    // One packet, or a swapped pair in one call: a relay put aside between the two on a loaded
    // machine would part them by more than any network reorders.
    void forward(const std::vector<uint8_t>& first, const std::vector<uint8_t>* second = nullptr) {
        iovec parts[2] = {{const_cast<uint8_t*>(first.data()), first.size()}, {}};
        mmsghdr messages[2]{};
        const unsigned count = second ? 2 : 1;
        if (second) parts[1] = {const_cast<uint8_t*>(second->data()), second->size()};
        for (unsigned i = 0; i < count; ++i) {
            messages[i].msg_hdr.msg_name = &engine_;
            messages[i].msg_hdr.msg_namelen = sizeof engine_;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        ::sendmmsg(rtp_, messages, count, 0);
        for (const auto* packet : {&first, second})
            if (packet && packet->size() >= 2 && ((*packet)[1] & 0x80))
                pictures_.push_back(RelayClock::now());
    }

    virtual void onRtp(std::vector<uint8_t> packet) = 0;
    // After every wait, `quiet` when nothing came in it; answers how long the next may last.
    virtual int afterWait(bool quiet) = 0;

  private:
    // Room for seconds of the stream: the relay passes on at the pace of a link what a sender that
    // fell behind sends at once.
    static int bound(int port) { return kvtest::boundLoopbackUdp(port, 1 << 23); }

    void note(const std::vector<uint8_t>& packet) {
        if (packet.size() < 12) return;
        const uint16_t sequence = uint16_t(packet[2] << 8 | packet[3]);
        if (lastSequence_ && sequence < 100 && *lastSequence_ > 65400) wrapped_ = true;
        if (lastSequence_ && sequence != uint16_t(*lastSequence_ + 1)) ++gapsBefore_;
        lastSequence_ = sequence;
    }

    // RFC 4585 6.3.1: payload-specific feedback (206) of format 1.
    void onRtcp(const uint8_t* p, size_t n) {
        for (size_t off = 0; off + 4 <= n;) {
            if (p[off + 1] == 206 && (p[off] & 0x1F) == 1) {
                ++plis_;
                plisAt_.push_back(RelayClock::now());
            }
            // A receiver report's first block: the packets the engine counts as lost.
            if (p[off + 1] == 201 && (p[off] & 0x1F) >= 1 && off + 16 <= n) {
                engineLost_ = int32_t(uint32_t(p[off + 13] << 16 | p[off + 14] << 8 | p[off + 15]) << 8) >> 8;
                engineLostLowest_ = std::min(engineLostLowest_.load(), engineLost_.load());
            }
            off += 4 * (size_t(p[off + 2] << 8 | p[off + 3]) + 1);
        }
    }

    void run() {
        // A network's timing does not follow this machine's load: the relay's thread, which only
        // passes packets on, runs ahead of every busy thread beside it where it may (as root).
        // A relay put aside for tens of milliseconds between two packets would part them by more
        // than the network it stands for reorders, and the engine rightly takes the second for lost.
        sched_param realTime{};
        realTime.sched_priority = 10;
        if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realTime) != 0)
            ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), -10);
        std::vector<uint8_t> buffer(65536);
        int waitMs = 20;
        while (!stop_) {
            pollfd fds[2] = {{rtp_, POLLIN, 0}, {rtcp_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, waitMs);
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                const ssize_t n = ::recv(rtp_, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    std::vector<uint8_t> packet(buffer.begin(), buffer.begin() + n);
                    note(packet);
                    onRtp(std::move(packet));
                }
            }
            if (ready > 0 && (fds[1].revents & POLLIN)) {
                const ssize_t n = ::recv(rtcp_, buffer.data(), buffer.size(), 0);
                if (n > 0) onRtcp(buffer.data(), size_t(n));
                if (n > 0 && sender_.sin_port)
                    ::sendto(rtcp_, buffer.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&sender_),
                             sizeof sender_);
            }
            waitMs = afterWait(ready <= 0);
        }
    }

    int rtp_ = -1, rtcp_ = -1;
    sockaddr_in engine_{}, sender_{};
    std::optional<uint16_t> lastSequence_;
    std::vector<RelayClock::time_point> pictures_, plisAt_;
    std::atomic<int> plis_{0}, gapsBefore_{0}, engineLost_{0}, engineLostLowest_{0};
    std::atomic<bool> wrapped_{false}, stop_{false};
    std::thread thread_;
};

inline const unsigned char kKey[30] = {0x3c, 0x19, 0x5e, 0x72, 0x0a, 0xd4, 0x61, 0x8f, 0x27, 0xb3,
                                       0x90, 0x44, 0xce, 0x15, 0x6a, 0xf8, 0x02, 0x7d, 0xe9, 0x31,
                                       0x58, 0xa6, 0x4b, 0x1f, 0xc3, 0x8e, 0x76, 0x20, 0xdb, 0x95};

// Whether an RTP packet of H.264 carries a slice of a key (IDR) picture, whole, as a fragment or
// in an aggregate (RFC 6184 5.6-5.8).
inline bool carriesKeySlice(const std::vector<uint8_t>& packet) {
    if (packet.size() < 12) return false;
    size_t at = 12 + 4 * size_t(packet[0] & 0x0F);
    if (packet[0] & 0x10) {  // a header extension
        if (packet.size() < at + 4) return false;
        at += 4 + 4 * size_t(packet[at + 2] << 8 | packet[at + 3]);
    }
    if (packet.size() <= at) return false;
    const unsigned type = packet[at] & 0x1F;
    if (type == 5) return true;
    if (type == 28) return packet.size() > at + 1 && (packet[at + 1] & 0x1F) == 5;
    if (type != 24) return false;
    for (at += 1; at + 2 < packet.size(); at += 2 + size_t(packet[at] << 8 | packet[at + 1])) {
        if ((packet[at + 2] & 0x1F) == 5) return true;
    }
    return false;
}

struct Stream {
    int width = 320, height = 240, rate = 30, kbps = 1500, pictures = 90;
    // videotestsrc's pattern and its properties: moving noise unless a case asks for another.
    std::vector<std::string> picture = {"pattern=snow"};
};

// Moving noise keeps every picture several packets long, at 720p 4 Mbit/s some 30 and the key
// pictures more, each picture's sent at once; the sequence numbers wrap within a second.
inline std::vector<std::string> senderArgs(int port, bool srtp, const Stream& stream = {}) {
    std::vector<std::string> args{"gst-launch-1.0",
                                  "-q",
                                  "videotestsrc",
                                  "num-buffers=" + std::to_string(stream.pictures),
                                  "is-live=true",
                                  "pattern=snow",
                                  "!",
                                  "video/x-raw,format=I420,width=" + std::to_string(stream.width) +
                                      ",height=" + std::to_string(stream.height) +
                                      ",framerate=" + std::to_string(stream.rate) + "/1",
                                  "!",
                                  "x264enc",
                                  "tune=zerolatency",
                                  "speed-preset=ultrafast",
                                  "key-int-max=30",
                                  "bitrate=" + std::to_string(stream.kbps),
                                  "!",
                                  "rtph264pay",
                                  "pt=96",
                                  "mtu=1200",
                                  "config-interval=1",
                                  "seqnum-offset=65300",
                                  "!"};
    if (srtp) {
        std::string hex;
        for (unsigned char b : kKey) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        args.insert(args.end(), {"srtpenc", "key=" + hex, "rtp-cipher=aes-128-icm", "rtp-auth=hmac-sha1-80",
                                 "rtcp-cipher=aes-128-icm", "rtcp-auth=hmac-sha1-80", "!"});
    }
    args.insert(args.end(), {"udpsink", "host=127.0.0.1", "port=" + std::to_string(port)});
    return args;
}

// A sender that reads its receiver's RTCP on `rtcpPort` and answers each request for a key picture
// with one (rtpbin's session asks x264enc), and sends none of its own after the first. Its RTP goes to
// `port`, its reports to `peerRtcpPort`.
inline std::vector<std::string> answeringSenderArgs(int port, int peerRtcpPort, int rtcpPort,
                                                    const Stream& stream) {
    const std::string format = "video/x-raw,format=I420,width=" + std::to_string(stream.width) +
                               ",height=" + std::to_string(stream.height) +
                               ",framerate=" + std::to_string(stream.rate) + "/1";
    std::vector<std::string> args;
    args = {"gst-launch-1.0",
            "-q",
            "rtpbin",
            "name=rb",
            "videotestsrc",
            "num-buffers=" + std::to_string(stream.pictures),
            "is-live=true",
            "!",
            format,
            "!",
            "x264enc",
            "tune=zerolatency",
            "speed-preset=ultrafast",
            "key-int-max=100000",
            "bitrate=" + std::to_string(stream.kbps),
            "!",
            "rtph264pay",
            "pt=96",
            "mtu=1200",
            "config-interval=1",
            "seqnum-offset=65000",
            "!",
            "rb.send_rtp_sink_0",
            "rb.send_rtp_src_0",
            "!",
            "udpsink",
            "host=127.0.0.1",
            "port=" + std::to_string(port),
            "rb.send_rtcp_src_0",
            "!",
            "udpsink",
            "host=127.0.0.1",
            "port=" + std::to_string(peerRtcpPort),
            "sync=false",
            "async=false",
            "udpsrc",
            "port=" + std::to_string(rtcpPort),
            "caps=application/x-rtcp",
            "!",
            "rb.recv_rtcp_sink_0"};
    // The picture's properties, after videotestsrc's own.
    const auto link = std::find(args.begin(), args.end(), "!");
    args.insert(link, stream.picture.begin(), stream.picture.end());
    return args;
}

// Datagrams the kernel dropped for a full buffer on the UDP socket bound to 127.0.0.1:`port`.
inline long socketDrops(int port) {
    std::ifstream table("/proc/net/udp");
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(port));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, address, field;
        fields >> slot >> address;
        if (address != local) continue;
        long drops = 0;
        while (fields >> field) drops = std::strtol(field.c_str(), nullptr, 10);
        return drops;
    }
    return -1;
}

}  // namespace kvtest
