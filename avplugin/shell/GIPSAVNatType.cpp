// NAT-type queries: RFC 3489 discovery against one or more STUN servers, folded into one text,
// answered at once or reported later through the page's ICE callback.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "AvLog.h"
#include "DatagramSocket.h"
#include "GIPSAV.h"
#include "MainRunLoop.h"
#include "NetworkConfigurationDiscoveryProcess.h"
#include "QvtVideoHelper.h"
#include "SocketAddress.h"
#include "StunDiscoveryReport.h"
#include "StunStack.h"
#include "TransportAddress.h"

using quorvant::avcore::LogInfo;

namespace {

const uint16_t kDefaultStunPort = 3478;
// One discovery may take about 6 s for each of its tests that a server leaves unanswered; four
// servers keep a synchronous query under the bridge's 60 s command limit.
const std::size_t kMaxNatServers = 4;
// Deferred queries of one facade waiting or running at once: each costs seconds of the worker's
// time, and a page could otherwise queue them without end.
const std::size_t kMaxDeferredQueries = 4;
// A host name (at most 253 characters), a colon and a port: anything longer names no server, and
// is echoed in the answer only this far.
const std::size_t kMaxServerText = 253 + 6;

struct Weight {
    const char* type;
    int weight;
};
const Weight kWeights[] = {
    {"Open Internet Configuration", 10}, {"Symmetric NAT", 6},          {"Restricted Cone NAT", 5},
    {"Port Restricted Cone NAT", 4},     {"Symmetric UDP Firewall", 3}, {"Full Cone NAT", 2},
    {"UDP Blocking Firewall", 1},
};

using Report = CQvtSmartPtr<StunDiscoveryReport, false>;

// A server's failure that is one of the answers the README names, with what failed; any other
// failure is answered as "Internal error: " and its text.
class NatFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The socket's exception carries only the error number.
std::string SocketReason(const DatagramSocket::CNetworkException& e) {
    return std::system_category().message(e.GetErrorCode());
}

// The local end of a discovery: its first port, and the facade's port range, within which it
// moves on from a port that is taken.
struct LocalEnd {
    std::string ip;
    uint16_t port = 0;
    uint16_t minPort = 0;
    uint16_t maxPort = 0;
};

// "host" or "host:port"; a port that reads as 0 (also "abc") is the STUN default, one outside
// the 16-bit range is refused rather than cut to another server's port.
std::pair<std::string, uint16_t> SplitServer(const std::string& server) {
    const std::string::size_type colon = server.find(':');
    if (colon == std::string::npos) return {server, kDefaultStunPort};
    const long port = std::strtol(server.c_str() + colon + 1, nullptr, 10);
    if (port < 0 || port > 65535) throw NatFailure("Port out of range");
    return {server.substr(0, colon), port == 0 ? kDefaultStunPort : static_cast<uint16_t>(port)};
}

// A discovery process started on the first port of `local` that is free. The port may be held by a leg: with
// an empty pool the first port of the range is where legs begin too, so the query moves on through the range,
// in pairs as the legs do.
CQvtSmartPtr<NetworkConfigurationDiscoveryProcess> Started(CQvtSmartPtr<StunStack>& stack,
                                                           CQvtSmartPtr<TransportAddress>& serverAddress,
                                                           const LocalEnd& local) {
    uint16_t port = local.port;
    for (int budget = local.maxPort - local.minPort;; budget -= 2) {
        CQvtSmartPtr<TransportAddress> localAddress =
            NewOwned<TransportAddress>(local.ip, port, Transport(Transport::UDP));
        if (localAddress.get() == nullptr) throw std::runtime_error("can't create the local address");
        CQvtSmartPtr<NetworkConfigurationDiscoveryProcess> process =
            NewOwned<NetworkConfigurationDiscoveryProcess>(stack, localAddress, serverAddress);
        if (process.get() == nullptr) throw std::runtime_error("can't create the discovery");
        try {
            process->Start();
            return process;
        } catch (const DatagramSocket::CNetworkException& e) {
            const std::string why = SocketReason(e);
            if (e.GetErrorCode() != EADDRINUSE)
                throw NatFailure("Can't bind local address " + local.ip + ":" + std::to_string(port) + ": " +
                                 why);
            if (budget < 3)
                throw NatFailure("Can't bind local address " + local.ip + " on any port of " +
                                 std::to_string(local.minPort) + "-" + std::to_string(local.maxPort) + ": " +
                                 why);
        }
        port = static_cast<uint16_t>(port + 2);
        if (port >= local.maxPort) port = local.minPort;
    }
}

using Watch = std::function<void(NetworkConfigurationDiscoveryProcess*)>;

// One discovery against `server` from `local`; throws when it cannot run. Touches no
// facade, so that it can run on the worker. `watch` is told of the process while it waits for
// answers (null once it ended), so that it can be cancelled.
Report Discover(const std::string& server, const LocalEnd& local, const Watch& watch = {}) {
    CQvtSmartPtr<StunStack> stack = NewOwned<StunStack>();
    if (stack.get() == nullptr) throw std::runtime_error("can't create the STUN stack");
    // The stack shuts down on every way out.
    struct Cleanup {
        CQvtSmartPtr<StunStack>& stack;
        ~Cleanup() { stack->ShutDown(); }
    } cleanup{stack};

    const auto [host, serverPort] = SplitServer(server);
    CQvtSmartPtr<TransportAddress> serverAddress;
    try {
        serverAddress = NewOwned<TransportAddress>(host, serverPort, Transport(Transport::UDP));
    } catch (const std::runtime_error& e) {
        // "Unknown address:" and the name that did not resolve.
        throw NatFailure(e.what());
    }
    if (serverAddress.get() == nullptr) throw std::runtime_error("can't create the server's address");
    CQvtSmartPtr<NetworkConfigurationDiscoveryProcess> process = Started(stack, serverAddress, local);
    if (watch) watch(process.get());
    Report report;
    try {
        report = process->DetermineAddress();
    } catch (const DatagramSocket::CNetworkException& e) {
        // A request that could not be sent (no route from the local address, as from 127.0.0.1
        // to a server elsewhere): no answer can come.
        if (watch) watch(nullptr);
        throw NatFailure("Can't reach server " + serverAddress->GetHostAddress() + ":" +
                         std::to_string(serverPort) + " from " + local.ip + ": " + SocketReason(e));
    } catch (...) {
        if (watch) watch(nullptr);
        throw;
    }
    if (watch) watch(nullptr);
    process->ShutDown();
    return report;
}

// The facade's address and a port of its pool for one discovery; main thread. The port goes back
// with addUnusedPort.
LocalEnd TakeLocalEnd(GIPSAV& av) {
    LocalEnd local;
    if (const auto address = av.GetLocalAddress()) local.ip = address->ip();
    if (local.ip.empty()) local.ip = quorvant::util::SocketAddress::IPV4_ADDR_ANY->getBestSource()->ip();
    local.port = av.getNextUnusedPort();
    if (local.port == 0) local.port = av.IsPortRotation() ? av.getNextPort() : av.GetMinPort();
    local.minPort = av.GetMinPort();
    local.maxPort = av.GetMaxPort();
    return local;
}

// The combined answer for a server list. Each entry's failure is that entry's message, so one
// bad entry costs the others nothing; `stopped` ends the list early for a query nobody awaits.
std::string FoldServers(const std::string& servers, const std::function<Report(const std::string&)>& discover,
                        const std::function<bool()>& stopped) {
    std::list<std::string> list;
    quorvant::avcore::SplitToStrings(servers, list, ";", false, false);
    std::string best;
    std::map<std::string, std::string> messages;
    std::size_t asked = 0;
    for (const std::string& server : list) {
        if (stopped()) break;
        if (server.size() > kMaxServerText) {
            messages[server.substr(0, kMaxServerText) + "..."] = "Server name too long";
            continue;
        }
        if (++asked > kMaxNatServers) {
            messages[server] = "Too many servers";
            continue;
        }
        Report report;
        try {
            report = discover(server);
        } catch (const NatFailure& e) {
            messages[server] = e.what();
            continue;
        } catch (const std::exception& e) {
            messages[server] = std::string("Internal error: ") + e.what();
            continue;
        }
        if (report.get() == nullptr) {
            // The server's answer named no mapped address.
            messages[server] = "Internal error: no mapped address in the answer";
            continue;
        }
        CQvtSmartPtr<TransportAddress, false> pub = report->GetPublicAddress();
        if (pub.get() != nullptr && quorvant::util::IsPrivateNetwork(pub->GetAddress())) {
            messages[server] = "Server is local";
            continue;
        }
        const std::string type = report->GetNatType();
        const int weight = GIPSAV::GetWeight(type);
        if (weight > 1)
            best = GIPSAV::GetWorstType(type, best);
        else if (weight == 1)
            messages[server] = "Firewall";
        else
            messages[server] = "Internal error: " + (type.empty() ? std::string("no type") : type);
    }
    if (!messages.empty()) {
        best += "|";
        for (const auto& [server, message] : messages) best += server + ":" + message + ";";
    }
    return best;
}

}  // namespace

