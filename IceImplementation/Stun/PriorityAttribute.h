#pragma once

#include "Attribute.h"

// PRIORITY of the candidate a connectivity check would create.
class PriorityAttribute : public Attribute {
  public:
    PriorityAttribute() : Attribute(PRIORITY) {}

    uint16_t GetDataLength() const override { return 4; }
    std::string GetName() const override { return "PRIORITY"; }
    std::vector<unsigned char> Encode() override;
    // Reads the 32-bit value sign-extended, so 2^31 and above read back negative.
    void DecodeAttributeBody(const unsigned char* value, uint16_t length) override;
    // Throws "Could not decode the specified binary array." unless the value has 4 bytes.
    static void CheckValue(const unsigned char*, uint16_t length) { RequireLength(length, 4); }

    bool Equals(const PriorityAttribute& other) const;
    using Attribute::Equals;

    // Accepts 1 to 2^31 - 1; throws "Priority must be between 0 and (2**31 - 1)" otherwise.
    void SetPriority(int64_t priority);
    int64_t GetPriority() const { return m_priority; }

  private:
    int64_t m_priority = 0;
};
