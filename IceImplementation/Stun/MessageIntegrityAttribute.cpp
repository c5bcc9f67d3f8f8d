/*
 * Signs and verifies STUN messages with HMAC-SHA1 over the bytes that precede the integrity
 * attribute. Encode picks a key by message class, hashes the given range and stores the digest;
 * Verify recomputes the digest for a received attribute and compares. Both, like
 * CalculateHmacSha1, go through a per-thread KeyedHmac that derives its states again only when the
 * key changes. A received value of the wrong size is kept separately from a real digest, and
 * m_hasDigest tells which of the two is valid.
 */
#include "MessageIntegrityAttribute.h"

// SHA-1's low-level interface is the one whose state can be copied by value, which is what
// keeping a keyed state per key needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "CredentialsLookup.h"
#include "Message.h"
#include "StunBytes.h"

const char* const MessageIntegrityAttribute::NAME = "MESSAGE_INTEGRITY";

namespace {

const char* const kHmacError = "Could not create HMAC-SHA1 request encoding: ";

// The sign tests come first because a negative int cast to size_t would turn huge. Adding after
// the casts keeps two large ints from overflowing. With size 100 and offset 20, length 80 passes
// and 81 fails.
bool RangeInside(size_t size, int offset, int length) {
    return offset >= 0 && length >= 0 && static_cast<size_t>(offset) + static_cast<size_t>(length) <= size;
}

// HMAC-SHA1 (RFC 2104) whose padded key blocks are hashed once per key: both the inner and the
// outer state are kept, so a message costs the compressions of its own bytes and one for the
// outer hash.
class KeyedHmac {
  public:
    KeyedHmac() = default;
    // Without copies, the key and its states stay in the one object whose destructor wipes them.
    KeyedHmac(const KeyedHmac&) = delete;
    KeyedHmac& operator=(const KeyedHmac&) = delete;
    ~KeyedHmac() { Forget(); }

    // m_keyed tells "no key yet" from an empty key; without it a fresh object would match an empty
    // key and hash from zeroed states. Sizes are compared first because CRYPTO_memcmp reads
    // key.size() bytes from both sides.
    bool HasKey(const std::vector<unsigned char>& key) const {
        return m_keyed && m_key.size() == key.size() &&
               CRYPTO_memcmp(m_key.data(), key.data(), key.size()) == 0;
    }

    void SetKey(const std::vector<unsigned char>& key) {
        Forget();
        unsigned char block[SHA_CBLOCK] = {};
        // A key over 64 bytes is replaced by its 20-byte SHA-1, and a shorter result is padded
        // with the zeros already in block. A key of exactly 64 bytes is used unchanged.
        if (key.size() > SHA_CBLOCK) {
            SHA1(key.data(), key.size(), block);
        } else {
            std::copy(key.begin(), key.end(), block);
        }
        unsigned char pad[SHA_CBLOCK];
        // Both pads are made from block, so it must stay intact until the second loop. A key byte
        // 0x01 gives 0x37 for the inner pad and 0x5d for the outer.
        for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
        SHA1_Init(&m_inner);
        SHA1_Update(&m_inner, pad, sizeof pad);
        for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
        SHA1_Init(&m_outer);
        SHA1_Update(&m_outer, pad, sizeof pad);
        OPENSSL_cleanse(pad, sizeof pad);
        OPENSSL_cleanse(block, sizeof block);
        // This copy can throw. As Forget cleared m_keyed and it is set only afterwards, the next
        // HasKey then fails and the states are derived again.
        m_key = key;
        m_keyed = true;
    }

    // Starts a message from a copy of the inner state, leaving m_inner reusable. It must precede
    // Update, and be called again after each Final, which wipes m_message.
    void Begin() { m_message = m_inner; }
    void Update(const unsigned char* data, size_t length) { SHA1_Update(&m_message, data, length); }
    // The digest buffer first receives the inner hash, which feeds the outer one, and is then
    // overwritten with the result.
    void Final(unsigned char digest[SHA_DIGEST_LENGTH]) {
        SHA1_Final(digest, &m_message);
        m_message = m_outer;
        SHA1_Update(&m_message, digest, SHA_DIGEST_LENGTH);
        SHA1_Final(digest, &m_message);
        OPENSSL_cleanse(&m_message, sizeof m_message);
    }

  private:
    void Forget() {
        OPENSSL_cleanse(&m_inner, sizeof m_inner);
        OPENSSL_cleanse(&m_outer, sizeof m_outer);
        // The bytes are wiped before clear(), which only resets the size and would leave them in
        // the buffer.
        if (!m_key.empty()) OPENSSL_cleanse(m_key.data(), m_key.size());
        m_key.clear();
        m_keyed = false;
    }

    SHA_CTX m_inner{}, m_outer{}, m_message{};
    std::vector<unsigned char> m_key;
    bool m_keyed = false;
};

// A connectivity check is signed and checked with the same password over and over, so each
// thread keeps the states of the last key it used. The engine returned is ready for a message.
KeyedHmac& KeyedForThread(const std::vector<unsigned char>& key) {
    thread_local KeyedHmac cache;
    if (!cache.HasKey(key)) cache.SetKey(key);
    cache.Begin();
    return cache;
}

void Digest(const std::vector<unsigned char>& key, const unsigned char* data, size_t length,
            unsigned char* digest) {
    KeyedHmac& hmac = KeyedForThread(key);
    hmac.Update(data, length);
    hmac.Final(digest);
}

}  // namespace

