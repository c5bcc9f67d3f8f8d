#include "AttributeDecoder.h"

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

// One allocation for the attribute and its counter block.
template <class T, class... Args>
CQvtSmartPtr<Attribute, false> Owned(Args... args) {
    return MakeQvtSmartPtr<T>(args...);
}

CQvtSmartPtr<Attribute, false> NewAttributeOfType(uint16_t type) {
    switch (type) {
        case Attribute::MAPPED_ADDRESS:
            return Owned<MappedAddressAttribute>();
        case Attribute::RESPONSE_ADDRESS:
            return Owned<ResponseAddressAttribute>();
        case Attribute::CHANGE_REQUEST:
            return Owned<ChangeRequestAttribute>();
        case Attribute::SOURCE_ADDRESS:
            return Owned<SourceAddressAttribute>();
        case Attribute::CHANGED_ADDRESS:
            return Owned<ChangedAddressAttribute>();
        case Attribute::USERNAME:
            return Owned<UsernameAttribute>();
        case Attribute::MESSAGE_INTEGRITY:
            return Owned<MessageIntegrityAttribute>();
        case Attribute::ERROR_CODE:
            return Owned<ErrorCodeAttribute>();
        case Attribute::UNKNOWN_ATTRIBUTES:
            return Owned<UnknownAttributesAttribute>();
        case Attribute::REFLECTED_FROM:
            return Owned<ReflectedFromAttribute>();
        case Attribute::REALM:
            return Owned<RealmAttribute>();
        case Attribute::NONCE:
            return Owned<NonceAttribute>();
        case Attribute::XOR_MAPPED_ADDRESS:
            return Owned<XorMappedAddressAttribute>();
        case Attribute::XOR_ONLY:
            return Owned<XorOnlyAttribute>();
        case Attribute::PRIORITY:
            return Owned<PriorityAttribute>();
        case Attribute::USE_CANDIDATE:
            return Owned<UseCandidateAttribute>();
        case Attribute::SOFTWARE:
            return Owned<SoftwareAttribute>();
        case Attribute::ALTERNATE_SERVER:
            return Owned<AlternateServerAttribute>();
        case Attribute::FINGERPRINT:
            return Owned<FingerprintAttribute>();
        case Attribute::ICE_CONTROLLED:
            return Owned<IceControlledAttribute>();
        case Attribute::ICE_CONTROLLING:
            return Owned<IceControllingAttribute>();
        default:
            return Owned<OptionalAttribute>(Attribute::UNKNOWN_OPTIONAL_ATTRIBUTE);
    }
}

}  // namespace

CQvtSmartPtr<Attribute, false> AttributeDecoder::Decode(const std::vector<unsigned char>& bytes, int offset,
                                                        uint16_t /*length*/) {
    if (offset < 0 || bytes.size() < static_cast<size_t>(offset) + Attribute::HEADER_LENGTH) {
        throw std::runtime_error(Attribute::DECODE_ERROR);
    }
    const uint16_t type = stunbytes::Get16(bytes, static_cast<size_t>(offset));
    const uint16_t valueLength = stunbytes::Get16(bytes, static_cast<size_t>(offset) + 2);
    if (static_cast<size_t>(offset) + Attribute::HEADER_LENGTH + valueLength > bytes.size()) {
        throw std::runtime_error(Attribute::DECODE_ERROR);
    }
    CQvtSmartPtr<Attribute, false> attribute = NewAttributeOfType(type);
    // Not shared yet: no need to ask the block on every access whether the attribute still lives.
    Attribute* fresh = attribute.get();
    fresh->Attribute::SetAttributeType(type);
    fresh->SetLocationInMessage(offset);
    fresh->DecodeAttributeBody(bytes, offset + Attribute::HEADER_LENGTH, valueLength);
    return attribute;
}
