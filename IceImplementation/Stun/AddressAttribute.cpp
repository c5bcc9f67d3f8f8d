/*
 * Converts address-carrying STUN attributes to wire bytes and back, for IPv4 only. A received
 * value is length-checked by CheckValue, then DecodeAttributeBody records its family and, for
 * IPv4, builds the address that the getters and Encode read. Encode writes the stored address as
 * it stands, so XorMappedAddressAttribute has to store it already XORed. Its SetAddress and
 * GetAddress overloads that take a transaction id apply the same key, and the second XOR restores
 * the plain value.
 */
#include "AddressAttribute.h"

#include <stdexcept>

#include "StunBytes.h"

using namespace stunbytes;

const char* const MappedAddressAttribute::NAME = "MAPPED-ADDRESS";
const char* const ResponseAddressAttribute::NAME = "RESPONSE-ADDRESS";
const char* const SourceAddressAttribute::NAME = "SOURCE-ADDRESS";
const char* const ChangedAddressAttribute::NAME = "CHANGED-ADDRESS";
const char* const ReflectedFromAttribute::NAME = "REFLECTED-FROM";
const char* const AlternateServerAttribute::NAME = "ALTERNATE-SERVER";
const char* const XorMappedAddressAttribute::NAME = "XOR-MAPPED-ADDRESS";

namespace {
const char* const kInvalidType = "is not a valid address attribute!";
}

AddressAttribute::AddressAttribute(uint16_t type) : Attribute(type) {}

// Counts the value without its header: 4 bytes up to the end of the port, plus 16 address bytes
// for IPv6 or 4 otherwise.
uint16_t AddressAttribute::GetDataLength() const {
    return m_family == ADDRESS_FAMILY_IPV6 ? 20 : 8;
}

// Goes by the type code, not the C++ class, so an attribute whose type was changed reports the
// name of its new type.
std::string AddressAttribute::GetName() const {
    switch (GetAttributeType()) {
        case MAPPED_ADDRESS:
            return MappedAddressAttribute::NAME;
        case RESPONSE_ADDRESS:
            return ResponseAddressAttribute::NAME;
        case SOURCE_ADDRESS:
            return SourceAddressAttribute::NAME;
        case CHANGED_ADDRESS:
            return ChangedAddressAttribute::NAME;
        case REFLECTED_FROM:
            return ReflectedFromAttribute::NAME;
        case XOR_MAPPED_ADDRESS:
            return XorMappedAddressAttribute::NAME;
        case ALTERNATE_SERVER:
            return AlternateServerAttribute::NAME;
        default:
            return "UNKNOWN ATTRIBUTE";
    }
}

bool AddressAttribute::IsTypeValid(uint16_t type) {
    switch (type) {
        case MAPPED_ADDRESS:
        case RESPONSE_ADDRESS:
        case SOURCE_ADDRESS:
        case CHANGED_ADDRESS:
        case REFLECTED_FROM:
        case XOR_MAPPED_ADDRESS:
        case ALTERNATE_SERVER:
            return true;
        default:
            return false;
    }
}

void AddressAttribute::SetAttributeType(uint16_t type) {
    if (!IsTypeValid(type)) {
        throw std::runtime_error(kInvalidType);
    }
    Attribute::SetAttributeType(type);
}

std::vector<unsigned char> AddressAttribute::Encode() {
    // The constructor and the base-class setter accept any type, so it is checked again before
    // anything is written.
    if (!IsTypeValid(GetAttributeType())) {
        throw std::runtime_error(kInvalidType);
    }
    const TransportAddress* address = m_address.get();
    if (address == nullptr) {
        throw std::runtime_error("The address attribute " + GetName() + " holds no address");
    }
    // The value follows the 4-byte header: byte 5 is the family, bytes 6 and 7 the port, and the
    // address starts at byte 8.
    Bytes b = Header(GetAttributeType(), 8, 8);
    b[5] = ADDRESS_FAMILY_IPV4;
    Put16(b, 6, address->GetPort());
    const Bytes addressBytes = address->GetAddressBytes();
    std::copy(addressBytes.begin(), addressBytes.end(), b.begin() + 8);
    return b;
}

