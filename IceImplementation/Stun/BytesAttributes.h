#pragma once

#include <string>
#include <vector>

#include "Attribute.h"

// Attributes whose value is an opaque run of bytes, padded with zeros on the wire.
class BytesAttribute : public Attribute {
  public:
    explicit BytesAttribute(uint16_t type) : Attribute(type) {}

    uint16_t GetDataLength() const override { return static_cast<uint16_t>(m_value.size()); }
    std::vector<unsigned char> Encode() override;
    void DecodeAttributeBody(const unsigned char* value, uint16_t length) override;

    bool Equals(const BytesAttribute& other) const {
        return GetAttributeType() == other.GetAttributeType() && m_value == other.m_value;
    }
    using Attribute::Equals;

  protected:
    std::vector<unsigned char> Value() const {
        return std::vector<unsigned char>(m_value.begin(), m_value.end());
    }
    void SetValue(const std::vector<unsigned char>& value) { m_value.assign(value.begin(), value.end()); }

    // Held as a string: the short values of a connectivity check (a user name of two fragments, a product
    // name) then live inside the attribute instead of in an allocation of their own.
    std::string m_value;
};

class UsernameAttribute : public BytesAttribute {
  public:
    static const char* const NAME;
    UsernameAttribute() : BytesAttribute(USERNAME) {}
    std::string GetName() const override { return NAME; }
    void SetUsername(const std::string& username) { m_value = username; }
    std::string GetUsername() const { return m_value; }
};

class RealmAttribute : public BytesAttribute {
  public:
    static const char* const NAME;
    RealmAttribute() : BytesAttribute(REALM) {}
    std::string GetName() const override { return NAME; }
    void SetRealm(const std::vector<unsigned char>& realm) { SetValue(realm); }
    std::vector<unsigned char> GetRealm() const { return Value(); }
};

class NonceAttribute : public BytesAttribute {
  public:
    static const char* const NAME;
    NonceAttribute() : BytesAttribute(NONCE) {}
    std::string GetName() const override { return NAME; }
    void SetNonce(const std::vector<unsigned char>& nonce) { SetValue(nonce); }
    std::vector<unsigned char> GetNonce() const { return Value(); }
};

class SoftwareAttribute : public BytesAttribute {
  public:
    SoftwareAttribute() : BytesAttribute(SOFTWARE) {}
    std::string GetName() const override { return "SOFTWARE"; }
    void SetSoftware(const std::vector<unsigned char>& software) { SetValue(software); }
    std::vector<unsigned char> GetSoftware() const { return Value(); }
};
