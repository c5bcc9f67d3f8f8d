#pragma once

#include "Attribute.h"

// ERROR-CODE: class, number and reason phrase of an error response.
class ErrorCodeAttribute : public Attribute {
  public:
    static const char* const NAME;

    ErrorCodeAttribute() : Attribute(ERROR_CODE) {}

    uint16_t GetDataLength() const override;
    std::string GetName() const override { return NAME; }
    std::vector<unsigned char> Encode() override;
    void DecodeAttributeBody(const unsigned char* value, uint16_t length) override;
    // Throws "Could not decode the specified binary array." for a value under 4 bytes and "not a valid
    // error number!" for a class or number of 100 or more.
    static void CheckValue(const unsigned char* value, uint16_t length);

    bool Equals(const ErrorCodeAttribute& other) const;
    using Attribute::Equals;

    // Both throw "not a valid error number!" for 100 or more.
    void SetErrorClass(unsigned char errorClass);
    void SetErrorNumber(unsigned char errorNumber);
    void SetErrorCode(uint16_t code);
    uint16_t GetErrorCode() const { return static_cast<uint16_t>(m_errorClass * 100 + m_errorNumber); }
    unsigned char GetErrorClass() const { return m_errorClass; }
    unsigned char GetErrorNumber() const { return m_errorNumber; }
    std::string GetReasonPhrase() const { return m_reasonPhrase; }
    void SetReasonPhrase(const std::string& phrase) { m_reasonPhrase = phrase; }

    static std::string GetDefaultReasonPhrase(uint16_t code);

  private:
    unsigned char m_errorClass = 0;
    unsigned char m_errorNumber = 0;
    std::string m_reasonPhrase;
};
