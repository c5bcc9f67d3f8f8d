// NAT-type queries: RFC 3489 discovery against one or more STUN servers, folded into one text,
// answered at once or reported later through the page's ICE callback.
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "AvLog.h"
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
// One discovery may hold the main thread for about 12 s when a server does not answer; four keep a
// whole query under the bridge's 60 s command limit.
const std::size_t kMaxNatServers = 4;

struct Weight {
    const char* type;
    int weight;
};
const Weight kWeights[] = {
    {"Open Internet Configuration", 10}, {"Symmetric NAT", 6},          {"Restricted Cone NAT", 5},
    {"Port Restricted Cone NAT", 4},     {"Symmetric UDP Firewall", 3}, {"Full Cone NAT", 2},
    {"UDP Blocking Firewall", 1},
};

}  // namespace

namespace quorvant::avcore {

// A deferred query: runs on the main thread after the scripting call that asked for it returned.
class NATTypeBackground {
  public:
    NATTypeBackground(GIPSAV* owner, std::string hosts) : m_av(owner), m_hosts(std::move(hosts)) {}

    void StartGetNATTypeBackground() {
        LogInfo("StartGetNATTypeBackground");
        try {
            const std::string result = m_av->GetNATType(m_hosts, true);
            if (AVCCallback* sink = m_av->GetCallback()) sink->OnIceEvent("NAT_TYPE", result);
        } catch (const std::exception& e) {
            LogInfo(std::string("StartGetNATTypeBackground exception: ") + e.what());
        } catch (...) {
            LogInfo("StartGetNATTypeBackground unknown exception");
        }
    }

  private:
    GIPSAV* m_av;  // borrowed: the facade purges its queued queries when it ends
    std::string m_hosts;
};

}  // namespace quorvant::avcore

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
    if (servers.empty() && m_stunHost.empty()) return "STUN not using";
    if (sync) return ProcessNATServers(servers);
    m_natBackground = std::make_shared<quorvant::avcore::NATTypeBackground>(this, servers);
    std::shared_ptr<quorvant::avcore::NATTypeBackground> query = m_natBackground;
    kv::appkit::MainRunLoop::main().post([query] { query->StartGetNATTypeBackground(); }, this);
    return {};
}

std::string GIPSAV::ProcessNATServers(const std::string& servers) {
    std::list<std::string> list;
    quorvant::avcore::SplitToStrings(servers, list, ";", false, false);
    std::string best;
    std::map<std::string, std::string> messages;
    std::size_t asked = 0;
    for (const std::string& server : list) {
        if (++asked > kMaxNatServers) {
            messages[server] = "Too many servers";
            continue;
        }
        CQvtSmartPtr<StunDiscoveryReport, false> report = GetNATType(server);
        if (report.get() == nullptr) {
            messages[server] = "Internal error";
            continue;
        }
        CQvtSmartPtr<TransportAddress, false> pub = report->GetPublicAddress();
        if (pub.get() != nullptr && quorvant::util::IsPrivateNetwork(pub->GetAddress())) {
            messages[server] = "Server is local";
            continue;
        }
        const std::string type = report->GetNatType();
        const int weight = GetWeight(type);
        if (weight > 1)
            best = GetWorstType(type, best);
        else if (weight == 1)
            messages[server] = "Firewall";
        else
            messages[server] = "Internal error";
    }
    if (!messages.empty()) {
        best += "|";
        for (const auto& [server, message] : messages) best += server + ":" + message + ";";
    }
    return best;
}

CQvtSmartPtr<StunDiscoveryReport, false> GIPSAV::GetNATType(const std::string& serverText) {
    std::string server = serverText;
    if (server.empty() && m_useStun) server = m_stunHost;
    if (server.empty()) {
        LogInfo("Unknown STUN server address");
        return {};
    }
    CQvtSmartPtr<StunStack> stack = NewOwned<StunStack>();
    if (stack.get() == nullptr) {
        LogInfo("Can't create STUN stack");
        return {};
    }
    uint16_t localPort = 0;
    // The port goes back to the pool and the stack shuts down on every way out.
    struct Cleanup {
        GIPSAV* av;
        CQvtSmartPtr<StunStack>& stack;
        uint16_t& port;
        ~Cleanup() {
            if (port != 0) av->addUnusedPort(port);
            stack->ShutDown();
        }
    } cleanup{this, stack, localPort};

    std::string host = server;
    uint16_t port = kDefaultStunPort;
    const std::string::size_type colon = server.find(':');
    if (colon != std::string::npos) {
        host = server.substr(0, colon);
        port = static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1));
        if (port == 0) port = kDefaultStunPort;
    }
    CQvtSmartPtr<TransportAddress> serverAddress =
        NewOwned<TransportAddress>(host, port, Transport(Transport::UDP));
    if (serverAddress.get() == nullptr) {
        LogInfo("Can't create STUN server address");
        return {};
    }

    std::string localIp;
    if (m_localAddress) localIp = m_localAddress->ip();
    if (localIp.empty()) localIp = quorvant::util::SocketAddress::IPV4_ADDR_ANY->getBestSource()->ip();

    localPort = getNextUnusedPort();
    if (localPort == 0) localPort = m_portRotation ? getNextPort() : m_minPort;

    CQvtSmartPtr<TransportAddress> localAddress =
        NewOwned<TransportAddress>(localIp, localPort, Transport(Transport::UDP));
    if (localAddress.get() == nullptr) {
        LogInfo("Can't create local address for NAT discovering");
        return {};
    }
    CQvtSmartPtr<NetworkConfigurationDiscoveryProcess> process =
        NewOwned<NetworkConfigurationDiscoveryProcess>(stack, localAddress, serverAddress);
    if (process.get() == nullptr) {
        LogInfo("Can't create discovering process");
        return {};
    }
    process->Start();
    CQvtSmartPtr<StunDiscoveryReport, false> report = process->DetermineAddress();
    process->ShutDown();
    return report;
}
