// The video channel's APP packets as they leave a real video engine channel on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "CVideoAppSender.h"
#include "VideoAppPacket.h"
#include "VideoError.h"
#include "VideoReceiverBind.h"

using namespace quorvant::avcore;

namespace {

// A loopback UDP socket standing in for the peer's RTCP port.
struct PeerSocket {
    // The socket is opened before the constructor body runs, so the body can bind it straight
    // away.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    PeerSocket() {
        sockaddr_in a{};
        // Port stays 0 here, which makes the kernel choose a free one; getsockname then reads back
        // the number it chose.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~PeerSocket() { ::close(fd); }
    // Empty when nothing arrives within the deadline.
    std::vector<uint8_t> receive(int timeoutMs = 2000) {
        pollfd p{fd, POLLIN, 0};
        // A timeout gives 0 and an error -1, so either one ends as an empty vector.
        if (::poll(&p, 1, timeoutMs) != 1) return {};
        std::vector<uint8_t> buffer(4096);
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // A failed recv also yields an empty vector, so callers can't tell it from silence.
        buffer.resize(n > 0 ? size_t(n) : 0);
        return buffer;
    }
};

// The probe closes its socket on return, so the port was free a moment ago but is not reserved.
// Callers must cope with losing it, which is why they bind in a retry loop.
uint16_t freeUdpPort() {
    PeerSocket probe;
    return probe.port;
}

struct SendingChannel {
    // Members initialise in declaration order: the interfaces need the engine, and the sender
    // needs the interfaces, so keep this order.
    GIPSVideoEngine* engine = GIPSVideoEngine::Create();
    GIPSViEBase* base = GIPSViEBase::GIPSViE_GetInterface(engine);
    GIPSViENetwork* network = GIPSViENetwork::GIPSViE_GetInterface(engine);
    GIPSViERTP_RTCP* rtcp = GIPSViERTP_RTCP::GIPSViE_GetInterface(engine);
    int channel = -1;
    PeerSocket peer;
    CVideoAppSender sender{base, network, rtcp};
    SendingChannel() {
        base->GIPSViE_Init();
        base->GIPSViE_CreateChannel(channel);
        // The local pair is any free one; the engine reports a busy port, so retry a few times.
        for (int i = 0; i < 5 && network->GIPSViE_SetLocalReceiver(channel, freeUdpPort() & ~1u) != 0; ++i) {
        }
        // Flipping the lowest bit gives the other port of the pair: with the peer on 40001, RTP is
        // aimed at 40000. Only RTCP reaches the peer's socket, so media can't be mistaken for an
        // APP packet.
        EXPECT_EQ(network->GIPSViE_SetSendDestination(channel, "127.0.0.1", peer.port ^ 1u, peer.port), 0);
    }
    ~SendingChannel() { GIPSVideoEngine::Delete(engine); }
};

// Drops the 4-byte RTCP header and the 4-byte SSRC, leaving the name and data. The SSRC is not
// predictable here, so tests compare only the rest. A shorter packet comes back whole, which
// avoids reading past its end.
std::vector<uint8_t> tail(const std::vector<uint8_t>& packet) {
    return packet.size() < 8 ? packet : std::vector<uint8_t>(packet.begin() + 8, packet.end());
}

TEST(VideoAppSender, LocalVideoPositionGoesOutAsLocVAndIsRepeated) {
    SendingChannel c;
    // Nothing stored yet: nothing leaves.
    c.sender.SendLocalVideoPos(c.channel, -1);
    // The wait is short because a passing test always spends all of it.
    EXPECT_TRUE(c.peer.receive(200).empty());

    c.sender.SendLocalVideoPos(c.channel, 0);
    auto packet = c.peer.receive();
    ASSERT_EQ(packet.size(), 16u);
    // 0x81 is RTCP version 2 with subtype 1, and 0xCC is 204, the APP type. The length counts
    // 32-bit words minus one: 16 / 4 - 1 = 3.
    EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 4),
              (std::vector<uint8_t>{0x81, 0xCC, 0, 3}));
    // The digit sent is the position plus one, so 0 travels as '1' and 4 as '5', zero-padded to
    // four bytes.
    EXPECT_EQ(tail(packet), (std::vector<uint8_t>{'L', 'o', 'c', 'V', '1', 0, 0, 0}));

    c.sender.SendLocalVideoPos(c.channel, 4);
    EXPECT_EQ(tail(c.peer.receive()), (std::vector<uint8_t>{'L', 'o', 'c', 'V', '5', 0, 0, 0}));
    // -1 resends the stored position and leaves it unchanged, as the getter's 4 shows below.
    c.sender.SendLocalVideoPos(c.channel, -1);
    EXPECT_EQ(tail(c.peer.receive()), (std::vector<uint8_t>{'L', 'o', 'c', 'V', '5', 0, 0, 0}));
    EXPECT_EQ(c.sender.GetLocalVideoPos(), 4);
}

TEST(VideoAppSender, OnlyAStepUpOrDownGoesOutAsPerf) {
    SendingChannel c;
    // The text must match exactly: a plus sign or a trailing space is refused even though the
    // number would parse.
    for (const char* refused : {"2", "", "+1", "1 "})
        EXPECT_NE(c.sender.SendPerfomanceRTCPSubtype(c.channel, refused), 0);
    // One receive covers all four refusals, since a datagram from any of them would be waiting in
    // the socket's queue.
    EXPECT_TRUE(c.peer.receive(200).empty());
    EXPECT_EQ(c.sender.SendPerfomanceRTCPSubtype(c.channel, "-1"), 0);
    EXPECT_EQ(tail(c.peer.receive()), (std::vector<uint8_t>{'P', 'e', 'r', 'f', '-', '1', 0, 0}));
    EXPECT_EQ(c.sender.SendPerfomanceRTCPSubtype(c.channel, "1"), 0);
    EXPECT_EQ(tail(c.peer.receive()), (std::vector<uint8_t>{'P', 'e', 'r', 'f', '1', 0, 0, 0}));
}

