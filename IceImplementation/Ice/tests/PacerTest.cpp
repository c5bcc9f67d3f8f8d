// The pace of an agent's connectivity checks as peers see it: each check's arrival at a loopback peer,
// stamped by the kernel as the datagram came in.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "CandidateHarvester.h"
#include "IceTestSupport.h"
#include "Message.h"
#include "System.h"

using namespace icetest;
using Bytes = std::vector<unsigned char>;

namespace {

// Loopback sockets that take the agent's checks and answer none; each is one remote candidate.
class Peers {
  public:
    explicit Peers(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = inet_addr("127.0.0.8");
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_fds.push_back(fd);
        }
    }
    ~Peers() {
        for (int fd : m_fds) close(fd);
    }
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

    void AddAsRemotes(const CQvtSmartPtr<IceComponent>& component) const {
        for (size_t i = 0; i < m_fds.size(); ++i) {
            sockaddr_in self{};
            socklen_t length = sizeof self;
            getsockname(m_fds[i], reinterpret_cast<sockaddr*>(&self), &length);
            component->AddRemoteCandidate(MakeRemote(component, CandidateType::HOST_CANDIDATE, "127.0.0.8",
                                                     ntohs(self.sin_port), std::to_string(i + 1),
                                                     2130706431 - static_cast<int64_t>(i)));
        }
    }

    // Reads every check that arrives within `ms` (0: only those already there), the first arrival of
    // each transaction only: a retransmission is the same check.
    void Collect(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            std::vector<pollfd> waits;
            for (int fd : m_fds) waits.push_back({fd, POLLIN, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (poll(waits.data(), waits.size(), static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0)
                return;
            for (const pollfd& wait : waits)
                if (wait.revents & POLLIN) Read(wait.fd);
        }
    }

    // Reads until `count` checks have arrived; false when 10 s pass first.
    bool CollectChecks(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_arrivals.size() < count && std::chrono::steady_clock::now() < deadline) Collect(50);
        return m_arrivals.size() >= count;
    }

    // Arrival times of the checks, in order, in nanoseconds.
    std::vector<int64_t> Arrivals() const {
        std::vector<int64_t> times;
        for (const auto& [id, time] : m_arrivals) times.push_back(time);
        std::sort(times.begin(), times.end());
        return times;
    }
    size_t Count() const { return m_arrivals.size(); }

  private:
    void Read(int fd) {
        unsigned char datagram[1500];
        char control[CMSG_SPACE(sizeof(timespec))];
        iovec data{datagram, sizeof datagram};
        msghdr header{};
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t length = recvmsg(fd, &header, MSG_DONTWAIT);
        if (length < 20) return;
        CQvtSmartPtr<Message> message =
            Message::Decode(Bytes(datagram, datagram + length), 0, static_cast<uint16_t>(length));
        if (message.get() == nullptr || message->GetMessageType() != Message::BINDING_REQUEST) return;
        int64_t stamp = 0;
        for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part))
            if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS) {
                timespec when{};
                std::copy_n(CMSG_DATA(part), sizeof when, reinterpret_cast<unsigned char*>(&when));
                stamp = int64_t(when.tv_sec) * 1000000000 + when.tv_nsec;
            }
        m_arrivals.emplace(message->GetTransactionID(), stamp);
    }

    std::vector<int> m_fds;
    std::map<Bytes, int64_t> m_arrivals;
};

// Holds the pacer's thread up on every second check it starts, before that check leaves, for twice
// Ta: the check leaves after its tick, as on a machine that stalls the thread.
class StallEverySecondCheck : public Object, public PropertyChangeListener {
  public:
    explicit StallEverySecondCheck(int32_t ta) : m_ta(ta) {}
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override {
        if (event->GetPropertyName() != IceMediaStream::PROPERTY_PAIR_STATE_CHANGED ||
            !(event->GetNewValue() == CandidatePairState::IN_PROGRESS))
            return;
        if (++m_started % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2 * m_ta));
    }

  private:
    const int32_t m_ta;
    std::atomic<int> m_started{0};
};

// An agent on 127.0.0.7 with one component, controlled so that nothing is nominated.
class PacerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        System::SetProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, "127.0.0.7");
        agent = NewOwned<Agent>();
        stream = agent->CreateMediaStream("audio");
        component = agent->CreateComponent(stream, Transport(Transport::UDP), 46800, 46800, 46900);
        System::ClearProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY);
        stream->SetRemoteUfrag("peer");
        stream->SetRemotePassword("peerpasswordpeerpassword");
        agent->SetControlling(false);
    }
    void TearDown() override { agent->Free(); }

    CQvtSmartPtr<Agent> agent;
    CQvtSmartPtr<IceMediaStream> stream;
    CQvtSmartPtr<IceComponent> component;
};

// The first check leaves as the checks start, not a tick later: with a tick ten minutes off, one check
// arrives, and only one.
TEST_F(PacerTest, TheFirstCheckLeavesAtOnce) {
    Peers peers(4);
    peers.AddAsRemotes(component);
    agent->SetTa(600000);
    agent->StartConnectivityEstablishment();
    EXPECT_TRUE(peers.CollectChecks(1)) << "no check before the first tick";
    agent->Free();
    peers.Collect(0);
    EXPECT_EQ(peers.Count(), 1u);
}

// Checks that left late are not followed closely by the next: however the thread was held up, no two
// checks arrive less than Ta apart (the kernel stamps each on arrival; loopback delivers it as it is
// sent). RFC 8445 14.2 puts the floor at 5 ms.
TEST_F(PacerTest, NoTwoChecksLeaveLessThanTaApart) {
    constexpr int kChecks = 8;
    for (int32_t ta : {5, 20}) {
        SCOPED_TRACE("Ta " + std::to_string(ta));
        TearDown();
        SetUp();
        Peers peers(kChecks);
        peers.AddAsRemotes(component);
        stream->AddPairChangeListener(NewOwned<StallEverySecondCheck>(ta));
        agent->SetTa(ta);
        agent->StartConnectivityEstablishment();
        ASSERT_TRUE(peers.CollectChecks(kChecks)) << "only " << peers.Count() << " checks arrived";
        const std::vector<int64_t> arrivals = peers.Arrivals();
        int64_t shortest = std::numeric_limits<int64_t>::max();
        for (size_t i = 1; i < arrivals.size(); ++i)
            shortest = std::min(shortest, arrivals[i] - arrivals[i - 1]);
        // The stamps are of the real-time clock, the pacer's of the monotonic one: they may drift apart
        // by a few microseconds over the run.
        EXPECT_GE(shortest, int64_t(ta) * 1000000 - 50000) << "shortest gap " << shortest << " ns";
        RecordProperty("shortest_gap_ns_ta" + std::to_string(ta), std::to_string(shortest));
    }
}

}  // namespace
