// A call over SRTP between two bridges whose media pass through a UDP relay of the test's own: the
// relay holds each RTP packet back by a random delay, swaps some neighbours and drops a few. Each
// side still hears the other's tone, and what the receivers report (interarrival jitter, packets
// lost) agrees with what the relay did: reordered packets are not counted as lost, and the jitter
// is the one the relay's own output shows. Once without ICE, once with ICE's checks through the
// relay too. The test runs in a network namespace of its own.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerSupport.h"
#include "UdpRelay.h"
#include "WireSupport.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

const char* const kLeg = "call";
// The address of both bridges and the relay: loopback, or for ICE (whose agents gather no
// candidates on loopback) one of a veth pair.
std::string host = "127.0.0.1";
// The relay's two faces: a sends to the first (as if to b), b to the second (as if to a).
constexpr int kFaceA = 47400, kFaceB = 47500;

// The description with its audio port replaced.
std::string WithAudioPort(std::string xml, int port) {
    const auto media = xml.find("media=\"audio\"");
    const auto ip = xml.find("ip=\"", media);
    const auto close = xml.find('"', ip + 4);
    const auto colon = xml.rfind(':', close);
    if (media == std::string::npos || ip == std::string::npos || colon == std::string::npos) return xml;
    return xml.replace(colon + 1, close - colon - 1, std::to_string(port));
}

// The description with every ICE candidate of its audio pointing at the relay's face `face`
// (component 2, RTCP, at face + 1): "FOUNDATION COMPONENT udp PRIORITY ADDRESS PORT typ ...".
std::string WithCandidatesAt(std::string xml, int face) {
    const std::string open = "<attr name=\"candidate\">";
    for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const auto begin = at + open.size();
        const auto end = xml.find('<', begin);
        std::istringstream words(xml.substr(begin, end - begin));
        std::string foundation, component, transport, priority, address, port, rest;
        words >> foundation >> component >> transport >> priority >> address >> port;
        std::getline(words, rest);
        const std::string line = foundation + " " + component + " " + transport + " " + priority + " " +
                                 host + " " + std::to_string(face + std::atoi(component.c_str()) - 1) + rest;
        xml.replace(begin, end - begin, line);
    }
    return xml;
}

// RFC 3550's interarrival jitter in units of an 8 kHz clock (every audio codec of the call), as a
// receiver right behind the relay computes it.
class JitterMeter {
  public:
    void add(Clock::time_point at, uint32_t rtpTimestamp) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
        const double transit = double(us) * 8000.0 / 1e6 - double(rtpTimestamp);
        if (m_started) m_jitter += (std::fabs(transit - m_lastTransit) - m_jitter) / 16.0;
        m_lastTransit = transit;
        m_started = true;
    }
    double value() const { return m_jitter; }

  private:
    bool m_started = false;
    double m_lastTransit = 0;
    double m_jitter = 0;
};

// Forwards both sides' RTP and RTCP. RTP may be delayed by up to `maxDelay`, swapped with the next
// packet of its direction, or dropped; the relay counts what it did.
class Relay {
  public:
    struct Counts {
        long forwarded = 0, dropped = 0, reordered = 0;
        double jitter = 0;
    };

    Relay() : m_faces(host, kFaceA, kFaceB) {}
    ~Relay() { m_faces.stop(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool ok() const { return m_faces.ok(); }
    // Side `to`'s own RTP port: what arrives at the other face goes there.
    void setDestination(int to, int port) { m_faces.setDestination(to, port); }
    void start() {
        m_faces.start([this] { step(); });
    }

    // From now on: delays of 0..maxDelay, `swapPermille` of the packets swapped with their
    // successor and `lossPermille` dropped.
    void spoil(std::chrono::milliseconds maxDelay, int swapPermille, int lossPermille) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_maxDelay = maxDelay;
        m_swap = swapPermille;
        m_loss = lossPermille;
    }
    // The RTP going to side `to` so far.
    Counts counts(int to) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Counts c = m_counts[to];
        c.jitter = m_meter[to].value();
        return c;
    }

  private:
    struct Held {
        Clock::time_point due;
        long order;
        int to;
        bool rtp;
        std::vector<uint8_t> bytes;
    };

