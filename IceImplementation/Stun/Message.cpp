/*
 * Builds, encodes and parses STUN messages around one list of attribute slots. Decoding copies the
 * message, checks the attributes it keeps and notes where each value lies; the object is made when
 * a reader first needs it, under the lock that also guards the list. Encoding moves
 * MESSAGE-INTEGRITY and FINGERPRINT to the end, checks for mandatory attributes and writes the
 * slots in list order, so those two are computed over finished bytes. Presence rules, when
 * switched on, are looked up by message type and attribute type.
 */
#include "Message.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "AttributeDecoder.h"
#include "AttributeEquality.h"
#include "AttributeFactory.h"
#include "ContentDependentAttribute.h"
#include "FingerprintAttribute.h"
#include "QvtBoolean.h"
#include "StunBytes.h"
#include "System.h"

using namespace stunbytes;

namespace {

// Read straight from the property table by the encoder; the stack's readers share these keys.
const char* const kSoftwareKey = "Pellorin.SOFTWARE";
const char* const kAlwaysSignKey = "Pellorin.ALWAYS_SIGN";

// Gives -1 for a type without a column, which GetAttributePresentity turns into "optional".
// ALLOCATE-RESPONSE (0x0103) is such a type, so no attribute is refused there.
int PresenceColumn(uint16_t messageType) {
    switch (messageType) {
        case 0x0001:
            return 0;
        case 0x0101:
            return 1;
        case 0x0111:
            return 2;
        case 0x0002:
            return 3;
        case 0x0102:
            return 4;
        case 0x0112:
            return 5;
        case 0x0003:
            return 6;
        case 0x0004:
            return 7;
        case 0x0009:
            return 8;
        case 0x0016:
            return 9;
        case 0x0017:
            return 10;
        default:
            return -1;
    }
}

// 0 not allowed, 1 conditional, 2 optional, 3 mandatory; columns as in PresenceColumn.
const unsigned char* PresenceRow(uint16_t attributeType) {
    // The 3 in column 1 makes MAPPED-ADDRESS mandatory in a binding response (0x0101); the zeros
    // refuse it in the other ten types.
    static const unsigned char mappedAddress[11] = {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static const unsigned char responseAddress[11] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static const unsigned char username[11] = {2, 2, 0, 0, 3, 0, 2, 2, 2, 0, 0};
    static const unsigned char password[11] = {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0};
    static const unsigned char integrity[11] = {2, 2, 0, 0, 0, 0, 2, 2, 2, 0, 0};
    static const unsigned char errorCode[11] = {0, 0, 3, 0, 0, 3, 0, 0, 0, 0, 0};
    // AddAttribute acts on 0 and ValidateAttributePresentity on 3. Both treat 1 and 2 alike, so
    // "conditional" is not enforced by either.
    static const unsigned char unknownAttributes[11] = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0};
    static const unsigned char reflectedFrom[11] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static const unsigned char software[11] = {0, 2, 2, 0, 2, 2, 2, 2, 2, 2, 0};
    static const unsigned char alternateServer[11] = {2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0};
    static const unsigned char realmNonce[11] = {2, 0, 0, 0, 3, 0, 2, 2, 2, 0, 0};
    // For attribute types without a row of their own, FINGERPRINT among them: optional, except in
    // the two indications of columns 9 and 10.
    static const unsigned char other[11] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0};
    switch (attributeType) {
        case Attribute::MAPPED_ADDRESS:
        case Attribute::SOURCE_ADDRESS:
        case Attribute::CHANGED_ADDRESS:
        case Attribute::XOR_MAPPED_ADDRESS:
            return mappedAddress;
        case Attribute::RESPONSE_ADDRESS:
        case Attribute::CHANGE_REQUEST:
        case Attribute::XOR_ONLY:
            return responseAddress;
        case Attribute::USERNAME:
            return username;
        case Attribute::PASSWORD:
            return password;
        case Attribute::MESSAGE_INTEGRITY:
            return integrity;
        case Attribute::ERROR_CODE:
            return errorCode;
        case Attribute::UNKNOWN_ATTRIBUTES:
            return unknownAttributes;
        case Attribute::REFLECTED_FROM:
            return reflectedFrom;
        case Attribute::SOFTWARE:
            return software;
        case Attribute::ALTERNATE_SERVER:
            return alternateServer;
        case Attribute::REALM:
        case Attribute::NONCE:
            return realmNonce;
        default:
            return other;
    }
}

