// Datagrams from the network into a real voice or video channel of the kit, through its own
// sockets on loopback: the whole receive path (RTCP-mux demultiplexing, SRTP/SRTCP unprotect,
// RTP and RTCP parsing, jitter buffer, decoders, telephone events, playout). Channels are made
// through the engines' interfaces. Memory errors and undefined behaviour are the findings.
//
// Opening the H.264 decoder clears tens of megabytes, which would hold the target to a few
// inputs a second, so one video channel serves every input: its SRTP receive side is set anew for
// each, but its decoder's parameter sets and reference pictures carry over. A fault that needs
// them reproduces by running the corpus files in order, not one alone. Voice channels are cheap
// and made afresh for every input.
//
// Input: one mode byte, then records of a flags byte, a 16-bit length and that many bytes.
//   mode:  bit 0 video (else voice), bit 1 SRTP receive with the fixed key, bit 2 SRTCP too,
//          bit 3 the 32-bit tag.
//   flags: bit 0 to the RTCP port (else the RTP port), bit 1 protected here with the fixed key
//          first, bits 2-3 ticks of 10 ms of the voice engine's audio clock after it.
// Each datagram is waited for until the channel has read it, so that the order of arrival is
// the order of the input.
#include "FixedKey.h"
#include "GIPSVideoEngine.h"
#include "GIPSVoiceEngine.h"
#include "KvMediaProbe.h"
#include "rtp/RtpPacket.h"
#include "srtp/SrtpSession.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using kv::mediakit::srtp::SrtpSession;

namespace {

constexpr size_t kMaxDatagram = 4096;

GIPSVoiceEngine* voice = nullptr;
GIPSVEBase* voiceBase = nullptr;
GIPSVEEncryption* voiceCrypt = nullptr;
GIPSVideoEngine* video = nullptr;
GIPSViEBase* videoBase = nullptr;
GIPSViENetwork* videoNet = nullptr;
GIPSViECodec* videoCodec = nullptr;
GIPSViEEncryption* videoCrypt = nullptr;
int sender = -1;
// Where voice channels send their reports, so that the report blocks are made from what the
// input did to the receive statistics; drained after every input.
int sink = -1;
int sinkPort = 0;
int voicePort = 0;  // the pair every voice channel binds in turn

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "channel fuzzer: %s\n", what);
        std::abort();
    }
}

sockaddr_in loopback(int p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(p));
    return a;
}

// An even port of 127.0.0.1 whose successor is free as well.
int freePortPair() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        const int p = ntohs(a.sin_port) & ~1;
        if (p < 20000 || p > 65000) continue;
        bool ok = true;
        for (int q : {p, p + 1}) {
            const int f = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in b = loopback(q);
            ok = ok && ::bind(f, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
            ::close(f);
        }
        if (ok) return p;
    }
    return 0;
}

// The channel's sockets, found among this process's descriptors by the port they are bound
// to: the fuzzer watches their queues to know when a datagram has been read.
void findSockets(int port, int& rtpFd, int& rtcpFd) {
    rtpFd = rtcpFd = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == sender || fd == sink || fd == ::dirfd(dir)) continue;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
            continue;
        if (ntohs(a.sin_port) == port) rtpFd = fd;
        if (ntohs(a.sin_port) == port + 1) rtcpFd = fd;
    }
    ::closedir(dir);
}

// Until the socket's queue is empty: the channel reads and handles a datagram under its lock,
// so once the queue is empty any call that takes the lock finds it handled.
void waitDrained(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int waiting = 0;
    while (::ioctl(fd, SIOCINQ, &waiting) == 0 && waiting > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        sched_yield();
    }
}

struct Channel {
    bool isVideo;
    int& port;
    int id = -1;
    int rtpFd = -1, rtcpFd = -1;

