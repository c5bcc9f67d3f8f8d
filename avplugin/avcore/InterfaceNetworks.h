#pragma once
// The networks this host reaches directly: each address of an interface that is up, with the length
// of its prefix. The call leg asks them before it skips ICE for a peer with a private address: only a
// peer on one of them is surely on the same LAN; any other private address may lie in another home
// behind another NAT.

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
