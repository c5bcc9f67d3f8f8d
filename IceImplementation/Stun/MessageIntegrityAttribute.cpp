#include "MessageIntegrityAttribute.h"

#include <cryptopp/hmac.h>
#include <cryptopp/secblock.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <stdexcept>

#include "CredentialsLookup.h"
#include "Message.h"
#include "StunBytes.h"

const char* const MessageIntegrityAttribute::NAME = "MESSAGE_INTEGRITY";

namespace {

const char* const kHmacError = "Could not create HMAC-SHA1 request encoding: ";

bool RangeInside(size_t size, int offset, int length)
{
    return offset >= 0 && length >= 0 && static_cast<size_t>(offset) + static_cast<size_t>(length) <= size;
}

// A connectivity check is signed and checked with the same password over and over, so each thread keeps
// an engine keyed with the last key it used, with the padded key already hashed in: every message then
// starts from a copy of that state instead of keying an engine and hashing the key block again. The
// engine returned is ready for a message.
CryptoPP::HMAC<CryptoPP::SHA1>& KeyedForThread(const std::vector<unsigned char>& key)
{
    struct Keyed {
        CryptoPP::HMAC<CryptoPP::SHA1> primed;
        CryptoPP::HMAC<CryptoPP::SHA1> hmac;
        CryptoPP::SecByteBlock key;
        bool keyed = false;
    };
    thread_local Keyed cache;
    if (!cache.keyed || cache.key.size() != key.size() ||
        !CryptoPP::VerifyBufsEqual(cache.key.data(), key.data(), key.size())) {
        cache.keyed = false;
        cache.primed.SetKey(key.data(), key.size());
        // An empty update hashes the inner key block, which every message begins with.
        cache.primed.Update(nullptr, 0);
        cache.key.Assign(key.data(), key.size());
        cache.keyed = true;
    }
    cache.hmac = cache.primed;
    return cache.hmac;
}

}  // namespace

std::vector<unsigned char> MessageIntegrityAttribute::Encode()
{
    throw std::runtime_error(
        "ContentDependentAttributes should be encoded through the contend-dependent encode method");
}

void MessageIntegrityAttribute::DecodeAttributeBody(const std::vector<unsigned char>& bytes, int offset,
                                                    uint16_t length)
{
    // A short or long value is kept as it came; it can never verify, since a digest has 20 bytes.
    m_hasDigest = (length == DATA_LENGTH);
    if (m_hasDigest) {
        std::copy_n(bytes.begin() + offset, DATA_LENGTH, m_digest.begin());
        m_otherContent.clear();
    } else {
        m_otherContent.assign(bytes.begin() + offset, bytes.begin() + offset + length);
    }
}

std::vector<unsigned char> MessageIntegrityAttribute::Encode(CredentialsLookup* keys,
                                                             const std::vector<unsigned char>& content, int offset,
                                                             int length)
{
    if (content.size() < 2) {
        throw std::runtime_error(std::string(kHmacError) + "no message header");
    }
    const uint16_t messageType = stunbytes::Get16(content, 0);
    std::vector<unsigned char> key;
    if (keys != nullptr) {
        if (Message::IsRequestType(messageType)) {
            key = keys->GetRemoteKey(m_username, m_media);
        } else if (Message::IsResponseType(messageType)) {
            key = keys->GetLocalKey(m_username);
        }
    }
    if (key.empty()) {
        throw std::runtime_error("No key to sign MESSAGE-INTEGRITY for user " + m_username);
    }
    if (!RangeInside(content.size(), offset, length)) {
        throw std::runtime_error(std::string(kHmacError) + "range outside the message");
    }
    std::array<unsigned char, DATA_LENGTH> digest;
    try {
        KeyedForThread(key).CalculateDigest(digest.data(), content.data() + offset, static_cast<size_t>(length));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(kHmacError) + e.what());
    }
    m_digest = digest;
    m_otherContent.clear();
    m_hasDigest = true;
    auto b = stunbytes::Header(GetAttributeType(), DATA_LENGTH, DATA_LENGTH);
    std::copy(m_digest.begin(), m_digest.end(), b.begin() + HEADER_LENGTH);
    return b;
}

std::vector<unsigned char> MessageIntegrityAttribute::GetHmacSha1Content() const
{
    return m_hasDigest ? std::vector<unsigned char>(m_digest.begin(), m_digest.end()) : m_otherContent;
}

bool MessageIntegrityAttribute::Equals(const MessageIntegrityAttribute& other) const
{
    return GetAttributeType() == other.GetAttributeType() && GetDataLength() == other.GetDataLength() &&
           GetHmacSha1Content() == other.GetHmacSha1Content();
}

std::vector<unsigned char> MessageIntegrityAttribute::CalculateHmacSha1(const std::vector<unsigned char>& content,
                                                                        int offset, int length,
                                                                        const std::vector<unsigned char>& key)
{
    if (!RangeInside(content.size(), offset, length)) {
        throw std::runtime_error(std::string(kHmacError) + "range outside the message");
    }
    try {
        std::vector<unsigned char> digest(CryptoPP::HMAC<CryptoPP::SHA1>::DIGESTSIZE);
        KeyedForThread(key).CalculateDigest(digest.data(), content.data() + offset, static_cast<size_t>(length));
        return digest;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(kHmacError) + e.what());
    }
}

bool MessageIntegrityAttribute::Verify(const std::vector<unsigned char>& bytes, int messageOffset,
                                       const MessageIntegrityAttribute& received,
                                       const std::vector<unsigned char>& key)
{
    const int location = received.GetLocationInMessage();
    if (key.empty() || !received.m_hasDigest || messageOffset < 0 || location < messageOffset + 20 ||
        !RangeInside(bytes.size(), messageOffset, location - messageOffset)) {
        return false;
    }
    try {
        // The signer's length field ended at this attribute; hash the received bytes with that length in
        // place of the received one, without copying the message.
        const size_t start = static_cast<size_t>(messageOffset);
        const size_t covered = static_cast<size_t>(location - messageOffset);
        const size_t signedLength = covered + 24 - 20;
        if (signedLength > 0xFFFF) {
            return false;
        }
        const unsigned char lengthField[2] = {static_cast<unsigned char>(signedLength >> 8),
                                              static_cast<unsigned char>(signedLength)};
        CryptoPP::HMAC<CryptoPP::SHA1>& hmac = KeyedForThread(key);
        hmac.Update(bytes.data() + start, 2);
        hmac.Update(lengthField, 2);
        hmac.Update(bytes.data() + start + 4, covered - 4);
        unsigned char digest[DATA_LENGTH];
        hmac.Final(digest);
        return CryptoPP::VerifyBufsEqual(digest, received.m_digest.data(), DATA_LENGTH);
    } catch (const std::exception&) {
        return false;
    }
}
