// STUN that reaches a channel's sockets, in both engines: handed to the responder the caller set, its
// answer sent back from the socket it came to; media and STUN without a responder never reach it.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "GIPSVideoEngine.h"
#include "TestSupport.h"
#include "VideoSupport.h"

namespace {

using Responder = GIPSVENetwork::StunResponder;

// A Binding request's shape: two zero bits, the length of what follows the header, the magic cookie.
std::vector<uint8_t> StunShaped() {
    std::vector<uint8_t> request(28, 0);
    request[1] = 0x01;
    request[3] = 8;
    request[4] = 0x21;
    request[5] = 0x12;
    request[6] = 0xA4;
    request[7] = 0x42;
    for (size_t i = 8; i < request.size(); ++i) request[i] = uint8_t(i);
    return request;
}

std::vector<uint8_t> RtpShaped() {
    std::vector<uint8_t> packet(12 + 160, 0xFF);
    packet[0] = 0x80;
    packet[1] = 0;
    return packet;
}

// The channel under test in one engine: receiving on 127.0.0.1:port and port + 1, sending to the
// test's sockets at peerPort and peerPort + 1.
struct Channel {
    std::function<void(Responder)> setResponder;
    std::shared_ptr<void> engine;
};

Channel VoiceChannel(int port, int peerPort) {
    auto engine = std::make_shared<kvtest::Engine>();
    const int ch = engine->call(port, peerPort);
    engine->start(ch);
    return {[engine, ch](Responder responder) {
                EXPECT_EQ(engine->get<GIPSVENetwork>()->GIPSVE_SetStunResponder(ch, std::move(responder)), 0);
            },
            engine};
}

Channel VideoChannel(int port, int peerPort) {
    auto engine = std::make_shared<kvtest::VideoEngine>();
    const int ch = engine->h264Receiver(port, peerPort);
    EXPECT_EQ(engine->base->GIPSViE_StartReceive(ch), 0);
    return {[engine, ch](Responder responder) {
                EXPECT_EQ(engine->network->GIPSViE_SetStunResponder(ch, std::move(responder)), 0);
            },
            engine};
}

// The datagram that reaches `fd` within `ms`, empty when none.
std::vector<uint8_t> Next(int fd, int ms) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, ms) <= 0) return {};
    std::vector<uint8_t> in(2048);
    const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    in.resize(n > 0 ? size_t(n) : 0);
    return in;
}

void SendTo(int fd, int port, const std::vector<uint8_t>& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

TEST(StunResponder, EachEngineAnswersStunFromTheSocketItCameTo) {
    for (auto* make : {&VoiceChannel, &VideoChannel}) {
        SCOPED_TRACE(make == &VoiceChannel ? "voice" : "video");
        const int port = kvtest::freePortPair(), peerPort = kvtest::freePortPair();
        const int rtpPeer = kvtest::boundLoopbackUdp(peerPort, 0);
        const int rtcpPeer = kvtest::boundLoopbackUdp(peerPort + 1, 0);
        ASSERT_GE(rtpPeer, 0);
        ASSERT_GE(rtcpPeer, 0);
        Channel channel = make(port, peerPort);
        std::atomic<int> asked{0};
        channel.setResponder([&](const uint8_t* data, size_t length, bool rtcpSocket) {
            ++asked;
            // The answer names the socket it was asked on and carries the request back.
            std::vector<uint8_t> answer(data, data + length);
            answer[0] = 0x01;
            answer.push_back(rtcpSocket ? 1 : 0);
            return answer;
        });
        // Media first: never the responder's.
        SendTo(rtpPeer, port, RtpShaped());
        const std::vector<uint8_t> request = StunShaped();
        struct Case {
            int from;
            int to;
            uint8_t socketMark;
        };
        for (const Case& c : {Case{rtpPeer, port, 0}, Case{rtcpPeer, port + 1, 1}}) {
            SendTo(c.from, c.to, request);
            std::vector<uint8_t> answer;
            // The media socket also sends RTCP reports to the RTCP peer: only the answer counts.
            for (int i = 0; i < 20 && (answer.size() != request.size() + 1 || answer[0] != 0x01); ++i)
                answer = Next(c.from, 2000);
            ASSERT_EQ(answer.size(), request.size() + 1) << "port " << c.to;
            EXPECT_EQ(answer.back(), c.socketMark);
            EXPECT_TRUE(std::equal(request.begin() + 1, request.end(), answer.begin() + 1));
        }
        EXPECT_EQ(asked, 2);
        ::close(rtpPeer);
        ::close(rtcpPeer);
    }
}

}  // namespace
