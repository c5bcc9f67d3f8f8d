/*
 * Carries the result of a discovery from the code that runs the tests to the caller. A report
 * starts as unknown with no address, and the discovery fills in each part as it learns it, so a
 * caller can meet a report that has an address but no known type.
 */
#pragma once

#include <string>

#include "CQvtSmartPtr.h"
#include "Object.h"
#include "TransportAddress.h"

// The outcome of a NAT-type discovery: one of eight fixed texts and the public address.
class StunDiscoveryReport : public Object {
  public:
    static const std::string UNKNOWN;
    static const std::string OPEN_INTERNET;
    static const std::string UDP_BLOCKING_FIREWALL;
    static const std::string SYMMETRIC_UDP_FIREWALL;
    static const std::string FULL_CONE_NAT;
    static const std::string SYMMETRIC_NAT;
    static const std::string RESTRICTED_CONE_NAT;
    static const std::string PORT_RESTRICTED_CONE_NAT;

    StunDiscoveryReport() : m_natType(UNKNOWN) {}
    ~StunDiscoveryReport() override = default;

    std::string GetNatType() const { return m_natType; }
    // Takes any text without checking it; callers pass one of the constants above, and comparisons
    // depend on the exact wording.
    void SetNatType(const std::string& type) { m_natType = type; }
    // Empty until a mapped address has been stored.
    CQvtSmartPtr<TransportAddress, false> GetPublicAddress() const { return m_publicAddress; }
    void SetPublicAddress(const CQvtSmartPtr<TransportAddress, false>& address) { m_publicAddress = address; }
    std::string ToString() const override;
    bool Equals(StunDiscoveryReport& other);

  private:
    std::string m_natType;
    CQvtSmartPtr<TransportAddress, false> m_publicAddress;
};
