#pragma once
// The transport half of a media channel: its RTP and RTCP sockets on the network thread, SRTP
// in both directions, the RTCP reports (their schedule, sender and receiver parts, round-trip
// times) and the packet counters. The channel above it owns the media: codecs, payloads and
// what a packet means.
//
// The session has no lock of its own: it is guarded by its channel's mutex, given at
// construction. Methods ending in Locked expect that mutex held; open() and close() take it
// themselves, as registering or removing a socket must not wait for a handler under it.
#include "ChannelStats.h"
#include "net/NetworkThread.h"
#include "net/UdpSocket.h"
#include "rtp/PeerFilter.h"
#include "rtp/ReceiveStatistics.h"
#include "rtp/Rtcp.h"
#include "rtp/RtpPacket.h"
#include "srtp/SrtpSession.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace kv::mediakit::rtp {

// Largest RTP packet (header and payload) the session sends.
constexpr size_t kMaxRtpPacket = 1500;
// Largest datagram a channel reads.
constexpr size_t kMaxDatagram = 2048;

class RtpSession {
  public:
    enum class OpenError { None, InvalidPort, PortBusy, InvalidAddress, SocketError };
    enum class RawError { None, NotBound, NoDestination, ProtectFailed, SendFailed };
    // What an engine answers its caller for each failure of open() and sendRawLocked(): the
    // voice and video engines number their errors differently, and one code may stand for two.
    struct OpenCodes {
        int invalidPort, portBusy, invalidAddress, socketError;
    };
    struct RawCodes {
        int notBound, noDestination, protectFailed, sendFailed;
    };
    // The engine's code for an outcome; 0 for None.
    static int codeOf(OpenError error, const OpenCodes& codes);
    static int codeOf(RawError error, const RawCodes& codes);
    // Runs on the network thread when a socket has a datagram waiting.
    using ReadableHandler = std::function<void(bool rtcpSocket)>;

    // `name` starts trace lines ("channel 3"); `cnamePrefix` starts the generated CNAME.
    RtpSession(net::NetworkThread& net, std::mutex& mutex, std::string name, const char* cnamePrefix);
    ~RtpSession();
    RtpSession(const RtpSession&) = delete;
    RtpSession& operator=(const RtpSession&) = delete;

    // Closes any sockets, binds RTP on `port` and RTCP on `rtcpPort` (0 for both: the system
    // picks) and registers them with the network thread. `rtpReceiveBuffer`: the bytes the RTP
    // socket may hold unread, 0 for the socket's default.
    OpenError open(const std::string& ip, int port, int rtcpPort, ReadableHandler onReadable,
                   int rtpReceiveBuffer = 0);
    // Closes the sockets; handlers in flight have returned when it does.
    void close();

    bool boundLocked() const { return rtpSocket_ != nullptr; }
    int familyLocked() const { return rtpSocket_ ? rtpSocket_->family() : AF_UNSPEC; }
    void setDestinationLocked(const net::Endpoint& rtp, const net::Endpoint& rtcp);
    // Where besides the destination the peer's packets may come from (its description's address;
    // empty: none; an RTCP port 0: the RTP port + 1), and whether a source is learnt (PeerFilter);
    // until told, sources are learnt. False (and no address taken) for no numeric address or a
    // port out of range.
    bool setPeerSourcesLocked(const std::string& ip, int rtpPort, int rtcpPort, bool learn);
    // The host address that media leave from when the sockets are bound to every address, now and
    // after the next open(); empty: the routing table's choice. False for no numeric address.
    bool setSourceLocked(const std::string& ip);
    const net::Endpoint& rtpDestinationLocked() const { return rtpDest_; }
    bool rtcpDestinationValidLocked() const { return rtcpDest_.valid(); }

    uint32_t ssrc() const { return ssrc_; }
    void setCnameLocked(std::string cname) { cname_ = std::move(cname); }
    // The CNAME of the stream the filter says is the peer's (before it knows one: the last heard).
    const std::string& remoteCnameLocked() const;

    // SRTP keys; `error` says why a key record was refused.
    bool enableSrtpLocked(bool send, const srtp::KeyRecord& key, std::string& error);
    void disableSrtpLocked(bool send);
    bool srtcpSendLocked() const { return srtpSend_ && srtpSend_->coversRtcp(); }
    // For a sender about to encode: the send session's state comes into the cache meanwhile.
    void prefetchSendLocked() const {
        if (srtpSend_) srtpSend_->prefetch();
    }

    // ---- receiving ----
    // One waiting datagram of the given socket from the peer (PeerFilter) into `buf`
    // (kMaxDatagram bytes), or 0. `rtcp` says what it is: RTCP may also arrive on the RTP port
    // (RFC 5761). Datagrams from elsewhere are read and counted as foreign.
    int readLocked(bool rtcpSocket, uint8_t* buf, bool& rtcp);
    // Whether RTP waits on its socket for the network thread.
    bool rtpWaitingLocked() const { return rtpSocket_ && rtpSocket_->waiting(); }
    // Decrypts and parses the RTP packet readLocked gave, in place; false (and counted) when it
    // fails authentication or is no RTP.
    bool acceptRtpLocked(uint8_t* data, int& len, RtpHeader& h);
    // Whether the packet acceptRtpLocked gave is the peer's (PeerFilter, which alone says who the
    // peer is), for a packet of a payload type the channel takes: those it drops never teach a
    // source. Resets the statistics when another stream takes the source's place; Foreign packets
    // are counted and to be dropped.
    enum class SourceChange { Same, First, Changed, Foreign };
    SourceChange admitSourceLocked(const RtpHeader& h);
    bool hasRemoteLocked() const { return filter_.hasSource(); }
    uint32_t remoteSsrcLocked() const { return filter_.ssrc(); }
    ReceiveStatistics& statisticsLocked() { return rxStats_; }
    // Decrypts and reads a compound RTCP packet: the sender's report, CNAME and the round trip
    // of our own reports. False when it fails authentication; `parsed` says whether the
    // compound made sense (feedback packets may stand alone). Its reports count only from the
    // stream the filter says is the peer's (from anyone the filter lets send RTCP before it knows
    // one): `report` keeps its blocks and sender information only then. The SR and CNAME of other
    // streams are kept apart, for the stream they name to use once it is the peer's.
    bool receiveRtcpLocked(uint8_t* data, int& len, RtcpReport& report, bool& parsed);

