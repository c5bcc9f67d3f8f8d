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

Attribute* NewAttributeOfType(uint16_t type)
{
    switch (type) {
    case Attribute::MAPPED_ADDRESS: return new MappedAddressAttribute();
    case Attribute::RESPONSE_ADDRESS: return new ResponseAddressAttribute();
    case Attribute::CHANGE_REQUEST: return new ChangeRequestAttribute();
    case Attribute::SOURCE_ADDRESS: return new SourceAddressAttribute();
    case Attribute::CHANGED_ADDRESS: return new ChangedAddressAttribute();
    case Attribute::USERNAME: return new UsernameAttribute();
    case Attribute::MESSAGE_INTEGRITY: return new MessageIntegrityAttribute();
    case Attribute::ERROR_CODE: return new ErrorCodeAttribute();
    case Attribute::UNKNOWN_ATTRIBUTES: return new UnknownAttributesAttribute();
    case Attribute::REFLECTED_FROM: return new ReflectedFromAttribute();
    case Attribute::REALM: return new RealmAttribute();
    case Attribute::NONCE: return new NonceAttribute();
    case Attribute::XOR_MAPPED_ADDRESS: return new XorMappedAddressAttribute();
    case Attribute::XOR_ONLY: return new XorOnlyAttribute();
    case Attribute::PRIORITY: return new PriorityAttribute();
    case Attribute::USE_CANDIDATE: return new UseCandidateAttribute();
    case Attribute::SOFTWARE: return new SoftwareAttribute();
    case Attribute::ALTERNATE_SERVER: return new AlternateServerAttribute();
    case Attribute::FINGERPRINT: return new FingerprintAttribute();
    case Attribute::ICE_CONTROLLED: return new IceControlledAttribute();
    case Attribute::ICE_CONTROLLING: return new IceControllingAttribute();
    default: return new OptionalAttribute(Attribute::UNKNOWN_OPTIONAL_ATTRIBUTE);
    }
}

}  // namespace

CQvtSmartPtr<Attribute, false> AttributeDecoder::Decode(const std::vector<unsigned char>& bytes, int offset,
                                                        uint16_t /*length*/)
{
    if (offset < 0 || bytes.size() < static_cast<size_t>(offset) + Attribute::HEADER_LENGTH) {
        throw std::runtime_error(Attribute::DECODE_ERROR);
    }
    const uint16_t type = stunbytes::Get16(bytes, static_cast<size_t>(offset));
    const uint16_t valueLength = stunbytes::Get16(bytes, static_cast<size_t>(offset) + 2);
    if (static_cast<size_t>(offset) + Attribute::HEADER_LENGTH + valueLength > bytes.size()) {
        throw std::runtime_error(Attribute::DECODE_ERROR);
    }
    CQvtSmartPtr<Attribute, false> attribute = NewAttributeOfType(type)->ThisPtr<Attribute>(true);
    attribute->Attribute::SetAttributeType(type);
    attribute->SetLocationInMessage(offset);
    attribute->DecodeAttributeBody(bytes, offset + Attribute::HEADER_LENGTH, valueLength);
    return attribute;
}