    // Runs on the relay's thread only: the queue and the packets held for a swap are its own.
    void step() {
        m_faces.receive(2, [this](const kvsupport::UdpRelay::Arrival& in) { take(in); });
        const auto now = Clock::now();
        std::sort(m_queue.begin(), m_queue.end(), [](const Held& x, const Held& y) {
            return x.due < y.due || (x.due == y.due && x.order < y.order);
        });
        std::size_t sent = 0;
        for (; sent < m_queue.size() && m_queue[sent].due <= now; ++sent) send(m_queue[sent]);
        m_queue.erase(m_queue.begin(), m_queue.begin() + long(sent));
    }

    void take(const kvsupport::UdpRelay::Arrival& in) {
        const int to = 1 - in.from;
        Held h{Clock::now(), m_order++, to, in.rtp, std::vector<uint8_t>(in.data, in.data + in.size)};
        // STUN (ICE's checks and keep-alives) and RTCP pass as they come.
        if (!in.rtp || !kvsupport::LooksLikeRtp(in.data, in.size)) {
            m_queue.push_back(std::move(h));
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (int(m_random() % 1000) < m_loss) {
            ++m_counts[to].dropped;
            return;
        }
        if (m_maxDelay.count() > 0)
            h.due += std::chrono::microseconds(m_random() % (m_maxDelay.count() * 1000 + 1));
        if (!m_waiting[to].empty()) {
            // The packet held back for a swap leaves right after this one.
            Held later{h.due, m_order++, to, true, std::move(m_waiting[to])};
            m_waiting[to].clear();
            m_queue.push_back(std::move(h));
            m_queue.push_back(std::move(later));
        } else if (int(m_random() % 1000) < m_swap) {
            m_waiting[to] = std::move(h.bytes);
        } else {
            m_queue.push_back(std::move(h));
        }
    }

    void send(const Held& h) {
        m_faces.send(h.to, h.rtp, h.bytes.data(), h.bytes.size());
        if (!h.rtp || !kvsupport::LooksLikeRtp(h.bytes.data(), h.bytes.size())) return;
        const uint16_t seq = kvsupport::RtpSequence(h.bytes.data());
        const uint32_t ts = kvsupport::RtpTimestamp(h.bytes.data());
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[h.to].forwarded;
        if (m_haveSeq[h.to] && static_cast<int16_t>(seq - m_maxSeq[h.to]) < 0) {
            ++m_counts[h.to].reordered;
        } else {
            m_maxSeq[h.to] = seq;
            m_haveSeq[h.to] = true;
        }
        m_meter[h.to].add(Clock::now(), ts);
    }

    kvsupport::UdpRelay m_faces;
    std::mt19937 m_random{static_cast<unsigned>(::getpid())};
    long m_order = 0;
    std::vector<Held> m_queue;
    std::vector<uint8_t> m_waiting[2];  // an RTP packet to go out after the next one
    std::mutex m_mutex;
    std::chrono::milliseconds m_maxDelay{0};
    int m_swap = 0, m_loss = 0;
    Counts m_counts[2];
    JitterMeter m_meter[2];
    uint16_t m_maxSeq[2] = {0, 0};
    bool m_haveSeq[2] = {false, false};
};

long StatLine(const std::string& text, const std::string& key) {
    const auto at = text.find(key + ": ");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 2);
}

class WireJitter : public TwoSidesTest {
  protected:
    void SetUp() override {
        // A network namespace of the test's own: the relay's fixed ports meet no one else's.
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || Sh("ip link set lo up") != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        placeSides("kv-jitter");
    }
    void call(bool ice);
};

