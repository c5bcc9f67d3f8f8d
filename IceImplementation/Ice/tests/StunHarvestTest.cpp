// Server-reflexive harvesting through the ICE helper against a real STUN server (coturn) and a silent one.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CandidateHarvester.h"
#include "ChildProcess.h"
#include "IceHelper.h"
#include "IceTestSupport.h"
#include "PeerPrograms.h"
#include "System.h"

using namespace icetest;

namespace {

int BoundUdp(const char* host, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(host);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Whether a Binding request to the server is answered within a second.
bool Answers(uint16_t port) {
    const int fd = BoundUdp("127.0.0.1", 0);
    const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                       3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    to.sin_port = htons(port);
    sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd wait{fd, POLLIN, 0};
    const bool answered = poll(&wait, 1, 1000) > 0;
    close(fd);
    return answered;
}

class Coturn {
  public:
    explicit Coturn(uint16_t port)
        : m_port(port), m_server(kvsupport::CoturnStunServer(port), kvsupport::ChildProcess::Quiet()) {}
    bool Up() const {
        for (int i = 0; i < 10; ++i)
            if (Answers(m_port)) return true;
        return false;
    }

  private:
    uint16_t m_port;
    kvsupport::ChildProcess m_server;
};

int CountType(const CQvtSmartPtr<IceComponent>& component, CandidateType::CANDIDATE_TYPE type) {
    int count = 0;
    for (const auto& candidate : component->GetLocalCandidates())
        count += candidate->GetType().Equals(type) ? 1 : 0;
    return count;
}

class StunHarvestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        System::SetProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, "127.0.0.9");
    }
    void TearDown() override { System::ClearProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY); }
};

TEST_F(StunHarvestTest, CoturnGivesAServerReflexiveCandidatePerHostCandidate) {
    const int probe = BoundUdp("127.0.0.1", 0);
    const uint16_t port = PortOf(probe);
    close(probe);
    Coturn server(port);
    if (!server.Up()) GTEST_SKIP() << "turnserver (coturn) did not come up on 127.0.0.1";

    IceHelper helper("127.0.0.1", port);
    CQvtSmartPtr<Agent> agent = helper.CreateAgent("audio", 47000);
    CQvtSmartPtr<IceMediaStream> stream = agent->GetStream("audio");
    ASSERT_NE(stream.get(), nullptr);
    EXPECT_FALSE(agent->IsControlling());
    for (int32_t id : {1, 2}) {
        CQvtSmartPtr<IceComponent> component = stream->GetComponent(id);
        ASSERT_NE(component.get(), nullptr);
        EXPECT_EQ(CountType(component, CandidateType::HOST_CANDIDATE), 1);
        // The server sees the host address itself (no NAT on loopback); the candidate still counts.
        ASSERT_EQ(CountType(component, CandidateType::SERVER_REFLEXIVE_CANDIDATE), 1) << "component " << id;
        for (const auto& candidate : component->GetLocalCandidates()) {
            if (!candidate->GetType().Equals(CandidateType::SERVER_REFLEXIVE_CANDIDATE)) continue;
            EXPECT_EQ(candidate->GetTransportAddress()->GetHostAddress(), "127.0.0.9");
            EXPECT_TRUE(candidate->GetRelatedAddress()->Equals(*candidate->GetBase()->GetTransportAddress()));
            EXPECT_EQ(candidate->GetStunServerAddress()->GetPort(), port);
        }
    }
    agent->Free();
}

TEST_F(StunHarvestTest, SilentServerGivesNoServerReflexiveCandidate) {
    const int silent = BoundUdp("127.0.0.1", 0);
    IceHelper helper("127.0.0.1", PortOf(silent));
    CQvtSmartPtr<Agent> agent = helper.CreateAgent("audio", 47200);
    CQvtSmartPtr<IceMediaStream> stream = agent->GetStream("audio");
    for (int32_t id : {1, 2}) {
        EXPECT_EQ(CountType(stream->GetComponent(id), CandidateType::HOST_CANDIDATE), 1);
        EXPECT_EQ(CountType(stream->GetComponent(id), CandidateType::SERVER_REFLEXIVE_CANDIDATE), 0);
    }
    agent->Free();
    close(silent);
}

TEST_F(StunHarvestTest, FailedCreateAgentReleasesWhatItBound) {
    const int silent = BoundUdp("127.0.0.1", 0);
    IceHelper helper("127.0.0.1", PortOf(silent));
    const char* names[] = {"audio", "video"};
    const int32_t ports[] = {47400, 65500};
    EXPECT_THROW(helper.CreateAgent(2, names, ports), std::runtime_error);
    // The audio stream's ports were bound before the video stream failed; they are free again.
    const int again = BoundUdp("127.0.0.9", 47400);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
    close(silent);
}

// Each cycle harvests a server-reflexive candidate, so the harvester, its harvests and their transactions
// must all be let go by Free. Blocks still in flight on the stack's threads are given a bounded while.
TEST_F(StunHarvestTest, CreateAgentFreeCyclesLeaveNoCounterBlocks) {
    const int probe = BoundUdp("127.0.0.1", 0);
    const uint16_t port = PortOf(probe);
    close(probe);
    Coturn server(port);
    if (!server.Up()) GTEST_SKIP() << "turnserver (coturn) did not come up on 127.0.0.1";

    IceHelper helper("127.0.0.1", port);
    auto cycle = [&] {
        CQvtSmartPtr<Agent> agent = helper.CreateAgent("audio", 47600);
        agent->Free();
    };
    cycle();  // lets process-wide singletons settle first
    const int64_t before = qvt_detail::CCounter::LiveBlocks();
    for (int i = 0; i < 50; ++i) cycle();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (qvt_detail::CCounter::LiveBlocks() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // At most where they were: blocks of earlier tests' agents may still be going away meanwhile.
    EXPECT_LE(qvt_detail::CCounter::LiveBlocks(), before);
}

}  // namespace
