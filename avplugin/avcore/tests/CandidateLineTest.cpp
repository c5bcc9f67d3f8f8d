/*
 * Checks the translation between ICE candidates and the text of a "candidate" attribute in both
 * directions, along with the ufrag and pwd attributes. The fixture builds an agent with one
 * stream; Local() puts candidates into it for the writer, while ParseCandidate() adds remote ones
 * for the reader. A line can be turned down with a null result or with a std::runtime_error, and
 * RemoteCount() then shows that the stream was left without a remote candidate.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Agent.h"
#include "Candidate.h"
#include "IceComponent.h"
#include "IceMediaStream.h"
#include "MediaExtraAttribute.h"

using namespace quorvant::avcore;

namespace {

CQvtSmartPtr<TransportAddress> address(const char* host, uint16_t port) {
    return NewOwned<TransportAddress>(std::string(host), port, Transport(Transport::UDP));
}

// A local candidate without a socket: writing its line reads only its fields.
class SocketlessCandidate : public LocalCandidate {
  public:
    SocketlessCandidate(const CQvtSmartPtr<TransportAddress>& address,
                        const CQvtSmartPtr<IceComponent>& component, CandidateType type)
        : LocalCandidate(address, component, type) {
        // Local() is called without a base for host candidates, so they become their own base
        // here; the reflexive one gets its base through SetBase().
        if (type.Equals(CandidateType::HOST_CANDIDATE)) MarkOwnBase();
    }
    // The pointer is empty, so only code that never uses the socket may run on this class.
    CQvtSmartPtr<MultiplexingDatagramSocket> GetSocket() const override {
        return CQvtSmartPtr<MultiplexingDatagramSocket>();
    }
};

// An agent with one stream of `components` components, built without sockets and freed at the end.
class CandidateLine : public ::testing::Test {
  protected:
    void SetUp() override { Build(2); }
    void TearDown() override { agent->Free(); }

    void Build(int components) {
        // SetUp() has already built an agent when a test calls Build() again. It must be freed
        // before the pointer is replaced, because TearDown() frees just the last one.
        if (agent.get() != nullptr) agent->Free();
        agent = NewOwned<Agent>();
        stream = agent->CreateMediaStream("audio");
        // Components are numbered from 1 in order of creation: Build(2) gives the ids 1 and 2 that
        // the tests and the candidate lines use.
        for (int i = 0; i < components; ++i) stream->CreateComponent(Transport(Transport::UDP));
    }

    CQvtSmartPtr<LocalCandidate> Local(
        int component, CandidateType type, const char* host, uint16_t port, int64_t priority,
        const CQvtSmartPtr<LocalCandidate>& base = CQvtSmartPtr<LocalCandidate>()) {
        CQvtSmartPtr<LocalCandidate> candidate =
            NewOwned<SocketlessCandidate>(address(host, port), stream->GetComponent(component), type);
        if (base.get() != nullptr) candidate->SetBase(base);
        candidate->SetPriority(priority);
        stream->GetComponent(component)->AddLocalCandidate(candidate);
        return candidate;
    }

    // Sums over all components of the stream, so a candidate that landed in the wrong component is
    // noticed too.
    size_t RemoteCount() {
        size_t count = 0;
        std::list<CQvtSmartPtr<IceComponent>> components;
        stream->GetComponents(components);
        for (const auto& component : components)
            count += static_cast<size_t>(component->GetRemoteCandidateCount());
        return count;
    }

    CQvtSmartPtr<Agent> agent;
    CQvtSmartPtr<IceMediaStream> stream;
};

std::string text(const CQvtSmartPtr<TransportAddress>& a) {
    return a->GetHostAddress() + ":" + std::to_string(a->GetPort());
}

}  // namespace

TEST_F(CandidateLine, WriterLayoutFromLocalCandidates) {
    const auto host = Local(1, CandidateType::HOST_CANDIDATE, "192.0.2.10", 50000, 2130706431);
    // Set by hand so that the first field of the expected line is known.
    host->SetFoundation("1");
    EXPECT_EQ(MediaExtraAttribute::CreateCandidate(*host)->value(),
              "1 1 udp 2130706431 192.0.2.10 50000 typ host");

    // A reflexive candidate names its base as the related address.
    const auto base = Local(2, CandidateType::HOST_CANDIDATE, "192.0.2.10", 50001, 2130706430);
    const auto reflexive =
        Local(2, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.4", 61001, 1694498815, base);
    reflexive->SetFoundation("2");
    const auto attribute = MediaExtraAttribute::CreateCandidate(*reflexive);
    EXPECT_EQ(attribute->name(), "candidate");
    EXPECT_EQ(attribute->value(),
              "2 2 udp 1694498815 203.0.113.4 61001 typ srflx raddr 192.0.2.10 rport 50001");
}

TEST_F(CandidateLine, CredentialsComeFromTheAgent) {
    const auto ufrag = MediaExtraAttribute::CreateIceUfrag(agent->GetLocalUfrag());
    const auto pwd = MediaExtraAttribute::CreateIcePwd(agent->GetLocalPassword());
    EXPECT_EQ(ufrag->name(), "ice-ufrag");
    EXPECT_EQ(pwd->name(), "ice-pwd");
    // Two empty strings would pass the comparison below, so the ufrag must first be shown to have
    // text.
    EXPECT_FALSE(ufrag->value().empty());
    EXPECT_EQ(ufrag->value(), agent->GetLocalUfrag());
    EXPECT_EQ(pwd->value(), agent->GetLocalPassword());
}

TEST_F(CandidateLine, ReaderCreatesRemoteCandidatesInTheNamedComponent) {
    struct Case {
        std::string line;
        // When false, the reader must return null and add nothing; component, type and related are
        // then not looked at.
        bool yields;
        int component;
        CandidateType::CANDIDATE_TYPE type;
        std::string related;  // host:port, empty when none
    };
    // The accepted rows also fix what the reader tolerates: a transport in capitals, another word
    // in the place of "typ", and extra text at the end. A raddr without an rport gives no related
    // address, yet the candidate is still taken.
    const std::vector<Case> cases = {
        {"1 1 udp 2130706431 192.0.2.10 50000 typ host", true, 1, CandidateType::HOST_CANDIDATE, ""},
        {"2 2 UDP 1694498815 192.0.2.10 61001 typ srflx raddr 192.0.2.11 rport 50001", true, 2,
         CandidateType::SERVER_REFLEXIVE_CANDIDATE, "192.0.2.11:50001"},
        {"3 1 udp 1 192.0.2.10 50000 xyz prflx raddr 192.0.2.11", true, 1,
         CandidateType::PEER_REFLEXIVE_CANDIDATE, ""},
        {"4 1 udp 1 192.0.2.10 50000 typ host raddr 192.0.2.11 rport 9 extra", true, 1,
         CandidateType::HOST_CANDIDATE, "192.0.2.11:9"},
        {"1 3 udp 2130706431 192.0.2.10 50000 typ host", false, 0, {}, ""},
        {"1 1 udp 2130706431 192.0.2.10 50000 typ", false, 0, {}, ""},
        {"1 1 udp", false, 0, {}, ""},
        {"", false, 0, {}, ""},
        // A peer must not make us resolve names.
        {"1 1 udp 1 peer.example 50000 typ host", false, 0, {}, ""},
        {"1 1 udp 1 192.0.2.10 50000 typ srflx raddr base.example rport 1", false, 0, {}, ""},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh stream, or candidates from earlier rows would break the counts of
        // 0 and 1 below.
        Build(2);
        const auto candidate = MediaExtraAttribute::ParseCandidate(c.line, stream);
        ASSERT_EQ(candidate.get() != nullptr, c.yields) << c.line;
        if (!candidate.get()) {
            EXPECT_EQ(RemoteCount(), 0u) << c.line;
            continue;
        }
        const auto component = stream->GetComponent(c.component);
        EXPECT_EQ(candidate->GetParentComponent().get(), component.get()) << c.line;
        IceComponent::RemoteCandidateList remotes;
        component->GetRemoteCandidates(remotes);
        ASSERT_EQ(remotes.size(), 1u) << c.line;
        // Compares pointers: the candidate returned must be the very object the component holds,
        // not an equal copy.
        EXPECT_EQ(remotes.front().get(), candidate.get()) << c.line;
        EXPECT_EQ(RemoteCount(), 1u) << c.line;
        EXPECT_TRUE(candidate->GetType().Equals(c.type)) << c.line;
        EXPECT_EQ(candidate->GetTransport().ToString(), "udp");
        EXPECT_EQ(text(candidate->GetTransportAddress()).substr(0, 11), "192.0.2.10:") << c.line;
        if (c.related.empty()) {
            EXPECT_EQ(candidate->GetRelatedAddress().get(), nullptr) << c.line;
        } else {
            ASSERT_NE(candidate->GetRelatedAddress().get(), nullptr) << c.line;
            EXPECT_EQ(text(candidate->GetRelatedAddress()), c.related);
            // The line names no transport for the related address, so it has to take the
            // candidate's own.
            EXPECT_EQ(candidate->GetRelatedAddress()->GetTransport().ToString(), "udp");
        }
    }

    // Component 2 was accepted above with two components and must be refused with one: the limit
    // comes from the stream, not from a constant.
    Build(1);
    EXPECT_EQ(MediaExtraAttribute::ParseCandidate("1 2 udp 1 192.0.2.10 50000 typ host", stream).get(),
              nullptr);
    EXPECT_EQ(RemoteCount(), 0u);
}

TEST_F(CandidateLine, RoundTripAndPriorityRange) {
    // The priority is 2^32 - 1, which a signed 32-bit integer cannot hold, and 65535 is the
    // highest port.
    const std::string line = "9 1 udp 4294967295 198.51.100.7 65535 typ host";
    const auto candidate = MediaExtraAttribute::ParseCandidate(line, stream);
    ASSERT_NE(candidate.get(), nullptr);
    EXPECT_EQ(candidate->GetPriority(), 4294967295LL);
    EXPECT_EQ(candidate->GetFoundation(), "9");
    EXPECT_EQ(MediaExtraAttribute::CreateCandidate(*candidate)->value(), line);
}

// A port cut to 16 bits would send media elsewhere without an error: such candidates are not taken.
TEST_F(CandidateLine, PortsOutsideTheRangeAddNothing) {
    // Cut to 16 bits, 65536 would become 0, 99999 would become 34463 and -1 would become 65535. In
    // the last row the candidate's own port is valid, and the related port alone is enough to
    // refuse it.
    for (const char* line : {"1 1 udp 1 192.0.2.10 65536 typ host", "1 1 udp 1 192.0.2.10 99999 typ host",
                             "1 1 udp 1 192.0.2.10 -1 typ host",
                             "1 1 udp 1 192.0.2.10 5000 typ srflx raddr 10.0.0.1 rport 70000"}) {
        EXPECT_EQ(MediaExtraAttribute::ParseCandidate(line, stream).get(), nullptr) << line;
        EXPECT_EQ(RemoteCount(), 0u) << line;
    }
}

TEST_F(CandidateLine, UnsupportedTransportsAndTypesThrowAndAddNothing) {
    // The double space in the first row makes an empty second field, so the third one, read as the
    // transport, is "1". Types are matched by case, unlike the transport, which is accepted as
    // "UDP" above.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1  1 udp 1 192.0.2.10 5 typ host", "1 is not a currently supported Transport"},
        {"1 1 quic 1 192.0.2.10 5 typ host", "quic is not a currently supported Transport"},
        {"1 1 udp 1 192.0.2.10 5 typ relay", "relay is not a currently supported CandidateType"},
        {"1 1 udp 1 192.0.2.10 5 typ HOST", "HOST is not a currently supported CandidateType"},
    };
    for (const auto& [line, message] : cases) {
        try {
            MediaExtraAttribute::ParseCandidate(line, stream);
            ADD_FAILURE() << line;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // Checked after the catch, so a candidate added before the throw would still be found.
        EXPECT_EQ(RemoteCount(), 0u) << line;
    }
}
