#pragma once

#include "Attribute.h"

// Any attribute type this stack has no class for; keeps the raw value.
class OptionalAttribute : public Attribute {
  public:
    explicit OptionalAttribute(uint16_t type) : Attribute(type) {}

    uint16_t GetDataLength() const override { return static_cast<uint16_t>(m_body.size()); }
    std::string GetName() const override { return "Unknown Attribute"; }
    std::vector<unsigned char> Encode() override;
    void DecodeAttributeBody(const unsigned char* value, uint16_t length) override;

    // The type is not compared: two unknown attributes with the same value are equal.
    bool Equals(const OptionalAttribute& other) const { return m_body == other.m_body; }
    using Attribute::Equals;

    std::vector<unsigned char> GetBody() const { return m_body; }
    void SetBody(const std::vector<unsigned char>& bytes, int offset, int length);

  private:
    std::vector<unsigned char> m_body;
};