// Size on the wire, padding included: a 5-byte value takes 4 + 8 = 12 bytes. GetDataLength and
// EncodeAttributes both use it, so their totals agree.
size_t EncodedSize(const Attribute& attribute) {
    return Attribute::HEADER_LENGTH + Padded(attribute.GetDataLength());
}

// In STUN's numbering the bits 0x0100 and 0x0010 give the class: 0x0001 is a request, 0x0016 an
// indication, 0x0101 and 0x0111 are responses. What is neither request nor indication is made a
// Response here.
CQvtSmartPtr<Message, false> NewMessageOfClass(uint16_t type) {
    CQvtSmartPtr<Message, false> owner;
    if (Message::IsRequestType(type)) {
        owner = MakeQvtSmartPtr<Request>();
    } else if (Message::IsIndicationType(type)) {
        owner = MakeQvtSmartPtr<Indication>();
    } else {
        owner = MakeQvtSmartPtr<Response>();
    }
    owner->SetMessageType(type);
    return owner;
}

}  // namespace

std::string Message::GetName() const {
    switch (m_messageType) {
        case 0x0001:
            return "BINDING-REQUEST";
        case 0x0101:
            return "BINDING-RESPONSE";
        case 0x0111:
            return "BINDING-ERROR-RESPONSE";
        case 0x0002:
            return "SHARED-SECRET-REQUEST";
        case 0x0102:
            return "SHARED-SECRET-RESPONSE";
        case 0x0112:
            return "SHARED-SECRET-ERROR-RESPONSE";
        case 0x0003:
            return "ALLOCATE-REQUEST";
        case 0x0103:
            return "ALLOCATE-RESPONSE";
        case 0x0113:
            return "ALLOCATE-ERROR-RESPONSE";
        case 0x0004:
            return "REFRESH-REQUEST";
        case 0x0104:
            return "REFRESH-RESPONSE";
        case 0x0114:
            return "REFRESH-ERROR-RESPONSE";
        case 0x0008:
            return "CREATE-PERMISSION-REQUEST";
        case 0x0108:
            return "CREATE-PERMISSION-RESPONSE";
        case 0x0118:
            return "CREATE-PERMISSION-ERROR-RESPONSE";
        case 0x0016:
            return "SEND-INDICATION";
        case 0x0017:
            return "DATA-INDICATION";
        default:
            return "UNKNOWN-MESSAGE";
    }
}

// Takes the attribute lock twice through the two getters, so it must not be called with that lock
// held. GetDataLength also builds the attribute objects not yet made.
std::string Message::ToString() const {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", m_messageType);
    std::string text = GetName() + "(0x" + hex + ")[attrib.count=" + std::to_string(GetAttributeCount()) +
                       " len=" + std::to_string(GetDataLength());
    if (m_hasTransactionID) {
        text += " tranID=";
        for (unsigned char b : m_transactionID) {
            std::snprintf(hex, sizeof hex, "%x", b);
            text += hex;
        }
    }
    return text + "]";
}

void Message::SetTransactionID(const std::vector<unsigned char>& id) {
    if (id.size() != TRANSACTION_ID_LENGTH) {
        throw std::runtime_error("Invalid transaction id");
    }
    std::copy(id.begin(), id.end(), m_transactionID.begin());
    m_hasTransactionID = true;
}

// No size can be checked here, so the caller must guarantee TRANSACTION_ID_LENGTH readable bytes.
// Decode does so by first requiring a whole header.
void Message::SetTransactionID(const unsigned char* id) {
    if (id == nullptr) {
        throw std::runtime_error("Invalid transaction id");
    }
    std::copy_n(id, TRANSACTION_ID_LENGTH, m_transactionID.begin());
    m_hasTransactionID = true;
}

