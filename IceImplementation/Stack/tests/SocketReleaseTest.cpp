// A closed socket's port is free again only once its reader has left the system call it was in: on
// a loaded machine that thread may not run for a long while after Close has returned.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "MultiplexingDatagramSocket.h"
#include "StunDatagramPacketFilter.h"
#include "TestSupport.h"

using namespace stacktest;

namespace {

// The reader is held inside its system call by a signal whose handler waits, as the scheduler of a
// loaded machine holds a woken thread: the descriptor stays borrowed after Close has returned.
sem_t g_held;
sem_t g_letGo;

void HoldReader(int) {
    const int saved = errno;
    sem_post(&g_held);
    while (sem_wait(&g_letGo) != 0) {
    }
    errno = saved;
}

bool InSystemCall(long tid, long call) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long n = -1;
    return static_cast<bool>(f >> n) && n == call;
}

bool Held() {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 5;
    while (sem_timedwait(&g_held, &until) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Bound as the voice engine binds its receiver: without SO_REUSEADDR.
bool PortFree(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

std::chrono::steady_clock::time_point In(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

struct ReleaseCase {
    const char* name;
    bool readerHeld;    // a reader is held inside recvmmsg when the socket is closed
    bool waitOnReader;  // wait on the reader's own (delegating) socket rather than on the owner
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
    *os << c.name;
}

class SocketReleaseTest : public ::testing::TestWithParam<ReleaseCase> {
  protected:
    static void SetUpTestSuite() {
        sem_init(&g_held, 0, 0);
        sem_init(&g_letGo, 0, 0);
        struct sigaction sa {};
        sa.sa_handler = HoldReader;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &s_previous);
    }
    static void TearDownTestSuite() {
        sigaction(SIGUSR1, &s_previous, nullptr);
        sem_destroy(&g_held);
        sem_destroy(&g_letGo);
    }
    static struct sigaction s_previous;
};

struct sigaction SocketReleaseTest::s_previous {};

TEST_P(SocketReleaseTest, PortBindsOnceTheWaitForTheClosedSocketReturns) {
    const ReleaseCase& c = GetParam();
    const uint16_t port = FreePort();
    auto owner = NewOwned<MultiplexingDatagramSocket>(IceSocketAddress(Ip("127.0.0.1"), port));
    auto child = owner->GetSocket(CQvtSmartPtr<DatagramPacketFilter>(NewOwned<StunDatagramPacketFilter>()));
    DatagramSocket* waited = c.waitOnReader ? static_cast<DatagramSocket*>(child.get()) : owner.get();

    std::atomic<long> tid{0};
    std::thread reader;
    if (c.readerHeld) {
        reader = std::thread([&] {
            tid = static_cast<long>(::syscall(SYS_gettid));
            std::vector<ReceivedDatagram> into;
            try {
                child->ReceiveMany(into, 1);
            } catch (const DatagramSocket::CNetworkException&) {
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0 && InSystemCall(tid.load(), SYS_recvmmsg); }));
        pthread_kill(reader.native_handle(), SIGUSR1);
    }

    owner->CloseForse();
    if (c.readerHeld) {
        ASSERT_TRUE(Held());
        EXPECT_FALSE(PortFree(port)) << "the held reader still has the descriptor";
        EXPECT_FALSE(waited->WaitReleased(In(std::chrono::milliseconds(50))));
        sem_post(&g_letGo);
    }
    EXPECT_TRUE(waited->WaitReleased(In(std::chrono::seconds(5))));
    EXPECT_TRUE(PortFree(port));
    if (reader.joinable()) reader.join();
    // A child holds its owner and the owner its children until each is closed.
    child->Close();
    owner->Close();
}

INSTANTIATE_TEST_SUITE_P(Readers, SocketReleaseTest,
                         ::testing::Values(ReleaseCase{"HeldReaderWaitOnOwner", true, false},
                                           ReleaseCase{"HeldReaderWaitOnReadersSocket", true, true},
                                           ReleaseCase{"NoReader", false, true}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& i) { return i.param.name; });

TEST(SocketReleaseOpenTest, AnOpenSocketIsNeverReportedReleased) {
    const uint16_t port = FreePort();
    auto owner = NewOwned<MultiplexingDatagramSocket>(IceSocketAddress(Ip("127.0.0.1"), port));
    EXPECT_FALSE(owner->WaitReleased(In(std::chrono::milliseconds(20))));
    EXPECT_FALSE(PortFree(port));
    owner->Close();
}

}  // namespace
