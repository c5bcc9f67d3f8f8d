// Call legs with ICE. ICE skips loopback addresses, so the tests run in a network namespace of their
// own: a pair of veth ends with documentation addresses (198.51.100.1 and .2) and private ones
// (10.0.0.1 and .2), stund as the STUN server, and libnice as an independent peer.
#include <gtest/gtest.h>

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

using namespace legtest;
using quorvant::avcore::MEDIA_TYPE_AUDIO;
using quorvant::avcore::MediaExtraAttribute;

namespace {

int Sh(const std::string& command) {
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
SessionDescPtr Peer(const Page& page, const SessionDescPtr& base, const std::vector<std::string>& candidates,
                    bool rtcpping, const std::string& ufrag = "", const std::string& password = "") {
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

std::string HostLine(int component, const std::string& host, uint16_t port) {
    return "1 " + std::to_string(component) + " udp " + std::to_string(2130706431 - component) + " " + host +
           " " + std::to_string(port) + " typ host";
}

#ifdef KV_NICE_PEER
// What the libnice peer prints first: its credentials and its candidate lines.
struct NiceOpening {
    std::string ufrag, password;
    std::vector<std::string> candidates;
    // Those of its second stream, when it runs one.
    std::vector<std::string> videoCandidates;
};
NiceOpening ReadNiceOpening(icetest::PeerProcess& nice) {
    NiceOpening opening;
    std::istringstream credentials(nice.ReadLine(10000));
    credentials >> opening.ufrag >> opening.password;
    for (std::string line = nice.ReadLine(5000); line != "end" && !line.empty(); line = nice.ReadLine(5000))
        (line[0] == 'v' ? opening.videoCandidates : opening.candidates)
            .push_back(line.substr(line.find(':') + 1));
    return opening;
}

// Our credentials and host candidates, from our description, as libnice reads them (those of the
// video section for its second stream, when it runs one).
void TellNice(icetest::PeerProcess& nice, const SessionDescPtr& ours, bool video = false) {
    nice.WriteLine(ours->getAttr(MediaExtraAttribute::ICE_UFRAG) + " " +
                   ours->getAttr(MediaExtraAttribute::ICE_PWD));
    for (const int type : {MEDIA_TYPE_AUDIO, quorvant::avcore::MEDIA_TYPE_VIDEO}) {
        if (type != MEDIA_TYPE_AUDIO && !video) continue;
        std::list<std::string> lines;
        ours->mediaFor(type)->getAttrs(MediaExtraAttribute::CANDIDATE, lines);
        for (const auto& line : lines) {
            if (line.find("typ host") != std::string::npos)
                nice.WriteLine(std::string(type == MEDIA_TYPE_AUDIO ? "" : "v") + "candidate:" + line);
        }
    }
    nice.WriteLine("end");
}
#endif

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

}  // namespace

TEST_F(LegIce, StunSettingsKeepHostAndPortAndMakeTheHelperOnlyWhenUsable) {
    Page page("198.51.100.1");
    GIPSAV& av = *page.av;
    struct Row {
        std::function<void()> change;
        std::string host;
        int port;
        bool helper;
    };
    const std::vector<Row> rows = {
        {[&] { av.SetStunServer("198.51.100.1:5000"); }, "198.51.100.1", 5000, false},
        {[&] { av.SetUseStun(true, ""); }, "198.51.100.1", 5000, true},
        {[&] { av.SetStunServer("198.51.100.2"); }, "198.51.100.2", 5000, true},
        {[&] { av.SetStunPort(0); }, "198.51.100.2", 3478, true},
        {[&] { av.SetStunServer("198.51.100.1:abc"); }, "198.51.100.1", 3478, true},
        {[&] { av.SetStunServer("localhost:0"); }, "localhost", 3478, true},
        {[&] { av.SetStunServer(""); }, "", 3478, false},
        {[&] { av.SetUseStun(true, "198.51.100.1:3479"); }, "198.51.100.1", 3479, true},
        {[&] { av.SetUseStun(false, ""); }, "198.51.100.1", 3479, false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].change();
        EXPECT_EQ(av.GetStunServer(), rows[i].host) << "row " << i;
        EXPECT_EQ(av.GetStunPort(), rows[i].port) << "row " << i;
        EXPECT_EQ(av.GetIceHelper() != nullptr, rows[i].helper) << "row " << i;
    }
    // A host that does not resolve (no name server answers inside the namespace): the error reaches
    // the caller, and the settings and the helper stay as they were, so the legs go on with ICE
    // against the server the page reads back.
    av.SetUseStun(true, "198.51.100.1");
    const IceHelper* const helper = av.GetIceHelper();
    ASSERT_NE(helper, nullptr);
    try {
        av.SetStunServer("stun.kestrel.invalid");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unknown address:", 0), 0u) << e.what();
    }
    EXPECT_EQ(av.GetStunServer(), "198.51.100.1");
    EXPECT_EQ(av.GetIceHelper(), helper);
    EXPECT_TRUE(page.Leg("a")->GetLocalSDP()->hasAttr(MediaExtraAttribute::ICE_PWD));
}

TEST_F(LegIce, BothLegsEstablishIceThenCarryEncryptedTones) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    a->EnableSRTP(true);
    b->EnableSRTP(true);
    SessionDescPtr offer = a->GetLocalSDP();
    ASSERT_TRUE(offer->hasAttr(MediaExtraAttribute::ICE_PWD));
    std::list<std::string> candidates;
    offer->mediaFor(MEDIA_TYPE_AUDIO)->getAttrs(MediaExtraAttribute::CANDIDATE, candidates);
    EXPECT_GE(candidates.size(), 4u) << "host candidates of both components";
    a->Activate(false);
    EXPECT_FALSE(a->IsAudioActive()) << "activation waits for the end of ICE";
    EXPECT_FALSE(a->GetStartTime());
    b->SetRemoteSdp(page->Carry(offer));
    b->Activate(false);
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    EXPECT_FALSE(a->IsAudioActive());

    ASSERT_TRUE(Results(
        *page, {"a:ICE_ESTABLISHED", "b:ICE_ESTABLISHED", "a:SRTP_ESTABLISHED", "b:SRTP_ESTABLISHED"}))
        << ::testing::PrintToString(page->events.Events());
    ASSERT_TRUE(ServeUntil([&] { return a->IsAudioActive() && b->IsAudioActive(); }, 5000));
    EXPECT_TRUE(a->GetStartTime());
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
    EXPECT_EQ(page->Counters(*a).srtpFailures + page->Counters(*b).srtpFailures, 0u);
    EXPECT_EQ(page->events.Events().size(), 4u) << ::testing::PrintToString(page->events.Events());
}

// After ICE the channels listen on every address, yet take media only from the selected candidate:
// once the peer has fallen silent (its leg ended), RTP from a third address is dropped, where a
// call without ICE would learn its source as that of a peer behind a NAT.
TEST_F(LegIce, AfterIceAThirdAddressIsNeverLearntAsThePeer) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    b->SetRemoteSdp(page->Carry(a->GetLocalSDP()));
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    IceCarriesTones(*page, *a, *b);
    const uint16_t port = b->GetAudioChannel()->GetLocalPort();
    a.reset();
    // Its deferred end runs while the bounded wait below serves the main loop; a drain of the loop
    // while b's call goes on has no deadline.
    page->av->destroyLeg("a");
    // The peer's silence, longer than the engine waits before it would learn another source.
    auto heard = page->Counters(*b).rtpReceived;
    auto quietSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(ServeUntil(
        [&] {
            const auto now = page->Counters(*b).rtpReceived;
            if (now != heard) {
                heard = now;
                quietSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(2500);
        },
        20000));

    const int intruder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("10.0.0.2");
    ASSERT_EQ(::bind(intruder, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    to.sin_addr.s_addr = inet_addr("198.51.100.1");
    to.sin_port = htons(port);
    const auto before = page->Counters(*b);
    // PCMU, 20 ms a packet, in order: what the channel plays when it comes from its peer.
    std::vector<uint8_t> packet(12 + 160, 0xFF);
    packet[0] = 0x80;
    packet[1] = 0;
    for (int i = 0; i < 50; ++i) {
        packet[2] = uint8_t(i >> 8);
        packet[3] = uint8_t(i);
        const uint32_t timestamp = uint32_t(i) * 160;
        for (int k = 0; k < 4; ++k) packet[4 + k] = uint8_t(timestamp >> (24 - 8 * k));
        packet[8] = 0x12;
        ASSERT_EQ(
            ::sendto(intruder, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(packet.size()));
        ServeUntil([] { return false; }, 20);
    }
    ::close(intruder);
    ASSERT_TRUE(ServeUntil([&] { return page->Counters(*b).foreign >= before.foreign + 50; }, 10000))
        << "the intruder's packets were not all read as foreign";
    EXPECT_EQ(page->Counters(*b).rtpReceived, before.rtpReceived);
}

// A peer that goes on checking consent after ICE (RFC 7675, as browsers' stacks do) is answered for
// as long as the call lasts, not only while the agent lived: forty checks from the peer's end of the
// selected pair, long after the agent's end, each answered with a success signed with our password.
// A check signed with another key is not answered.
TEST_F(LegIce, ChecksAfterIceAreAnsweredForTheLifeOfTheCall) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    b->SetRemoteSdp(page->Carry(a->GetLocalSDP()));
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    IceCarriesTones(*page, *a, *b);
    const std::string ufrag = a->GetLocalSDP()->getAttr(MediaExtraAttribute::ICE_UFRAG);
    const std::string password = a->GetLocalSDP()->getAttr(MediaExtraAttribute::ICE_PWD);
    const std::string peerIp = a->GetAudioChannel()->GetRemoteIp();
    const uint16_t peerPort = a->GetAudioChannel()->GetRemotePort();
    const uint16_t ourPort = a->GetAudioChannel()->GetLocalPort();
    // The peer's leg ends; its end of the selected pair becomes the test's.
    b.reset();
    page->av->destroyLeg("b");
    ConsentPeer peer;
    ASSERT_TRUE(ServeUntil([&] { return peer.Bind(peerIp, peerPort); }, 5000))
        << "the peer's port stayed taken";

    struct Case {
        const char* name;
        std::string key;
        int checks;
        bool answered;
    };
    for (const Case& c :
         {Case{"our password", password, 40, true}, Case{"another key", "another-key-entirely", 3, false}}) {
        int answered = 0;
        for (int i = 0; i < c.checks; ++i)
            answered += peer.Check("198.51.100.1", ourPort, ufrag + ":peer", c.key, password) ? 1 : 0;
        EXPECT_EQ(answered, c.answered ? c.checks : 0) << c.name;
    }
}

// Activate before the leg's first description, on the offering or the answering leg, with STUN on
// or off: both orders give media both ways, and with STUN on both legs end ICE established.
TEST_F(LegIce, ActivateBeforeTheFirstDescriptionCarriesTonesBothWays) {
    struct Row {
        const char* early;  // the leg activated before its first description
        bool stun;
    };
    const Row rows[] = {{"a", true}, {"b", true}, {"a", false}, {"b", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("early ") + row.early + (row.stun ? " stun" : " no stun"));
        auto page = row.stun ? StunPage("198.51.100.1") : std::make_unique<Page>("198.51.100.1");
        CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
        CMediaLegPtr early = std::string(row.early) == "a" ? a : b;
        CMediaLegPtr late = early == a ? b : a;
        early->Activate(false);
        SessionDescPtr offer = a->GetLocalSDP();
        EXPECT_EQ(offer->hasAttr(MediaExtraAttribute::ICE_PWD), row.stun);
        ASSERT_NO_THROW(b->SetRemoteSdp(page->Carry(offer)));
        ASSERT_NO_THROW(a->SetRemoteSdp(page->Carry(b->GetLocalSDP())));
        late->Activate(false);
        if (row.stun) {
            ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED", "b:ICE_ESTABLISHED"}))
                << ::testing::PrintToString(page->events.Events());
        }
        ASSERT_TRUE(ServeUntil([&] { return a->IsAudioActive() && b->IsAudioActive(); }, 5000));
        // Each channel listens where its own description says.
        EXPECT_EQ(a->GetAudioChannel()->GetLocalPort(),
                  a->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->address()->port());
        EXPECT_EQ(b->GetAudioChannel()->GetLocalPort(),
                  b->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->address()->port());
        Page::PlayTones(*a, 700, *b, 1100);
        EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
        EXPECT_EQ(page->events.Count("a:ICE_FAIL") + page->events.Count("b:ICE_FAIL"), 0);
    }
}

// On the road with ICE too, the answer takes the offer's suite and echoes its tag.
TEST_F(LegIce, AnswerWithIceTakesTheOffersSuiteAndTag) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    a->EnableSRTP(true);
    b->EnableSRTP(true);
    std::string offer = a->GetLocalSDP()->asXML();
    const std::string ours = "1 AES_CM_128_HMAC_SHA1_32 inline:";
    ASSERT_NE(offer.find(ours), std::string::npos);
    offer.replace(offer.find(ours), ours.size(), "4 AES_CM_128_HMAC_SHA1_80 inline:");
    quorvant::avcore::ViECodecPtr codec(page->av->GetVideoEngine());
    b->SetRemoteSdp(SessionDesc::fromString(codec, offer, quorvant::avcore::SDP_FORMAT_XML));
    const SessionDescPtr answer = b->GetLocalSDP();
    ASSERT_TRUE(answer->hasAttr(MediaExtraAttribute::ICE_PWD));
    std::list<std::string> lines;
    answer->mediaFor(MEDIA_TYPE_AUDIO)->getAttrs(MediaExtraAttribute::SRTP_CRYPTO, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().rfind("4 AES_CM_128_HMAC_SHA1_80 inline:", 0), 0u) << lines.front();
}

// The answerer skips ICE for a peer on its own network once the peer answers a check on its host
// address, whatever the STUN server saw: here it saw both private hosts at their own addresses, and
// the peer's description offers no server-reflexive candidate (one equal to its base is redundant,
// RFC 5245 4.1.3).
TEST_F(LegIce, PrivatePeersSeenAtTheirOwnAddressesSkipIceOnceTheHostPairAnswers) {
    auto page = StunPage("10.0.0.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    SessionDescPtr offer = a->GetLocalSDP();
    ASSERT_TRUE(offer->hasAttr(MediaExtraAttribute::ICE_PWD)) << "the offering side asked first: ICE";
    EXPECT_EQ(offer->asXML().find("typ srflx"), std::string::npos) << offer->asXML();
    b->SetRemoteSdp(page->Carry(offer));
    EXPECT_EQ(page->events.Events(), std::vector<std::string>{"b:ICE_LOCAL"});
    EXPECT_FALSE(b->GetLocalSDP()->hasAttr(MediaExtraAttribute::ICE_PWD));
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    a->Activate(false);
    b->Activate(false);
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
}

// Two hosts of one home behind one public address: the STUN server saw both at that address (here,
// b's own), the peer answers on its host address, and the answerer skips ICE with "ICE_LOCAL".
TEST_F(LegIce, PrivatePeersBehindOnePublicAddressSkipIceWithIceLocal) {
    auto page = StunPage("10.0.0.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    SessionDescPtr offer = a->GetLocalSDP();
    ASSERT_TRUE(offer->hasAttr(MediaExtraAttribute::ICE_PWD)) << "the offering side asked first: ICE";
    const std::string seen = WithReflection(offer->asXML(), "10.0.0.1");
    ASSERT_FALSE(seen.empty()) << offer->asXML();
    quorvant::avcore::ViECodecPtr codec(page->av->GetVideoEngine());
    b->SetRemoteSdp(SessionDesc::fromString(codec, seen, quorvant::avcore::SDP_FORMAT_XML));
    EXPECT_EQ(page->events.Events(), std::vector<std::string>{"b:ICE_LOCAL"});
    EXPECT_FALSE(b->GetLocalSDP()->hasAttr(MediaExtraAttribute::ICE_PWD));
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    EXPECT_EQ(page->events.Events(), std::vector<std::string>{"b:ICE_LOCAL"})
        << "no candidates, no rtcpping: silent";
    a->Activate(false);
    b->Activate(false);
    EXPECT_TRUE(a->IsAudioActive() && b->IsAudioActive()) << "accepted at once";
    EXPECT_EQ(a->GetAudioChannel()->GetLocalPort(), offer->mediaFor(MEDIA_TYPE_AUDIO)->address()->port())
        << "the freed agent's sockets let go of the advertised port";
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
}

// A peer whose private addresses lie within our own network but answer nothing there: another home
// that hands out the same range, behind the same public address (a carrier NAT) as the server saw.
// No "ICE_LOCAL": ICE runs, and finds the way that is there.
TEST_F(LegIce, PrivatePeerSilentOnItsHostAddressRunsIce) {
    auto page = StunPage("10.0.0.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    // The other home's hosts: an address of the namespace's network that nobody holds.
    std::string offer = WithReflection(a->GetLocalSDP()->asXML(), "10.0.0.1");
    ASSERT_FALSE(offer.empty()) << a->GetLocalSDP()->asXML();
    offer =
        std::regex_replace(offer, std::regex(R"( 10\.0\.0\.\d+ (\d+) typ host)"), " 10.0.0.9 $1 typ host");
    quorvant::avcore::ViECodecPtr codec(page->av->GetVideoEngine());
    b->SetRemoteSdp(SessionDesc::fromString(codec, offer, quorvant::avcore::SDP_FORMAT_XML));
    EXPECT_TRUE(b->GetLocalSDP()->hasAttr(MediaExtraAttribute::ICE_PWD)) << "ICE goes on";
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    IceCarriesTones(*page, *a, *b);
}

TEST_F(LegIce, PeerWithoutCandidatesEndsIceAtOnce) {
    for (bool rtcpping : {true, false}) {
        auto page = StunPage("198.51.100.1");
        CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
        const uint16_t advertised = a->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->address()->port();
        a->Activate(false);
        a->SetRemoteSdp(Peer(*page, b->GetLocalSDP(), {}, rtcpping));
        EXPECT_EQ(a->GetAudioChannel()->GetLocalPort(), advertised);
        EXPECT_EQ(page->events.Events(),
                  rtcpping ? std::vector<std::string>{"a:ICE_FALLBACK"} : std::vector<std::string>{})
            << "rtcpping " << rtcpping;
        EXPECT_TRUE(a->IsAudioActive()) << "the pending activation ran with the accept";
    }
}

// The page's last word wins: an activation and a deactivation asked before ICE ends leave the leg
// as the same calls leave a leg without ICE, inactive (its start time set by the activation).
TEST_F(LegIce, DeactivateAfterActivateEndsAsWithoutIce) {
    for (bool ice : {true, false}) {
        SCOPED_TRACE(ice ? "ICE" : "no ICE");
        auto page = ice ? StunPage("198.51.100.1") : std::make_unique<Page>("198.51.100.1");
        CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
        a->GetLocalSDP();
        a->Activate(false);
        a->Deactivate();
        a->SetRemoteSdp(Peer(*page, b->GetLocalSDP(), {}, false));
        EXPECT_FALSE(a->IsAudioActive());
        EXPECT_TRUE(a->GetStartTime());
    }
}

// The page's calls change the leg at once, whatever the STUN setting does between them: an
// activation made while ICE was to come, STUN turned off, then a deactivation leave the answering
// leg inactive once it takes the offer (without ICE now), as the same calls leave it without STUN.
TEST_F(LegIce, StunTurnedOffBetweenCallsKeepsTheirOrder) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    const SessionDescPtr offer = a->GetLocalSDP();
    b->Activate(false);
    page->av->SetUseStun(false, "198.51.100.1");
    b->Deactivate();
    b->SetRemoteSdp(page->Carry(offer));
    EXPECT_FALSE(b->IsAudioActive()) << "the deactivation came last";
    b->Activate(false);
    EXPECT_TRUE(b->IsAudioActive());
}

TEST_F(LegIce, SilentPeerFailsIceAndTheMediaGoToTheDescribedAddress) {
    // The checks against a silent peer end in seconds rather than the agent's ten.
    System::SetProperty(Agent::TIMEOUT_DELAY_PROPERTY, "4000");
    struct Restore {
        ~Restore() { System::ClearProperty(Agent::TIMEOUT_DELAY_PROPERTY); }
    } restore;
    for (bool rtcpping : {false, true}) {
        auto page = StunPage("198.51.100.1");
        CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
        SilentPeer silent("198.51.100.2");
        a->GetLocalSDP();
        a->SetRemoteSdp(
            Peer(*page, b->GetLocalSDP(),
                 {HostLine(1, "198.51.100.2", silent.Port(1)), HostLine(2, "198.51.100.2", silent.Port(2))},
                 rtcpping));
        a->Activate(false);
        const std::string expected = rtcpping ? "a:ICE_FALLBACK" : "a:ICE_FAIL";
        ASSERT_TRUE(Results(*page, {expected})) << ::testing::PrintToString(page->events.Events());
        ASSERT_TRUE(ServeUntil([&] { return a->IsAudioActive(); }, 5000));
        EXPECT_EQ(page->events.Events().size(), 1u) << ::testing::PrintToString(page->events.Events());
    }
}

// The leg ends while its ICE result waits for the main thread: the waiting ICE thread is let go, the
// queued step never touches the ended leg, and the other leg is not disturbed.
TEST_F(LegIce, LegEndingWhileItsResultWaitsReleasesTheIceThread) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    page->Exchange(*a, *b);
    // Each leg queues its selected addresses and then its result; the main thread serves none yet.
    ASSERT_TRUE(kvtest::waitUntil([] { return kv::appkit::MainRunLoop::main().pendingTasks() >= 4; }, 20000));
    a.reset();
    page->av->destroyLeg("a");
    ASSERT_TRUE(Results(*page, {"b:ICE_ESTABLISHED"}));
    Drain();
    EXPECT_EQ(page->events.Count("a:ICE_ESTABLISHED"), 0);
}

// The facade ends right behind its legs' ICE results, before the main loop came back to free the
// agents those results ended: the agents go with the facade, so no work of its legs' ICE is left on
// the main loop, where it would run after the plug-in's code was unloaded.
TEST_F(LegIce, FacadeEndingBehindTheIceResultsTakesTheAgentsAlong) {
    auto page = StunPage("198.51.100.1");
    {
        CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
        page->Exchange(*a, *b);
    }
    auto& loop = kv::appkit::MainRunLoop::main();
    ASSERT_TRUE(kvtest::waitUntil([&] { return loop.pendingTasks() >= 4; }, 20000));
    bool ended = false;
    loop.post([&] {
        page->av.reset();
        ended = true;
    });
    ASSERT_TRUE(ServeUntil([&] { return ended; }, 30000));
    EXPECT_EQ(loop.pendingTasks(), 0u) << "tasks of the ended facade's legs still queued";
    Drain();
}

// A peer's description that arrives after the agent's end but before the accept step must not start
// the checks again on the ended agent.
TEST_F(LegIce, PeerDescriptionBetweenIceEndAndAcceptStartsNothing) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    page->Exchange(*a, *b);
    ASSERT_TRUE(kvtest::waitUntil([] { return kv::appkit::MainRunLoop::main().pendingTasks() >= 4; }, 20000));
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED", "b:ICE_ESTABLISHED"}));
    a->Activate(false);
    b->Activate(false);
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
    Drain();
    EXPECT_EQ(page->events.Count("a:ICE_ESTABLISHED"), 1) << ::testing::PrintToString(page->events.Events());
}

TEST_F(LegIce, LegWithoutRouteListensOnEveryAddress) {
    NetLab bare("kvlegbare" + std::to_string(::getpid()), {"ip link set lo up"});
    ASSERT_TRUE(bare.ok() && bare.Enter());
    {
        Page page("");
        CMediaLegPtr a = page.Leg("a");
        EXPECT_EQ(a->GetAudioChannel()->GetLocalIp(), "0.0.0.0");
    }
    bare.Leave();
}

#ifdef KV_NICE_PEER
TEST_F(LegIce, LegReachesMediaWithLibniceOnTheSelectedPair) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    icetest::PeerProcess nice({KV_NICE_PEER, "controlling", "198.51.100.2", "aggressive"});
    const NiceOpening opening = ReadNiceOpening(nice);
    const std::string &ufrag = opening.ufrag, &password = opening.password;
    const std::vector<std::string>& theirs = opening.candidates;
    ASSERT_FALSE(password.empty()) << "the libnice peer did not start";
    ASSERT_EQ(theirs.size(), 2u);

    SessionDescPtr ours = a->GetLocalSDP();
    a->SetRemoteSdp(Peer(*page, b->GetLocalSDP(), theirs, false, ufrag, password));
    TellNice(nice, ours);

    std::string selected;
    std::string line = nice.ReadLine(15000);
    for (; line.rfind("selected ", 0) == 0; line = nice.ReadLine(5000)) {
        if (line.rfind("selected 1 ", 0) == 0) selected = line.substr(11);
    }
    ASSERT_EQ(line, "connected");
    ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED"})) << ::testing::PrintToString(page->events.Events());
    a->Activate(false);
    // libnice's own end of the selected pair is where our media go.
    std::istringstream fields(selected);
    std::string niceHost;
    int nicePort = 0;
    fields >> niceHost >> nicePort;
    EXPECT_EQ(a->GetAudioChannel()->GetRemoteIp(), niceHost);
    EXPECT_EQ(a->GetAudioChannel()->GetRemotePort(), nicePort);
    const auto before = page->Counters(*a).rtpSent;
    EXPECT_TRUE(ServeUntil([&] { return page->Counters(*a).rtpSent > before + 20; }, 5000));
}
#endif

// A peer that runs ICE takes a section whose address is none of its candidates for a mismatch.
static void ExpectAddressAmongCandidates(const quorvant::avcore::MediaDesc& section) {
    std::list<std::string> lines;
    section.getAttrs(MediaExtraAttribute::CANDIDATE, lines);
    const std::string advertised =
        " " + section.address()->ip() + " " + std::to_string(section.address()->port()) + " typ ";
    bool among = false;
    for (const auto& line : lines) among = among || line.find(advertised) != std::string::npos;
    EXPECT_TRUE(among) << section.getMediaType() << ": the default address" << advertised
                       << "is no candidate";
}

#ifdef KV_NICE_PEER
// A leg whose configured address is loopback, against libnice on 198.51.100.2: the description's
// address is one of its gathered candidates (loopback never is), and after ICE every RTP packet
// leaves from the base of the selected pair, the address libnice checked.
TEST_F(LegIce, LoopbackLegAdvertisesACandidateAndSendsFromTheSelectedBase) {
    if (!avcore_test::Capture::possible()) GTEST_SKIP() << "needs root and tshark";
    auto page = StunPage("127.0.0.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    SessionDescPtr ours = a->GetLocalSDP();
    ExpectAddressAmongCandidates(*ours->mediaFor(MEDIA_TYPE_AUDIO));
    std::list<std::string> lines;
    ours->mediaFor(MEDIA_TYPE_AUDIO)->getAttrs(MediaExtraAttribute::CANDIDATE, lines);
    EXPECT_NE(ours->ip()->ip(), "127.0.0.1");

    icetest::PeerProcess nice({KV_NICE_PEER, "controlling", "198.51.100.2", "regular"});
    const NiceOpening opening = ReadNiceOpening(nice);
    const std::string &ufrag = opening.ufrag, &password = opening.password;
    const std::vector<std::string>& theirs = opening.candidates;
    ASSERT_FALSE(password.empty()) << "the libnice peer did not start";
    a->SetRemoteSdp(Peer(*page, b->GetLocalSDP(), theirs, false, ufrag, password));
    nice.WriteLine(ours->getAttr(MediaExtraAttribute::ICE_UFRAG) + " " +
                   ours->getAttr(MediaExtraAttribute::ICE_PWD));
    // Only our candidates on 198.51.100.1: libnice may still learn others of ours from the checks,
    // and the pair it reports decides. Both ends' addresses are local in the namespace, so a packet
    // sent from any address would leave from libnice's own address rather than ours.
    for (const auto& line : lines) {
        if (line.find(" 198.51.100.1 ") != std::string::npos && line.find("typ host") != std::string::npos)
            nice.WriteLine("candidate:" + line);
    }
    nice.WriteLine("end");
    // libnice's remote end of the selected RTP pair is our selected candidate.
    std::string niceHost, ourHost;
    std::string line = nice.ReadLine(15000);
    for (; line.rfind("selected ", 0) == 0; line = nice.ReadLine(5000)) {
        if (line.rfind("selected 1 ", 0) != 0) continue;
        std::istringstream fields(line.substr(11));
        std::string port;
        fields >> niceHost >> port >> ourHost;
    }
    ASSERT_EQ(line, "connected");
    ASSERT_FALSE(ourHost.empty());
    ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED"})) << ::testing::PrintToString(page->events.Events());
    const uint16_t port = a->GetAudioChannel()->GetLocalPort();
    const std::string pcap = kvtest::tempFile("leg_ice_source.pcap");
    avcore_test::Capture capture(pcap, "udp src port " + std::to_string(port));
    ASSERT_TRUE(capture.ready());
    a->Activate(false);
    const auto before = page->Counters(*a).rtpSent;
    ASSERT_TRUE(ServeUntil([&] { return page->Counters(*a).rtpSent > before + 20; }, 5000));
    ASSERT_TRUE(capture.finish());
    const auto sources =
        avcore_test::tsharkFields(pcap, {}, "udp.srcport==" + std::to_string(port), {"ip.src"});
    ASSERT_FALSE(sources.empty());
    for (const auto& source : std::set<std::string>(sources.begin(), sources.end()))
        EXPECT_EQ(source, ourHost) << "libnice's end of the pair is " << niceHost;
    EXPECT_EQ(a->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->address()->ip(), ourHost)
        << "the description names the selected candidate";
}
#endif

#ifdef KV_NICE_PEER
namespace {

// What libnice printed while the test waited for one line: the pairs it selected after its restart.
struct NiceLines {
    // Per stream: libnice's first, then its second.
    std::vector<std::string> reselected[2];
    // The next line that is no "reselected" one, "" when none came within the limit.
    std::string Next(icetest::PeerProcess& nice, int milliseconds) {
        for (std::string line = nice.ReadLine(milliseconds);; line = nice.ReadLine(milliseconds)) {
            const size_t stream = line.rfind("vreselected ", 0) == 0 ? 1 : 0;
            if (line.rfind("reselected ", 0) != 0 && stream == 0) return line;
            reselected[stream].push_back(line.substr(stream + 11));
        }
    }
    // libnice's count of our RTP on each of its streams; empty when it did not answer.
    std::vector<long> Count(icetest::PeerProcess& nice) {
        nice.WriteLine("count");
        std::istringstream words(Next(nice, 5000));
        std::string word;
        std::vector<long> counts;
        long count = 0;
        if (!(words >> word) || word != "count") return counts;
        while (words >> count) counts.push_back(count);
        return counts;
    }
    // The last pair selected for RTP on that stream: libnice's end and ours.
    bool LastRtp(size_t stream, std::string& niceEnd, std::string& ourHost, uint16_t& ourPort) const {
        for (auto it = reselected[stream].rbegin(); it != reselected[stream].rend(); ++it) {
            std::istringstream fields(*it);
            int component = 0, nicePort = 0, port = 0;
            std::string niceHost;
            fields >> component >> niceHost >> nicePort >> ourHost >> port;
            if (component != 1 || fields.fail()) continue;
            niceEnd = niceHost + ":" + std::to_string(nicePort);
            ourPort = uint16_t(port);
            return true;
        }
        return false;
    }
};

// The peer's description for libnice: its credentials and candidates, those of its second stream in
// the video section.
SessionDescPtr NiceDescription(Page& page, CMediaLeg& form, const NiceOpening& nice) {
    SessionDescPtr description =
        Peer(page, form.GetLocalSDP(), nice.candidates, false, nice.ufrag, nice.password);
    if (!nice.videoCandidates.empty()) {
        auto video = description->mediaFor(quorvant::avcore::MEDIA_TYPE_VIDEO);
        video->clearExtraAttributes();
        for (const auto& line : nice.videoCandidates)
            video->addExtraAttribute(
                std::make_shared<MediaExtraAttribute>(MediaExtraAttribute::CANDIDATE, line));
    }
    return description;
}

}  // namespace

// A peer that restarts ICE in the call (new credentials, as after a change of its network), offering
// the restart or answering an offer of ours with it (RFC 5245 9.2.1.1, 9.3.1.1): we take new
// credentials of our own, which our answer or our next offer carries, and check again against the
// peer's candidates. The media go on over the pairs selected before until the new checks select
// others, then leave from those pairs' candidates, audio and video alike, and the peer's checks signed
// with our new credentials are answered from then on. A description of the peer's that keeps its
// credentials starts nothing.
TEST_F(LegIce, PeerRestartingIceGetsNewChecksWhileTheMediaGoOnOverTheOldPair) {
    struct Case {
        const char* name;
        bool peerOffers;
        bool video;
    };
    for (const Case& c :
         {Case{"the peer offers the restart", true, false}, Case{"the peer answers with it", false, false},
          Case{"the peer offers the restart of a video call", true, true}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<videotest::VideoPage> videoPage;
        std::unique_ptr<Page> audioPage;
        if (c.video) {
            videoPage = std::make_unique<videotest::VideoPage>();
            videoPage->av->setLocalIP("198.51.100.1");
            videoPage->av->SetUseStun(true, "198.51.100.1");
        } else {
            audioPage = StunPage("198.51.100.1");
        }
        Page& page = c.video ? *videoPage : *audioPage;
        CMediaLegPtr a = page.Leg("a"), form = page.Leg("form");
        const size_t streams = c.video ? 2 : 1;
        const auto channel = [&](size_t stream) -> quorvant::avcore::CGenericChannel* {
            if (stream == 0) return a->GetAudioChannel().get();
            return a->GetVideoChannel().get();
        };
        ASSERT_TRUE(channel(streams - 1)) << "no video channel";
        std::vector<std::string> argv = {KV_NICE_PEER, "controlling", "198.51.100.2", "aggressive", "stay"};
        if (c.video) argv.push_back("video");
        icetest::PeerProcess nice(argv);
        const NiceOpening opening = ReadNiceOpening(nice);
        ASSERT_FALSE(opening.password.empty()) << "the libnice peer did not start";
        SessionDescPtr ours = a->GetLocalSDP();
        const std::string oldUfrag = ours->getAttr(MediaExtraAttribute::ICE_UFRAG);
        const std::string oldPassword = ours->getAttr(MediaExtraAttribute::ICE_PWD);
        a->SetRemoteSdp(NiceDescription(page, *form, opening));
        TellNice(nice, ours, c.video);
        NiceLines lines;
        std::string line = lines.Next(nice, 15000);
        while (line.find("selected ") != std::string::npos) line = lines.Next(nice, 5000);
        ASSERT_EQ(line, "connected");
        ASSERT_TRUE(Results(page, {"a:ICE_ESTABLISHED"})) << ::testing::PrintToString(page.events.Events());
        a->Activate(false);
        // Each stream's count, once every one of them carried some of ours.
        const auto heard = [&](const std::vector<long>& from, long more) {
            std::vector<long> now;
            const bool all = ServeUntil(
                [&] {
                    now = lines.Count(nice);
                    if (now.size() != streams) return false;
                    for (size_t i = 0; i < streams; ++i)
                        if (now[i] <= (from.empty() ? 0 : from[i]) + more) return false;
                    return true;
                },
                10000);
            return all ? now : std::vector<long>();
        };
        const std::vector<long> atRestart = heard({}, 10);
        ASSERT_EQ(atRestart.size(), streams) << "libnice heard too little before the restart";
        uint16_t oldPort[2] = {};
        for (size_t i = 0; i < streams; ++i) oldPort[i] = channel(i)->GetLocalPort();

        // The peer restarts: new credentials, and its description's address is none that it checked.
        if (!c.peerOffers) a->GetLocalSDP();
        nice.WriteLine("restart");
        const NiceOpening restart = ReadNiceOpening(nice);
        ASSERT_FALSE(restart.password.empty());
        ASSERT_NE(restart.ufrag, opening.ufrag);
        form->UpdateSessionVersion();
        a->SetRemoteSdp(NiceDescription(page, *form, restart));
        ours = a->GetLocalSDP();
        EXPECT_NE(ours->getAttr(MediaExtraAttribute::ICE_UFRAG), oldUfrag) << "no new credentials";
        EXPECT_NE(ours->getAttr(MediaExtraAttribute::ICE_PWD), oldPassword) << "no new credentials";
        ExpectAddressAmongCandidates(*ours->mediaFor(MEDIA_TYPE_AUDIO));
        if (c.video) ExpectAddressAmongCandidates(*ours->mediaFor(quorvant::avcore::MEDIA_TYPE_VIDEO));
        TellNice(nice, ours, c.video);
        ASSERT_EQ(lines.Next(nice, 10000), "restarted");
        // The peer answers our new offer, its credentials as in its restart.
        if (!c.peerOffers) {
            form->UpdateSessionVersion();
            a->SetRemoteSdp(NiceDescription(page, *form, restart));
        }

        // Our new checks end; until the media move, they went over the pairs selected before.
        ASSERT_TRUE(ServeUntil([&] { return page.events.Count("a:ICE_ESTABLISHED") == 2; }, 20000))
            << ::testing::PrintToString(page.events.Events());
        const std::vector<long> beforeMove = lines.Count(nice);
        ASSERT_EQ(beforeMove.size(), streams);
        for (size_t i = 0; i < streams; ++i)
            EXPECT_GT(beforeMove[i], atRestart[i] + 10)
                << "stream " << i << " stopped while the new checks ran";
        const std::vector<long> afterMove = heard(beforeMove, 10);
        EXPECT_EQ(afterMove.size(), streams) << "the media stopped after the move";
        std::string niceEnd, ourHost;
        uint16_t ourPort = 0;
        for (size_t i = streams; i-- > 0;) {
            ASSERT_TRUE(lines.LastRtp(i, niceEnd, ourHost, ourPort))
                << "libnice selected no pair for stream " << i << " after its restart";
            std::printf(
                "stream %zu: libnice heard %ld packets before the restart, %ld while the new checks ran, "
                "%ld after the move; the new pair: libnice %s, ours %s:%d (before: port %d)\n",
                i, atRestart[i], beforeMove[i] - atRestart[i],
                afterMove.size() == streams ? afterMove[i] - beforeMove[i] : -1L, niceEnd.c_str(),
                ourHost.c_str(), int(ourPort), int(oldPort[i]));
            EXPECT_EQ(channel(i)->GetLocalPort(), ourPort) << "stream " << i << " left from another port";
            EXPECT_NE(ourPort, oldPort[i]) << "the new checks selected no new pair for stream " << i;
            EXPECT_EQ(channel(i)->GetRemoteIp() + ":" + std::to_string(channel(i)->GetRemotePort()), niceEnd)
                << "stream " << i << " goes elsewhere";
        }
        EXPECT_EQ(page.events.Count("a:ICE_ESTABLISHED"), 2);
        EXPECT_EQ(page.events.Count("a:ICE_FAIL"), 0);
        // A re-offer of the peer's that keeps its credentials restarts nothing: our answer keeps ours,
        // and the media stay on the pair.
        form->UpdateSessionVersion();
        a->SetRemoteSdp(NiceDescription(page, *form, restart));
        EXPECT_EQ(a->GetLocalSDP()->getAttr(MediaExtraAttribute::ICE_UFRAG),
                  ours->getAttr(MediaExtraAttribute::ICE_UFRAG));
        EXPECT_EQ(channel(0)->GetLocalPort(), ourPort);
        EXPECT_EQ(channel(0)->GetRemoteIp() + ":" + std::to_string(channel(0)->GetRemotePort()), niceEnd);

        // libnice ends; its end of the audio pair checks consent with our new credentials, then the old.
        nice.WriteLine("quit");
        ConsentPeer peer;
        const std::string niceHost = niceEnd.substr(0, niceEnd.find(':'));
        const uint16_t nicePort = uint16_t(std::stoi(niceEnd.substr(niceEnd.find(':') + 1)));
        ASSERT_TRUE(ServeUntil([&] { return peer.Bind(niceHost, nicePort); }, 5000))
            << "libnice kept its port";
        const std::string newUfrag = ours->getAttr(MediaExtraAttribute::ICE_UFRAG);
        const std::string newPassword = ours->getAttr(MediaExtraAttribute::ICE_PWD);
        EXPECT_TRUE(peer.Check(ourHost, ourPort, newUfrag + ":peer", newPassword, newPassword));
        EXPECT_FALSE(peer.Check(ourHost, ourPort, oldUfrag + ":peer", oldPassword, oldPassword));
    }
}
#endif

// Legs made before STUN was turned on bound their ports when they were made; ICE selects other ports
// for them, where the peer sends, and the media move there.
TEST_F(LegIce, LegsMadeBeforeStunWasTurnedOnCarryTonesOverIce) {
    auto page = std::make_unique<Page>("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    page->av->SetUseStun(true, "198.51.100.1");
    SessionDescPtr offer = a->GetLocalSDP();
    ASSERT_TRUE(offer->hasAttr(MediaExtraAttribute::ICE_PWD));
    a->Activate(false);
    b->SetRemoteSdp(page->Carry(offer));
    b->Activate(false);
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED", "b:ICE_ESTABLISHED"}))
        << ::testing::PrintToString(page->events.Events());
    ASSERT_TRUE(ServeUntil([&] { return a->IsAudioActive() && b->IsAudioActive(); }, 5000));
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
}