// A null attribute is ignored, and one that the presence rules forbid throws before the list is
// touched.
void Message::AddAttribute(const CQvtSmartPtr<Attribute, false>& attribute) {
    const Attribute* added = attribute.get();
    if (added == nullptr) {
        return;
    }
    if (GetAttributePresentity(added->GetAttributeType()) == 0) {
        throw std::runtime_error("The attribute " + added->GetName() + " is not allowed in a " + GetName());
    }
    std::lock_guard<std::mutex> hold(m_attributeLock);
    const uint16_t type = added->GetAttributeType();
    // The list holds one slot per type. A replaced attribute is erased and the new one goes to the
    // end, so adding a type again changes its place in the encoded message.
    auto same = std::find_if(m_attributes.begin(), m_attributes.end(),
                             [type](const Slot& slot) { return slot.type == type; });
    if (same != m_attributes.end()) {
        m_attributes.erase(same);
    }
    if (m_attributes.empty()) {
        m_attributes.reserve(kInlineAttributes);
    }
    // Offset and length stay 0 because the object is already there, and Materialize reads them
    // only for a slot without one.
    m_attributes.push_back(Slot{type, 0, 0, attribute});
}

// Call only with m_attributeLock held: it writes to the slot, even from const methods. The object
// is built once and then reused, so changes a caller makes to it are seen by later readers and by
// the encoder.
const CQvtSmartPtr<Attribute, false>& Message::Materialize(Slot& slot) const {
    if (!slot.object) {
        // The last argument is where the attribute starts in the buffer given to Decode, while
        // valueAt counts from the start of the message. For the first attribute of a message at
        // offset 0, valueAt is 24 and the argument is 20.
        slot.object = AttributeDecoder::DecodeValue(slot.type, m_received.data() + slot.valueAt, slot.length,
                                                    m_receivedAt + slot.valueAt - Attribute::HEADER_LENGTH);
    }
    return slot.object;
}

void Message::MaterializeAll() const {
    for (Slot& slot : m_attributes) {
        Materialize(slot);
    }
}

CQvtSmartPtr<Attribute, false> Message::GetAttribute(uint16_t type) const {
    std::lock_guard<std::mutex> hold(m_attributeLock);
    for (Slot& slot : m_attributes) {
        if (slot.type == type) {
            return Materialize(slot);
        }
    }
    return CQvtSmartPtr<Attribute, false>();
}

// Answers from the slot's type alone, so no object is built for the question.
bool Message::ContainsAttribute(uint16_t type) const {
    std::lock_guard<std::mutex> hold(m_attributeLock);
    return std::any_of(m_attributes.begin(), m_attributes.end(),
                       [type](const Slot& slot) { return slot.type == type; });
}

CQvtSmartPtr<Attribute, false> Message::RemoveAttribute(uint16_t type) {
    std::lock_guard<std::mutex> hold(m_attributeLock);
    for (auto it = m_attributes.begin(); it != m_attributes.end(); ++it) {
        if (it->type == type) {
            // Built and copied before the erase: Materialize returns a reference into the slot,
            // which the next line destroys.
            CQvtSmartPtr<Attribute, false> removed = Materialize(*it);
            m_attributes.erase(it);
            return removed;
        }
    }
    return CQvtSmartPtr<Attribute, false>();
}

void Message::GetAttributes(std::list<CQvtSmartPtr<Attribute, false>>& out) const {
    std::lock_guard<std::mutex> hold(m_attributeLock);
    out.clear();
    for (Slot& slot : m_attributes) {
        out.push_back(Materialize(slot));
    }
}

int Message::GetAttributeCount() const {
    std::lock_guard<std::mutex> hold(m_attributeLock);
    return static_cast<int>(m_attributes.size());
}

uint16_t Message::GetDataLength() const {
    std::lock_guard<std::mutex> hold(m_attributeLock);
    size_t length = 0;
    for (Slot& slot : m_attributes) {
        // The size is asked of the object and not read from the slot, whose length is 0 for added
        // attributes and out of date once a decoded one is changed.
        length += EncodedSize(*Materialize(slot));
    }
    return static_cast<uint16_t>(length);
}

