// Binding transactions between two stacks on loopback, and a receive-path flood.
// Prints figures; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "BenchReport.h"
#include "DatagramSocket.h"
#include "MessageFactory.h"
#include "MultiplexingDatagramSocket.h"
#include "NetAccessManager.h"
#include "StunDatagramPacketFilter.h"
#include "StunMessageEvent.h"
#include "StunStack.h"

namespace {

using Clock = std::chrono::steady_clock;

// inet_addr already answers in network byte order, so the value goes into s_addr as it is, without
// htonl.
uint32_t Ip(const char* s) {
    return inet_addr(s);
}

// Binds to port 0 so that the kernel picks a free port, reads it back with getsockname and closes
// the socket so the caller can bind it. The answer is in host byte order.
uint16_t FreePort() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip("127.0.0.1");
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

CQvtSmartPtr<TransportAddress> Addr(uint16_t port) {
    return NewOwned<TransportAddress>(Ip("127.0.0.1"), port, Transport(Transport::UDP));
}

// Finds the line that starts with `key`, colon included, and parses the number after it. stol
// skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Without such a line
// the answer is -1.
long Status(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// Datagrams the kernel dropped because the socket bound to `port` on loopback was full: what a
// reader that waited for a processor lost.
long KernelDrops(uint16_t port) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream f("/proc/net/udp");
    std::string line;
    while (std::getline(f, line)) {
        // The text is searched for in the whole row, so a socket connected to this port would
        // match by its remote address. Callers therefore stop the Sender first, and keep the
        // receiving socket open, since its row goes when it closes.
        if (line.find(local) == std::string::npos) continue;
        // The drop count is the last column. Trailing blanks are skipped, then the text after the
        // last blank before it is taken: a row ending in " 17  " gives 17.
        auto last = line.find_last_not_of(" \n");
        auto start = line.find_last_of(' ', last);
        return std::stol(line.substr(start + 1, last - start));
    }
    return -1;
}

// Answers each Binding request with the address it came from. The response carries the request's
// transaction id, by which the client finds its transaction, and goes out from the address the
// request arrived at.
class Answerer : public Object, public RequestListener {
  public:
    void ProcessRequest(const CQvtSmartPtr<StunMessageEvent>& e) override {
        auto request = CQvtSmartPtr<Request>(e->GetMessage()->ThisPtr<Request>(true));
        auto response = MessageFactory::CreateBindingResponse(request, e->GetRemoteAddress(),
                                                              CQvtSmartPtr<TransportAddress>(),
                                                              CQvtSmartPtr<TransportAddress>());
        e->GetStunStack()->SendResponse(e->GetMessage()->GetTransactionID(), response, e->GetLocalAddress(),
                                        e->GetRemoteAddress());
    }
    bool Equals(const CQvtSmartPtr<RequestListener>& o) override {
        // Listeners are equal only if they are the same object. The cast is needed because the
        // class has two bases, and the pointers must refer to the same one to compare.
        return o.get() == static_cast<RequestListener*>(this);
    }
};

// Shared by the sending loop in Transactions and the collectors of its requests. `lock` guards the
// counts and the times, and `changed` is signalled whenever a request ends.
struct Sink {
    std::mutex lock;
    std::condition_variable changed;
    int outstanding = 0;
    int timeouts = 0;
    std::vector<double> rtts;
};

// One collector per request. Its clock starts when it is constructed, just before SendRequest is
// entered, so the round trip includes the sending. It holds the Sink by plain pointer, so the Sink
// has to outlive each outstanding request.
class Timed : public Object, public ResponseCollector {
  public:
    explicit Timed(Sink* sink) : m_sink(sink), m_start(Clock::now()) {}
    void ProcessResponse(const CQvtSmartPtr<StunResponseEvent>&) override { Done(false); }
    void ProcessTimeout(const CQvtSmartPtr<StunTimeoutEvent>&) override { Done(true); }

