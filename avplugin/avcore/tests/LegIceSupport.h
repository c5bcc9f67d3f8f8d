#pragma once
// Call legs with ICE. ICE skips loopback addresses, so the tests run in a network namespace of their
// own: a pair of veth ends with documentation addresses (198.51.100.1 and .2) and private ones
// (10.0.0.1 and .2), with stund as the STUN server. The namespace, the peers the tests stand in for
// and the fixture that builds them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>

#include "Agent.h"
#include "AttributeFactory.h"
#include "CVideoChannel.h"
#include "ChannelSupport.h"
#include "CredentialsLookup.h"
#include "LegSupport.h"
#include "MediaExtraAttribute.h"
#include "Message.h"
#include "MessageFactory.h"
#include "PeerProcess.h"
#include "PeerPrograms.h"
#include "System.h"
#include "TransactionID.h"
#include "VideoCallSupport.h"

namespace legicetest {

using namespace legtest;
using quorvant::avcore::MEDIA_TYPE_AUDIO;
using quorvant::avcore::MediaExtraAttribute;

inline int Sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A network namespace made for the test; the main thread works inside it between Enter and Leave,
// and every thread and process it starts meanwhile is inside too.
class NetLab {
  public:
    NetLab(const std::string& name, const std::vector<std::string>& setup) : m_name(name) {
        Sh("ip netns del " + m_name);
        m_ok = Sh("ip netns add " + m_name) == 0;
        for (const auto& command : setup) m_ok = m_ok && Sh("ip netns exec " + m_name + " " + command) == 0;
    }
    ~NetLab() {
        Leave();
        Sh("ip netns del " + m_name);
    }
    bool ok() const { return m_ok; }
    bool Enter() {
        m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/var/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        return entered;
    }
    void Leave() {
        if (m_home < 0) return;
        if (::setns(m_home, CLONE_NEWNET) != 0) ADD_FAILURE() << "could not leave the namespace";
        ::close(m_home);
        m_home = -1;
    }

  private:
    std::string m_name;
    bool m_ok = false;
    int m_home = -1;
};

// A UDP socket that takes everything and answers nothing.
class SilentPeer {
  public:
    explicit SilentPeer(const std::string& host) {
        for (int i = 0; i < 2; ++i) {
            m_fd[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = inet_addr(host.c_str());
            ::bind(m_fd[i], reinterpret_cast<sockaddr*>(&address), sizeof address);
            socklen_t length = sizeof address;
            ::getsockname(m_fd[i], reinterpret_cast<sockaddr*>(&address), &length);
            m_port[i] = ntohs(address.sin_port);
        }
    }
    ~SilentPeer() {
        for (int fd : m_fd) ::close(fd);
    }
    uint16_t Port(int component) const { return m_port[component - 1]; }

  private:
    int m_fd[2] = {-1, -1};
    uint16_t m_port[2] = {0, 0};
};

// A peer's description made from `base` with other audio candidates, credentials and rtcpping.
inline SessionDescPtr Peer(const Page& page, const SessionDescPtr& base,
                           const std::vector<std::string>& candidates, bool rtcpping,
                           const std::string& ufrag = "", const std::string& password = "") {
    std::string text = base->asXML();
    auto swap = [&text](const std::string& from, const std::string& to) {
        if (!to.empty() && !from.empty() && text.find(from) != std::string::npos)
            text.replace(text.find(from), from.size(), to);
    };
    swap(base->getAttr(MediaExtraAttribute::ICE_UFRAG), ufrag);
    swap(base->getAttr(MediaExtraAttribute::ICE_PWD), password);
    quorvant::avcore::ViECodecPtr codec(page.av->GetVideoEngine());
    SessionDescPtr peer = SessionDesc::fromString(codec, text, quorvant::avcore::SDP_FORMAT_XML);
    auto audio = peer->mediaFor(MEDIA_TYPE_AUDIO);
    audio->clearExtraAttributes();
    for (const auto& line : candidates)
        audio->addExtraAttribute(std::make_shared<MediaExtraAttribute>(MediaExtraAttribute::CANDIDATE, line));
    if (rtcpping) audio->setRtcpping(std::make_shared<const std::string>("peer-ping"));
    return page.Carry(peer);
}

inline std::string HostLine(int component, const std::string& host, uint16_t port) {
    return "1 " + std::to_string(component) + " udp " + std::to_string(2130706431 - component) + " " + host +
           " " + std::to_string(port) + " typ host";
}

// The peer's end of a selected pair after its leg ended: sends signed Binding requests, as a consent
// check does, and reads the answers.
class ConsentPeer {
  public:
    ConsentPeer() : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~ConsentPeer() { ::close(m_fd); }
    ConsentPeer(const ConsentPeer&) = delete;
    ConsentPeer& operator=(const ConsentPeer&) = delete;

