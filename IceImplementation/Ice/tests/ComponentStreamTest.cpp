/*
 * Tests how a component keeps its candidates and how a media stream builds, prunes and queries the
 * check list and valid list drawn from them. An AgentWorld in the fixture gives a test its own
 * agent with one stream, and local candidates come from MakeLocal, which puts no socket behind
 * them. ComponentTest works on one component's lists, StreamTest on component ids and an empty
 * stream, and CheckListForming on prepared candidates whose pairs are formed by InitCheckList or
 * made by hand. Expected orders are mostly compared as raw pointers, so object identity counts and
 * not mere equality.
 */
#include <gtest/gtest.h>

#include "IceTestSupport.h"

using namespace icetest;

namespace {

class ComponentTest : public ::testing::Test {
  protected:
    // Runs before the test body, so this component takes id 1 and the ones a test adds start at id
    // 2.
    void SetUp() override { component = world.AddComponent(); }

    // Makes a candidate, overrides its priority and hands it to the component. Tests that go on to
    // call PrioritizeCandidates pass 0, since the value is computed anew there. With a null base
    // MakeLocal skips SetBase, and a host then keeps itself as its base.
    CQvtSmartPtr<LocalCandidate> Local(
        CandidateType type, const std::string& host, uint16_t port, int64_t priority,
        const CQvtSmartPtr<LocalCandidate>& base = CQvtSmartPtr<LocalCandidate>()) {
        CQvtSmartPtr<LocalCandidate> candidate = MakeLocal(component, type, host, port, base);
        candidate->SetPriority(priority);
        component->AddLocalCandidate(candidate);
        return candidate;
    }

