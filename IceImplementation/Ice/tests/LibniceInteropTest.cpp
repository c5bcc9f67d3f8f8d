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
#include "StackProperties.h"
#include "System.h"

using namespace icetest;

namespace {

// The peer program with its standard streams on pipes.
class Peer {
public:
    Peer(const std::string& role, const std::string& address, const std::string& nomination)
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(KV_NICE_PEER, KV_NICE_PEER, role.c_str(), address.c_str(), nomination.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_write = in[1];
        m_read = out[0];
    }
    ~Peer()
    {
        if (m_write >= 0)
            close(m_write);
        if (m_read >= 0)
            close(m_read);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // One line, or "" when none came within the limit.
    std::string ReadLine(int milliseconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait{m_read, POLLIN, 0};
            if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return std::string();
            char chunk[512];
            const ssize_t length = read(m_read, chunk, sizeof chunk);
            if (length <= 0)
                return std::string();
            m_buffer.append(chunk, static_cast<size_t>(length));
        }
    }
    void WriteLine(const std::string& line)
    {
        const std::string text = line + "\n";
        if (write(m_write, text.data(), text.size()) < 0)
            ADD_FAILURE() << "peer gone";
    }

private:
    pid_t m_pid = -1;
    int m_write = -1;
    int m_read = -1;
    std::string m_buffer;
};

// By the announcements, not the state: the state is stored before its announcement goes out.
bool Ended(const CQvtSmartPtr<RecordingListener>& listener)
{
    for (const auto& event : listener->Named("IceProcessingState"))
        if (event.newValue == IceProcessingState::TERMINATED || event.newValue == IceProcessingState::FAILED)
            return true;
    return false;
}

struct Case {
    const char* name;
    bool oursControlling;
    const char* nomination;  // libnice's, when it is the controlling side
};

class LibniceInteropTest : public ::testing::TestWithParam<Case> {};

TEST_P(LibniceInteropTest, BothSidesCompleteOnTheSamePair)
{
    const Case& param = GetParam();
    Peer peer(param.oursControlling ? "controlled" : "controlling", "127.0.0.14", param.nomination);
    std::istringstream credentials(peer.ReadLine(10000));
    std::string ufrag;
    std::string password;
    credentials >> ufrag >> password;
    ASSERT_FALSE(ufrag.empty()) << "the libnice peer did not start";

    System::SetProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, "127.0.0.13");
    System::SetProperty(StackProperties::TERMINATION_DELAY, "100");
    CQvtSmartPtr<Agent> agent = (new Agent())->ThisPtr<Agent>(true);
    CQvtSmartPtr<IceMediaStream> stream = agent->CreateMediaStream("audio");
    agent->CreateComponent(stream, Transport(Transport::UDP), 47800, 47800, 47900);
    agent->CreateComponent(stream, Transport(Transport::UDP), 47801, 47801, 47901);
    System::ClearProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY);
    System::ClearProperty(StackProperties::TERMINATION_DELAY);
    agent->SetControlling(param.oursControlling);
    agent->SetNominationStrategy(NominationStrategy(NominationStrategy::NOMINATE_HIGHEST_PRIO));
    CQvtSmartPtr<RecordingListener> listener = RecordingListener::Create();
    agent->AddStateChangeListener(listener);

    stream->SetRemoteUfrag(ufrag);
    stream->SetRemotePassword(password);
    int remoteCount = 0;
    for (std::string line = peer.ReadLine(5000); line != "end" && !line.empty(); line = peer.ReadLine(5000)) {
        std::istringstream fields(line.substr(5));
        std::string foundation, transport, host, typ, type;
        int32_t componentId = 0;
        int64_t priority = 0;
        int port = 0;
        fields >> foundation >> componentId >> transport >> priority >> host >> port >> typ >> type;
        foundation = foundation.substr(foundation.find(':') + 1);
        CQvtSmartPtr<IceComponent> component = stream->GetComponent(componentId);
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!Ended(listener) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<int32_t> states;
    for (const auto& event : listener->Named("IceProcessingState"))
        states.push_back(event.newValue);
    EXPECT_EQ(states, (std::vector<int32_t>{IceProcessingState::RUNNING, IceProcessingState::COMPLETED,
                                            IceProcessingState::TERMINATED}));
    for (int32_t id : {1, 2}) {
        CQvtSmartPtr<CandidatePair> selected = stream->GetComponent(id)->GetSelectedPair();
        ASSERT_NE(selected.get(), nullptr) << "component " << id;
        const auto local = selected->GetLocalCandidate()->GetTransportAddress();
        const auto remote = selected->GetRemoteCandidate()->GetTransportAddress();
        EXPECT_EQ(theirs[id], remote->GetHostAddress() + " " + std::to_string(remote->GetPort()) + " " +
                                  local->GetHostAddress() + " " + std::to_string(local->GetPort()))
            << "component " << id;
    }
    agent->RemoveStateChangeListener(listener);
    agent->Free();
}

INSTANTIATE_TEST_SUITE_P(Roles, LibniceInteropTest,
                         ::testing::Values(Case{"OursControlledAggressive", false, "aggressive"},
                                           Case{"OursControlledRegular", false, "regular"},
                                           Case{"OursControlling", true, "regular"}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