    bool Bind(const std::string& ip, uint16_t port) {
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = inet_addr(ip.c_str());
        self.sin_port = htons(port);
        return ::bind(m_fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0;
    }

    // One check to ip:port signed with `key`; true when a Binding success for it, signed with
    // `theirPassword`, comes back within 2 s. Whatever else arrives (the media) is skipped.
    bool Check(const std::string& ip, uint16_t port, const std::string& userName, const std::string& key,
               const std::string& theirPassword) {
        CQvtSmartPtr<Request> request = MessageFactory::CreateBindingRequest();
        request->SetTransactionID(TransactionID::CreateNewTransactionID()->GetBytes());
        request->AddAttribute(AttributeFactory::CreatePriorityAttribute(1862270975));
        request->AddAttribute(AttributeFactory::CreateIceControlledAttribute(12345));
        request->AddAttribute(AttributeFactory::CreateUsernameAttribute(userName));
        request->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute(userName));
        Keys keys;
        keys.key.assign(key.begin(), key.end());
        const std::vector<unsigned char> bytes = request->Encode(&keys);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr(ip.c_str());
        to.sin_port = htons(port);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::vector<unsigned char> in(2048);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0) return false;
            const ssize_t n = ::recv(m_fd, in.data(), in.size(), 0);
            if (n < 20 || in[0] > 1) continue;
            CQvtSmartPtr<Message> answer = Message::Decode(in, 0, uint16_t(n));
            if (!answer || answer->GetTransactionID() != request->GetTransactionID()) continue;
            auto* integrity = dynamic_cast<MessageIntegrityAttribute*>(
                answer->GetAttribute(Attribute::MESSAGE_INTEGRITY).get());
            const std::vector<unsigned char> theirs(theirPassword.begin(), theirPassword.end());
            return answer->GetMessageType() == Message::BINDING_SUCCESS_RESPONSE && integrity &&
                   MessageIntegrityAttribute::Verify(std::vector<unsigned char>(in.begin(), in.begin() + n),
                                                     0, *integrity, theirs);
        }
    }

  private:
    struct Keys : CredentialsLookup {
        std::vector<unsigned char> key;
        std::vector<unsigned char> GetLocalKey(const std::string&) override { return key; }
        std::vector<unsigned char> GetRemoteKey(const std::string&, const std::string&) override {
            return key;
        }
    };
    int m_fd;
};

class LegIce : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || !kvsupport::HaveProgram("stund")) return;
        s_lab = new NetLab("kvleg" + std::to_string(::getpid()),
                           {"ip link set lo up", "ip link add kv0 type veth peer name kv1",
                            "ip addr add 198.51.100.1/24 dev kv0", "ip addr add 198.51.100.2/24 dev kv1",
                            "ip addr add 10.0.0.1/24 dev kv0", "ip addr add 10.0.0.2/24 dev kv1",
                            "ip link set kv0 up", "ip link set kv1 up", "ip route add default dev kv0"});
        if (!s_lab->ok() || !s_lab->Enter()) return;
        s_stund = new kvsupport::ChildProcess({"stund", "-h", "198.51.100.1", "-a", "198.51.100.2"});
        s_ready = kvtest::waitUntil([] { return kvsupport::UdpPortTaken("198.51.100.1", 3478); }, 10000);
    }
    static void TearDownTestSuite() {
        delete s_stund;
        s_stund = nullptr;
        delete s_lab;
        s_lab = nullptr;
        s_ready = false;
    }
    void SetUp() override {
        if (!s_ready) GTEST_SKIP() << "needs root, network namespaces and stund";
    }
    static std::unique_ptr<Page> StunPage(const std::string& localIp) {
        auto page = std::make_unique<Page>(localIp);
        page->av->SetUseStun(true, "198.51.100.1");
        return page;
    }
    // Serves the main thread until the page has seen `count` ICE results.
    static bool Results(Page& page, const std::vector<std::string>& wanted, int timeoutMs = 20000) {
        return ServeUntil(
            [&] {
                for (const auto& entry : wanted) {
                    if (page.events.Count(entry) == 0) return false;
                }
                return true;
            },
            timeoutMs);
    }

    // `xml` with a server-reflexive candidate for its first RTP host candidate on 10.0.0.1: what
    // the STUN server saw of that socket, `seen`; empty when there is no such host candidate.
    static std::string WithReflection(std::string xml, const std::string& seen) {
        const std::regex host(R"(<attr name="candidate">\S+ 1 udp \d+ 10\.0\.0\.1 (\d+) typ host</attr>)");
        std::smatch first;
        if (!std::regex_search(xml, first, host)) return {};
        const std::string port = first[1];
        xml.insert(size_t(first.position(0) + first.length(0)),
                   "<attr name=\"candidate\">9 1 udp 1694498815 " + seen + " " + port +
                       " typ srflx raddr 10.0.0.1 rport " + port + "</attr>");
        return xml;
    }
    // The rest of a call in which ICE runs: both sides establish it and hear each other.
    static void IceCarriesTones(Page& page, CMediaLeg& a, CMediaLeg& b) {
        a.Activate(false);
        b.Activate(false);
        ASSERT_TRUE(Results(page, {"a:ICE_ESTABLISHED", "b:ICE_ESTABLISHED"}))
            << ::testing::PrintToString(page.events.Events());
        EXPECT_EQ(page.events.Count("b:ICE_LOCAL"), 0);
        Page::PlayTones(a, 700, b, 1100);
        EXPECT_TRUE(ServeUntil([&] { return page.Hears(b, 700) && page.Hears(a, 1100); }, 10000));
    }

    static inline NetLab* s_lab = nullptr;
    static inline kvsupport::ChildProcess* s_stund = nullptr;
    static inline bool s_ready = false;
};

}  // namespace legicetest