// A digest depends on the message bytes and a key, and this signature supplies neither.
std::vector<unsigned char> MessageIntegrityAttribute::Encode() {
    throw std::runtime_error(
        "ContentDependentAttributes should be encoded through the contend-dependent encode method");
}

void MessageIntegrityAttribute::DecodeAttributeBody(const unsigned char* value, uint16_t length) {
    // A short or long value is kept as it came; it can never verify, since a digest has 20 bytes.
    m_hasDigest = (length == DATA_LENGTH);
    if (m_hasDigest) {
        std::copy_n(value, DATA_LENGTH, m_digest.begin());
        m_otherContent.clear();
    } else {
        // m_digest may still hold an older value here, so readers must check m_hasDigest first.
        m_otherContent.assign(value, value + length);
    }
}

// Hashes the content as given, without adjusting the header's length field. Verify assumes a
// length that ends with this attribute, so the caller must have written that length already.
std::vector<unsigned char> MessageIntegrityAttribute::Encode(CredentialsLookup* keys,
                                                             const std::vector<unsigned char>& content,
                                                             int offset, int length) {
    if (content.size() < 2) {
        throw std::runtime_error(std::string(kHmacError) + "no message header");
    }
    const uint16_t messageType = stunbytes::Get16(content, 0);
    std::vector<unsigned char> key;
    if (keys != nullptr) {
        // Requests are signed with the remote key and responses, success or error, with the local
        // one. An indication such as 0x0011 matches neither branch, so like a null lookup it ends
        // in the "No key" exception below.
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
        Digest(key, content.data() + offset, static_cast<size_t>(length), digest.data());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(kHmacError) + e.what());
    }
    // Members change only after hashing has succeeded, so a failed signing leaves the previous
    // value in place.
    m_digest = digest;
    m_otherContent.clear();
    m_hasDigest = true;
    auto b = stunbytes::Header(GetAttributeType(), DATA_LENGTH, DATA_LENGTH);
    std::copy(m_digest.begin(), m_digest.end(), b.begin() + HEADER_LENGTH);
    return b;
}

std::vector<unsigned char> MessageIntegrityAttribute::GetHmacSha1Content() const {
    return m_hasDigest ? std::vector<unsigned char>(m_digest.begin(), m_digest.end()) : m_otherContent;
}

bool MessageIntegrityAttribute::Equals(const MessageIntegrityAttribute& other) const {
    return GetAttributeType() == other.GetAttributeType() && GetDataLength() == other.GetDataLength() &&
           GetHmacSha1Content() == other.GetHmacSha1Content();
}

// Hashes the range exactly as it stands, with no length substitution, and accepts an empty key,
// unlike Encode and Verify.
std::vector<unsigned char> MessageIntegrityAttribute::CalculateHmacSha1(
    const std::vector<unsigned char>& content, int offset, int length,
    const std::vector<unsigned char>& key) {
    if (!RangeInside(content.size(), offset, length)) {
        throw std::runtime_error(std::string(kHmacError) + "range outside the message");
    }
    try {
        std::vector<unsigned char> digest(SHA_DIGEST_LENGTH);
        Digest(key, content.data() + offset, static_cast<size_t>(length), digest.data());
        return digest;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(kHmacError) + e.what());
    }
}

bool MessageIntegrityAttribute::Verify(const std::vector<unsigned char>& bytes, int messageOffset,
                                       const MessageIntegrityAttribute& received,
                                       const std::vector<unsigned char>& key) {
    const int location = received.GetLocationInMessage();
    // Requiring a full 20-byte header before the attribute also keeps covered - 4 below from
    // wrapping around.
    if (key.empty() || !received.m_hasDigest || messageOffset < 0 || location < messageOffset + 20 ||
        !RangeInside(bytes.size(), messageOffset, location - messageOffset)) {
        return false;
    }
    try {
        // The signer's length field ended at this attribute; hash the received bytes with that length in
        // place of the received one, without copying the message.
        const size_t start = static_cast<size_t>(messageOffset);
        const size_t covered = static_cast<size_t>(location - messageOffset);
        // Adds this attribute's 24 bytes (4 header, 20 digest) and drops the 20-byte message
        // header, which STUN's length excludes. For an attribute 80 bytes into the message this is
        // 84, even if the received field says 92 because an 8-byte FINGERPRINT follows.
        const size_t signedLength = covered + 24 - 20;
        // The length field has 16 bits, so a larger value would be truncated when split into two
        // bytes.
        if (signedLength > 0xFFFF) {
            return false;
        }
        const unsigned char lengthField[2] = {static_cast<unsigned char>(signedLength >> 8),
                                              static_cast<unsigned char>(signedLength)};
        KeyedHmac& hmac = KeyedForThread(key);
        // The pieces are the type, the substituted length and everything from the magic cookie up
        // to the attribute: 2, 2 and 76 bytes in the 80-byte case.
        hmac.Update(bytes.data() + start, 2);
        hmac.Update(lengthField, 2);
        hmac.Update(bytes.data() + start + 4, covered - 4);
        unsigned char digest[DATA_LENGTH];
        hmac.Final(digest);
        return CRYPTO_memcmp(digest, received.m_digest.data(), DATA_LENGTH) == 0;
    } catch (const std::exception&) {
        return false;
    }
}
