// Host harvesting and the set that runs the agent's further harvesters.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "Candidate.h"
#include "CandidateHarvester.h"
#include "IceComponent.h"
#include "MultiplexingDatagramSocket.h"
#include "StackProperties.h"
#include "StunStack.h"

const char* const HostCandidateHarvester::s_logger = "HostCandidateHarvester";
// IPv4 addresses separated by commas, spaces or tabs. A non-empty value replaces the interface
// scan altogether.
const char* const HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY = "Pellorin.ICE_LOCAL_ADDRESSES";

namespace {

const char* const kSetLogger = "CandidateHarvesterSet";

bool Unusable(uint32_t address) {
    const uint32_t first = address & 0xFFu;  // network order: the first byte is the lowest
    return first == 127 || first == 0;
}

}  // namespace

// Returns IPv4 addresses in network byte order, either those named in the property or those of the
// interfaces that are up. Named addresses are taken as given: the loopback filter and the
// duplicate test apply to the scan only.
std::vector<uint32_t> HostCandidateHarvester::LocalAddresses() {
    std::vector<uint32_t> addresses;
    const std::string named = StackProperties::GetString(LOCAL_ADDRESSES_PROPERTY);
    if (!named.empty()) {
        std::string token;
        auto flush = [&] {
            in_addr parsed{};
            // Text that does not parse as an IPv4 address is dropped silently. The empty token
            // between a comma and a following space is skipped in the same way.
            if (!token.empty() && inet_pton(AF_INET, token.c_str(), &parsed) == 1)
                addresses.push_back(parsed.s_addr);
            token.clear();
        };
        for (char c : named) {
            if (c == ',' || c == ' ' || c == '\t')
                flush();
            else
                token += c;
        }
        // The last address has no separator after it, so it is still waiting in the token here.
        flush();
        // Returns even when no token parsed; the scan is no fallback, and Harvest then throws
        // because it has no address to bind.
        return addresses;
    }
    // The host-name look-up finds nothing usable on many Linux hosts (or 127.0.1.1), so the interfaces
    // are asked; their order is the system's, which is stable.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) throw std::runtime_error("Bad host lookup.");
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may be listed without an address, so the pointer is tested before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_UP) == 0)
            continue;
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if (Unusable(address)) continue;
        // An address listed twice would otherwise get a second socket, on another port, and a
        // second host candidate.
        bool seen = false;
        for (uint32_t present : addresses) seen = seen || present == address;
        if (!seen) addresses.push_back(address);
    }
    freeifaddrs(list);
    return addresses;
}

// Makes one host candidate per usable address. An address that is marked failed or cannot be bound
// is skipped, and the call throws only when no address at all yields a candidate.
void HostCandidateHarvester::Harvest(const CQvtSmartPtr<IceComponent>& component, int32_t preferredPort,
                                     int32_t minPort, int32_t maxPort) {
    bool found = false;
    for (uint32_t address : LocalAddresses()) {
        if (NetworkUtils::IsInterfaceFailed(address)) {
            IceLog::Instance().I(s_logger, "Ignore address: " + IceSocketAddress(address, 0).ToString());
            continue;
        }
        CQvtSmartPtr<MultiplexingDatagramSocket> socket;
        try {
            socket = CreateDatagramSocket(address, preferredPort, minPort, maxPort);
        } catch (const std::exception& e) {
            IceLog::Instance().W(s_logger,
                                 "Failed to create a socket for:\naddr:" + std::to_string(address) +
                                     "\npreferredPort:" + std::to_string(preferredPort) + "\nminPort:" +
                                     std::to_string(minPort) + "\nmaxPort:" + std::to_string(maxPort) +
                                     "\nContinuing with next address",
                                 e);
            continue;
        }
        CQvtSmartPtr<HostCandidate> candidate = NewOwned<HostCandidate>(socket, component);
        candidate->SetVirtual(NetworkUtils::IsInterfaceVirtual(address));
        component->AddLocalCandidate(candidate);
        // The candidate joins the component first, then its STUN socket is handed to the stack.
        CreateAndRegisterStunSocket(candidate);
        found = true;
    }
    if (!found) throw std::runtime_error("Failed to bind even a single host candidate for component:");
}

