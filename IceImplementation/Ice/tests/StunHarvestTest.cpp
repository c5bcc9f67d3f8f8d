// Server-reflexive harvesting through the ICE helper against a real STUN server (coturn) and a silent one.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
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

// A STUN server on 127.0.0.1 that answers the Binding requests coming from one local address and
// never those from the others, as a network interface that leads nowhere; it counts the transactions
// it was asked from each address, each once however often it was sent.
class PartialServer {
  public:
    explicit PartialServer(std::string answered) : m_answered(std::move(answered)) {
        m_fd = BoundUdp("127.0.0.1", 0);
        if (m_fd >= 0) m_thread = std::thread([this] { Serve(); });
    }
    ~PartialServer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
    }
    uint16_t Port() const { return m_fd >= 0 ? PortOf(m_fd) : 0; }
    // While out, the server answers nobody, as during an outage of the server or the way to it.
    void SetOut(bool out) { m_out = out; }
    // The transactions asked from `host` since the last call, and forgets them.
    size_t TakeAsked(const std::string& host) {
        std::lock_guard<std::mutex> hold(m_lock);
        const size_t count = m_asked[host].size();
        m_asked[host].clear();
        return count;
    }
    // Whether every transaction asked from `host` since the last call was first sent before any of
    // them was sent for the last time: they ran at the same time, not one after another. Forgets them.
    bool TakeOverlapping(const std::string& host) {
        std::lock_guard<std::mutex> hold(m_lock);
        std::map<std::string, std::pair<size_t, size_t>> span;  // first and last datagram
        const std::vector<std::string>& sent = m_sent[host];
        for (size_t i = 0; i < sent.size(); ++i) {
            auto [at, fresh] = span.try_emplace(sent[i], i, i);
            if (!fresh) at->second.second = i;
        }
        size_t lastFirst = 0, firstLast = sent.size();
        m_sent[host].clear();
        for (const auto& [id, firstAndLast] : span) {
            lastFirst = std::max(lastFirst, firstAndLast.first);
            firstLast = std::min(firstLast, firstAndLast.second);
        }
        return !span.empty() && lastFirst < firstLast;
    }

  private:
    void Serve() {
        unsigned char in[1500];
        while (!m_stop) {
            pollfd wait{m_fd, POLLIN, 0};
            if (poll(&wait, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(m_fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;
            char host[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_asked[host].insert(std::string(reinterpret_cast<const char*>(in) + 8, 12));
                m_sent[host].emplace_back(reinterpret_cast<const char*>(in) + 8, 12);
            }
            if (host != m_answered || m_out) continue;
            // A success response with the source as XOR-MAPPED-ADDRESS.
            unsigned char out[32] = {0x01, 0x01, 0x00, 0x0c};
            std::copy(in + 4, in + 20, out + 4);
            const unsigned char attribute[4] = {0x00, 0x20, 0x00, 0x08};
            std::copy(attribute, attribute + 4, out + 20);
            out[24] = 0;
            out[25] = 0x01;
            const uint16_t port = static_cast<uint16_t>(ntohs(from.sin_port) ^ 0x2112);
            out[26] = static_cast<unsigned char>(port >> 8);
            out[27] = static_cast<unsigned char>(port & 0xFF);
            const uint32_t address = ntohl(from.sin_addr.s_addr) ^ 0x2112A442u;
            for (int i = 0; i < 4; ++i) out[28 + i] = static_cast<unsigned char>(address >> (24 - 8 * i));
            sendto(m_fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    std::string m_answered;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_out{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::map<std::string, std::set<std::string>> m_asked;
    std::map<std::string, std::vector<std::string>> m_sent;  // each datagram's transaction, in order
};

// Two local addresses, and the server answers through one only: an agent of two streams asks it for
// all four components through both at once and waits for the silent address once, its four
// transactions running at the same time (each first sent before any is sent for the last time), not
// one after another; the helper's next agent does not ask through that address again, and still
// gets its server-reflexive candidates through the other. Judged by the order of the requests, not
// by the time the wait took, which a loaded machine stretches.
TEST_F(StunHarvestTest, AnAddressThatLeadsNowhereIsWaitedForOnce) {
    PartialServer server("127.0.0.9");
    ASSERT_NE(server.Port(), 0);
    const char* names[] = {"audio", "video"};
    const int32_t ports[] = {47800, 47900};
    auto create = [&](IceHelper& helper, int& reflexive) {
        CQvtSmartPtr<Agent> agent = helper.CreateAgent(2, names, ports);
        reflexive = 0;
        for (const char* name : names)
            for (int32_t id : {1, 2})
                reflexive += CountType(agent->GetStream(name)->GetComponent(id),
                                       CandidateType::SERVER_REFLEXIVE_CANDIDATE);
        agent->Free();
    };
    // The same agent through the answered address alone.
    int reflexive = 0;
    IceHelper alone("127.0.0.1", server.Port());
    create(alone, reflexive);
    EXPECT_EQ(reflexive, 4);
    server.TakeAsked("127.0.0.9");
    server.TakeOverlapping("127.0.0.9");

    System::SetProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, "127.0.0.9,127.0.0.10");
    IceHelper helper("127.0.0.1", server.Port());
    for (int agentIndex = 0; agentIndex < 2; ++agentIndex) {
        SCOPED_TRACE("agent " + std::to_string(agentIndex));
        create(helper, reflexive);
        EXPECT_EQ(reflexive, 4);
        EXPECT_EQ(server.TakeAsked("127.0.0.9"), 4u);
        EXPECT_EQ(server.TakeAsked("127.0.0.10"), agentIndex == 0 ? 4u : 0u);
        if (agentIndex == 0) {
            EXPECT_TRUE(server.TakeOverlapping("127.0.0.10")) << "asked one after another";
        }
        server.TakeOverlapping("127.0.0.9");
    }
}

int ServerReflexiveCount(const CQvtSmartPtr<Agent>& agent, const char* name) {
    int count = 0;
    for (int32_t id : {1, 2})
        count +=
            CountType(agent->GetStream(name)->GetComponent(id), CandidateType::SERVER_REFLEXIVE_CANDIDATE);
    return count;
}

// A gathering that the server answers through no address at all tells nothing of the addresses: once
// the server answers again, the next agent asks through them and gets its server-reflexive candidates.
TEST_F(StunHarvestTest, AnOutageOfTheServerIsNotRememberedAgainstTheAddresses) {
    PartialServer server("127.0.0.9");
    ASSERT_NE(server.Port(), 0);
    IceHelper helper("127.0.0.1", server.Port());
    server.SetOut(true);
    CQvtSmartPtr<Agent> during = helper.CreateAgent("audio", 47700);
    EXPECT_EQ(ServerReflexiveCount(during, "audio"), 0);
    during->Free();
    server.SetOut(false);
    CQvtSmartPtr<Agent> after = helper.CreateAgent("audio", 47700);
    EXPECT_EQ(ServerReflexiveCount(after, "audio"), 2);
    after->Free();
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
