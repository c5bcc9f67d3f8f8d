/*
 * Converts an error code and its phrase to the bytes of ERROR-CODE and back. The code is held as
 * two parts, hundreds and remainder, which travel in the third and fourth bytes of the value with
 * the phrase behind them. Encoding and decoding share that layout, and decoding stores the parts
 * through the same range-checking setters that callers use.
 */
#include "ErrorCodeAttribute.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "StunBytes.h"

const char* const ErrorCodeAttribute::NAME = "ERROR-CODE";

namespace {
const char* const kInvalidNumber = "not a valid error number!";
}

uint16_t ErrorCodeAttribute::GetDataLength() const {
    return static_cast<uint16_t>(4 + m_reasonPhrase.size());
}

std::vector<unsigned char> ErrorCodeAttribute::Encode() {
    const uint16_t length = GetDataLength();
    auto b = stunbytes::Header(GetAttributeType(), length, stunbytes::Padded(length));
    // The attribute header fills b[0] to b[3], so these are bytes 2 and 3 of the value, the same
    // places decoding reads. Code 420 is written as 4 and 20.
    b[6] = m_errorClass;
    b[7] = m_errorNumber;
    std::copy(m_reasonPhrase.begin(), m_reasonPhrase.end(), b.begin() + 8);
    return b;
}

// The length test has to stay ahead of the range test, which reads value[2] and value[3].
void ErrorCodeAttribute::CheckValue(const unsigned char* value, uint16_t length) {
    if (length < 4) {
        throw std::runtime_error(DECODE_ERROR);
    }
    if (value[2] >= 100 || value[3] >= 100) {
        throw std::runtime_error(kInvalidNumber);
    }
}

void ErrorCodeAttribute::DecodeAttributeBody(const unsigned char* value, uint16_t length) {
    // Checks both parts before either is stored, so a refused value leaves the attribute as it
    // was. It also keeps the subtraction of 4 below from going under zero.
    CheckValue(value, length);
    SetErrorClass(value[2]);
    SetErrorNumber(value[3]);
    const char* phrase = reinterpret_cast<const char*>(value + 4);
    const size_t available = length - 4u;
    // The phrase has no terminator on the wire, so the search is bounded by the bytes available.
    // It ends at the first zero byte: "Bad" followed by two zeros is kept as "Bad", and
    // GetDataLength then gives 7 although 9 bytes arrived.
    m_reasonPhrase.assign(phrase, strnlen(phrase, available));
}

// The phrase counts too, so two attributes with code 401 but different texts are not equal.
bool ErrorCodeAttribute::Equals(const ErrorCodeAttribute& other) const {
    return GetAttributeType() == other.GetAttributeType() && GetDataLength() == other.GetDataLength() &&
           m_errorClass == other.m_errorClass && m_errorNumber == other.m_errorNumber &&
           m_reasonPhrase == other.m_reasonPhrase;
}

void ErrorCodeAttribute::SetErrorClass(unsigned char errorClass) {
    if (errorClass >= 100) {
        throw std::runtime_error(kInvalidNumber);
    }
    m_errorClass = errorClass;
}

void ErrorCodeAttribute::SetErrorNumber(unsigned char errorNumber) {
    if (errorNumber >= 100) {
        throw std::runtime_error(kInvalidNumber);
    }
    m_errorNumber = errorNumber;
}

// Splits a code such as 420 into class 4 and number 20; GetErrorCode puts them together again as 4
// * 100 + 20.
void ErrorCodeAttribute::SetErrorCode(uint16_t code) {
    SetErrorClass(static_cast<unsigned char>(code / 100));
    SetErrorNumber(static_cast<unsigned char>(code % 100));
}

// Only looks the text up and leaves the attribute alone. A code without an entry gives "Unknown
// Error", not an empty string or an exception.
std::string ErrorCodeAttribute::GetDefaultReasonPhrase(uint16_t code) {
    switch (code) {
        case 400:
            return "(Bad Request): The request was malformed.  The client should not retry the request "
                   "without "
                   "modification from the previous attempt.";
        case 401:
            return "(Unauthorized): The Binding Request did not contain a MESSAGE-INTEGRITY attribute.";
        case 420:
            return "(Unknown Attribute): The server did not understand a mandatory attribute in the request.";
        case 430:
            return "(Stale Credentials): The Binding Request did contain a MESSAGE-INTEGRITY attribute, but "
                   "it used "
                   "a shared secret that has expired.  The client should obtain a new shared secret and try "
                   "again";
        case 431:
            return "(Integrity Check Failure): The Binding Request contained a MESSAGE-INTEGRITY attribute, "
                   "but the "
                   "HMAC failed verification. This could be a sign of a potential attack, or client "
                   "implementation "
                   "error.";
        case 432:
            return "(Missing Username): The Binding Request contained a MESSAGE-INTEGRITY attribute, but not "
                   "a "
                   "USERNAME attribute.  Both must be present for integrity checks.";
        case 433:
            return "(Use TLS): The Shared Secret request has to be sent over TLS, but was not received over "
                   "TLS.";
        case 500:
            return "(Server Error): The server has suffered a temporary error. The client should try again.";
        case 600:
            return "(Global Failure:) The server is refusing to fulfill the request. The client should not "
                   "retry.";
        default:
            return "Unknown Error";
    }
}
