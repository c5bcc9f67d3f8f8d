#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CQvtSmartPtr.h"
#include "Object.h"

// One type-length-value record of a STUN message. Subclasses hold the decoded value; messages own their
// attributes through strong pointers.
class Attribute : public Object {
  public:
    static constexpr uint16_t MAPPED_ADDRESS = 0x0001;
    static constexpr uint16_t RESPONSE_ADDRESS = 0x0002;
    static constexpr uint16_t CHANGE_REQUEST = 0x0003;
    static constexpr uint16_t SOURCE_ADDRESS = 0x0004;
    static constexpr uint16_t CHANGED_ADDRESS = 0x0005;
    static constexpr uint16_t USERNAME = 0x0006;
    static constexpr uint16_t PASSWORD = 0x0007;
    static constexpr uint16_t MESSAGE_INTEGRITY = 0x0008;
    static constexpr uint16_t ERROR_CODE = 0x0009;
    static constexpr uint16_t UNKNOWN_ATTRIBUTES = 0x000A;
    static constexpr uint16_t REFLECTED_FROM = 0x000B;
    static constexpr uint16_t REALM = 0x0014;
    static constexpr uint16_t NONCE = 0x0015;
    static constexpr uint16_t XOR_MAPPED_ADDRESS = 0x0020;
    static constexpr uint16_t XOR_ONLY = 0x0021;
    static constexpr uint16_t PRIORITY = 0x0024;
    static constexpr uint16_t USE_CANDIDATE = 0x0025;
    static constexpr uint16_t SOFTWARE = 0x8022;
    static constexpr uint16_t ALTERNATE_SERVER = 0x8023;
    static constexpr uint16_t FINGERPRINT = 0x8028;
    static constexpr uint16_t ICE_CONTROLLED = 0x8029;
    static constexpr uint16_t ICE_CONTROLLING = 0x802A;
    static constexpr uint16_t UNKNOWN_OPTIONAL_ATTRIBUTE = 0x8000;

    static constexpr unsigned char HEADER_LENGTH = 4;

    // Text of every decoding failure, also when a value is too short or too long for its type.
    static const char* const DECODE_ERROR;

    explicit Attribute(uint16_t type) : m_attributeType(type) {}
    ~Attribute() override = default;

    virtual uint16_t GetDataLength() const { return 0; }
    virtual std::string GetName() const = 0;
    // Same type only; the per-class Equals overloads compare the values.
    virtual bool Equals(const Attribute& other) const { return m_attributeType == other.m_attributeType; }
    virtual std::vector<unsigned char> Encode() { return {}; }
    // Reads the `length` bytes of the value; the caller has checked that they are all there. Throws what
    // the class's CheckValue throws, for a class that has one.
    virtual void DecodeAttributeBody(const unsigned char* value, uint16_t length) = 0;

    uint16_t GetAttributeType() const { return m_attributeType; }
    void SetAttributeType(uint16_t type) { m_attributeType = type; }
    int32_t GetLocationInMessage() const { return m_locationInMessage; }
    void SetLocationInMessage(int32_t index) { m_locationInMessage = index; }

  protected:
    // Fixed-size values are refused when the declared length differs, so no reader strays past them.
    static void RequireLength(uint16_t length, uint16_t expected);

  private:
    uint16_t m_attributeType;
    int32_t m_locationInMessage = -1;
};