void WireJitter::call(bool ice) {
    std::unique_ptr<kvsupport::ChildProcess> stun;
    if (ice) {
        host = "198.51.100.1";
        ASSERT_EQ(
            Sh("ip link add kvj0 type veth peer name kvj1 && ip link set kvj0 up && ip link set kvj1 up && "
               "ip addr add 198.51.100.1/24 dev kvj0 && ip addr add 198.51.100.3/24 dev kvj0 && "
               "ip addr add 198.51.100.4/24 dev kvj0"),
            0);
        // The STUN server on two more addresses of the veth.
        stun = std::make_unique<kvsupport::ChildProcess>(
            std::vector<std::string>{"stund", "-h", "198.51.100.3", "-a", "198.51.100.4"});
        ASSERT_TRUE(stun->started());
    }
    Relay relay;
    ASSERT_TRUE(relay.ok()) << "the relay's ports are taken";
    ASSERT_NO_FATAL_FAILURE(StartSide(a, {}));
    ASSERT_NO_FATAL_FAILURE(StartSide(b, {}));
    for (Side* s : {&a, &b}) {
        if (!ice) break;
        ASSERT_TRUE(s->bridge->request("SetStunServer", {"198.51.100.3"}).ok());
        ASSERT_TRUE(s->bridge->request("SetUseStun", {"true"}).ok());
        // The bridge carries no ICE events: the agent's log tells how ICE ended.
        ASSERT_TRUE(s->bridge->request("SetLogLevel", {"2"}).ok());
    }
    // Each side is told that the other is at the relay's face it sends to, candidates and all.
    const Carry carry = [&](int to, const std::string& description) {
        relay.setDestination(1 - to, AudioPort(description));
        const int face = to == 1 ? kFaceB : kFaceA;
        return WithCandidatesAt(WithAudioPort(description, face), face);
    };
    relay.start();
    ASSERT_TRUE(Connect(a, b, kLeg, host, host, true, carry));
    EXPECT_EQ(a.description.find("candidate") != std::string::npos, ice) << a.description;
    ASSERT_TRUE(MediaGrows(a, b, kLeg, 0, 0, 20s)) << "no media both ways through the relay\n"
                                                   << a.stats(kLeg) << b.stats(kLeg);
    Pump(a, b, 2s);

    long lostBefore[2];
    Relay::Counts before[2];
    for (int s = 0; s < 2; ++s) {
        lostBefore[s] = side(s).legStats(kLeg).cumulativeLost;
        before[s] = relay.counts(s);
    }
    // Delays of up to 60 ms against packets 20 ms apart reorder many of them by themselves.
    relay.spoil(60ms, 50, 20);
    Pump(a, b, 10s);
    // The receivers' reading of the jitter, taken while it lasts, beside the relay's own.
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(side(s).name);
        const long jitter = StatLine(side(s).stats(kLeg), "JITTER");
        const double relayJitter = relay.counts(s).jitter;
        std::printf("%s: jitter %ld reported, %.0f at the relay's output (8 kHz units)\n",
                    side(s).name.c_str(), jitter, relayJitter);
        // Uniform delays of 0..60 ms give a mean difference of 20 ms (160 units) between neighbours.
        EXPECT_GT(relayJitter, 80.0) << "the relay did not spread its packets";
        EXPECT_NEAR(double(jitter), relayJitter, std::max(80.0, 0.5 * relayJitter));
    }
    relay.spoil(0ms, 0, 0);
    Pump(a, b, 500ms);
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(side(s).name);
        const Relay::Counts now = relay.counts(s);
        const long dropped = now.dropped - before[s].dropped;
        const long reordered = now.reordered - before[s].reordered;
        const long lost = side(s).legStats(kLeg).cumulativeLost - lostBefore[s];
        std::printf("%s: %ld RTP packets forwarded, %ld reordered, %ld dropped, %ld counted lost\n",
                    side(s).name.c_str(), now.forwarded - before[s].forwarded, reordered, dropped, lost);
        EXPECT_GT(reordered, 10) << "the relay reordered too little to tell";
        EXPECT_GT(dropped, 0);
        EXPECT_NEAR(double(lost), double(dropped), std::max(3.0, 0.2 * double(dropped)))
            << reordered << " packets came out of order";
    }
    Pump(a, b, 2s);
    const auto hangUp = HangUp(a, b, kLeg);
    EXPECT_EQ(a.bridge->finish(15s), 0);
    EXPECT_EQ(b.bridge->finish(15s), 0);
    for (const Side* s : {&a, &b}) {
        if (!ice) break;
        std::ifstream log(s->home / "Library/Logs/KestrelvaneMediaGIPSVideo_Ice.log");
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("State changed from Running to Completed"), std::string::npos)
            << s->name << ": ICE through the relay";
    }

    // Late and swapped packets are played in order or concealed: the tone runs through the call.
    ExpectTonesHeard(a, b, 0.8, hangUp);
}

TEST_F(WireJitter, DelayedReorderedAndThinnedMediaStillCarryTheToneAndAreCountedRight) {
    call(false);
}

// The same with ICE, its checks through the relay as well: the pair it selects is the relay's.
TEST_F(WireJitter, DelayedReorderedAndThinnedMediaAfterIceThroughTheRelay) {
    if (!kvsupport::HaveProgram("stund")) GTEST_SKIP() << "needs stund";
    call(true);
}

}  // namespace
