/*
 * Checks what a candidate derives from its type, its base and its component: the priority, the
 * default preference, the printed line, equality and the foundation. The priority tests fill a
 * component with real and virtual hosts, because a candidate's local preference depends on the
 * other hosts there; a reflexive or relayed candidate takes the preference of its base. The text
 * tests set foundations and priorities by hand, so they don't depend on those computations. The
 * foundation tests use a registry of their own, once with candidates of two components and once
 * from several threads.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <thread>

#include "FoundationsRegistry.h"
#include "IceTestSupport.h"

using namespace icetest;

namespace {

struct PriorityCase {
    const char* name;
    CandidateType::CANDIDATE_TYPE type;
    // The component's host candidates in the order they were added: 'r' a real interface's, 'v' a
    // virtual adapter's; the capital one is the candidate itself, or its base when it is no host.
    const char* hosts;
    int componentId;
    int64_t priority;
};

// GoogleTest finds this overload through the argument's namespace and shows the row's name in its
// messages; without it, it would print the bytes of the struct.
void PrintTo(const PriorityCase& c, std::ostream* out) {
    *out << c.name;
}

class CandidatePriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(CandidatePriority, FollowsTypeAndLocalPreference) {
    const PriorityCase& c = GetParam();
    AgentWorld world;
    CQvtSmartPtr<IceComponent> component;
    // Ids follow the order of creation, so a row for component 2 needs component 1 made first. The
    // last one made is the one under test.
    for (int id = 1; id <= c.componentId; ++id) component = world.AddComponent();
    ASSERT_EQ(component->GetComponentID(), c.componentId);

    CQvtSmartPtr<LocalCandidate> chosen;
    for (int i = 0; c.hosts[i] != '\0'; ++i) {
        // The position in the string gives the address: in "rvrR" the capital one is 10.0.0.4.
        CQvtSmartPtr<LocalCandidate> host =
            MakeLocal(component, CandidateType::HOST_CANDIDATE, "10.0.0." + std::to_string(i + 1), 40000);
        // The mark is set before the host joins the component and before any priority is computed,
        // since virtual and real hosts are counted apart.
        host->SetVirtual(std::tolower(c.hosts[i]) == 'v');
        component->AddLocalCandidate(host);
        if (std::isupper(c.hosts[i])) chosen = host;
    }
    // Stops on a row without a capital letter, which would leave nothing to compute from. With two
    // capitals the last one would count.
    ASSERT_NE(chosen.get(), nullptr) << c.hosts;
    // A candidate that is no host is built on the chosen host but isn't added to the component, so
    // only the hosts of the row shape the result.
    CQvtSmartPtr<LocalCandidate> candidate =
        c.type == CandidateType::HOST_CANDIDATE ? chosen
                                                : MakeLocal(component, c.type, "192.168.1.20", 50000, chosen);

    // ComputePriority both returns the value and stores it, unlike ComputePriorityForType, which
    // is tested further down.
    EXPECT_EQ(candidate->ComputePriority(), c.priority);
    EXPECT_EQ(candidate->GetPriority(), c.priority);
}

// 2^24 x type preference + 2^8 x local preference + 256 - component id, for component 1.
constexpr int64_t Rtp(int64_t typePreference, int64_t localPreference) {
    // With 126 and 65535 this is 2113929216 + 16776960 + 255 = 2130706431, the value of a lone
    // host. The 255 is 256 less component id 1, so the helper doesn't fit rows for component 2.
    return (typePreference << 24) + (localPreference << 8) + 255;
}

// The literal priorities pin the type preferences: 126 for host, 110 for peer reflexive, 100 for
// server reflexive and 0 for relayed, each with local preference 65535. Real hosts count down from
// 65535 and virtual ones from 32767, each kind on its own: in "rvrR" the last host gets 65533, not
// 65532, because the virtual one between takes no step. Each name becomes part of a test name, so
// it must be unique and hold only letters and digits, or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CandidatePriority,
    ::testing::Values(
        PriorityCase{"OnlyHostRtp", CandidateType::HOST_CANDIDATE, "R", 1, 2130706431},
        PriorityCase{"OnlyHostRtcp", CandidateType::HOST_CANDIDATE, "R", 2, 2130706430},
        // Several interfaces: the first gathered keeps the lone host's preference, each
        // later one is a step below, and virtual adapters come below every real one.
        PriorityCase{"FirstOfTwoHosts", CandidateType::HOST_CANDIDATE, "Rr", 1, 2130706431},
        PriorityCase{"SecondOfTwoHosts", CandidateType::HOST_CANDIDATE, "rR", 1, Rtp(126, 65534)},
        PriorityCase{"ThirdOfThreeHosts", CandidateType::HOST_CANDIDATE, "rvrR", 1, Rtp(126, 65533)},
        PriorityCase{"VirtualOneOfThreeHosts", CandidateType::HOST_CANDIDATE, "Vrr", 1, Rtp(126, 32767)},
        PriorityCase{"SecondVirtualHost", CandidateType::HOST_CANDIDATE, "vrV", 1, Rtp(126, 32766)},
        PriorityCase{"SrflxOneHost", CandidateType::SERVER_REFLEXIVE_CANDIDATE, "R", 1, 1694498815},
        PriorityCase{"SrflxOfTheSecondHost", CandidateType::SERVER_REFLEXIVE_CANDIDATE, "rR", 1,
                     Rtp(100, 65534)},
        PriorityCase{"PrflxOneHost", CandidateType::PEER_REFLEXIVE_CANDIDATE, "R", 1, 1862270975},
        PriorityCase{"RelayOneHost", CandidateType::RELAYED_CANDIDATE, "R", 1, 16777215}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The agent prioritizes a component's candidates after gathering, and sorting reorders its list: the
// candidates of each type must still get priorities of their own, in the order of their interfaces,
// however often that is done. With equal ones, a peer may select another of the tied pairs than we
// do, and the media of one direction go to an address nobody reads.
TEST(CandidatePriorities, HostsOnSeveralInterfacesGetDistinctPrioritiesInGatheringOrder) {
    AgentWorld world;
    CQvtSmartPtr<IceComponent> component = world.AddComponent();
    std::vector<CQvtSmartPtr<LocalCandidate>> hosts, reflexive;
    for (const auto& [address, isVirtual] : std::vector<std::pair<std::string, bool>>{
             {"10.0.0.1", false}, {"10.0.0.2", true}, {"10.0.0.3", false}, {"10.0.0.4", false}}) {
        hosts.push_back(MakeLocal(component, CandidateType::HOST_CANDIDATE, address, 40000));
        hosts.back()->SetVirtual(isVirtual);
        component->AddLocalCandidate(hosts.back());
    }
    // Each host gets one reflexive candidate at the same index, so a single order of preference
    // can be checked for both kinds.
    for (const auto& host : hosts) {
        reflexive.push_back(MakeLocal(component, CandidateType::SERVER_REFLEXIVE_CANDIDATE,
                                      "203.0.113." + std::to_string(reflexive.size() + 1), 40000, host));
        component->AddLocalCandidate(reflexive.back());
    }
    // From the most preferred down: real interfaces in gathering order, then the virtual adapter.
    const std::vector<size_t> preferred = {0, 2, 3, 1};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("prioritized " + std::to_string(round + 1) + " times");
        // The second call works on the list as the first one left it. The test's own vectors keep
        // the order of gathering, so their indexes stay valid whatever happens to the component's
        // list.
        component->PrioritizeCandidates();
        for (const auto* kind : {&hosts, &reflexive}) {
            // Each neighbour must be strictly lower, which rules out ties as well as a wrong
            // order.
            for (size_t i = 1; i < preferred.size(); ++i)
                EXPECT_GT((*kind)[preferred[i - 1]]->GetPriority(), (*kind)[preferred[i]]->GetPriority())
                    << (*kind)[preferred[i - 1]]->ToString() << " / " << (*kind)[preferred[i]]->ToString();
        }
        // The first host keeps the priority of a lone host, however many others there are and
        // however often they are prioritized.
        EXPECT_EQ(hosts[0]->GetPriority(), 2130706431);
    }
}

TEST(CandidatePriorityForType, AnswersWithoutStoring) {
    AgentWorld world;
    CQvtSmartPtr<IceComponent> component = world.AddComponent();
    CQvtSmartPtr<LocalCandidate> host =
        MakeLocal(component, CandidateType::HOST_CANDIDATE, "192.168.1.20", 5000);
    component->AddLocalCandidate(host);
    // The host's own local preference is combined with the type asked for: 110 x 2^24 + 65535 x
    // 2^8 + 255 = 1862270975. A connectivity check carries such a value in its PRIORITY attribute,
    // while the candidate keeps its own. The stored 0 also shows that adding a candidate to a
    // component doesn't prioritize it.
    EXPECT_EQ(host->ComputePriorityForType(CandidateType::PEER_REFLEXIVE_CANDIDATE), 1862270975);
    EXPECT_EQ(host->GetPriority(), 0);
}

TEST(CandidateTypeText, ParseAndPrint) {
    EXPECT_EQ(CandidateType::Parse("srflx"), CandidateType::SERVER_REFLEXIVE_CANDIDATE);
    EXPECT_EQ(CandidateType::Parse("prflx"), CandidateType::PEER_REFLEXIVE_CANDIDATE);
    EXPECT_EQ(CandidateType::Parse("host"), CandidateType::HOST_CANDIDATE);
    // Parsing is narrower than printing: "relay" is refused although a relayed type prints as just
    // that. Case matters too.
    for (const char* bad : {"relay", "HOST", ""}) {
        try {
            CandidateType::Parse(bad);
            // Reached only if Parse returned. The try block stands in for EXPECT_THROW so that the
            // message can be compared as well.
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string(bad) + " is not a currently supported CandidateType");
        }
    }
    EXPECT_EQ(CandidateType(CandidateType::RELAYED_CANDIDATE).ToString(), "relay");
    EXPECT_EQ(CandidateType().ToString(), "host");
}

// This ranking is separate from the priority and orders the types differently: a server reflexive
// candidate beats a host here, 20 to 15, while its type preference of 100 is below the host's 126.
TEST(CandidateDefaultPreference, ServerReflexiveOverHostOverOthers) {
    AgentWorld world;
    CQvtSmartPtr<IceComponent> component = world.AddComponent();
    EXPECT_EQ(MakeLocal(component, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 1)
                  ->GetDefaultPreference(),
              20);
    EXPECT_EQ(MakeLocal(component, CandidateType::HOST_CANDIDATE, "192.168.1.20", 1)->GetDefaultPreference(),
              15);
    EXPECT_EQ(MakeLocal(component, CandidateType::PEER_REFLEXIVE_CANDIDATE, "192.168.1.20", 1)
                  ->GetDefaultPreference(),
              5);
}

class CandidateText : public ::testing::Test {
  protected:
    // The host is the base of the reflexive candidate, so the expected raddr and rport below are
    // the host's address and port.
    void SetUp() override {
        component = world.AddComponent();
        host = MakeLocal(component, CandidateType::HOST_CANDIDATE, "192.168.1.20", 50000);
        host->SetFoundation("1");
        host->SetPriority(2130706431);
        srflx = MakeLocal(component, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 61234, host);
        srflx->SetFoundation("2");
        srflx->SetPriority(1694498815);
    }

    AgentWorld world;
    CQvtSmartPtr<IceComponent> component;
    CQvtSmartPtr<LocalCandidate> host;
    CQvtSmartPtr<LocalCandidate> srflx;
};

TEST_F(CandidateText, HostHasNoRelatedAddress) {
    EXPECT_EQ(host->ToString(), "candidate: 1 1 udp 2130706431 192.168.1.20 50000 typ host");
    EXPECT_EQ(host->GetRelatedAddress().get(), nullptr);
    // A host is its own base. Code that walks from base to base must therefore stop at a candidate
    // that is its own base, or it won't end.
    EXPECT_EQ(host->GetBase().get(), host.get());
}

TEST_F(CandidateText, ServerReflexiveCarriesItsBase) {
    EXPECT_EQ(srflx->ToString(),
              "candidate: 2 1 udp 1694498815 203.0.113.7 61234 typ srflx raddr 192.168.1.20 rport 50000");
    // The related address is the base's own address object and not an equal copy, hence the
    // comparison of pointers.
    EXPECT_EQ(srflx->GetRelatedAddress().get(), host->GetTransportAddress().get());
}

TEST_F(CandidateText, RemoteNeverPrintsRelatedAddress) {
    CQvtSmartPtr<RemoteCandidate> remote = MakeRemote(component, CandidateType::SERVER_REFLEXIVE_CANDIDATE,
                                                      "198.51.100.9", 7000, "5", 1694498815);
    remote->SetRelatedAddress(Addr("10.1.1.1", 6000));
    EXPECT_EQ(remote->ToString(), "candidate: 5 1 udp 1694498815 198.51.100.9 7000 typ srflx");
    EXPECT_EQ(remote->GetRelatedAddress()->GetHostAddress(), "10.1.1.1");
    // Seen through a const Candidate, the same object answers null, although the address is
    // stored. Code that needs a remote candidate's related address has to hold it as a
    // RemoteCandidate; the printed line leaves it out too.
    EXPECT_EQ(static_cast<const Candidate&>(*remote).GetRelatedAddress().get(), nullptr);
}

TEST_F(CandidateText, EqualityComparesBasesOneLevelDeep) {
    EXPECT_TRUE(host->Equals(*host));

    // Same address, priority, type and foundation, but learnt on different bases.
    CQvtSmartPtr<LocalCandidate> otherHost =
        MakeLocal(component, CandidateType::HOST_CANDIDATE, "192.168.1.21", 50000);
    CQvtSmartPtr<LocalCandidate> twin =
        MakeLocal(component, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 61234, otherHost);
    twin->SetFoundation("2");
    twin->SetPriority(1694498815);
    EXPECT_FALSE(srflx->Equals(*twin));

    CQvtSmartPtr<LocalCandidate> sameBase =
        MakeLocal(component, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 61234, host);
    sameBase->SetFoundation("2");
    sameBase->SetPriority(1694498815);
    EXPECT_TRUE(srflx->Equals(*sameBase));

    // Two distinct host candidates are each their own base: the comparison must end, and they agree.
    CQvtSmartPtr<LocalCandidate> hostTwin =
        MakeLocal(component, CandidateType::HOST_CANDIDATE, "192.168.1.20", 50000);
    hostTwin->SetFoundation("1");
    hostTwin->SetPriority(2130706431);
    EXPECT_TRUE(host->Equals(*hostTwin));
    // Asked from the other side as well, since equality has to be symmetric.
    EXPECT_TRUE(hostTwin->Equals(*host));

    // The priority is part of equality, so a candidate stops being equal to its twin once only one
    // of them is prioritized anew.
    hostTwin->SetPriority(1);
    EXPECT_FALSE(host->Equals(*hostTwin));
}

TEST(FoundationsRegistryTest, SharesFoundationsByTypeBaseServerAndTransport) {
    AgentWorld world;
    CQvtSmartPtr<IceComponent> rtp = world.AddComponent();
    CQvtSmartPtr<IceComponent> rtcp = world.AddComponent();
    FoundationsRegistry registry;

    CQvtSmartPtr<LocalCandidate> hostRtp =
        MakeLocal(rtp, CandidateType::HOST_CANDIDATE, "192.168.1.20", 5000);
    CQvtSmartPtr<LocalCandidate> hostRtcp =
        MakeLocal(rtcp, CandidateType::HOST_CANDIDATE, "192.168.1.20", 5001);
    CQvtSmartPtr<LocalCandidate> otherHost =
        MakeLocal(rtp, CandidateType::HOST_CANDIDATE, "192.168.1.21", 5000);
    CQvtSmartPtr<LocalCandidate> srflxA =
        MakeLocal(rtp, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 6000, hostRtp);
    srflxA->SetStunServerAddress(Addr("198.51.100.1", 3478));
    // Has the same address and base as srflxA and differs only in the STUN server, which is enough
    // for a foundation of its own.
    CQvtSmartPtr<LocalCandidate> srflxB =
        MakeLocal(rtp, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 6000, hostRtp);
    srflxB->SetStunServerAddress(Addr("198.51.100.2", 3478));
    // Belongs to the other component, with other ports on both the address and the base, but the
    // same base host and server as srflxA. It shares foundation 3, so ports and component don't
    // count.
    CQvtSmartPtr<LocalCandidate> srflxA2 =
        MakeLocal(rtcp, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 6001, hostRtcp);
    srflxA2->SetStunServerAddress(Addr("198.51.100.1", 3478));

    // Numbers are handed out as new combinations turn up, so the expected values depend on this
    // order. Six candidates make four combinations: two host addresses, and one base with each of
    // two servers.
    for (const auto& candidate : {hostRtp, hostRtcp, otherHost, srflxA, srflxB, srflxA2})
        registry.AssignFoundation(candidate);

    EXPECT_EQ(hostRtp->GetFoundation(), "1");
    EXPECT_EQ(hostRtcp->GetFoundation(), "1");
    EXPECT_EQ(otherHost->GetFoundation(), "2");
    EXPECT_EQ(srflxA->GetFoundation(), "3");
    EXPECT_EQ(srflxB->GetFoundation(), "4");
    EXPECT_EQ(srflxA2->GetFoundation(), "3");
    EXPECT_EQ(registry.Size(), 4);

    // Peer reflexive foundations come from a counter of their own starting at 10000, and every
    // call gives a new one: nothing is looked up or shared.
    EXPECT_EQ(registry.ObtainFoundationForPeerReflexiveCandidate(), "10000");
    EXPECT_EQ(registry.ObtainFoundationForPeerReflexiveCandidate(), "10001");
}

TEST(FoundationsRegistryTest, PeerReflexiveFoundationsAreUniqueAcrossThreads) {
    FoundationsRegistry registry;
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    // Sized before the threads start, so that each thread appends only to its own inner vector and
    // the outer one never moves. No lock is needed, and the results are read only after the joins.
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<std::thread> threads;
    // The index is captured by value, as the loop goes on changing it while the threads run; the
    // registry is shared by reference.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                seen[t].push_back(registry.ObtainFoundationForPeerReflexiveCandidate());
        });
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& each : seen) all.insert(each.begin(), each.end());
    // The set drops duplicates, so a foundation given out twice would leave fewer than 4 x 200 =
    // 800.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    // The next number is 10000 + 800 = 10800, which shows that the threads together took one step
    // per call and skipped none.
    EXPECT_EQ(registry.ObtainFoundationForPeerReflexiveCandidate(), std::to_string(10000 + kThreads * kEach));
}

}  // namespace