    Channel(bool v, int& pair, uint8_t mode) : isVideo(v), port(pair) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (isVideo) {
                check(videoBase->GIPSViE_CreateChannel(id) == 0, "video channel");
                if (videoNet->GIPSViE_SetLocalReceiver(id, uint16_t(port), uint16_t(port + 1), "127.0.0.1") ==
                    0)
                    break;
                videoBase->GIPSViE_DeleteChannel(id);
            } else {
                id = voiceBase->GIPSVE_CreateChannel();
                check(id >= 0, "voice channel");
                if (voiceBase->GIPSVE_SetLocalReceiver(id, port, port + 1, "127.0.0.1") == 0) break;
                voiceBase->GIPSVE_DeleteChannel(id);
            }
            id = -1;
            port = freePortPair();  // someone else took the pair meanwhile
        }
        check(id >= 0, "local receiver");
        if (isVideo) {
            GIPSVideoCodec c;
            for (int i = 0; i < videoCodec->GIPSViE_NumberOfCodecs(); ++i) {
                videoCodec->GIPSViE_GetCodec(uint8_t(i), c);
                if (std::strcmp(c.plName, "H264") == 0) videoCodec->GIPSViE_SetReceiveCodec(id, c);
            }
            check(videoBase->GIPSViE_StartReceive(id) == 0, "video receive");
        } else {
            check(voiceBase->GIPSVE_SetSendDestination(id, sinkPort, "127.0.0.1", -1, sinkPort) == 0,
                  "voice destination");
            check(voiceBase->GIPSVE_StartReceive(id) == 0 && voiceBase->GIPSVE_StartPlayout(id) == 0,
                  "voice receive");
        }
        findSockets(port, rtpFd, rtcpFd);
        check(rtpFd >= 0 && rtcpFd >= 0, "channel sockets");
        setSrtp(mode);
    }

    // A fresh SRTP receive side as the mode byte asks, or none.
    void setSrtp(uint8_t mode) {
        const bool srtp = mode & 2, srtcp = mode & 4;
        const auto key = kv::fuzz::fixedSrtpKey(mode & 8);
        if (isVideo) {
            videoCrypt->GIPSViE_DisableSRTPReceive(id);
            if (srtp) {
                check(videoCrypt->GIPSViE_EnableSRTPReceive(id, 1, 30, 3, 20, key.authTagLength, 3, key.key,
                                                            srtcp) == 0,
                      "video SRTP");
            }
        } else {
            voiceCrypt->GIPSVE_DisableSRTPReceive(id);
            if (srtp) {
                check(voiceCrypt->GIPSVE_EnableSRTPReceive(id, 1, 30, 3, 20, key.authTagLength, 3, key.key,
                                                           srtcp) == 0,
                      "voice SRTP");
            }
        }
    }
    ~Channel() {
        if (isVideo) {
            videoBase->GIPSViE_DeleteChannel(id);
        } else {
            voiceBase->GIPSVE_DeleteChannel(id);
        }
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    voice = GIPSVoiceEngine::Create();
    voiceBase = GIPSVEBase::GIPSVE_GetInterface(voice);
    voiceCrypt = GIPSVEEncryption::GIPSVE_GetInterface(voice);
    kv::mediakit::probe::setCapture(voice, "silence");
    kv::mediakit::probe::setPlayout(voice, "null");
    // The audio clock moves only when an input says so.
    kv::mediakit::probe::setManualClock(voice, true);
    check(voiceBase->GIPSVE_Init() == 0, "voice engine");
    video = GIPSVideoEngine::Create();
    videoBase = GIPSViEBase::GIPSViE_GetInterface(video);
    videoNet = GIPSViENetwork::GIPSViE_GetInterface(video);
    videoCodec = GIPSViECodec::GIPSViE_GetInterface(video);
    videoCrypt = GIPSViEEncryption::GIPSViE_GetInterface(video);
    check(videoBase->GIPSViE_Init() == 0, "video engine");
    kv::mediakit::probe::setRtcpInterval(voice, 40);
    sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in s = loopback(0);
    socklen_t slen = sizeof s;
    check(sink >= 0 && ::bind(sink, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0 &&
              ::getsockname(sink, reinterpret_cast<sockaddr*>(&s), &slen) == 0,
          "report sink");
    sinkPort = ntohs(s.sin_port);
    sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    voicePort = freePortPair();
    check(sender >= 0 && voicePort != 0, "sockets");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const bool isVideo = mode & 1;
    static int videoPort = freePortPair();
    static Channel videoChannel(true, videoPort, 0);
    std::unique_ptr<Channel> voiceChannel;
    if (isVideo) {
        videoChannel.setSrtp(mode);
    } else {
        voiceChannel = std::make_unique<Channel>(false, voicePort, mode);
    }
    const Channel& channel = isVideo ? videoChannel : *voiceChannel;
    std::string error;
    auto protector =
        SrtpSession::create(kv::fuzz::fixedSrtpKey(mode & 8), SrtpSession::Direction::Outbound, error);
    check(protector != nullptr, "SRTP session");
    std::vector<uint8_t> buf(kMaxDatagram + kv::mediakit::srtp::kMaxTrailer);
    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t flags = data[at];
        size_t len = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        len = std::min({len, size - at, kMaxDatagram});
        std::memcpy(buf.data(), data + at, len);
        at += len;
        const bool toRtcp = flags & 1;
        int total = int(len);
        if (flags & 2) {
            const bool rtcp = toRtcp || kv::mediakit::rtp::looksLikeRtcp(buf.data(), len);
            if (!(rtcp ? protector->protectRtcp(buf.data(), total)
                       : protector->protectRtp(buf.data(), total))) {
                total = int(len);
            }
        }
        // An empty datagram would look like an empty queue.
        if (total > 0) {
            const sockaddr_in to = loopback(toRtcp ? channel.port + 1 : channel.port);
            ::sendto(sender, buf.data(), size_t(total), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            waitDrained(toRtcp ? channel.rtcpFd : channel.rtpFd);
        }
        if (!isVideo) kv::mediakit::probe::runTicks(voice, (flags >> 2) & 3);
    }
    // Whatever the jitter buffer still holds is played out.
    if (!isVideo) kv::mediakit::probe::runTicks(voice, 8);
    uint8_t report[2048];
    while (::recv(sink, report, sizeof report, 0) > 0) {
    }
    return 0;
}
