#include "SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "NetlinkSocket.h"

namespace quorvant::util {

namespace {

SocketAddressPtr makeAny() {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    return SocketAddress::from(reinterpret_cast<const sockaddr&>(any));
}

// The resolver reads any text that strtoul takes whole as a port number and keeps only its low 16
// bits, so "99999" would quietly become 34463 and media would go to another port. Such texts must
// be plain decimal digits within the port range; service names are still left to the resolver.
void checkNumericPort(const std::string& port) {
    if (port.empty()) return;
    char* end = nullptr;
    std::strtoul(port.c_str(), &end, 10);
    if (end == port.c_str() || *end != '\0') return;
    unsigned long value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') throw SocketAddress::parsing_error();
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) throw SocketAddress::parsing_error();
    }
}

}  // namespace

const SocketAddressPtr SocketAddress::IPV4_ADDR_ANY = makeAny();

SocketAddressPtr SocketAddress::from(const std::string& text) {
    if (text.empty()) throw parsing_error();
    std::string host;
    std::string port;
    if (text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) throw parsing_error();
        host = text.substr(1, close - 1);
        const auto colon = text.find(':', close);
        if (colon != std::string::npos) port = text.substr(colon + 1);
    } else {
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) port = text.substr(colon + 1);
    }
    return from(host, port);
}

SocketAddressPtr SocketAddress::from(const std::string& host, const std::string& port) {
    checkNumericPort(port);
    return resolve(host, port, true);
}

SocketAddressPtr SocketAddress::fromHostname(const std::string& host) {
    return resolve(host, std::string(), false);
}

SocketAddressPtr SocketAddress::resolve(const std::string& host, const std::string& port, bool numeric) {
    // An empty node would make the resolver answer with the wildcard address.
    if (host.empty()) throw std::runtime_error(gai_strerror(EAI_NONAME));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    if (numeric) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &result);
    if (rc != 0) throw std::runtime_error(gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(result, freeaddrinfo);
    if (result == nullptr || result->ai_addr == nullptr) throw std::runtime_error(gai_strerror(EAI_NONAME));
    return from(*result->ai_addr);
}

SocketAddressPtr SocketAddress::from(const sockaddr& address) {
    auto created = std::shared_ptr<SocketAddress>(new SocketAddress());
    if (address.sa_family == AF_INET)
        std::memcpy(&created->m_storage, &address, sizeof(sockaddr_in));
    else if (address.sa_family == AF_INET6)
        std::memcpy(&created->m_storage, &address, sizeof(sockaddr_in6));
    else
        throw unknown_family_error();
    return created;
}

socklen_t SocketAddress::length() const {
    return family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void SocketAddress::copyTo(sockaddr* target) const {
    std::memcpy(target, &m_storage, length());
}

uint16_t SocketAddress::port() const {
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(m_storage).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(m_storage).sin_port);
}

uint32_t SocketAddress::ipv4() const {
    if (family() != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in&>(m_storage).sin_addr.s_addr;
}

std::string SocketAddress::ip() const {
    char host[128];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&m_storage), length(), host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        throw std::runtime_error("error formatting address");
    return host;
}

std::string SocketAddress::format() const {
    std::string text = "[" + ip() + "]";
    if (port() != 0) text += ":" + std::to_string(port());
    return text;
}

SocketAddressPtr SocketAddress::setPort(uint16_t newPort) const {
    auto copy = std::shared_ptr<SocketAddress>(new SocketAddress(*this));
    if (family() == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(copy->m_storage).sin6_port = htons(newPort);
    else
        reinterpret_cast<sockaddr_in&>(copy->m_storage).sin_port = htons(newPort);
    return copy;
}

SocketAddressPtr SocketAddress::getBestSource() const {
    NetlinkSocket routing;
    sockaddr_storage source{};
    routing.bestSource(reinterpret_cast<const sockaddr&>(m_storage), reinterpret_cast<sockaddr&>(source));
    return from(reinterpret_cast<const sockaddr&>(source))->setPort(0);
}

bool operator==(const SocketAddress& a, const SocketAddress& b) {
    if (a.family() != b.family() || a.port() != b.port()) return false;
    if (a.family() == AF_INET) return a.ipv4() == b.ipv4();
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a.m_storage);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b.m_storage);
    return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

bool IsPrivateNetwork(uint32_t address) {
    const uint32_t host = ntohl(address);
    return (host & 0xFF000000u) == 0x0A000000u      // 10.0.0.0/8
           || (host & 0xFFF00000u) == 0xAC100000u   // 172.16.0.0/12
           || (host & 0xFFFF0000u) == 0xC0A80000u;  // 192.168.0.0/16
}

}  // namespace quorvant::util