// Tries ports upwards from the preferred one and wraps to minPort after maxPort. The number of
// attempts is bounded by the BIND_RETRIES property, 50 by default, not by the size of the range,
// so a wide range may not be tried in full.
CQvtSmartPtr<MultiplexingDatagramSocket> HostCandidateHarvester::CreateDatagramSocket(uint32_t address,
                                                                                      int32_t preferredPort,
                                                                                      int32_t minPort,
                                                                                      int32_t maxPort) {
    if (!NetworkUtils::IsValidPortNumber(minPort) || !NetworkUtils::IsValidPortNumber(maxPort))
        throw std::runtime_error("minPort and maxPort should be integers between 1024 and 65535.");
    if (maxPort < minPort) throw std::runtime_error("minPort should be less than or equal to maxPort");
    // The wrap-around below relies on the starting port lying inside the range.
    if (preferredPort < minPort || preferredPort > maxPort)
        throw std::runtime_error("preferredPort must be between minPort and maxPort");
    const int32_t retries = StackProperties::GetInt(StackProperties::BIND_RETRIES, 50);
    int32_t port = preferredPort;
    for (int32_t i = 0; i < retries; ++i) {
        try {
            CQvtSmartPtr<MultiplexingDatagramSocket> socket =
                NewOwned<MultiplexingDatagramSocket>(IceSocketAddress(address, static_cast<uint16_t>(port)));
            // A socket that was created but is not bound counts as a failed attempt, just like an
            // exception from its constructor.
            if (socket.get() != nullptr && socket->IsBound()) return socket;
        } catch (const std::exception&) {
        }
        // With a range of 5000 to 5003 and 5002 preferred, the order is 5002, 5003, 5000, 5001,
        // then 5002 again while attempts remain.
        if (++port > maxPort) port = minPort;
    }
    throw std::runtime_error("Could not bind to any port");
}

void HostCandidateHarvester::CreateAndRegisterStunSocket(const CQvtSmartPtr<HostCandidate>& candidate) {
    CQvtSmartPtr<StunStack> stack = candidate->GetStunStack();
    // Without a stack nothing is registered, but the candidate stays in its component.
    if (stack.get() == nullptr) return;
    stack->AddSocket(candidate->GetStunSocket(CQvtSmartPtr<TransportAddress>()));
}

bool CandidateHarvesterSet::Add(const CQvtSmartPtr<CandidateHarvester>& harvester) {
    std::lock_guard<CQvtCriticalSection> hold(m_lock);
    // Harvesters are compared by identity. Adding a present one again returns false and does not
    // enable it if it was disabled.
    for (const auto& element : m_elements)
        if (element.harvester.get() == harvester.get()) return false;
    m_elements.push_back(Element{harvester, true});
    return true;
}

int32_t CandidateHarvesterSet::Size() const {
    std::lock_guard<CQvtCriticalSection> hold(m_lock);
    return static_cast<int32_t>(m_elements.size());
}

// Runs each enabled harvester on every component at once, one thread per pairing: two harvesters
// and three components make six threads. The lock is held until all have ended, so Add and Size
// wait for the whole harvest.
void CandidateHarvesterSet::Harvest(const std::vector<CQvtSmartPtr<IceComponent>>& components) {
    std::lock_guard<CQvtCriticalSection> hold(m_lock);
    // Every task is joined (each harvester bounds its own wait), so none goes on adding candidates after
    // the components have been gathered.
    std::vector<std::thread> tasks;
    // Per harvester: whether any of its harvests came back empty or failed, as one component after
    // another would have disabled it at the first.
    std::vector<std::atomic<bool>> failed(m_elements.size());
    for (size_t i = 0; i < m_elements.size(); ++i) {
        if (!m_elements[i].enabled || m_elements[i].harvester.get() == nullptr) continue;
        // A plain pointer is enough: the element keeps its reference, the list cannot change under
        // the lock, and the threads are joined before this method returns.
        CandidateHarvester* harvester = m_elements[i].harvester.get();
        std::atomic<bool>* failure = &failed[i];
        for (const auto& component : components) {
            // The component is captured by value, so each thread holds its own reference. The
            // failure flag is atomic because all threads of one harvester may set it.
            tasks.emplace_back([harvester, failure, component] {
                try {
                    // An empty result counts as a failure, the same as an exception.
                    if (harvester->Harvest(component).empty()) failure->store(true);
                } catch (const std::exception& e) {
                    // An exception leaving a thread function would end the process, so it is
                    // turned into a logged failure here.
                    IceLog::Instance().E(kSetLogger, "Exception from harvest method", e);
                    failure->store(true);
                }
            });
        }
    }
    for (auto& task : tasks) task.join();
    // The flags are judged only after every join. One failure is enough: a harvester that served
    // two components but found nothing for the third is skipped in later harvests, while the
    // candidates it has already delivered are not touched here.
    for (size_t i = 0; i < m_elements.size(); ++i) {
        if (m_elements[i].enabled && failed[i].load()) {
            m_elements[i].enabled = false;
            IceLog::Instance().W(kSetLogger, "CandidateHarvesterSetElement set disabled");
        }
    }
}
