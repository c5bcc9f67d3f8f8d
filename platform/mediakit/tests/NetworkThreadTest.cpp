// The network thread's registrations against real UDP sockets on loopback: an event that
// epoll_wait returned for a socket removed meanwhile must reach nobody, even when a new socket
// took the old one's number, and a removal must outlast its handler. And a socket bound to every
// address that sends from the one address it was given.
#include "net/NetworkThread.h"
#include "net/UdpSocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kv::mediakit::net::Endpoint;
using kv::mediakit::net::makeEndpoint;
using kv::mediakit::net::NetworkThread;
using kv::mediakit::net::UdpSocket;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(5);

std::unique_ptr<UdpSocket> bindLoopback() {
    int err = 0;
    std::unique_ptr<UdpSocket> socket = UdpSocket::bind("127.0.0.1", 0, err);
    EXPECT_TRUE(socket) << "bind: errno " << err;
    return socket;
}

// A UDP socket bound to 127.0.0.1; `rebind` puts a fresh socket under the same descriptor number,
// as the kernel does when a closed number is handed out again.
class LoopbackSocket {
  public:
    int fd() const { return socket_->fd(); }
    uint16_t port() const { return port_.load(); }
    void rebind() {
        const std::unique_ptr<UdpSocket> fresh = bindLoopback();
        ASSERT_TRUE(fresh);
        // The fresh socket's own number is closed with it; the socket lives on under ours.
        ASSERT_EQ(::dup2(fresh->fd(), fd()), fd());
        port_ = fresh->localPort();
    }
    // Everything waiting; answers how many datagrams were read.
    int drain() {
        int n = 0;
        char buf[64];
        while (::recv(fd(), buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
        return n;
    }
    bool readable() const {
        pollfd p{fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

  private:
    std::unique_ptr<UdpSocket> socket_ = bindLoopback();
    std::atomic<uint16_t> port_{socket_ ? socket_->localPort() : uint16_t(0)};
};

class Sender {
  public:
    void to(uint16_t port) const {
        Endpoint at;
        ASSERT_TRUE(makeEndpoint("127.0.0.1", port, at));
        socket_->sendTo("x", 1, at);
    }

  private:
    std::unique_ptr<UdpSocket> socket_ = bindLoopback();
};

// Steps between the network thread and the test's thread, each wait bounded.
class Steps {
  public:
    void reach(int step) {
        {
            std::lock_guard<std::mutex> lock(m_);
            step_ = std::max(step_, step);
        }
        cv_.notify_all();
    }
    bool await(int step) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kPatience, [&] { return step_ >= step; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int step_ = 0;
};

bool eventually(const std::function<bool()>& cond) {
    const auto end = Clock::now() + kPatience;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

enum class Remover { NetworkThread, OtherThread };

struct StaleCase {
    const char* what;
    Remover remover;
};

// One round: the network thread is held inside a handler while two sockets become readable, so
// the next epoll_wait hands both over in one batch. Whichever of the two runs first has the
// other removed and a fresh socket registered under the same number before the batch goes on.
void staleEventRound(const StaleCase& c, int round) {
    Sender send;
    LoopbackSocket hold, pair[2];
    Steps steps;  // 1 held, 2 released, 3 swap asked for, 4 swap done
    std::atomic<int> first{-1};
    std::atomic<bool> removed[2] = {false, false};
    std::atomic<int> lateRuns{0}, emptyRuns{0}, replacementReads{0};
    NetworkThread net;  // stops first: its handlers use everything above
    std::atomic<int> holdRuns{0};
    net.add(hold.fd(), [&](int) {
        hold.drain();
        if (++holdRuns > 1) return;
        steps.reach(1);
        steps.await(2);
    });
    auto swap = [&](int victim) {
        net.remove(pair[victim].fd());
        removed[victim] = true;
        pair[victim].rebind();
        net.add(pair[victim].fd(), [&, victim](int) {
            const int n = pair[victim].drain();
            (n == 0 ? emptyRuns : replacementReads) += 1;
        });
    };
    for (int i = 0; i < 2; ++i) {
        net.add(pair[i].fd(), [&, i](int) {
            int expected = -1;
            if (!first.compare_exchange_strong(expected, i)) {
                if (removed[i]) ++lateRuns;
                return;
            }
            pair[i].drain();
            if (c.remover == Remover::NetworkThread) {
                swap(1 - i);
                return;
            }
            steps.reach(3);
            steps.await(4);
        });
    }

    send.to(hold.port());
    ASSERT_TRUE(steps.await(1)) << c.what << " round " << round;
    send.to(pair[0].port());
    send.to(pair[1].port());
    ASSERT_TRUE(eventually([&] { return pair[0].readable() && pair[1].readable(); }));
    steps.reach(2);
    if (c.remover == Remover::OtherThread) {
        ASSERT_TRUE(steps.await(3)) << c.what << " round " << round;
        swap(1 - first.load());
        steps.reach(4);
    }
    // The holding socket's second datagram can only come in a later batch; the replacement's
    // own datagram is sent after that, so it cannot hide a stale event by being there to read.
    ASSERT_TRUE(eventually([&] { return first.load() >= 0 && removed[1 - first.load()]; }));
    send.to(hold.port());
    ASSERT_TRUE(eventually([&] { return holdRuns.load() == 2; })) << c.what << " round " << round;
    send.to(pair[1 - first.load()].port());
    ASSERT_TRUE(eventually([&] { return replacementReads.load() == 1; })) << c.what << " round " << round;
    EXPECT_EQ(emptyRuns.load(), 0) << c.what << " round " << round
                                   << ": the new socket's handler got the removed socket's event";
    EXPECT_EQ(lateRuns.load(), 0) << c.what << " round " << round
                                  << ": a handler ran after its removal returned";
}

TEST(NetworkThread, AnEventOfARemovedSocketReachesNobodyWhenItsNumberIsReused) {
    const StaleCase cases[] = {
        {"removed by a handler of the same batch", Remover::NetworkThread},
        {"removed from another thread during the batch", Remover::OtherThread},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 50; ++round) {
            staleEventRound(c, round);
            if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
        }
    }
}

// Sockets kept busy by a sender while another thread removes and re-adds them over and over:
// no handler may be running, or start, once the removal of its registration has returned.
TEST(NetworkThread, NoHandlerRunsOnceItsRemovalReturned) {
    constexpr int kSockets = 4, kCycles = 400;
    struct Registration {
        std::atomic<bool> removed{false};
        std::atomic<int> runs{0};
    };
    LoopbackSocket sockets[kSockets];
    std::atomic<int> violations{0};
    std::atomic<bool> stop{false};
    NetworkThread net;  // stops first: its handlers use everything above
    std::thread flood([&] {
        Sender send;
        while (!stop) {
            for (const auto& s : sockets) send.to(s.port());
            std::this_thread::yield();
        }
    });
    auto registerSocket = [&](int i) {
        auto reg = std::make_shared<Registration>();
        net.add(sockets[i].fd(), [&, i, reg](int) {
            if (reg->removed) ++violations;
            sockets[i].drain();
            ++reg->runs;
            if (reg->removed) ++violations;
        });
        return reg;
    };
    std::vector<std::shared_ptr<Registration>> regs;
    for (int i = 0; i < kSockets; ++i) regs.push_back(registerSocket(i));
    bool ran = true;
    for (int cycle = 0; cycle < kCycles && ran; ++cycle) {
        const int i = cycle % kSockets;
        // Each removal meets a registration that is in use.
        ran = eventually([&] { return regs[size_t(i)]->runs.load() > 0; });
        net.remove(sockets[i].fd());
        regs[size_t(i)]->removed = true;
        regs[size_t(i)] = registerSocket(i);
    }
    stop = true;
    flood.join();
    EXPECT_TRUE(ran) << "a registered socket was never served";
    for (const auto& s : sockets) net.remove(s.fd());
    EXPECT_EQ(violations.load(), 0);
}

}  // namespace

namespace {

// The next datagram to `socket` within the patience, with its sender; false when none came.
bool ReceiveWithin(UdpSocket& socket, std::string& text, Endpoint& from) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) != 1) return false;
    char buf[64];
    const long n = socket.recvFrom(buf, sizeof buf, from);
    if (n < 0) return false;
    text.assign(buf, std::size_t(n));
    return true;
}

}  // namespace

TEST(UdpSocket, ListensOnEveryAddressAndSendsFromTheSourceItWasGiven) {
    int err = 0;
    const std::unique_ptr<UdpSocket> everywhere = UdpSocket::bind("", 0, err);
    ASSERT_TRUE(everywhere) << "bind: errno " << err;
    const std::unique_ptr<UdpSocket> peer = bindLoopback();
    ASSERT_TRUE(peer);
    Endpoint toPeer;
    ASSERT_TRUE(makeEndpoint("127.0.0.1", peer->localPort(), toPeer));
    // No source: the routing table's choice; a source: that address, whatever the route says.
    for (const char* source : {"", "127.0.0.5", "127.0.0.6"}) {
        SCOPED_TRACE(source);
        Endpoint chosen;
        if (*source) {
            ASSERT_TRUE(makeEndpoint(source, 0, chosen));
        }
        everywhere->setSource(chosen);
        ASSERT_EQ(everywhere->sendTo("ping", 4, toPeer), 4);
        std::string text;
        Endpoint from;
        ASSERT_TRUE(ReceiveWithin(*peer, text, from));
        EXPECT_EQ(text, "ping");
        EXPECT_EQ(from.ip(), *source ? source : "127.0.0.1");
        EXPECT_EQ(from.port(), everywhere->localPort());
    }
    // What the peer sends to any address of the host arrives.
    for (const char* address : {"127.0.0.1", "127.0.0.5", "127.0.0.9"}) {
        SCOPED_TRACE(address);
        Endpoint to;
        ASSERT_TRUE(makeEndpoint(address, everywhere->localPort(), to));
        ASSERT_EQ(peer->sendTo("pong", 4, to), 4);
        std::string text;
        Endpoint from;
        ASSERT_TRUE(ReceiveWithin(*everywhere, text, from));
        EXPECT_EQ(text, "pong");
    }
}
