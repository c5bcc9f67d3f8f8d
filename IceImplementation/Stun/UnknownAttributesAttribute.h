#pragma once

#include "Attribute.h"

// UNKNOWN-ATTRIBUTES of a 420 answer: the comprehension-required codes the server did not understand.
class UnknownAttributesAttribute : public Attribute {
  public:
    static const char* const NAME;

    UnknownAttributesAttribute() : Attribute(UNKNOWN_ATTRIBUTES) {}

    uint16_t GetDataLength() const override;
    std::string GetName() const override { return NAME; }
    // An odd list repeats its first code so that the value fills whole words.
    std::vector<unsigned char> Encode() override;
    void DecodeAttributeBody(const unsigned char* value, uint16_t length) override;
    // Throws for a value of odd length.
    static void CheckValue(const unsigned char*, uint16_t length);

    bool Equals(const UnknownAttributesAttribute& other) const;
    using Attribute::Equals;

    void AddAttributeID(uint16_t code);
    bool Contains(uint16_t code) const;
    uint16_t GetAttribute(int index) const { return m_codes.at(static_cast<size_t>(index)); }
    int GetAttributeCount() const { return static_cast<int>(m_codes.size()); }
    std::vector<uint16_t> GetAttributes() const { return m_codes; }

  private:
    std::vector<uint16_t> m_codes;
};