namespace quorvant::avcore {

// The facade's side of its deferred queries. `m_av` and `m_outstanding` belong to the main
// thread; the worker reads only `m_cancelled`.
class NATTypeBackground {
  public:
    explicit NATTypeBackground(GIPSAV* owner) : m_av(owner) {}

    GIPSAV* m_av;  // null once the facade ended
    std::size_t m_outstanding = 0;
    std::atomic<bool> m_cancelled{false};
};

}  // namespace quorvant::avcore

namespace {

using quorvant::avcore::NATTypeBackground;

struct DeferredQuery {
    std::shared_ptr<NATTypeBackground> owner;
    std::string servers;
    std::string stunHost;  // stands for an empty entry
    LocalEnd local;
};

// Runs deferred queries one after another on a thread of its own: a discovery waits seconds for a
// silent server, which the main thread (a browser's page thread) must not. Only the result goes
// through the main thread. One worker serves the module; it ends with the module, after the
// discovery it is running, since its code and log go with the module.
class NatQueryWorker {
  public:
    static NatQueryWorker& Instance() {
        static NatQueryWorker worker;
        return worker;
    }
    ~NatQueryWorker() { Stop(); }

    void Add(DeferredQuery query) {
        std::lock_guard<std::mutex> g(m_lock);
        m_queue.push_back(std::move(query));
        if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
        m_wake.notify_one();
    }