    // ---- sending ----
    // Stamps the next sequence number, protects and sends; answers the bytes put on the wire
    // (0: not sent).
    size_t sendRtpLocked(RtpHeader h, const uint8_t* payload, size_t len);
    // RTCP packets built by the channel (feedback), sent behind an RR and our CNAME; alone only
    // while reduced size is on (RFC 5506).
    bool sendFeedbackLocked(std::span<const uint8_t> packets);
    void setReducedSizeLocked(bool on) { reducedSize_ = on; }
    // A report (SR while we send, RR otherwise; report block while `receiving` and heard from a
    // source), optionally with BYE. `rtpTimestamp` is the media clock now.
    void sendReportLocked(bool bye, bool receiving, uint32_t rtpTimestamp);
    // True when the next regular report is due: the first half an interval after asked, the
    // rest 0.5 to 1.5 intervals apart so that peers do not synchronise (RFC 3550 6.2, 6.3.5).
    bool reportDueLocked(uint64_t nowMs, int intervalMs);
    // Starts the schedule over (the first report half an interval from the next check).
    void restartReportsLocked() { nextReportMs_ = 0; }
    // A datagram as given, on either socket: the plug-in lays out its own RTCP packets (its SDES
    // and APP) byte for byte as they leave, so they are not put in a compound. SRTCP-protected
    // when `protectRtcp` and it looks like RTCP while SRTCP is on.
    RawError sendRawLocked(const void* data, size_t len, bool rtcpSocket, bool protectRtcp, int& sent);

    ChannelCounters& countersLocked() { return counters_; }
    const ChannelCounters& countersLocked() const { return counters_; }
    struct RoundTrip {
        int last = -1, min = 0, max = 0, count = 0;
        int64_t sum = 0;
    };
    const RoundTrip& roundTripLocked() const { return rtt_; }

  private:
    // Protects (SRTCP, when `protect` and on) and sends a compound built with kMaxTrailer to
    // spare after its size.
    RawError sendCompoundLocked(std::vector<uint8_t>& packet, bool protect);
    // What the RTCP of one stream told: its CNAME and its last SR.
    struct Heard {
        uint32_t ssrc = 0;
        bool valid = false;
        std::string cname;
        uint32_t srMiddle = 0;      // middle 32 bits of the NTP time of its last SR
        uint64_t srArrivalNtp = 0;  // when that SR came; 0: none yet
    };
    Heard& heardLocked(uint32_t ssrc);
    const Heard* peerHeardLocked() const;

    net::NetworkThread& net_;
    std::mutex& mutex_;
    const std::string name_;
    const uint32_t ssrc_;

    std::unique_ptr<net::UdpSocket> rtpSocket_, rtcpSocket_;
    net::Endpoint rtpDest_, rtcpDest_;
    net::Endpoint source_;
    PeerFilter filter_;
    // Where the datagram readLocked gave came from.
    net::Endpoint lastFrom_;
    // Each direction's context for the last key it was given, whether in force or not: a master
    // key's rollover counter and replay list live as long as the key (RFC 3711 3.2.1), so the same
    // key given again, switched off in between or not, goes on with them.
    struct SrtpContext {
        srtp::KeyRecord key;
        std::unique_ptr<srtp::SrtpSession> session;
        SrtpContext() = default;
        SrtpContext(const SrtpContext&) = delete;
        SrtpContext& operator=(const SrtpContext&) = delete;
        ~SrtpContext();
        void take(const srtp::KeyRecord& newKey, std::unique_ptr<srtp::SrtpSession> newSession);
    };
    SrtpContext srtpSendKept_, srtpRecvKept_;
    // The contexts in force; null: that direction in clear.
    srtp::SrtpSession* srtpSend_ = nullptr;
    srtp::SrtpSession* srtpRecv_ = nullptr;

    uint16_t sequence_;
    // RFC 3550 6.4: an SR goes out when we sent media since the report before the last one.
    bool sentSinceReport_ = false, sentBeforeReport_ = false;

    ReceiveStatistics rxStats_;

    std::string cname_;
    bool reducedSize_ = false;
    // A few streams' RTCP, so that the peer's SR and CNAME that came before its first RTP
    // packet count once the filter takes it.
    std::array<Heard, 4> heard_{};
    size_t nextHeard_ = 0;
    uint32_t lastHeardSsrc_ = 0;
    uint64_t nextReportMs_ = 0;
    RoundTrip rtt_;
    ChannelCounters counters_;
};

// A 32-bit random number for SSRCs, sequence numbers and timestamps.
uint32_t random32();

}  // namespace kv::mediakit::rtp
