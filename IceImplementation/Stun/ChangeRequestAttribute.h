#pragma once

#include "Attribute.h"

// CHANGE-REQUEST of classic NAT discovery: asks the server to answer from another address or port.
class ChangeRequestAttribute : public Attribute {
  public:
    static const char* const NAME;

    ChangeRequestAttribute() : Attribute(CHANGE_REQUEST) {}

    uint16_t GetDataLength() const override { return 4; }
    std::string GetName() const override { return NAME; }
    std::vector<unsigned char> Encode() override;
    void DecodeAttributeBody(const unsigned char* value, uint16_t length) override;
    // Throws "Could not decode the specified binary array." unless the value has 4 bytes.
    static void CheckValue(const unsigned char*, uint16_t length) { RequireLength(length, 4); }

    bool Equals(const ChangeRequestAttribute& other) const;
    using Attribute::Equals;

    void SetChangeIpFlag(bool value) { m_changeIp = value; }
    bool GetChangeIpFlag() const { return m_changeIp; }
    void SetChangePortFlag(bool value) { m_changePort = value; }
    bool GetChangePortFlag() const { return m_changePort; }

  private:
    bool m_changeIp = false;
    bool m_changePort = false;
};
