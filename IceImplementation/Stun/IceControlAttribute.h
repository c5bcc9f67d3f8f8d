/*
 * Holds the number that ICE agents compare when both claim the same role. One class serves both
 * roles: the flag given to the constructor picks the attribute type and the name, and the two
 * derived classes just fix that flag.
 */
#pragma once

#include "Attribute.h"

// ICE-CONTROLLING / ICE-CONTROLLED with the agent's tie-breaker.
class IceControlAttribute : public Attribute {
  public:
    explicit IceControlAttribute(bool controlling)
        : Attribute(controlling ? ICE_CONTROLLING : ICE_CONTROLLED), m_controlling(controlling) {}

    uint16_t GetDataLength() const override { return 8; }
    std::string GetName() const override { return m_controlling ? "ICE-CONTROLLING" : "ICE-CONTROLLED"; }
    std::vector<unsigned char> Encode() override;
    void DecodeAttributeBody(const unsigned char* value, uint16_t length) override;
    // Throws "Could not decode the specified binary array." unless the value has 8 bytes.
    static void CheckValue(const unsigned char*, uint16_t length) { RequireLength(length, 8); }

    bool Equals(const IceControlAttribute& other) const;
    using Attribute::Equals;

    // Signed here, although ICE treats the tie-breaker as an unsigned number: one with its top bit
    // set reads as negative, while its bits are encoded unchanged.
    void SetTieBreaker(int64_t value) { m_tieBreaker = value; }
    int64_t GetTieBreaker() const { return m_tieBreaker; }

  private:
    int64_t m_tieBreaker = 0;
    // Has no setter, so it keeps agreeing with the type given to the base class.
    bool m_controlling;
};

class IceControllingAttribute : public IceControlAttribute {
  public:
    IceControllingAttribute() : IceControlAttribute(true) {}
};

class IceControlledAttribute : public IceControlAttribute {
  public:
    IceControlledAttribute() : IceControlAttribute(false) {}
};
