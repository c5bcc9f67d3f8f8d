#pragma once
// The networks this host reaches directly: each address of an interface that is up, with the length
// of its prefix; and what a STUN server saw of two sides. The call leg asks both before it skips ICE
// for a peer with a private address: a peer off our networks may lie in another home behind another
// NAT, and so may one on them, since every home router hands out the same ranges; only the server's
// view of both sides tells one LAN from two.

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

// One socket as a STUN server saw it: the address the server answered (`seen`, a server-reflexive
// candidate's) and the socket's own address (`base`).
struct Reflection {
    std::string seen;
    std::string base;
};

// Whether what the STUN server saw puts two sides on one network: both behind one public address
// (one NAT before both), or both seen at their own addresses (no NAT between either and the server,
// so both lie in its routing domain). No reflection of either side is no evidence.
bool SeenOnOneNetwork(const std::vector<Reflection>& ours, const std::vector<Reflection>& theirs);

}  // namespace quorvant::util