    AgentWorld world;
    CQvtSmartPtr<IceComponent> component;
};

TEST_F(ComponentTest, NamesAndTexts) {
    CQvtSmartPtr<IceComponent> rtcp = world.AddComponent();
    CQvtSmartPtr<IceComponent> third = world.AddComponent();
    // Ids 1 and 2 have names, while id 3 falls back to its number. ToShortString uses the number
    // even where a name exists: stream "audio" and id 2 give "audio.2".
    EXPECT_EQ(component->GetName(), "RTP");
    EXPECT_EQ(rtcp->GetName(), "RTCP");
    EXPECT_EQ(third->GetName(), "3");
    EXPECT_EQ(rtcp->ToShortString(), "audio.2");
    // The whole text is compared, so line breaks and full stops count, and an empty candidate list
    // yields a sentence of its own rather than nothing.
    EXPECT_EQ(component->ToString(),
              "Component id=1 parent stream=audio\nno local candidates.\nno remote candidates.");
    EXPECT_EQ(component->GetSelectedPair().get(), nullptr);
}

TEST_F(ComponentTest, PrioritizeSortsLowestFirstAndStably) {
    // Priorities are recomputed from the types: srflx < prflx < host, the second host below the first,
    // two srflx of one base of equal priority.
    CQvtSmartPtr<LocalCandidate> hostA = Local(CandidateType::HOST_CANDIDATE, "192.168.1.20", 5000, 0);
    CQvtSmartPtr<LocalCandidate> prflx =
        Local(CandidateType::PEER_REFLEXIVE_CANDIDATE, "203.0.113.8", 5000, 0, hostA);
    CQvtSmartPtr<LocalCandidate> hostB = Local(CandidateType::HOST_CANDIDATE, "192.168.1.21", 5000, 0);
    CQvtSmartPtr<LocalCandidate> srflx =
        Local(CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 5000, 0, hostA);
    CQvtSmartPtr<LocalCandidate> srflxAgain =
        Local(CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.9", 5000, 0, hostA);
    component->PrioritizeCandidates();
    IceComponent::LocalCandidateList sorted = component->GetLocalCandidates();
    std::vector<LocalCandidate*> order;
    for (const auto& candidate : sorted) order.push_back(candidate.get());
    // srflx and srflxAgain tie, and the one added first stays ahead; an unstable sort could swap
    // them.
    EXPECT_EQ(order, (std::vector<LocalCandidate*>{srflx.get(), srflxAgain.get(), prflx.get(), hostB.get(),
                                                   hostA.get()}));
    // The ICE formula for a first host in component 1 gives 126 * 2^24 + 65535 * 2^8 + (256 - 1) =
    // 2113929216 + 16776960 + 255 = 2130706431. The second host sorts lower through a smaller
    // middle term.
    EXPECT_EQ(hostA->GetPriority(), 2130706431);
}

TEST_F(ComponentTest, EliminateRedundantKeepsFirstOfExactDuplicates) {
    CQvtSmartPtr<LocalCandidate> host = Local(CandidateType::HOST_CANDIDATE, "192.168.1.20", 5000, 100);
    // Has the address, port and base of the host but another type and priority, and must survive:
    // an equal address alone does not make a candidate redundant.
    CQvtSmartPtr<LocalCandidate> srflxSameAddress =
        Local(CandidateType::SERVER_REFLEXIVE_CANDIDATE, "192.168.1.20", 5000, 50, host);
    CQvtSmartPtr<LocalCandidate> first =
        Local(CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 6000, 50, host);
    // Matches the previous candidate in type, address, base and priority, so it is the one entry
    // that goes. The earlier object must be the one left, which only the pointer comparison below
    // can tell.
    CQvtSmartPtr<LocalCandidate> duplicate =
        Local(CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 6000, 50, host);
    component->EliminateRedundantCandidates();
    IceComponent::LocalCandidateList left = component->GetLocalCandidates();
    std::vector<LocalCandidate*> order;
    for (const auto& candidate : left) order.push_back(candidate.get());
    EXPECT_EQ(order, (std::vector<LocalCandidate*>{host.get(), srflxSameAddress.get(), first.get()}));
}

TEST_F(ComponentTest, DefaultIsTheGreatestPreferenceEarliestFirst) {
    CQvtSmartPtr<LocalCandidate> host = Local(CandidateType::HOST_CANDIDATE, "192.168.1.20", 5000, 1);
    // The three candidates share priority 1, so the choice has to come from the type:
    // server-reflexive beats host although the host was added first. Between the two
    // server-reflexive ones the earlier wins.
    CQvtSmartPtr<LocalCandidate> srflxA =
        Local(CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 1, 1, host);
    CQvtSmartPtr<LocalCandidate> srflxB =
        Local(CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.8", 1, 1, host);
    component->SelectDefaultCandidate();
    EXPECT_EQ(component->GetDefaultCandidate().get(), srflxA.get());
    // Selection also marks the chosen candidate itself, so the component's pointer and the
    // candidate's flag have to agree.
    EXPECT_TRUE(srflxA->IsDefault());
    EXPECT_FALSE(host->IsDefault());
}

TEST_F(ComponentTest, FreeReleasesHostsFirstThenReflexiveThenTheRest) {
    // Candidates write into this local vector through a raw pointer, and it is destroyed before
    // the fixture's world. The component has to be emptied by Free within the test, so that the
    // agent's later Free no longer reaches them.
    std::vector<std::string> lookups;
    CQvtSmartPtr<LocalCandidate> host =
        MakeLocal(component, CandidateType::HOST_CANDIDATE, "192.168.1.20", 5000);
    // Added in an order unlike the expected release order, so a Free that simply walked the list
    // would give relay, host, prflx, srflx and fail.
    const std::pair<CandidateType::CANDIDATE_TYPE, CQvtSmartPtr<LocalCandidate>> added[] = {
        {CandidateType::RELAYED_CANDIDATE, CQvtSmartPtr<LocalCandidate>()},
        {CandidateType::HOST_CANDIDATE, host},
        {CandidateType::PEER_REFLEXIVE_CANDIDATE, host},
        {CandidateType::SERVER_REFLEXIVE_CANDIDATE, host},
    };
    for (const auto& [type, base] : added) {
        CQvtSmartPtr<LocalCandidate> candidate = type == CandidateType::HOST_CANDIDATE
                                                     ? host
                                                     : MakeLocal(component, type, "203.0.113.7", 7000, base);
        // MakeLocal returns the base type, so the cast is needed to reach the recorder. The
        // reference form throws std::bad_cast if the candidate were of another class, instead of
        // yielding null.
        dynamic_cast<SocketlessCandidate&>(*candidate).socketLookups = &lookups;
        component->AddLocalCandidate(candidate);
    }
    // Releasing a candidate asks for its socket, and these lookups are the trace by which the
    // order of release is observed.
    component->Free();
    ASSERT_GE(lookups.size(), 4u);
    std::vector<std::string> firstLookups;
    // One candidate may be asked for its socket several times in a row, so runs are folded: host,
    // host, srflx becomes host, srflx. A type that came back later would still show up as an extra
    // entry.
    for (const auto& type : lookups)
        if (firstLookups.empty() || firstLookups.back() != type) firstLookups.push_back(type);
    EXPECT_EQ(firstLookups, (std::vector<std::string>{"host", "srflx", "prflx", "relay"}));
    EXPECT_EQ(component->GetLocalCandidateCount(), 0);
}

TEST_F(ComponentTest, RemoteCandidates) {
    CQvtSmartPtr<RemoteCandidate> first =
        MakeRemote(component, CandidateType::HOST_CANDIDATE, "198.51.100.9", 6000, "1", 10);
    CQvtSmartPtr<RemoteCandidate> second =
        MakeRemote(component, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "198.51.100.9", 6000, "2", 5);
    component->AddRemoteCandidate(first);
    component->AddRemoteCandidates({second});
    // Both candidates have this address, and the lookup returns the one added first. The next two
    // lookups change only the port or only the transport, and either difference is enough to miss.
    EXPECT_EQ(component->FindRemoteCandidate(Addr("198.51.100.9", 6000)).get(), first.get());
    EXPECT_EQ(component->FindRemoteCandidate(Addr("198.51.100.9", 6001)).get(), nullptr);
    EXPECT_EQ(component->FindRemoteCandidate(Addr("198.51.100.9", 6000, Transport::TCP)).get(), nullptr);

    // Starts with a foreign entry to show that GetRemoteCandidates replaces the contents of the
    // list it is given: the size afterwards is 2, not 3.
    IceComponent::RemoteCandidateList out = {
        MakeRemote(component, CandidateType::HOST_CANDIDATE, "1.2.3.4", 1, "", 1)};
    component->GetRemoteCandidates(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front().get(), first.get());
    EXPECT_EQ(component->GetRemoteCandidateCount(), 2);
}

TEST_F(ComponentTest, LateRemoteCandidatesJoinARunningCheckList) {
    Local(CandidateType::HOST_CANDIDATE, "192.168.1.20", 5000, 100);
    // With nothing queued the update does nothing, so the existing local candidate alone puts no
    // pair on the list.
    component->UpdateRemoteCandidate();
    EXPECT_EQ(world.stream->GetCheckList()->size(), 0u);

    // Queues the candidate only; pairs appear when UpdateRemoteCandidate runs.
    component->AddUpdateRemoteCandidate(
        MakeRemote(component, CandidateType::HOST_CANDIDATE, "198.51.100.9", 6000, "1", 50));
    component->AddUpdateRemoteCandidate(
        MakeRemote(component, CandidateType::HOST_CANDIDATE, "198.51.100.9", 6001, "1", 80));
    component->UpdateRemoteCandidate();
    CQvtSmartPtr<CheckList> list = world.stream->GetCheckList();
    // One local candidate times two queued remotes gives two pairs. The local priority is 100 in
    // both, so the remote one decides, and port 6001 with 80 goes ahead of port 6000 with 50
    // although it was queued later.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->front()->GetRemoteCandidate()->GetTransportAddress()->GetPort(), 6001);
    // Late candidates go straight into pairs and are not counted among the component's remote
    // candidates.
    EXPECT_EQ(component->GetRemoteCandidateCount(), 0);

    // A completed list is closed to newcomers: the third remote candidate would make a third pair,
    // but the size stays 2.
    list->SetState(CheckListState::COMPLETED);
    component->AddUpdateRemoteCandidate(
        MakeRemote(component, CandidateType::HOST_CANDIDATE, "198.51.100.9", 6002, "1", 80));
    component->UpdateRemoteCandidate();
    EXPECT_EQ(list->size(), 2u);
}

class StreamTest : public ::testing::Test {
  protected:
    AgentWorld world;
};

TEST_F(StreamTest, ComponentIdsAreNeverReused) {
    EXPECT_EQ(world.stream->GetComponentCount(), 0);
    CQvtSmartPtr<IceComponent> one = world.AddComponent();
    CQvtSmartPtr<IceComponent> two = world.AddComponent();
    EXPECT_EQ(one->GetComponentID(), 1);
    EXPECT_EQ(two->GetComponentID(), 2);
    EXPECT_EQ(world.stream->GetComponent(7).get(), nullptr);
    // Already holds one entry, so a GetComponents that appended would leave three; the expected
    // two show that the list is refilled.
    std::list<CQvtSmartPtr<IceComponent>> components = {one};
    world.stream->GetComponents(components);
    ASSERT_EQ(components.size(), 2u);
    EXPECT_EQ(components.front().get(), one.get());
    world.stream->RemoveComponent(two);
    // A null component is accepted and changes nothing.
    world.stream->RemoveComponent(CQvtSmartPtr<IceComponent>());
    // Id 2 was freed just above, yet the next component gets 3, so ids cannot be derived from the
    // current component count.
    EXPECT_EQ(world.AddComponent()->GetComponentID(), 3);
    EXPECT_EQ(world.stream->GetComponentIDs(), (std::list<int32_t>{1, 3}));
}

TEST_F(StreamTest, TextWithoutComponents) {
    CQvtSmartPtr<IceMediaStream> video = world.agent->CreateMediaStream("video");
    EXPECT_EQ(video->ToString(), "media stream:video (component count=0)");
    // With no components the three questions are true because no component fails them. Callers
    // that need a real pair must check the component count separately.
    EXPECT_TRUE(video->AllComponentsHaveSelected());
    EXPECT_TRUE(video->AllComponentsAreNominated());
    EXPECT_TRUE(video->ValidListContainsAllComponents());
}

// One component: host H (192.168.1.20) with its server-reflexive S, host H2 (192.168.1.21); remote R1, R2.
class CheckListForming : public StreamTest {
  protected:
    void SetUp() override {
        component = world.AddComponent();
        host = MakeLocal(component, CandidateType::HOST_CANDIDATE, "192.168.1.20", 5000);
        srflx = MakeLocal(component, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 6000, host);
        otherHost = MakeLocal(component, CandidateType::HOST_CANDIDATE, "192.168.1.21", 5000);
        for (const auto& candidate : {host, srflx, otherHost}) component->AddLocalCandidate(candidate);
        // Must come before any pair is formed, because pair order follows from the candidate
        // priorities.
        component->PrioritizeCandidates();
        r1 = MakeRemote(component, CandidateType::HOST_CANDIDATE, "198.51.100.9", 7000, "1", 2130706431);
        r2 = MakeRemote(component, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "198.51.100.10", 7000, "2",
                        1694498815);
        component->AddRemoteCandidate(r1);
        component->AddRemoteCandidate(r2);
    }

    // Snapshot of the check list as local and remote pointers. The list's lock is held while
    // iterating, and the raw pointers stay valid after it is released because the fixture's fields
    // keep the candidates alive.
    std::vector<std::pair<LocalCandidate*, RemoteCandidate*>> Pairs() {
        CQvtSmartPtr<CheckList> list = world.stream->GetCheckList();
        Object::Synchronized hold(*list);
        std::vector<std::pair<LocalCandidate*, RemoteCandidate*>> pairs;
        for (const auto& pair : *list)
            pairs.emplace_back(pair->GetLocalCandidate().get(), pair->GetRemoteCandidate().get());
        return pairs;
    }

    CQvtSmartPtr<IceComponent> component;
    CQvtSmartPtr<LocalCandidate> host, srflx, otherHost;
    CQvtSmartPtr<RemoteCandidate> r1, r2;
};

TEST_F(CheckListForming, SortsAndReplacesServerReflexiveByItsBase) {
    world.stream->InitCheckList();
    // Host pairs first (highest priority); the server-reflexive pairs duplicate H's and are gone.
    EXPECT_EQ(Pairs(),
              (std::vector<std::pair<LocalCandidate*, RemoteCandidate*>>{{host.get(), r1.get()},
                                                                         {otherHost.get(), r1.get()},
                                                                         {host.get(), r2.get()},
                                                                         {otherHost.get(), r2.get()}}));
    for (const auto& [local, remote] : Pairs()) EXPECT_NE(local, srflx.get());
}

TEST_F(CheckListForming, PrunesToTheMaximumSize) {
    world.stream->SetMaxCheckListSize(3);
    world.stream->InitCheckList();
    // Four pairs survive the removal of duplicates, so a limit of 3 cuts one more. The cut must
    // take the tail, which is why the best pair is checked at the front.
    EXPECT_EQ(Pairs().size(), 3u);
    EXPECT_EQ(Pairs().front(), std::make_pair(host.get(), r1.get()));
}

TEST_F(CheckListForming, ServerReflexivePairWithoutBasePairStays) {
    // Passed to PruneCheckList directly, without InitCheckList, so the pairs keep this unsorted
    // order and no pair of host and r1 exists to make the server-reflexive one redundant.
    CandidatePairList pairs = {MakePair(otherHost, r1), MakePair(srflx, r1), MakePair(host, r2),
                               MakePair(otherHost, r1)};
    world.stream->PruneCheckList(pairs);
    std::vector<std::pair<LocalCandidate*, RemoteCandidate*>> left;
    for (const auto& pair : pairs)
        left.emplace_back(pair->GetLocalCandidate().get(), pair->GetRemoteCandidate().get());
    // The server-reflexive pair now uses H; two equal host pairs are never compared.
    EXPECT_EQ(left, (std::vector<std::pair<LocalCandidate*, RemoteCandidate*>>{{otherHost.get(), r1.get()},
                                                                               {host.get(), r1.get()},
                                                                               {host.get(), r2.get()},
                                                                               {otherHost.get(), r1.get()}}));
}

TEST_F(CheckListForming, LookupsAcrossStreamAndAgent) {
    world.stream->InitCheckList();
    CQvtSmartPtr<CandidatePair> found =
        world.agent->FindCandidatePair(Addr("192.168.1.21", 5000), Addr("198.51.100.10", 7000));
    ASSERT_NE(found.get(), nullptr);
    EXPECT_EQ(found->GetLocalCandidate().get(), otherHost.get());
    // The server-reflexive address finds no pair, since its pairs were dropped from the check
    // list, but the candidate itself is still in the component, as the next lookup shows.
    EXPECT_EQ(world.agent->FindCandidatePair(Addr("203.0.113.7", 6000), Addr("198.51.100.10", 7000)).get(),
              nullptr);
    EXPECT_EQ(world.agent->FindLocalCandidate(Addr("203.0.113.7", 6000)).get(), srflx.get());
    EXPECT_EQ(world.agent->FindRemoteCandidate(Addr("198.51.100.10", 7000)).get(), r2.get());
    EXPECT_EQ(world.agent->CountHostCandidates(), 2);
}

TEST_F(CheckListForming, ValidListKeepsOneEntryPerPairInValidationOrder) {
    CQvtSmartPtr<RecordingListener> listener = RecordingListener::Create();
    world.stream->AddPairChangeListener(listener);
    // Registering the same listener again must not double its events, or the count of
    // PairValidated below would be 4.
    world.stream->AddPairChangeListener(listener);
    CQvtSmartPtr<CandidatePair> low = MakePair(otherHost, r2);
    CQvtSmartPtr<CandidatePair> high = MakePair(host, r1);
    world.stream->AddToValidList(low);
    world.stream->AddToValidList(low);
    // Another object for the same two candidates; it counts as the pair already listed, so neither
    // an entry nor an event is added.
    world.stream->AddToValidList(MakePair(otherHost, r2));
    world.stream->AddToValidList(high);

    EXPECT_EQ(listener->Named("PairValidated").size(), 2u);
    EXPECT_TRUE(low->IsValid());
    // The first validated pair is returned even though the one added later has the higher
    // priority.
    EXPECT_EQ(world.stream->GetValidPair(component).get(), low.get());
    EXPECT_TRUE(world.stream->ValidListContainsFoundation(low->GetFoundation()));
    EXPECT_FALSE(world.stream->ValidListContainsFoundation("nope"));
    EXPECT_TRUE(world.stream->ValidListContainsAllComponents());
    // Being valid is a separate step from being nominated or selected, so a filled valid list
    // leaves both of these false.
    EXPECT_FALSE(world.stream->AllComponentsAreNominated());
    EXPECT_FALSE(world.stream->AllComponentsHaveSelected());
}

// Removes itself from the stream's listeners while it is being called.
class SelfRemovingListener : public Object, public PropertyChangeListener {
  public:
    explicit SelfRemovingListener(CQvtSmartPtr<IceMediaStream> stream) : m_stream(std::move(stream)) {}
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent>) override {
        ++calls;
        m_stream->RemovePairStateChangeListener(ThisPtr<SelfRemovingListener>(true));
    }
    int calls = 0;

  private:
    CQvtSmartPtr<IceMediaStream> m_stream;
};

TEST_F(CheckListForming, ListenerMayRemoveItselfWhileCalled) {
    CQvtSmartPtr<SelfRemovingListener> listener = NewOwned<SelfRemovingListener>(world.stream);
    CQvtSmartPtr<RecordingListener> after = RecordingListener::Create();
    world.stream->AddPairChangeListener(listener);
    world.stream->AddPairChangeListener(after);
    CQvtSmartPtr<CandidatePair> pair = MakePair(host, r1);
    pair->SetStateWaiting();
    pair->SetStateFailed();
    // The first state change reaches both listeners and the second only the one still registered.
    // The removal during the first call must neither break the loop over listeners nor make it
    // skip the next one.
    EXPECT_EQ(listener->calls, 1);
    EXPECT_EQ(after->Events().size(), 2u);
}

}  // namespace