// With the checks off, everything counts as optional, so AddAttribute refuses nothing and
// validation has nothing to look for.
int Message::GetAttributePresentity(uint16_t attributeType) const {
    if (!m_checkPresentity) {
        return 2;
    }
    const int column = PresenceColumn(m_messageType);
    return column < 0 ? 2 : PresenceRow(attributeType)[column];
}

// With the checks on, a binding response (0x0101) without MAPPED-ADDRESS fails here. The lock is
// taken anew by each ContainsAttribute call, so the caller must not hold it.
void Message::ValidateAttributePresentity() const {
    if (!m_checkPresentity) {
        return;
    }
    for (uint16_t type = 0x0001; type <= 0x000A; ++type) {
        if (GetAttributePresentity(type) == 3 && !ContainsAttribute(type)) {
            throw std::runtime_error("A mandatory attribute is missing!");
        }
    }
}

// Leaves the order as other attributes, SOFTWARE if it is added, MESSAGE-INTEGRITY, FINGERPRINT.
// The first of the last two covers only what precedes it, and FINGERPRINT must cover the integrity
// value as well. Running it again gives the same order, since both are taken out and put back.
void Message::PrepareForEncoding() {
    CQvtSmartPtr<Attribute, false> integrity = RemoveAttribute(Attribute::MESSAGE_INTEGRITY);
    CQvtSmartPtr<Attribute, false> fingerprint = RemoveAttribute(Attribute::FINGERPRINT);
    const std::string software = System::GetProperty(kSoftwareKey);
    // A SOFTWARE attribute already on the message wins over the property, and the property is not
    // used while presence checks are on.
    if (!ContainsAttribute(Attribute::SOFTWARE) && !software.empty() && !m_checkPresentity) {
        AddAttribute(AttributeFactory::CreateSoftwareAttribute(
            std::vector<unsigned char>(software.begin(), software.end())));
    }
    if (integrity) {
        AddAttribute(integrity);
    }
    // Despite the name of the key, this adds a FINGERPRINT and not a MESSAGE-INTEGRITY.
    if (!fingerprint && QvtBoolean::GetBoolean(kAlwaysSignKey)) {
        fingerprint = AttributeFactory::CreateFingerprintAttribute();
    }
    if (fingerprint) {
        AddAttribute(fingerprint);
    }
}

// Changes the message as well as reading it: a SOFTWARE or FINGERPRINT added during preparation
// stays on it afterwards. `keys` may be null when there is no MESSAGE-INTEGRITY.
std::vector<unsigned char> Message::Encode(CredentialsLookup* keys) {
    PrepareForEncoding();
    ValidateAttributePresentity();
    if (!m_hasTransactionID) {
        throw std::runtime_error("Invalid transaction id");
    }
    return EncodeAttributes(keys);
}

std::vector<unsigned char> Message::EncodeAttributes(CredentialsLookup* keys) {
    std::lock_guard<std::mutex> hold(m_attributeLock);
    // The loops below use slot.object directly, so each slot needs its object first.
    MaterializeAll();
    size_t total = 0;
    for (const Slot& slot : m_attributes) {
        total += EncodedSize(*slot.object);
    }
    // Keeps header and body together within 16 bits: the body may have at most 65535 - 20 = 65515
    // bytes. The buffer starts out as zeros, which later serve as padding.
    if (total > 0xFFFF - HEADER_LENGTH) {
        throw std::runtime_error("The message is too long to encode");
    }
    Bytes buffer(HEADER_LENGTH + total, 0);
    Put16(buffer, 0, m_messageType);
    Put32(buffer, 4, MAGIC_COOKIE);
    std::copy(m_transactionID.begin(), m_transactionID.end(), buffer.begin() + 8);

    // `position` is where the next attribute starts in the buffer. `running` counts body bytes up
    // to the end of the current one.
    size_t position = HEADER_LENGTH;
    size_t running = 0;
    for (const Slot& slot : m_attributes) {
        const CQvtSmartPtr<Attribute, false>& a = slot.object;
        const size_t size = EncodedSize(*a);
        running += size;
        Bytes encoded;
        // Only MESSAGE-INTEGRITY and FINGERPRINT depend on the content; asking the others for the interface
        // would cost a failed cross-cast each.
        const uint16_t type = a->GetAttributeType();
        auto* dependent = (type == Attribute::MESSAGE_INTEGRITY || type == Attribute::FINGERPRINT)
                              ? dynamic_cast<ContentDependentAttribute*>(a.get())
                              : nullptr;
        if (dependent != nullptr) {
            // The value covers the header with a length that ends at this attribute.
            Put16(buffer, 2, static_cast<uint16_t>(running));
            // Only the first `position` bytes are covered. With a 12-byte attribute in front of a
            // 24-byte MESSAGE-INTEGRITY, the length field says 36 while 32 bytes are signed: the
            // 20-byte header and the 12.
            encoded = dependent->Encode(keys, buffer, 0, static_cast<int>(position));
        } else {
            encoded = a->Encode();
        }
        // Copies no more than the size reserved for the attribute, so a longer result cannot run
        // into the next one or past the buffer; a shorter one leaves zeros behind it.
        std::copy_n(encoded.begin(), std::min(encoded.size(), size),
                    buffer.begin() + static_cast<long>(position));
        position += size;
    }
    // Written last, since the field may still hold the shorter length used for MESSAGE-INTEGRITY,
    // or nothing at all when neither dependent attribute is present.
    Put16(buffer, 2, static_cast<uint16_t>(total));
    return buffer;
}

