/*
 * Models yes-or-no facts in a message: the type number says it all, so the classes have no fields
 * of their own and differ only in type and name.
 */
#pragma once

#include "Attribute.h"

// Attributes whose presence is their whole meaning; any received body is ignored.
class FlagAttribute : public Attribute {
  public:
    explicit FlagAttribute(uint16_t type) : Attribute(type) {}

    std::vector<unsigned char> Encode() override;
    // Accepts a body of any length without throwing; encoding the attribute again writes none.
    void DecodeAttributeBody(const unsigned char*, uint16_t) override {}

    bool Equals(const FlagAttribute& other) const {
        return GetAttributeType() == other.GetAttributeType() && GetDataLength() == other.GetDataLength();
    }
    using Attribute::Equals;
};

class UseCandidateAttribute : public FlagAttribute {
  public:
    UseCandidateAttribute() : FlagAttribute(USE_CANDIDATE) {}
    std::string GetName() const override { return "USE-CANDIDATE"; }
};

class XorOnlyAttribute : public FlagAttribute {
  public:
    XorOnlyAttribute() : FlagAttribute(XOR_ONLY) {}
    std::string GetName() const override { return "XOR-ONLY"; }
};
