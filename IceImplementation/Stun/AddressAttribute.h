#pragma once

#include "Attribute.h"
#include "TransportAddress.h"

// MAPPED-ADDRESS and the other address-carrying attributes. Only IPv4 addresses are ever held; a received
// value of another family is kept as an attribute without an address, so nobody reads a wrong one.
class AddressAttribute : public Attribute {
  public:
    static constexpr unsigned char ADDRESS_FAMILY_IPV4 = 0x01;
    static constexpr unsigned char ADDRESS_FAMILY_IPV6 = 0x02;

    explicit AddressAttribute(uint16_t type);

    uint16_t GetDataLength() const override;
    std::string GetName() const override;
    std::vector<unsigned char> Encode() override;
    void DecodeAttributeBody(const unsigned char* value, uint16_t length) override;
    // Throws "Could not decode the specified binary array." for a value too short for its family.
    static void CheckValue(const unsigned char* value, uint16_t length);

    static bool IsTypeValid(uint16_t type);
    // Throws "is not a valid address attribute!" for a type outside the address codes.
    void SetAttributeType(uint16_t type);

    bool Equals(const AddressAttribute& other) const;
    using Attribute::Equals;

    CQvtSmartPtr<TransportAddress, false> GetAddress() const { return m_address; }
    void SetAddress(const CQvtSmartPtr<TransportAddress, false>& address);
    uint16_t GetPort() const;
    unsigned char GetFamily() const { return m_family; }
    std::vector<unsigned char> GetAddressBytes() const;

  protected:
    CQvtSmartPtr<TransportAddress, false> m_address;
    unsigned char m_family = ADDRESS_FAMILY_IPV4;
};

class MappedAddressAttribute : public AddressAttribute {
  public:
    static const char* const NAME;
    MappedAddressAttribute() : AddressAttribute(MAPPED_ADDRESS) {}
};

class ResponseAddressAttribute : public AddressAttribute {
  public:
    static const char* const NAME;
    ResponseAddressAttribute() : AddressAttribute(RESPONSE_ADDRESS) {}
};

class SourceAddressAttribute : public AddressAttribute {
  public:
    static const char* const NAME;
    SourceAddressAttribute() : AddressAttribute(SOURCE_ADDRESS) {}
};

class ChangedAddressAttribute : public AddressAttribute {
  public:
    static const char* const NAME;
    ChangedAddressAttribute() : AddressAttribute(CHANGED_ADDRESS) {}
};

class ReflectedFromAttribute : public AddressAttribute {
  public:
    static const char* const NAME;
    ReflectedFromAttribute() : AddressAttribute(REFLECTED_FROM) {}
};

class AlternateServerAttribute : public AddressAttribute {
  public:
    static const char* const NAME;
    AlternateServerAttribute() : AddressAttribute(ALTERNATE_SERVER) {}
};

// Holds the address in the XORed form that goes on the wire; the plain address comes back only with the
// transaction id of the message that carries it.
class XorMappedAddressAttribute : public AddressAttribute {
  public:
    static const char* const NAME;
    XorMappedAddressAttribute() : AddressAttribute(XOR_MAPPED_ADDRESS) {}
    explicit XorMappedAddressAttribute(uint16_t type) : AddressAttribute(type) {}

    static CQvtSmartPtr<TransportAddress, false> ApplyXor(
        const CQvtSmartPtr<TransportAddress, false>& address, const std::vector<unsigned char>& key);
    CQvtSmartPtr<TransportAddress, false> ApplyXor(const std::vector<unsigned char>& key) const;

    using AddressAttribute::GetAddress;
    using AddressAttribute::SetAddress;
    // Empty when the attribute holds no usable address.
    CQvtSmartPtr<TransportAddress, false> GetAddress(const std::vector<unsigned char>& transactionID) const;
    void SetAddress(const CQvtSmartPtr<TransportAddress, false>& address,
                    const std::vector<unsigned char>& transactionID);

  private:
    static std::vector<unsigned char> XorKey(const std::vector<unsigned char>& transactionID);
};
