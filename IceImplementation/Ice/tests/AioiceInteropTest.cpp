// Interop with an independent ICE agent (aioice), RFC 5245 mode over loopback, both roles.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "CandidateHarvester.h"
#include "IceTestSupport.h"
#include "PeerProcess.h"
#include "StackProperties.h"
#include "System.h"

using namespace icetest;

namespace {

// Each run pairs one role of our agent with the opposite role of the peer, so between them the two
// values cover nomination sent by us and nomination received from the peer.
class AioiceInteropTest : public ::testing::TestWithParam<bool> {};

// Parameter: whether our agent is the controlling one.
TEST_P(AioiceInteropTest, BothSidesConnectOverLoopback) {
    const bool oursControlling = GetParam();
    PeerProcess peer({"/usr/bin/python3", std::string(KV_ICE_TEST_DATA) + "/aioice_ice_peer.py",
                      oursControlling ? "controlled" : "controlling", "127.0.0.12"});
    // The peer's first line holds its ufrag and password, parted by white space. If no such line
    // is read within the wait, both strings stay empty and the test is skipped before any property
    // is set or agent made.
    std::istringstream credentials(peer.ReadLine(10000));
    std::string ufrag;
    std::string password;
    credentials >> ufrag >> password;
    if (ufrag.empty()) GTEST_SKIP() << "aioice (python3-aioice) did not start";

    // Both properties are set before the agent and its components are created and cleared straight
    // afterwards, so that tests run later in this process don't inherit them.
    System::SetProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, "127.0.0.11");
    System::SetProperty(StackProperties::TERMINATION_DELAY, kTerminationDelay);
    CQvtSmartPtr<Agent> agent = NewOwned<Agent>();
    CQvtSmartPtr<IceMediaStream> stream = agent->CreateMediaStream("audio");
    // The loops below look these two components up as ids 1 and 2.
    agent->CreateComponent(stream, Transport(Transport::UDP), 47600, 47600, 47700);
    agent->CreateComponent(stream, Transport(Transport::UDP), 47601, 47601, 47701);
    System::ClearProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY);
    System::ClearProperty(StackProperties::TERMINATION_DELAY);
    agent->SetControlling(oursControlling);
    agent->SetNominationStrategy(NominationStrategy(NominationStrategy::NOMINATE_HIGHEST_PRIO));
    CQvtSmartPtr<RecordingListener> listener = RecordingListener::Create();
    agent->AddStateChangeListener(listener);

    stream->SetRemoteUfrag(ufrag);
    stream->SetRemotePassword(password);
    // Candidates come one to a line until "end"; an empty line stops the loop too. The first five
    // characters of a line are dropped before it is split, so a line needs at least five: substr
    // throws on a shorter one.
    for (std::string line = peer.ReadLine(5000); line != "end" && !line.empty(); line = peer.ReadLine(5000)) {
        std::istringstream fields(line.substr(5));
        std::string foundation, transport, host, typ, type;
        int32_t componentId = 0;
        int64_t priority = 0;
        int port = 0;
        fields >> foundation >> componentId >> transport >> priority >> host >> port >> typ >> type;
        CQvtSmartPtr<IceComponent> component = stream->GetComponent(componentId);
        // A candidate for a component we don't have, or of a type other than host, is passed over.
        if (component.get() != nullptr && type == "host")
            component->AddRemoteCandidate(MakeRemote(component, CandidateType::HOST_CANDIDATE, host,
                                                     static_cast<uint16_t>(port), foundation, priority));
    }

    // Our side answers in the order the peer used: credentials, candidates, then "end". Checks
    // start only once the whole list has been written.
    peer.WriteLine(agent->GetLocalUfrag() + " " + agent->GetLocalPassword());
    for (int32_t id : {1, 2})
        for (const auto& candidate : stream->GetComponent(id)->GetLocalCandidates())
            peer.WriteLine("candidate:" + candidate->GetFoundation() + " " + std::to_string(id) + " udp " +
                           std::to_string(candidate->GetPriority()) + " " +
                           candidate->GetTransportAddress()->GetHostAddress() + " " +
                           std::to_string(candidate->GetTransportAddress()->GetPort()) + " typ host");
    peer.WriteLine("end");
    agent->StartConnectivityEstablishment();

    EXPECT_EQ(peer.ReadLine(15000), "connected");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The deadline keeps an agent that doesn't finish from hanging the test; the comparison of
    // states below then fails.
    while (!Ended(listener) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<int32_t> states;
    for (const auto& event : listener->Named("IceProcessingState")) states.push_back(event.newValue);
    // Comparing the whole sequence makes a missing, repeated or additional state fail, and not
    // just a wrong last one.
    EXPECT_EQ(states, (std::vector<int32_t>{IceProcessingState::RUNNING, IceProcessingState::COMPLETED,
                                            IceProcessingState::TERMINATED}));
    for (int32_t id : {1, 2}) {
        CQvtSmartPtr<CandidatePair> selected = stream->GetComponent(id)->GetSelectedPair();
        // A component without a selected pair ends the test here, because the next line reads
        // through the pointer.
        ASSERT_NE(selected.get(), nullptr) << "component " << id;
        EXPECT_EQ(selected->GetRemoteCandidate()->GetTransportAddress()->GetHostAddress(), "127.0.0.12");
    }
    agent->RemoveStateChangeListener(listener);
    agent->Free();
}

INSTANTIATE_TEST_SUITE_P(Roles, AioiceInteropTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             // The name ends the test's full name, as in
                             // Roles/AioiceInteropTest.BothSidesConnectOverLoopback/OursControlled.
                             return param.param ? std::string("OursControlling")
                                                : std::string("OursControlled");
                         });

}  // namespace