void AddressAttribute::CheckValue(const unsigned char* value, uint16_t length) {
    // Family and port take up the first 4 bytes in either family. A family other than the two
    // below passes with any length from 4 up, and decoding then leaves the attribute without an
    // address.
    if (length < 4) {
        throw std::runtime_error(DECODE_ERROR);
    }
    if (value[1] == ADDRESS_FAMILY_IPV6) {
        RequireLength(length, 20);
    } else if (value[1] == ADDRESS_FAMILY_IPV4) {
        RequireLength(length, 8);
    }
}

void AddressAttribute::DecodeAttributeBody(const unsigned char* value, uint16_t length) {
    // Has to come first: the reads below reach value[7] with no check of their own.
    CheckValue(value, length);
    m_family = value[1];
    // Drops the address of an earlier decode, which would otherwise survive next to a family it
    // does not belong to.
    m_address = CQvtSmartPtr<TransportAddress, false>();
    // An IPv6 value is kept as an unusable attribute: the stack carries no IPv6 address.
    if (m_family != ADDRESS_FAMILY_IPV4) {
        return;
    }
    m_address = NewOwned<TransportAddress>(value + 4, Get16(value + 2), Transport::UDP);
}

bool AddressAttribute::Equals(const AddressAttribute& other) const {
    if (GetAttributeType() != other.GetAttributeType() || GetDataLength() != other.GetDataLength() ||
        m_family != other.m_family) {
        return false;
    }
    const TransportAddress* theirs = other.m_address.get();
    if (theirs == nullptr) {
        return true;
    }
    const TransportAddress* mine = m_address.get();
    return mine != nullptr && mine->Equals(*theirs);
}

void AddressAttribute::SetAddress(const CQvtSmartPtr<TransportAddress, false>& address) {
    m_address = address;
    // Makes an attribute that had decoded an IPv6 value an IPv4 one again, with data length 8.
    m_family = ADDRESS_FAMILY_IPV4;
}

// Zero means either no address or a real port 0. On a XorMappedAddressAttribute this is the XORed
// port, as GetAddressBytes gives the XORed bytes.
uint16_t AddressAttribute::GetPort() const {
    const TransportAddress* address = m_address.get();
    return address != nullptr ? address->GetPort() : 0;
}

std::vector<unsigned char> AddressAttribute::GetAddressBytes() const {
    const TransportAddress* address = m_address.get();
    return address != nullptr ? address->GetAddressBytes() : std::vector<unsigned char>();
}

CQvtSmartPtr<TransportAddress, false> XorMappedAddressAttribute::ApplyXor(
    const CQvtSmartPtr<TransportAddress, false>& address, const std::vector<unsigned char>& key) {
    const TransportAddress* plain = address.get();
    if (plain == nullptr || key.size() < 4) {
        return CQvtSmartPtr<TransportAddress, false>();
    }
    // With a key starting 21 12 A4 42, port 3478 (0x0D96) becomes 0x2C84, and address bytes C0 00
    // 02 01 become E1 12 A6 43.
    const uint16_t port = static_cast<uint16_t>(plain->GetPort() ^ Get16(key, 0));
    Bytes addressBytes = plain->GetAddressBytes();
    for (size_t i = 0; i < addressBytes.size(); ++i) {
        addressBytes[i] ^= key[i];
    }
    return NewOwned<TransportAddress>(addressBytes.data(), port, Transport::UDP);
}

CQvtSmartPtr<TransportAddress, false> XorMappedAddressAttribute::ApplyXor(
    const std::vector<unsigned char>& key) const {
    return ApplyXor(m_address, key);
}

// The key is the STUN magic cookie followed by the transaction id. A 4-byte address uses up only
// the cookie; the port takes the cookie's first two bytes.
std::vector<unsigned char> XorMappedAddressAttribute::XorKey(
    const std::vector<unsigned char>& transactionID) {
    Bytes key(4 + transactionID.size());
    Put32(key, 0, 0x2112A442);
    std::copy(transactionID.begin(), transactionID.end(), key.begin() + 4);
    return key;
}

CQvtSmartPtr<TransportAddress, false> XorMappedAddressAttribute::GetAddress(
    const std::vector<unsigned char>& transactionID) const {
    return ApplyXor(XorKey(transactionID));
}

// A null address passes through ApplyXor as an empty pointer, so the attribute ends up without an
// address and Encode throws.
void XorMappedAddressAttribute::SetAddress(const CQvtSmartPtr<TransportAddress, false>& address,
                                           const std::vector<unsigned char>& transactionID) {
    SetAddress(ApplyXor(address, XorKey(transactionID)));
}