    // Main thread. Drops what waits, cancels the running discovery and forgets its result.
    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stopping = true;
            m_queue.clear();
            if (m_running != nullptr) m_running->Cancel();
        }
        m_wake.notify_one();
        if (m_thread.joinable()) m_thread.join();
        kv::appkit::MainRunLoop::main().purge(this);
        std::lock_guard<std::mutex> g(m_lock);
        m_stopping = false;
    }

    // Main thread, after the facade ended: the discovery it is waiting for ends early, so that the
    // next page's queries do not wait behind it.
    void Forget(const NATTypeBackground* owner) {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_running != nullptr && m_runningFor == owner) m_running->Cancel();
    }

  private:
    NatQueryWorker() = default;

    void Run() {
        for (;;) {
            DeferredQuery query;
            {
                std::unique_lock<std::mutex> g(m_lock);
                m_wake.wait(g, [this] { return m_stopping || !m_queue.empty(); });
                if (m_stopping) return;
                query = std::move(m_queue.front());
                m_queue.pop_front();
            }
            RunOne(query);
        }
    }

    // The discovery now waiting for answers, and whose; one that begins after Stop, or after its
    // facade ended, is cancelled at once.
    void Running(NetworkConfigurationDiscoveryProcess* process, const NATTypeBackground* owner) {
        std::lock_guard<std::mutex> g(m_lock);
        m_running = process;
        m_runningFor = owner;
        if (m_running != nullptr && (m_stopping || owner->m_cancelled)) m_running->Cancel();
    }

    bool Stopping() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_stopping;
    }

    void RunOne(const DeferredQuery& query) {
        std::shared_ptr<NATTypeBackground> owner = query.owner;
        std::optional<std::string> result;
        if (!owner->m_cancelled) {
            LogInfo("StartGetNATTypeBackground");
            try {
                result = FoldServers(
                    query.servers,
                    [&](const std::string& server) {
                        return Discover(server.empty() ? query.stunHost : server, query.local,
                                        [&](NetworkConfigurationDiscoveryProcess* process) {
                                            Running(process, owner.get());
                                        });
                    },
                    [&] { return owner->m_cancelled || Stopping(); });
            } catch (const std::exception& e) {
                LogInfo(std::string("StartGetNATTypeBackground exception: ") + e.what());
            }
        }
        const uint16_t port = query.local.port;
        kv::appkit::MainRunLoop::main().post(
            [owner, result, port] {
                GIPSAV* av = owner->m_av;
                if (av == nullptr) return;
                --owner->m_outstanding;
                av->addUnusedPort(port);
                if (!result || owner->m_cancelled) return;
                if (AVCCallback* sink = av->GetCallback()) sink->OnIceEvent("NAT_TYPE", *result);
            },
            this);
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<DeferredQuery> m_queue;
    bool m_stopping = false;
    // Borrowed from the worker's own call of Discover; cancelled under the lock, which that call
    // takes to clear it before the process goes.
    NetworkConfigurationDiscoveryProcess* m_running = nullptr;
    const NATTypeBackground* m_runningFor = nullptr;
    std::thread m_thread;
};

}  // namespace

