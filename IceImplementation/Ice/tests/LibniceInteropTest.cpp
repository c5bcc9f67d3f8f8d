// Interop with libnice, RFC 5245 mode over loopback: ours controlled against libnice controlling with either
// nomination, and ours controlling against libnice controlled. Both ends must select the same pair.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "CandidateHarvester.h"
#include "IceTestSupport.h"
#include "PeerProcess.h"
#include "StackProperties.h"
#include "System.h"

using namespace icetest;

namespace {

// The name becomes part of the generated test's name. The nomination is handed to the peer in
// every case, also when it runs as the controlled side.
struct Case {
    const char* name;
    bool oursControlling;
    const char* nomination;  // libnice's, when it is the controlling side
};

class LibniceInteropTest : public ::testing::TestWithParam<Case> {};

// The two sides talk in a fixed order of lines: the peer's credentials and candidates come first,
// then ours, then its selected pairs and a closing word. Each side thus has the other's
// description before our checks start, and the pairs are compared once both report the end of
// their run.
TEST_P(LibniceInteropTest, BothSidesCompleteOnTheSamePair) {
    const Case& param = GetParam();
    PeerProcess peer(
        {KV_NICE_PEER, param.oursControlling ? "controlled" : "controlling", "127.0.0.14", param.nomination});
    // The first line holds the ufrag and the password, parted by a space. A read that times out
    // gives "", both strings stay empty, and the assertion ends the test before an agent exists.
    std::istringstream credentials(peer.ReadLine(10000));
    std::string ufrag;
    std::string password;
    credentials >> ufrag >> password;
    ASSERT_FALSE(ufrag.empty()) << "the libnice peer did not start";

    // Both properties are process-wide, so they are set only around the creation of the agent and
    // its components and cleared straight after. The values have to be taken up within that
    // stretch.
    System::SetProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, "127.0.0.13");
    System::SetProperty(StackProperties::TERMINATION_DELAY, kTerminationDelay);
    CQvtSmartPtr<Agent> agent = NewOwned<Agent>();
    CQvtSmartPtr<IceMediaStream> stream = agent->CreateMediaStream("audio");
    // These become components 1 and 2, the ids by which candidate lines and selected pairs are
    // matched further down.
    agent->CreateComponent(stream, Transport(Transport::UDP), 47800, 47800, 47900);
    agent->CreateComponent(stream, Transport(Transport::UDP), 47801, 47801, 47901);
    System::ClearProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY);
    System::ClearProperty(StackProperties::TERMINATION_DELAY);
    agent->SetControlling(param.oursControlling);
    agent->SetNominationStrategy(NominationStrategy(NominationStrategy::NOMINATE_HIGHEST_PRIO));
    // The listener is added before the start because the exact list of states checked below begins
    // with RUNNING.
    CQvtSmartPtr<RecordingListener> listener = RecordingListener::Create();
    agent->AddStateChangeListener(listener);

    stream->SetRemoteUfrag(ufrag);
    stream->SetRemotePassword(password);
    int remoteCount = 0;
    // A timeout also ends the loop, since ReadLine then returns "". The count of candidates after
    // the loop tells a short list from a full one.
    for (std::string line = peer.ReadLine(5000); line != "end" && !line.empty(); line = peer.ReadLine(5000)) {
        std::istringstream fields(line.substr(5));
        std::string foundation, transport, host, typ, type;
        int32_t componentId = 0;
        int64_t priority = 0;
        int port = 0;
        fields >> foundation >> componentId >> transport >> priority >> host >> port >> typ >> type;
        // Keeps what follows the first colon, so "x:7" becomes "7". Without a colon, find gives
        // npos, npos + 1 wraps to 0, and the field stays whole.
        foundation = foundation.substr(foundation.find(':') + 1);
        CQvtSmartPtr<IceComponent> component = stream->GetComponent(componentId);
        // Lines for a component we did not create, or of another type than host, are passed over
        // and not counted.
        if (component.get() != nullptr && type == "host") {
            component->AddRemoteCandidate(MakeRemote(component, CandidateType::HOST_CANDIDATE, host,
                                                     static_cast<uint16_t>(port), foundation, priority));
            ++remoteCount;
        }
    }
    ASSERT_EQ(remoteCount, 2) << "libnice should offer one host candidate per component on 127.0.0.14";

    peer.WriteLine(agent->GetLocalUfrag() + " " + agent->GetLocalPassword());
    for (int32_t id : {1, 2})
        for (const auto& candidate : stream->GetComponent(id)->GetLocalCandidates())
            peer.WriteLine("candidate:" + candidate->GetFoundation() + " " + std::to_string(id) + " udp " +
                           std::to_string(candidate->GetPriority()) + " " +
                           candidate->GetTransportAddress()->GetHostAddress() + " " +
                           std::to_string(candidate->GetTransportAddress()->GetPort()) + " typ host");
    peer.WriteLine("end");
    agent->StartConnectivityEstablishment();

    // component -> "local-host local-port remote-host remote-port", as libnice sees it
    std::map<int32_t, std::string> theirs;
    std::string line = peer.ReadLine(15000);
    for (; line.rfind("selected ", 0) == 0; line = peer.ReadLine(5000)) {
        std::istringstream fields(line.substr(9));
        int32_t id = 0;
        std::string rest;
        fields >> id;
        std::getline(fields >> std::ws, rest);
        theirs[id] = rest;
    }
    EXPECT_EQ(line, "connected");
    // The peer may be connected well before our agent terminates, which it does only after its
    // termination delay. Passing the deadline is no failure in itself: the comparison of states
    // below then reports what is missing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!Ended(listener) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<int32_t> states;
    for (const auto& event : listener->Named("IceProcessingState")) states.push_back(event.newValue);
    EXPECT_EQ(states, (std::vector<int32_t>{IceProcessingState::RUNNING, IceProcessingState::COMPLETED,
                                            IceProcessingState::TERMINATED}));
    for (int32_t id : {1, 2}) {
        CQvtSmartPtr<CandidatePair> selected = stream->GetComponent(id)->GetSelectedPair();
        ASSERT_NE(selected.get(), nullptr) << "component " << id;
        const auto local = selected->GetLocalCandidate()->GetTransportAddress();
        const auto remote = selected->GetRemoteCandidate()->GetTransportAddress();
        // The peer lists its own end first, and its local address is our remote one, so our pair
        // is written out remote before local.
        EXPECT_EQ(theirs[id], remote->GetHostAddress() + " " + std::to_string(remote->GetPort()) + " " +
                                  local->GetHostAddress() + " " + std::to_string(local->GetPort()))
            << "component " << id;
    }
    agent->RemoveStateChangeListener(listener);
    agent->Free();
}

// The last argument names each instance after its case, as in
// "BothSidesCompleteOnTheSamePair/OursControlling". GoogleTest wants these names unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Roles, LibniceInteropTest,
                         ::testing::Values(Case{"OursControlledAggressive", false, "aggressive"},
                                           Case{"OursControlledRegular", false, "regular"},
                                           Case{"OursControlling", true, "regular"}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
