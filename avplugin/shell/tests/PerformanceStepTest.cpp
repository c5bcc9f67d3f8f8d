// A resolution step of the facade on several live video legs: a step of this side's own goes out
// as a "Perf" application packet on every leg's video RTCP port, a step the peer asked for goes
// nowhere. The peers are plain sockets of the test that read what arrives.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "VideoCallSupport.h"

using legtest::CMediaLegPtr;
using legtest::ServeUntil;
using quorvant::avcore::CVideoHome;
using quorvant::avcore::MEDIA_TYPE_AUDIO;
using quorvant::avcore::MEDIA_TYPE_VIDEO;
using quorvant::util::SocketAddress;

namespace {

// A peer's four ports on 127.0.0.1 (audio and video, RTP and RTCP), each a bound socket, so that
// nothing the leg sends meets a closed port; the names and data of the application packets that
// reach the video RTCP port, in order of arrival.
class PeerEnd {
  public:
    PeerEnd() {
        for (int attempt = 0; attempt < 20 && !Bound(); ++attempt) {
            Close();
            m_audio = kvtest::freePortPair();
            m_video = kvtest::freePortPair();
            if (m_audio == 0 || m_video == 0 || m_audio == m_video) continue;
            for (int port : {m_audio, m_audio + 1, m_video, m_video + 1}) m_sockets.push_back(Bind(port));
        }
    }
    ~PeerEnd() { Close(); }
    PeerEnd(const PeerEnd&) = delete;
    PeerEnd& operator=(const PeerEnd&) = delete;

    bool Bound() const {
        if (m_sockets.size() != 4) return false;
        for (int fd : m_sockets)
            if (fd < 0) return false;
        return true;
    }
    int AudioPort() const { return m_audio; }
    int VideoPort() const { return m_video; }

    // Reads what has arrived at the video RTCP port; returns the application packets seen so far.
    const std::vector<std::string>& AppPackets() {
        unsigned char buffer[2048];
        pollfd p{m_sockets[3], POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::recv(m_sockets[3], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            ReadCompound(buffer, size_t(n));
        }
        return m_apps;
    }

  private:
    static int Bind(int port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
        return fd;
    }
    void Close() {
        for (int fd : m_sockets)
            if (fd >= 0) ::close(fd);
        m_sockets.clear();
    }
    // Each packet of a compound datagram in turn; an APP packet (type 204) as "NAME:data", its data
    // up to the first padding byte.
    void ReadCompound(const unsigned char* d, size_t n) {
        size_t at = 0;
        while (at + 4 <= n) {
            const size_t length = (size_t(d[at + 2]) << 8 | d[at + 3]) * 4 + 4;
            if (at + length > n) break;
            if (d[at + 1] == 204 && length >= 12) {
                std::string name(reinterpret_cast<const char*>(d + at + 8), 4), data;
                for (size_t i = at + 12; i < at + length && d[i] != 0; ++i) data += char(d[i]);
                m_apps.push_back(name + ":" + data);
            }
            at += length;
        }
    }

    int m_audio = 0;
    int m_video = 0;
    std::vector<int> m_sockets;
    std::vector<std::string> m_apps;
};

TEST(PerformanceSteps, OwnStepsGoToEveryLegAndThePeersStepsToNone) {
    videotest::VideoPage page;
    std::vector<std::unique_ptr<PeerEnd>> peers;
    std::vector<CMediaLegPtr> legs;
    for (const char* id : {"a", "b", "c"}) {
        CMediaLegPtr leg = page.Leg(id);
        ASSERT_TRUE(leg->GetVideoChannel()) << "video is on: " << id << " has a video channel";
        auto peer = std::make_unique<PeerEnd>();
        ASSERT_TRUE(peer->Bound()) << "no free ports for the peer of " << id;
        auto remote = page.Carry(leg->GetLocalSDP());
        remote->mediaFor(MEDIA_TYPE_AUDIO)
            ->setAddress(SocketAddress::from("127.0.0.1", std::to_string(peer->AudioPort())));
        remote->mediaFor(MEDIA_TYPE_VIDEO)
            ->setAddress(SocketAddress::from("127.0.0.1", std::to_string(peer->VideoPort())));
        leg->SetRemoteSdp(remote);
        leg->Activate(false);
        legs.push_back(leg);
        peers.push_back(std::move(peer));
    }
    auto* home = CVideoHome::GetInstance();
    GIPSVideoSize vga = kViEVGA;
    home->SetVideoSize(vga);

    // Each step's packet is awaited before the next step, so a packet of the peer's step would
    // stand first in a peer's list.
    auto allSaw = [&](size_t count) {
        return ServeUntil(
            [&] {
                for (auto& peer : peers)
                    if (peer->AppPackets().size() < count) return false;
                return true;
            },
            15000);
    };
    EXPECT_EQ(page.av->ForcePerformanceAdaptation(false, true), -1) << "the peer's step is made here too";
    EXPECT_EQ(home->GetVideoSize(), kViE448P);
    EXPECT_EQ(page.av->ForcePerformanceAdaptation(true, false), 1);
    EXPECT_TRUE(allSaw(1));
    EXPECT_EQ(page.av->ForcePerformanceAdaptation(false, false), -1);
    EXPECT_TRUE(allSaw(2));
    for (size_t i = 0; i < peers.size(); ++i)
        EXPECT_EQ(peers[i]->AppPackets(), (std::vector<std::string>{"Perf:1", "Perf:-1"})) << "leg " << i;
}

}  // namespace