TEST(VideoAppSender, RefusedSendsAreReportedNotThrown) {
    SendingChannel c;
    EXPECT_FALSE(c.sender.SendAppDefinedRTCP(c.channel + 50, "LocV", "1"));
    EXPECT_FALSE(c.sender.SendAppDefinedRTCP(-1, "LocV", "1"));
    // One byte over the limit is refused, while exactly the limit is accepted and fills the packet
    // to its full size.
    EXPECT_FALSE(c.sender.SendAppDefinedRTCP(c.channel, "LocV", std::string(kAppPacketMaxData + 1, '9')));
    EXPECT_TRUE(c.sender.SendAppDefinedRTCP(c.channel, "LocV", std::string(kAppPacketMaxData, '9')));
    EXPECT_EQ(c.peer.receive().size(), kAppPacketBufferSize);
}

}  // namespace

namespace {

// Four consecutive loopback ports held by sockets of ours, starting at an even port.
struct BusyPorts {
    std::vector<int> fds;
    uint16_t first = 0;
    BusyPorts() {
        for (int attempt = 0; attempt < 50 && fds.empty(); ++attempt) {
            // Clearing the lowest bit rounds down to an even port, for example 40001 to 40000, so
            // the four ports form two whole pairs.
            const uint16_t base = uint16_t(freeUdpPort() & ~1u);
            std::vector<int> held;
            for (uint16_t p = base; p < base + 4; ++p) {
                int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(p);
                // Bound on every local address, so the port counts as busy whichever one the
                // engine tries.
                a.sin_addr.s_addr = htonl(INADDR_ANY);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ::close(fd);
                    break;
                }
                held.push_back(fd);
            }
            // Only a full set of four is kept. Otherwise the partial set is closed and another
            // base tried; after 50 failures fds stays empty, which the test must check.
            if (held.size() == 4) {
                fds = held;
                first = base;
            } else {
                for (int fd : held) ::close(fd);
            }
        }
    }
    ~BusyPorts() {
        for (int fd : fds) ::close(fd);
    }
    void release(int index) {
        ::close(fds[index]);
        // An unbound socket takes the slot, so the port is free while the indexes stay valid and
        // the destructor still has a descriptor of its own to close.
        fds[index] = ::socket(AF_INET, SOCK_DGRAM, 0);
    }
};

struct Channel {
    GIPSVideoEngine* engine = GIPSVideoEngine::Create();
    GIPSViEBase* base = GIPSViEBase::GIPSViE_GetInterface(engine);
    GIPSViENetwork* network = GIPSViENetwork::GIPSViE_GetInterface(engine);
    int channel = -1;
    Channel() {
        base->GIPSViE_Init();
        base->GIPSViE_CreateChannel(channel);
    }
    ~Channel() { GIPSVideoEngine::Delete(engine); }
};

TEST(VideoReceiverBind, BusyPairsAreSkippedUntilTheRangeIsSpent) {
    BusyPorts busy;
    ASSERT_EQ(busy.fds.size(), 4u);
    Channel c;
    uint16_t port = busy.first;
    try {
        // With first at 40000 the held pairs are 40000 and 40002. The bound, 40004, is not held,
        // so the expected exception relies on it not being tried.
        BindVideoReceiver(c.network, c.base, c.channel, nullptr, port, busy.first, uint16_t(busy.first + 4));
        ADD_FAILURE() << "bound a busy port";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "All requested ports are busy");
    }
    // The second pair comes free: the next try moves on to it, wrapping from the range's end.
    busy.release(2);
    // Both ports of the pair must be released, as RTP and RTCP take one each.
    busy.release(3);
    Channel again;
    uint16_t start = busy.first;
    EXPECT_TRUE(BindVideoReceiver(again.network, again.base, again.channel, nullptr, start, busy.first,
                                  uint16_t(busy.first + 6)));
    // The call writes the port it bound back into start: 40000 is still busy, so it becomes 40002.
    EXPECT_EQ(start, busy.first + 2);
}

// An unknown channel gives false, whereas a range with every port busy throws.
TEST(VideoReceiverBind, OtherRefusalsLeaveTheChannelUnbound) {
    Channel c;
    uint16_t port = freeUdpPort();
    EXPECT_FALSE(BindVideoReceiver(c.network, c.base, c.channel + 50, nullptr, port, 1024, 2048));
}

}  // namespace

namespace {

TEST(VideoError, CarriesTheEngineCodeInItsText) {
    EXPECT_STREQ(video_error("Video channel doesn't created", 12003).what(),
                 "Video channel doesn't created : errCode: 12003");
    EXPECT_EQ(video_error("x", 12003).code(), 12003);
    // Without a code argument the text carries -1.
    EXPECT_STREQ(video_error("no code").what(), "no code : errCode: -1");
    const std::string longText(600, 'a');
    // Overlong text is cut: 600 characters plus the suffix come out as 511.
    EXPECT_EQ(std::string(video_error(longText, 1).what()).size(), 511u);
    try {
        throw video_error("caught as runtime_error", 7);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "caught as runtime_error : errCode: 7");
    }
}

}  // namespace
