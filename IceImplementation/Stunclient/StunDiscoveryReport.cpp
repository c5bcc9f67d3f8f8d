/*
 * Defines the result texts and the report's printing and comparison. The type is kept as text, so
 * two reports agree when their texts and public addresses do.
 */
#include "StunDiscoveryReport.h"

// These strings are built during static initialisation, so a static object in another source file
// must not rely on them in its constructor.
const std::string StunDiscoveryReport::UNKNOWN = "Unknown Network Configuration";
const std::string StunDiscoveryReport::OPEN_INTERNET = "Open Internet Configuration";
const std::string StunDiscoveryReport::UDP_BLOCKING_FIREWALL = "UDP Blocking Firewall";
const std::string StunDiscoveryReport::SYMMETRIC_UDP_FIREWALL = "Symmetric UDP Firewall";
const std::string StunDiscoveryReport::FULL_CONE_NAT = "Full Cone NAT";
const std::string StunDiscoveryReport::SYMMETRIC_NAT = "Symmetric NAT";
const std::string StunDiscoveryReport::RESTRICTED_CONE_NAT = "Restricted Cone NAT";
const std::string StunDiscoveryReport::PORT_RESTRICTED_CONE_NAT = "Port Restricted Cone NAT";

// The public address is not part of this text.
std::string StunDiscoveryReport::ToString() const {
    return "The detected network configuration is: " + m_natType + "\n";
}

bool StunDiscoveryReport::Equals(StunDiscoveryReport& other) {
    if (&other == this) return true;
    if (m_natType != other.m_natType) return false;
    TransportAddress* a = m_publicAddress.get();
    TransportAddress* b = other.m_publicAddress.get();
    // Two missing addresses are equal; one missing address is not equal to a present one.
    if (a == nullptr || b == nullptr) return a == b;
    return a->Equals(*b);
}
