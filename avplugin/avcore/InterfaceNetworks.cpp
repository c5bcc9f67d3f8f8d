/*
 * Tells whether a host lies on a network this machine is directly attached to, by comparing
 * leading address bits. InterfaceNetworks reads the system's interface list and has PrefixOf turn
 * each netmask into a bit count. WithinNetwork compares one address with one such entry, and
 * OnInterfaceNetwork tries a parsed host against all of them. Nothing is cached between calls.
 */
#include "InterfaceNetworks.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace quorvant::util {

namespace {

// The address bytes of an IPv4 or IPv6 socket address; empty for another family.
std::span<const uint8_t> AddressBytes(const sockaddr_storage& storage) {
    // The span points into the caller's storage, which must outlive it. The bytes are in network
    // order, so the most significant bits come first, as prefix matching needs.
    if (storage.ss_family == AF_INET)
        return {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(storage).sin_addr), 4};
    if (storage.ss_family == AF_INET6)
        return {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr),
                16};
    return {};
}

// The number of leading one bits of an interface's netmask.
unsigned PrefixOf(const sockaddr* mask, int family) {
    if (mask == nullptr) return 0;
    sockaddr_storage storage{};
    std::memcpy(&storage, mask, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    // AddressBytes chooses by this field, so the interface address's family is set here whatever
    // the mask carried in its own.
    storage.ss_family = static_cast<sa_family_t>(family);
    unsigned prefix = 0;
    for (const uint8_t byte : AddressBytes(storage)) {
        const auto ones = static_cast<unsigned>(std::countl_one(byte));
        prefix += ones;
        // The first byte with a zero bit ends the prefix: mask bytes 255, 255, 240, 0 count 8 + 8
        // + 4 = 20.
        if (ones < 8) break;
    }
    return prefix;
}

}  // namespace

bool WithinNetwork(const SocketAddress& address, const InterfaceNetwork& network) {
    if (!network.address || address.family() != network.address->family()) return false;
    sockaddr_storage theirs{}, ours{};
    address.copyTo(reinterpret_cast<sockaddr*>(&theirs));
    network.address->copyTo(reinterpret_cast<sockaddr*>(&ours));
    const std::span<const uint8_t> a = AddressBytes(theirs), n = AddressBytes(ours);
    if (a.empty() || a.size() != n.size()) return false;
    // A prefix of 20 compares two whole bytes and then the upper four bits of the third with mask
    // 0xF0. A prefix of 0 compares nothing and matches each address of the same family.
    unsigned left = network.prefix;
    for (std::size_t i = 0; i < a.size() && left > 0; ++i) {
        const unsigned bits = left < 8 ? left : 8;
        const auto mask = static_cast<uint8_t>(0xFFu << (8 - bits));
        if ((a[i] & mask) != (n[i] & mask)) return false;
        left -= bits;
    }
    return true;
}

std::vector<InterfaceNetwork> InterfaceNetworks() {
    std::vector<InterfaceNetwork> networks;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return networks;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // The system may list an interface without an address, so the pointer is tested before its
        // family is read.
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        networks.push_back({SocketAddress::from(*i->ifa_addr)->setPort(0), PrefixOf(i->ifa_netmask, family)});
    }
    ::freeifaddrs(list);
    return networks;
}

bool OnInterfaceNetwork(const std::string& host) {
    SocketAddressPtr address;
    try {
        address = SocketAddress::from(host, "");
    } catch (const std::exception&) {
        return false;
    }
    // The interfaces are listed afresh on each call, so a network that came up or went away since
    // the last call is taken into account.
    for (const InterfaceNetwork& network : InterfaceNetworks()) {
        if (WithinNetwork(*address, network)) return true;
    }
    return false;
}

}  // namespace quorvant::util