int GIPSAV::GetWeight(const std::string& type) {
    for (const Weight& w : kWeights) {
        if (type == w.type) return w.weight;
    }
    LogInfo("Unknown STUN server type");
    return 0;
}

std::string GIPSAV::GetWorstType(const std::string& a, const std::string& b) {
    return GetWeight(a) > GetWeight(b) ? a : b;
}

std::string GIPSAV::GetNATType(const std::string& servers, bool sync) {
    // Neither is an answer a page could take for a type: each fails the query.
    if (servers.empty() && m_stunHost.empty()) throw std::runtime_error("STUN not using");
    if (sync) return ProcessNATServers(servers);
    if (!m_natBackground) m_natBackground = std::make_shared<NATTypeBackground>(this);
    if (m_natBackground->m_outstanding >= kMaxDeferredQueries)
        throw std::runtime_error("Too many NAT-type queries");
    // The local end is taken here, where the facade's address and port pool belong, and only for
    // a list that names a server.
    std::list<std::string> list;
    quorvant::avcore::SplitToStrings(servers, list, ";", false, false);
    DeferredQuery query{m_natBackground, servers, m_useStun ? m_stunHost : std::string(),
                        list.empty() ? LocalEnd() : TakeLocalEnd(*this)};
    ++m_natBackground->m_outstanding;
    NatQueryWorker::Instance().Add(std::move(query));
    return {};
}

void GIPSAV::EndNatQueries() {
    if (!m_natBackground) return;
    m_natBackground->m_av = nullptr;
    m_natBackground->m_cancelled = true;
    NatQueryWorker::Instance().Forget(m_natBackground.get());
    m_natBackground.reset();
}

void GIPSAV::AwaitNatQueries() {
    NatQueryWorker::Instance().Stop();
}

std::string GIPSAV::ProcessNATServers(const std::string& servers) {
    return FoldServers(
        servers, [this](const std::string& server) { return GetNATType(server); }, [] { return false; });
}

CQvtSmartPtr<StunDiscoveryReport, false> GIPSAV::GetNATType(const std::string& serverText) {
    std::string server = serverText;
    if (server.empty() && m_useStun) server = m_stunHost;
    if (server.empty()) throw std::runtime_error("no STUN server");
    const LocalEnd local = TakeLocalEnd(*this);
    // The port goes back to the pool on every way out.
    struct Cleanup {
        GIPSAV* av;
        uint16_t port;
        ~Cleanup() { av->addUnusedPort(port); }
    } cleanup{this, local.port};
    return Discover(server, local);
}
