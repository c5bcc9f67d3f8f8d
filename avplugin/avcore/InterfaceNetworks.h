#pragma once
// The networks this host reaches directly: each address of an interface that is up, with the length
// of its prefix. The call leg checks a peer's private address only when it lies within one of them:
// a peer off our networks lies in another home behind another NAT. One on them may too, since every
// home router hands out the same ranges, which only a check answered there rules out.

#include <string>
#include <vector>

#include "SocketAddress.h"

namespace quorvant::util {

struct InterfaceNetwork {
    SocketAddressPtr address;
    unsigned prefix = 0;
};

// Whether `address` lies within `network`: the same family and the first `prefix` bits equal.
bool WithinNetwork(const SocketAddress& address, const InterfaceNetwork& network);

// IPv4 and IPv6 networks of the interfaces that are up, loopback included; empty when the system
// does not list them.
std::vector<InterfaceNetwork> InterfaceNetworks();

// Whether the numeric host `host` lies within the network of one of this host's interfaces; false
// for a text that is no numeric address.
bool OnInterfaceNetwork(const std::string& host);

}  // namespace quorvant::util