// Transaction IDs are not compared. Only this message's attributes are walked; an extra one in
// `other` shows in the length instead, as it adds at least 4 bytes.
bool Message::Equals(const Message& other) const {
    if (m_messageType != other.m_messageType || GetDataLength() != other.GetDataLength()) {
        return false;
    }
    std::list<CQvtSmartPtr<Attribute, false>> mine;
    // The list is copied out so that the two messages' locks are not held together; a.Equals(b)
    // and b.Equals(a) on two threads cannot block each other.
    GetAttributes(mine);
    for (const auto& a : mine) {
        CQvtSmartPtr<Attribute, false> theirs = other.GetAttribute(a->GetAttributeType());
        if (!theirs || !AttributesEqual(*a, *theirs)) {
            return false;
        }
    }
    return true;
}

bool Message::ValidateFingerprint(const Attribute* fingerprint, const std::vector<unsigned char>& bytes,
                                  int offset, int length) {
    const auto* received = dynamic_cast<const FingerprintAttribute*>(fingerprint);
    // True for a null pointer and for an attribute of another class alike, so both count as not
    // matching.
    if (received == nullptr) {
        return false;
    }
    return received->ChecksumMatches(bytes, offset, length);
}

void Message::PerformAttributeSpecificActions(const Attribute& attribute,
                                              const std::vector<unsigned char>& bytes, int messageOffset,
                                              int attributePosition) {
    if (attribute.GetAttributeType() != Attribute::FINGERPRINT) {
        return;
    }
    // Both positions count from the start of `bytes`; their difference is the number of message
    // bytes in front of the attribute. DecodeAttributes does not come through here but checks the
    // raw value itself.
    if (!ValidateFingerprint(&attribute, bytes, messageOffset, attributePosition - messageOffset)) {
        throw std::runtime_error("Wrong value in FINGERPRINT");
    }
}

CQvtSmartPtr<Message, false> Message::Decode(const std::vector<unsigned char>& bytes, uint16_t offset,
                                             uint16_t length) {
    // `length` counts from the start of `bytes`, not from `offset`. A message of 20 + 8 bytes at
    // offset 4 needs a length of at least 32.
    const size_t available = std::min<size_t>(length, bytes.size());
    if (bytes.empty() || available < static_cast<size_t>(offset) + HEADER_LENGTH) {
        throw std::runtime_error("The given binary array is not a valid StunMessage");
    }
    const uint16_t type = Get16(bytes, offset);
    const uint16_t bodyLength = Get16(bytes, offset + 2u);
    // The check above makes sure this subtraction does not go under zero. Bytes beyond the
    // declared body are allowed and are not looked at.
    if (available - offset - HEADER_LENGTH < bodyLength) {
        throw std::runtime_error("The given binary array does not seem to contain a whole StunMessage");
    }
    CQvtSmartPtr<Message, false> owner = NewMessageOfClass(type);
    // The message is not shared yet, so its list is filled without the lock.
    owner->SetTransactionID(bytes.data() + offset + 8);
    owner->DecodeAttributes(bytes, offset, bodyLength);
    return owner;
}

