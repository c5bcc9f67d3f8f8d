/*
 * Turns host text, raw bytes or socket addresses into IPv4 address and port pairs, prints them and
 * orders them for maps. The address word stays in network byte order from construction to output,
 * so its bytes are copied and not swapped. Text is tried as dotted notation first and goes to the
 * resolver only when that fails, so building from a host name can block on a look-up and can
 * throw.
 */
#include "TransportAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace {

// getaddrinfo keeps its answer in storage of its own, so concurrent look-ups from the NAT query, the
// call legs and the helper cannot overwrite each other's result.
bool ResolveIPv4(const std::string& host, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || answer == nullptr) {
        return false;
    }
    bool found = false;
    for (const addrinfo* a = answer; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            // Copying into a local sockaddr_in avoids reading the generic sockaddr through a
            // pointer of another type.
            sockaddr_in sin;
            std::memcpy(&sin, a->ai_addr, sizeof sin);
            address = sin.sin_addr.s_addr;
            found = true;
            // Leaves the loop, not the function, so that the list is still freed below; the first
            // IPv4 answer wins.
            break;
        }
    }
    freeaddrinfo(answer);
    return found;
}

std::string DottedText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

}  // namespace

IceSocketAddress::IceSocketAddress(const std::string& host, uint16_t port)
    : m_address(0xFFFFFFFFu), m_port(port) {
    // inet_addr answers all ones for 255.255.255.255 too, so that text goes through the resolver.
    in_addr_t dotted = inet_addr(host.c_str());
    if (dotted != INADDR_NONE) {
        m_address = dotted;
        return;
    }
    // The look-up writes m_address only when it finds an IPv4 answer; otherwise the constructor
    // throws and no object exists.
    if (!ResolveIPv4(host, m_address)) {
        throw std::runtime_error("Unknown address:" + host);
    }
}

std::string IceSocketAddress::ToString() const {
    return DottedText(m_address) + ":" + std::to_string(m_port);
}

TransportAddress::TransportAddress(uint32_t address, uint16_t port, const Transport& transport)
    : m_address(address), m_port(port), m_transport(transport) {}

TransportAddress::TransportAddress(const IceSocketAddress& address, const Transport& transport)
    : m_address(address.GetAddress()), m_port(address.GetPort()), m_transport(transport) {}

TransportAddress::TransportAddress(const unsigned char* addressBytes, uint16_t port,
                                   const Transport& transport)
    : m_port(port), m_transport(transport) {
    // The caller must supply four readable bytes, first octet first, which is already the layout
    // of the stored word.
    std::memcpy(&m_address, addressBytes, sizeof m_address);
}

TransportAddress::TransportAddress(const std::string& host, uint16_t port, const Transport& transport)
    : TransportAddress(IceSocketAddress(host, port), transport) {}

std::string TransportAddress::ToString() const {
    return GetHostAddress() + ":" + std::to_string(m_port) + "/" + m_transport.ToString();
}

std::string TransportAddress::GetHostAddress() const {
    return DottedText(m_address);
}

std::vector<unsigned char> TransportAddress::GetAddressBytes() const {
    std::vector<unsigned char> bytes(4);
    std::memcpy(bytes.data(), &m_address, sizeof m_address);
    return bytes;
}

bool TransportAddress::Equals(const TransportAddress& other) const {
    return m_address == other.m_address && m_port == other.m_port && m_transport == other.m_transport;
}

int64_t TransportAddress::OrderKey() const {
    // Port and transport share the low 24 bits: port 65535 shifted by 8 is 0xFFFF00, which leaves
    // the low byte for the transport. Different triples therefore get different keys, and the
    // whole key needs 56 bits, so it stays positive in an int64_t.
    return (static_cast<int64_t>(m_address) << 24) + (static_cast<int64_t>(m_port) << 8) +
           static_cast<int64_t>(m_transport.GetValue());
}

bool TransportAddress::operator<(const TransportAddress& other) const {
    // The operands are swapped on purpose, which gives the descending order.
    return other.OrderKey() < OrderKey();
}

bool TransportAddress::CanReach(const CQvtSmartPtr<TransportAddress, false>& other) const {
    const TransportAddress* o = other.get();
    // Address and port play no part here; a null target counts as unreachable.
    return o != nullptr && m_transport == o->m_transport;
}

bool NetworkUtils::IsInterfaceLoopback(uint32_t address) {
    return address == htonl(INADDR_LOOPBACK);
}

bool NetworkUtils::IsInterfaceFailed(uint32_t value) {
    return (value & 0xFFu) == 0;
}

bool NetworkUtils::IsInterfaceVirtual(uint32_t value) {
    return (value & 0xFFu) == 0;
}

bool NetworkUtils::IsValidPortNumber(int32_t port) {
    return port >= 1024 && port <= 65535;
}

bool NetworkUtils::IsPrivateNetwork(uint32_t address) {
    const unsigned o1 = address & 0xFFu;
    const unsigned o2 = (address >> 8) & 0xFFu;
    return o1 == 10 || (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168);
}

int NetworkUtils::GetLocalIpMap(std::map<int, int>& map) {
    map.clear();
    return 0;
}