  private:
    void Done(bool timedOut) {
        // The time is taken before the lock, so waiting for other collectors doesn't lengthen the
        // round trip.
        double us = std::chrono::duration<double, std::micro>(Clock::now() - m_start).count();
        {
            std::lock_guard<std::mutex> g(m_sink->lock);
            --m_sink->outstanding;
            // A timeout gives up its slot like a response but adds no round trip, so the
            // percentiles cover answered requests only.
            if (timedOut)
                ++m_sink->timeouts;
            else
                m_sink->rtts.push_back(us);
        }
        m_sink->changed.notify_all();
    }
    Sink* m_sink;
    Clock::time_point m_start;
};

// A stack with one UDP socket on loopback. `port` is declared first, so it is already set when the
// constructor body binds the socket to it.
struct Endpoint {
    Endpoint() : port(FreePort()) {
        stack = NewOwned<StunStack>();
        socket = NewOwned<DatagramSocket>(IceSocketAddress(Ip("127.0.0.1"), port));
        stack->AddSocket(socket);
        address = Addr(port);
    }
    ~Endpoint() {
        // The stack gives up the socket and shuts down before the socket is closed, so it isn't
        // closed while still registered there.
        stack->RemoveSocket(address);
        stack->ShutDown();
        socket->Close();
    }
    uint16_t port;
    CQvtSmartPtr<StunStack> stack;
    CQvtSmartPtr<DatagramSocket> socket;
    CQvtSmartPtr<TransportAddress> address;
};

// Answers the transactions a second.
double Transactions(int concurrency, int total) {
    // A closed loop: a new request leaves only when fewer than `concurrency` are outstanding. With
    // 10, the eleventh waits until one of the first ten is answered or times out.
    Endpoint client, server;
    server.stack->AddRequestListener(CQvtSmartPtr<RequestListener>(NewOwned<Answerer>()));
    Sink sink;
    long peakThreads = 0;
    auto start = Clock::now();
    for (int sent = 0; sent < total; ++sent) {
        {
            std::unique_lock<std::mutex> g(sink.lock);
            sink.changed.wait(g, [&] { return sink.outstanding < concurrency; });
            // Counted before the request is sent, since its response may arrive on another thread
            // before SendRequest returns. The lock is released first because the collector takes
            // it too.
            ++sink.outstanding;
        }
        client.stack->SendRequest(MessageFactory::CreateBindingRequest(), server.address, client.address,
                                  CQvtSmartPtr<ResponseCollector>(NewOwned<Timed>(&sink)));
        // Reading /proc for each request would weigh on the rate, so one in 64 is sampled: 79
        // readings for 5000 requests. A short peak between two samples is not seen.
        if (sent % 64 == 0) peakThreads = std::max(peakThreads, Status("Threads:"));
    }
    {
        std::unique_lock<std::mutex> g(sink.lock);
        // Every collector must be finished here: they point to the local sink, and the code below
        // reads its times without the lock.
        sink.changed.wait(g, [&] { return sink.outstanding == 0; });
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(sink.rtts.begin(), sink.rtts.end());
    // Takes the element at p * (n - 1), rounded down, of the sorted times: for 5000 of them p99 is
    // index 4949. With no answers at all it gives 0.
    auto pct = [&](double p) {
        return sink.rtts.empty() ? 0.0 : sink.rtts[static_cast<size_t>(p * (sink.rtts.size() - 1))];
    };
    // The rate counts every request sent, timed-out ones included. VmHWM is the peak of the whole
    // process so far, so a later row also covers the runs before it.
    std::printf(
        "binding  concurrency %3d: %8.0f transactions/s  rtt p50 %7.1f us  p90 %7.1f us  "
        "p99 %8.1f us  timeouts %d  peak threads %ld  peak rss %ld kB\n",
        concurrency, total / seconds, pct(0.5), pct(0.9), pct(0.99), sink.timeouts, peakThreads,
        Status("VmHWM:"));
    return total / seconds;
}

// Counts indications. The count is atomic because the main thread reads it while the stack may
// still be delivering.
class Counter : public Object, public MessageEventHandler {
  public:
    void HandleMessageEvent(const CQvtSmartPtr<StunMessageEvent>&) override { ++count; }
    bool Equals(const CQvtSmartPtr<MessageEventHandler>& o) override {
        return o.get() == static_cast<MessageEventHandler*>(this);
    }
    std::atomic<long> count{0};
};

// Floods one port with pre-encoded messages with fresh transaction ids, in batches, from a child
// process in a session of its own. Sharing the bench's process, the sender took its CPU from the
// receiver it measured, so the ratio followed the machine's load; sending one datagram per call, it
// was itself the limit of the bare loops. Apart and batched, only the receiving side is measured.
class Sender {
  public:
    // With `readAnswers` the child also takes what comes back between its batches (a request's
    // answers), and counts it.
    Sender(uint16_t port, uint16_t type, bool readAnswers = false) {
        // A shared anonymous mapping stays common to parent and child after the fork, where
        // ordinary memory would become two separate copies.
        void* shared =
            ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        m_shared = new (shared) Shared;
        // Everything the child needs is made here: after the fork it only makes system calls.
        unsigned char batch[kBatch][kSize] = {};
        iovec vectors[kBatch];
        mmsghdr headers[kBatch];
        for (size_t i = 0; i < kBatch; ++i) {
            // A bare STUN header: the type in network byte order, a length of zero since no
            // attributes follow, and the magic cookie 0x2112A442 in bytes 4 to 7. The transaction
            // id starts at byte 8 and is filled in for each send.
            batch[i][0] = static_cast<unsigned char>(type >> 8);
            batch[i][1] = static_cast<unsigned char>(type);
            batch[i][4] = 0x21;
            batch[i][5] = 0x12;
            batch[i][6] = 0xA4;
            batch[i][7] = 0x42;
            vectors[i] = {batch[i], kSize};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        unsigned char answer[kBatch][kAnswerSize];
        iovec answerVectors[kBatch];
        mmsghdr answerHeaders[kBatch];
        for (size_t i = 0; i < kBatch; ++i) {
            answerVectors[i] = {answer[i], kAnswerSize};
            answerHeaders[i] = mmsghdr{};
            answerHeaders[i].msg_hdr.msg_iov = &answerVectors[i];
            answerHeaders[i].msg_hdr.msg_iovlen = 1;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Ip("127.0.0.1");
        to.sin_port = htons(port);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid < 0) {
            std::perror("fork");
            std::exit(1);
        }
        // The child never leaves this block except by _exit, so the parent's destructors and its
        // buffered output are not run a second time.
        if (m_pid == 0) {
            ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Had the parent died between the fork and the prctl, the death signal would never
            // come. A changed parent id shows that case, and the child ends itself.
            if (::getppid() != parent) ::_exit(0);
            int s = ::socket(AF_INET, SOCK_DGRAM, 0);
            ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
            auto takeAnswers = [&] {
                int got = 0;
                // Doesn't block: it takes whatever is waiting, up to a batch per call, and stops
                // at the first call that gets nothing.
                while ((got = ::recvmmsg(s, answerHeaders, kBatch, MSG_DONTWAIT, nullptr)) > 0)
                    m_shared->answered.fetch_add(got, std::memory_order_relaxed);
            };
            for (uint32_t n = 0; !m_shared->stop.load(std::memory_order_relaxed);) {
                // The counter runs on across batches, so ids don't repeat until it wraps after
                // 2^32. Only the first four bytes of the id change; their byte order doesn't
                // matter, as they need only differ.
                for (size_t i = 0; i < kBatch; ++i, ++n) std::memcpy(&batch[i][8], &n, sizeof n);
                const int done = ::sendmmsg(s, headers, kBatch, 0);
                // sendmmsg may take fewer datagrams than offered or fail, so its result is added
                // and not the batch size.
                if (done > 0) m_shared->sent.fetch_add(done, std::memory_order_relaxed);
                if (readAnswers) takeAnswers();
            }
            // Answers still on their way when sending stopped.
            if (readAnswers) {
                // The child goes on reading for 200 ms after the stop flag, and Stop waits for it
                // to exit, so Stop takes at least that long with `readAnswers`.
                const auto drained = Clock::now() + std::chrono::milliseconds(200);
                while (Clock::now() < drained) {
                    takeAnswers();
                    ::usleep(1000);
                }
            }
            ::_exit(0);
        }
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        // Stop sets m_pid to -1, so a sender already stopped is not waited for twice. The mapping
        // is released only after the child is gone.
        if (m_pid > 0) Stop();
        ::munmap(m_shared, sizeof(Shared));
    }

    // Datagrams that came back (with `readAnswers`), once Stop has returned.
    long Answered() const { return m_shared->answered.load(); }

    // Stops the child and answers how many datagrams it sent.
    long Stop() {
        m_shared->stop = true;
        int status = 0;
        // A signal can interrupt the wait, which is then repeated. Once the child has been reaped,
        // nothing writes to the counters any more and they are final.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return m_shared->sent.load();
    }

  private:
    static constexpr size_t kBatch = 32;
    static constexpr size_t kSize = 20;
    static constexpr size_t kAnswerSize = 1500;
    struct Shared {
        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        std::atomic<long> answered{0};
    };
    // An atomic built on a lock could keep that lock in memory private to each process, and would
    // then not protect the shared value.
    static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<long>::is_always_lock_free,
                  "the flag and the count are shared between processes");
    Shared* m_shared = nullptr;
    pid_t m_pid = -1;
};

// The bare loops the stack is measured against: one datagram per system call, or as many as are
// waiting (up to the stack's own burst) per call.
double PlainLoop(double seconds, bool bursts) {
    uint16_t port = FreePort();
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip("127.0.0.1");
    a.sin_port = htons(port);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Without a receive timeout a quiet socket would block for good; with 100 ms the loop comes
    // back to check the end time.
    timeval tv{0, 100000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Created after the bind, so the flood finds the port open from its first datagram.
    Sender sender(port, 0x0011);
    long got = 0;
    // Every slot has room for the largest datagram, and both kinds of loop use the same buffer;
    // the single-datagram loop needs just the first slot.
    constexpr size_t kSlots = DatagramSocket::kBurst;
    constexpr size_t kSize = 65535;
    std::vector<unsigned char> buf(kSlots * kSize);
    iovec vectors[kSlots];
    mmsghdr headers[kSlots];
    for (size_t i = 0; i < kSlots; ++i) {
        vectors[i] = {buf.data() + i * kSize, kSize};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (!bursts) {
            if (::recv(s, buf.data(), kSize, 0) > 0) ++got;
        } else {
            // MSG_WAITFORONE blocks only for the first datagram and then takes those already
            // waiting, so a lone datagram is not held back until the burst is full.
            int n = ::recvmmsg(s, headers, kSlots, MSG_WAITFORONE, nullptr);
            if (n > 0) got += n;
        }
    }
    // The sender stops before the drops are read, and the socket is closed after that, as
    // KernelDrops needs.
    const long sent = sender.Stop();
    const long dropped = KernelDrops(port);
    ::close(s);
    std::printf("flood    plain %-23s %9.0f packets/s received (%ld sent), kernel drops %ld\n",
                bursts ? "recvmmsg loop:" : "recvfrom loop:", got / seconds, sent, dropped);
    return got / seconds;
}

// Floods a stack that reads through a multiplexed socket, where the STUN filter picks the
// datagrams for its child socket. The main thread only samples memory and the transaction table
// meanwhile, and the answer is messages handled or answered per second.
double StackFlood(uint16_t type, const char* what, double seconds) {
    uint16_t port = FreePort();
    auto stack = NewOwned<StunStack>();
    auto shared = NewOwned<MultiplexingDatagramSocket>(IceSocketAddress(Ip("127.0.0.1"), port));
    auto child = shared->GetSocket(CQvtSmartPtr<DatagramPacketFilter>(NewOwned<StunDatagramPacketFilter>()));
    stack->AddSocket(CQvtSmartPtr<DatagramSocket>(child));
    auto counter = NewOwned<Counter>();
    stack->AddIndicationListener(Addr(port), CQvtSmartPtr<MessageEventHandler>(counter));
    long rssBefore = Status("VmRSS:");
    // These two bits hold the class of a STUN message and are both clear for a request: 0x0001
    // gives 0, while the indication 0x0011 gives 0x0010.
    const bool request = (type & 0x0110) == 0;
    // Requests are answered as a server answers Binding requests, and the sender counts the answers.
    if (request) stack->AddRequestListener(CQvtSmartPtr<RequestListener>(NewOwned<Answerer>()));
    Sender sender(port, type, request);
    long rssMax = 0;
    size_t serverMax = 0;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Sampled about every 50 ms, some 40 times in a run of 2 seconds, so the maxima are the
        // highest values seen at those moments.
        rssMax = std::max(rssMax, Status("VmRSS:"));
        serverMax = std::max(serverMax, stack->GetServerTransactionCount());
    }
    const long sent = sender.Stop();
    // All drop counts are read before the teardown below: the kernel's needs the socket's row, and
    // the others the live queue and socket.
    auto queue = stack->GetNetAccessManager()->GetMessageQueue();
    // Indications reach the counting listener; the sender counts the answers to requests.
    const std::string handled =
        request ? std::to_string(sender.Answered()) + " answered (" +
                      std::to_string(std::lround(double(sender.Answered()) / seconds)) + "/s)"
                : std::to_string(std::lround(double(counter->count.load()) / seconds)) + " handled/s";
    std::printf(
        "flood    %-28s %15s (%ld sent), kernel drops %ld, queue drops %zu, socket drops %zu, "
        "server table max %zu, rss %ld -> max %ld kB\n",
        what, handled.c_str(), sent, KernelDrops(port), queue->GetDroppedCount(), shared->GetDroppedCount(),
        serverMax, rssBefore, rssMax);
    // Taken down from the top: the stack drops the socket and shuts down, then the child closes,
    // and last the shared socket it reads from.
    stack->RemoveSocket(Addr(port));
    stack->ShutDown();
    child->Close();
    shared->Close();
    return double(type == 0x0011 ? counter->count.load() : sender.Answered()) / seconds;
}

// Works on its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values, and an empty list gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
    std::vector<std::pair<int, double>> transactions;
    for (int c : {1, 10, 100}) transactions.emplace_back(c, Transactions(c, c == 1 ? 2000 : 5000));
    // The anchors and ours take turns, so that all see the same machine.
    std::vector<double> plain, bursts, stack;
    // Three rounds of three floods of 2 seconds each, some 18 seconds in all. The median keeps one
    // disturbed turn from deciding the result.
    for (int round = 0; round < 3; ++round) {
        plain.push_back(PlainLoop(2.0, false));
        bursts.push_back(PlainLoop(2.0, true));
        stack.push_back(StackFlood(0x0011, "indications through stack:", 2.0));
    }
    const double answered = StackFlood(0x0001, "requests, fresh ids:", 2.0);
    // Medians of three turns each: ours against both bare loops.
    kvbench::PrintVerdict("indications received, median of 3", Median(stack), "recvfrom loop", Median(plain),
                          "packets/s", true);
    kvbench::PrintVerdict("indications received, median of 3", Median(stack), "recvmmsg loop", Median(bursts),
                          "packets/s", true);
    for (const auto& [concurrency, rate] : transactions) {
        kvbench::PrintNoAnchor(
            "binding transactions between two stacks, " + std::to_string(concurrency) + " outstanding", rate,
            "transactions/s", "no other STUN stack with client and server transactions is built here");
    }
    kvbench::PrintNoAnchor(
        "requests with fresh ids answered", answered, "requests/s",
        "a bare receive loop answers nothing; each request here makes a server transaction");
    kvbench::PrintLoad();
    return 0;
}