void Message::DecodeAttributes(const std::vector<unsigned char>& bytes, uint16_t offset,
                               uint16_t bodyLength) {
    const unsigned char* const start = bytes.data() + offset;
    // Positions below count from the start of the message, so they hold for the caller's buffer
    // through `start` and for the copy in m_received.
    const size_t end = HEADER_LENGTH + static_cast<size_t>(bodyLength);
    // Sized, then copied in one go: the allocator-aware copy would go byte by byte.
    m_received.resize(end);
    std::memcpy(m_received.data(), start, end);
    m_receivedAt = offset;
    m_attributes.reserve(kInlineAttributes);

    size_t position = HEADER_LENGTH;
    bool signedPartEnded = false;
    while (position < end) {
        // Every attribute, padding aside, must lie inside the declared message.
        if (end - position < Attribute::HEADER_LENGTH) {
            throw std::runtime_error(Attribute::DECODE_ERROR);
        }
        const uint16_t attributeType = Get16(start + position);
        const uint16_t valueLength = Get16(start + position + 2);
        // Subtracting from `end` cannot wrap, as the check above left room for the attribute
        // header.
        if (end - position - Attribute::HEADER_LENGTH < valueLength) {
            throw std::runtime_error(Attribute::DECODE_ERROR);
        }
        const size_t here = position;
        // May pass `end` when the last attribute comes without its padding: with a 9-byte body
        // holding a 5-byte value, `end` is 29 and position becomes 32. The loop condition then
        // stops before end - position is computed again.
        position += Attribute::HEADER_LENGTH + Padded(valueLength);

        // Nothing after MESSAGE-INTEGRITY is signed, so an on-path party could have appended it; only the
        // FINGERPRINT that legitimately follows is read. Of repeated attributes the first counts.
        if ((signedPartEnded && attributeType != Attribute::FINGERPRINT) ||
            std::any_of(m_attributes.begin(), m_attributes.end(),
                        [attributeType](const Slot& slot) { return slot.type == attributeType; })) {
            // Comes before the value is checked, so a malformed attribute that would be ignored
            // anyway does not make the whole message fail.
            continue;
        }
        // The value is refused now for whatever would make its attribute fail to decode later.
        const unsigned char* value = start + here + Attribute::HEADER_LENGTH;
        AttributeDecoder::CheckValue(attributeType, value, valueLength);
        // `here` is the attribute's own start, so the checksum covers the header as received and
        // everything before the FINGERPRINT.
        if (attributeType == Attribute::FINGERPRINT &&
            !FingerprintAttribute::ValueMatches(value, start, here)) {
            throw std::runtime_error("Wrong value in FINGERPRINT");
        }
        // Only the place of the value is kept, with an empty pointer that tells Materialize to
        // build the object from m_received. The caller's buffer is not needed after decoding.
        m_attributes.push_back(Slot{attributeType, valueLength,
                                    static_cast<uint32_t>(here + Attribute::HEADER_LENGTH),
                                    CQvtSmartPtr<Attribute, false>()});
        // Set only after the slot is stored, so MESSAGE-INTEGRITY itself is kept and the skipping
        // begins with what follows it.
        if (attributeType == Attribute::MESSAGE_INTEGRITY) {
            signedPartEnded = true;
        }
    }
}

// The check comes before the base class stores the type, so a refused type leaves the old one in
// place. Response and Indication work the same way.
void Request::SetMessageType(uint16_t type) {
    if (!IsRequestType(type)) {
        throw std::runtime_error("It is not a valid request type.");
    }
    Message::SetMessageType(type);
}

void Response::SetMessageType(uint16_t type) {
    if (!IsResponseType(type)) {
        throw std::runtime_error("This is not a valid response type.");
    }
    Message::SetMessageType(type);
}

void Indication::SetMessageType(uint16_t type) {
    if (!IsIndicationType(type)) {
        throw std::runtime_error("is not a valid indication type.");
    }
    Message::SetMessageType(type);
}
