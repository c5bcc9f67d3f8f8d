/*
 * Turns the type-length-value records of a STUN message into attribute objects. Decode checks the
 * bounds and reads the header, then DecodeValue finds the row for the type, lets it make an empty
 * attribute, and has that attribute parse the value. CheckValue uses the same row but runs only
 * its check function. The table and its index are built at compile time, so lookups share no
 * mutable state.
 */
#include "AttributeDecoder.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "AddressAttribute.h"
#include "BytesAttributes.h"
#include "ChangeRequestAttribute.h"
#include "ErrorCodeAttribute.h"
#include "FingerprintAttribute.h"
#include "FlagAttributes.h"
#include "IceControlAttribute.h"
#include "MessageIntegrityAttribute.h"
#include "OptionalAttribute.h"
#include "PriorityAttribute.h"
#include "StunBytes.h"
#include "UnknownAttributesAttribute.h"

namespace {

using Make = CQvtSmartPtr<Attribute, false> (*)();
using Check = void (*)(const unsigned char*, uint16_t);

// One allocation for the attribute and its counter block.
template <class T>
CQvtSmartPtr<Attribute, false> Owned() {
    return MakeQvtSmartPtr<T>();
}

// Needs its own function because OptionalAttribute is constructed with a type, which Owned does
// not pass. The type given here is a placeholder that DecodeValue overwrites with the received
// one.
CQvtSmartPtr<Attribute, false> OwnedOptional() {
    return MakeQvtSmartPtr<OptionalAttribute>(Attribute::UNKNOWN_OPTIONAL_ATTRIBUTE);
}

struct Row {
    uint16_t type;
    Make make;
    // Null where every value is accepted.
    Check check;
};

// The order of the rows does not matter, since lookups go through kRowIndex. A type without a row,
// such as PASSWORD, decodes as an OptionalAttribute. A new row needs a type whose low 15 bits are
// below kRangeSize, or RowOfType will not find it.
constexpr std::array kRows{
    Row{Attribute::MAPPED_ADDRESS, Owned<MappedAddressAttribute>, AddressAttribute::CheckValue},
    Row{Attribute::RESPONSE_ADDRESS, Owned<ResponseAddressAttribute>, AddressAttribute::CheckValue},
    Row{Attribute::CHANGE_REQUEST, Owned<ChangeRequestAttribute>, ChangeRequestAttribute::CheckValue},
    Row{Attribute::SOURCE_ADDRESS, Owned<SourceAddressAttribute>, AddressAttribute::CheckValue},
    Row{Attribute::CHANGED_ADDRESS, Owned<ChangedAddressAttribute>, AddressAttribute::CheckValue},
    Row{Attribute::USERNAME, Owned<UsernameAttribute>, nullptr},
    Row{Attribute::MESSAGE_INTEGRITY, Owned<MessageIntegrityAttribute>, nullptr},
    Row{Attribute::ERROR_CODE, Owned<ErrorCodeAttribute>, ErrorCodeAttribute::CheckValue},
    Row{Attribute::UNKNOWN_ATTRIBUTES, Owned<UnknownAttributesAttribute>,
        UnknownAttributesAttribute::CheckValue},
    Row{Attribute::REFLECTED_FROM, Owned<ReflectedFromAttribute>, AddressAttribute::CheckValue},
    Row{Attribute::REALM, Owned<RealmAttribute>, nullptr},
    Row{Attribute::NONCE, Owned<NonceAttribute>, nullptr},
    Row{Attribute::XOR_MAPPED_ADDRESS, Owned<XorMappedAddressAttribute>, AddressAttribute::CheckValue},
    Row{Attribute::XOR_ONLY, Owned<XorOnlyAttribute>, nullptr},
    Row{Attribute::PRIORITY, Owned<PriorityAttribute>, PriorityAttribute::CheckValue},
    Row{Attribute::USE_CANDIDATE, Owned<UseCandidateAttribute>, nullptr},
    Row{Attribute::SOFTWARE, Owned<SoftwareAttribute>, nullptr},
    Row{Attribute::ALTERNATE_SERVER, Owned<AlternateServerAttribute>, AddressAttribute::CheckValue},
    Row{Attribute::FINGERPRINT, Owned<FingerprintAttribute>, FingerprintAttribute::CheckValue},
    Row{Attribute::ICE_CONTROLLED, Owned<IceControlledAttribute>, IceControlAttribute::CheckValue},
    Row{Attribute::ICE_CONTROLLING, Owned<IceControllingAttribute>, IceControlAttribute::CheckValue},
};

// Unknown types are kept as their raw value.
constexpr Row kOptionalRow{Attribute::UNKNOWN_OPTIONAL_ATTRIBUTE, OwnedOptional, nullptr};

// Every known type lies in one of two small ranges, one per half of the type space; a row is found by
// indexing instead of searching, as every attribute of every received message needs its row.
constexpr uint16_t kComprehensionOptional = 0x8000;
// Covers low parts 0x00 to 0x3F; the highest one in the table is 0x2A, for ICE_CONTROLLING.
constexpr size_t kRangeSize = 64;

// Maps each slot to a position in kRows, with -1 for no row. Types below 0x8000 fill slots 0 to 63
// and the others 64 to 127: SOFTWARE (0x8022) has low part 34, so slot 98 holds its row number,
// 16.
constexpr std::array<int8_t, 2 * kRangeSize> IndexRows() {
    std::array<int8_t, 2 * kRangeSize> index{};
    index.fill(-1);
    for (size_t i = 0; i < kRows.size(); ++i) {
        const uint16_t type = kRows[i].type;
        const size_t slot = (type & kComprehensionOptional) ? kRangeSize + (type & 0x7FFF) : type;
        // The int8_t entries limit the table to row numbers up to 127.
        index[slot] = static_cast<int8_t>(i);
    }
    return index;
}

constexpr std::array<int8_t, 2 * kRangeSize> kRowIndex = IndexRows();

const Row& RowOfType(uint16_t type) {
    const uint16_t low = type & 0x7FFF;
    // Keeps the index inside the array, and stops a type such as 0x0040 from landing in slot 64,
    // which belongs to 0x8000.
    if (low >= kRangeSize) {
        return kOptionalRow;
    }
    const int8_t row = kRowIndex[(type & kComprehensionOptional) ? kRangeSize + low : low];
    return row < 0 ? kOptionalRow : kRows[static_cast<size_t>(row)];
}

}  // namespace

