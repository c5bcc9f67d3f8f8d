#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "Attribute.h"
#include "CQvtSmartPtr.h"
#include "Object.h"

class CredentialsLookup;

// A STUN message: header fields and the ordered attribute list, with the codec for both directions.
class Message : public Object {
  public:
    static constexpr uint32_t MAGIC_COOKIE = 0x2112A442;
    static constexpr uint16_t HEADER_LENGTH = 20;
    static constexpr size_t TRANSACTION_ID_LENGTH = 12;

    static constexpr uint16_t BINDING_REQUEST = 0x0001;
    static constexpr uint16_t BINDING_SUCCESS_RESPONSE = 0x0101;
    static constexpr uint16_t BINDING_ERROR_RESPONSE = 0x0111;

    ~Message() override = default;

    std::string ToString() const override;
    // 0 request, 1 response, 2 indication.
    virtual int GetType() const = 0;
    virtual void SetMessageType(uint16_t type) { m_messageType = type; }

    uint16_t GetMessageType() const { return m_messageType; }
    std::string GetName() const;

    // Empty until set.
    std::vector<unsigned char> GetTransactionID() const {
        return m_hasTransactionID ? std::vector<unsigned char>(m_transactionID.begin(), m_transactionID.end())
                                  : std::vector<unsigned char>();
    }
    // Throws "Invalid transaction id" unless given exactly 12 bytes.
    void SetTransactionID(const std::vector<unsigned char>& id);
    void SetTransactionID(const unsigned char* id);

    // Replaces an attribute of the same type, which moves to the end. Throws when the presence table
    // forbids the type (only for messages marked with m_checkPresentity).
    void AddAttribute(const CQvtSmartPtr<Attribute, false>& attribute);
    CQvtSmartPtr<Attribute, false> GetAttribute(uint16_t type) const;
    bool ContainsAttribute(uint16_t type) const;
    CQvtSmartPtr<Attribute, false> RemoveAttribute(uint16_t type);
    void GetAttributes(std::list<CQvtSmartPtr<Attribute, false>>& out) const;
    int GetAttributeCount() const;
    uint16_t GetDataLength() const;

    int GetAttributePresentity(uint16_t attributeType) const;
    // Throws "A mandatory attribute is missing!".
    void ValidateAttributePresentity() const;

    // Adds SOFTWARE and FINGERPRINT as the process properties ask, places MESSAGE-INTEGRITY and
    // FINGERPRINT last and encodes. `keys` signs MESSAGE-INTEGRITY; it may be null for unsigned messages.
    std::vector<unsigned char> Encode(CredentialsLookup* keys);

    bool Equals(const Message& other) const;

    // Decodes the message at `offset`; throws std::runtime_error when the bytes are no valid message.
    // Only FINGERPRINT may follow MESSAGE-INTEGRITY (anything else there is ignored, as it is unsigned),
    // and the first of repeated attributes counts.
    static CQvtSmartPtr<Message, false> Decode(const std::vector<unsigned char>& bytes, uint16_t offset,
                                               uint16_t length);

    static bool IsRequestType(uint16_t type) { return (type & 0x0110) == 0x0000; }
    static bool IsIndicationType(uint16_t type) { return (type & 0x0110) == 0x0010; }
    static bool IsSuccessResponseType(uint16_t type) { return (type & 0x0110) == 0x0100; }
    static bool IsErrorResponseType(uint16_t type) { return (type & 0x0110) == 0x0110; }
    static bool IsResponseType(uint16_t type) { return (type & 0x0100) == 0x0100; }

    static bool ValidateFingerprint(const Attribute* fingerprint, const std::vector<unsigned char>& bytes,
                                    int offset, int length);
    // FINGERPRINT is checked over the message bytes before it; throws "Wrong value in FINGERPRINT".
    static void PerformAttributeSpecificActions(const Attribute& attribute,
                                                const std::vector<unsigned char>& bytes, int messageOffset,
                                                int attributePosition);

    // Set only on requests whose attributes must follow the presence table; no SOFTWARE is added then.
    bool m_checkPresentity = false;

  protected:
    Message() = default;

  private:
    // One attribute in the message's order. A received one is known by its type and where its value lies
    // in the kept copy of the message; its object is made the first time anyone asks for it, since a
    // check's receiver reads two or three of its seven attributes.
    struct Slot {
        uint16_t type;
        uint16_t length;
        uint32_t valueAt;  // in m_received
        CQvtSmartPtr<Attribute, false> object;
    };

    void PrepareForEncoding();
    std::vector<unsigned char> EncodeAttributes(CredentialsLookup* keys);
    // The slot's attribute, made from the received bytes if need be; the caller holds m_attributeLock.
    const CQvtSmartPtr<Attribute, false>& Materialize(Slot& slot) const;
    void MaterializeAll() const;
    // The bytes of the message, validated the way decoding the attributes one by one would.
    void DecodeAttributes(const std::vector<unsigned char>& bytes, uint16_t offset, uint16_t bodyLength);

    uint16_t m_messageType = 0;
    std::array<unsigned char, TRANSACTION_ID_LENGTH> m_transactionID{};
    bool m_hasTransactionID = false;
    // Room for the attribute list and the received bytes of a connectivity check or its response inside
    // the message, so decoding one allocates nothing but the message; a longer one takes its room from
    // the heap.
    static constexpr size_t kInlineAttributes = 8;
    static constexpr size_t kInlineReceived = 256;
    alignas(Slot) std::byte m_attributeRoom[kInlineAttributes * sizeof(Slot) + kInlineReceived];
    std::pmr::monotonic_buffer_resource m_attributeArena{m_attributeRoom, sizeof m_attributeRoom};
    // Objects of received attributes are filled in under the lock by the const readers.
    mutable std::pmr::vector<Slot> m_attributes{&m_attributeArena};
    // The decoded message from its first byte; empty for a message built here.
    std::pmr::vector<unsigned char> m_received{&m_attributeArena};
    // Where the message started in the bytes it was decoded from, so attributes report their place there.
    uint16_t m_receivedAt = 0;
    mutable std::mutex m_attributeLock;
};

class Request : public Message {
  public:
    Request() = default;
    int GetType() const override { return 0; }
    // Throws "It is not a valid request type."
    void SetMessageType(uint16_t type) override;
};

class Response : public Message {
  public:
    Response() = default;
    int GetType() const override { return 1; }
    // Throws "This is not a valid response type."
    void SetMessageType(uint16_t type) override;
    bool IsSuccessResponse() const { return IsSuccessResponseType(GetMessageType()); }
    bool IsErrorResponse() const { return IsErrorResponseType(GetMessageType()); }
};

class Indication : public Message {
  public:
    Indication() = default;
    int GetType() const override { return 2; }
    // Throws "is not a valid indication type."
    void SetMessageType(uint16_t type) override;
};