void AttributeDecoder::CheckValue(uint16_t type, const unsigned char* value, uint16_t length) {
    const Row& row = RowOfType(type);
    if (row.check != nullptr) {
        row.check(value, length);
    }
}

CQvtSmartPtr<Attribute, false> AttributeDecoder::DecodeValue(uint16_t type, const unsigned char* value,
                                                             uint16_t length, int32_t location) {
    CQvtSmartPtr<Attribute, false> attribute = RowOfType(type).make();
    // Not shared yet: no need to ask the block on every access whether the attribute still lives.
    Attribute* fresh = attribute.get();
    // Gives an OptionalAttribute the type it really arrived with; for the other classes this
    // repeats the type of their row. Type and location are set before the body is parsed, so
    // DecodeAttributeBody can already rely on them.
    fresh->Attribute::SetAttributeType(type);
    fresh->SetLocationInMessage(location);
    fresh->DecodeAttributeBody(value, length);
    return attribute;
}

CQvtSmartPtr<Attribute, false> AttributeDecoder::Decode(const std::vector<unsigned char>& bytes, int offset,
                                                        uint16_t /*length*/) {
    // The sign test must precede the cast: -1 as size_t plus 4 wraps round to 3, which most
    // buffers would satisfy. The size test makes sure that both 16-bit header fields can be read.
    if (offset < 0 || bytes.size() < static_cast<size_t>(offset) + Attribute::HEADER_LENGTH) {
        throw std::runtime_error(Attribute::DECODE_ERROR);
    }
    const uint16_t type = stunbytes::Get16(bytes, static_cast<size_t>(offset));
    const uint16_t valueLength = stunbytes::Get16(bytes, static_cast<size_t>(offset) + 2);
    // The sum is done in size_t, so a large declared length cannot wrap. At offset 20 with a value
    // length of 8, the buffer must hold at least 32 bytes.
    if (static_cast<size_t>(offset) + Attribute::HEADER_LENGTH + valueLength > bytes.size()) {
        throw std::runtime_error(Attribute::DECODE_ERROR);
    }
    return DecodeValue(type, bytes.data() + offset + Attribute::HEADER_LENGTH, valueLength, offset);
}
