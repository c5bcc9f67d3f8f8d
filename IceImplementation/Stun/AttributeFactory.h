/*
 * Declares static builders that give a message its attributes in a form ready to add. They return
 * a pointer to the concrete class, so a caller can still use that class's own setters before
 * handing the attribute to Message::AddAttribute. Message::PrepareForEncoding is one such caller:
 * it takes its SOFTWARE and FINGERPRINT attributes from here.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AddressAttribute.h"
#include "BytesAttributes.h"
#include "ChangeRequestAttribute.h"
#include "ErrorCodeAttribute.h"
#include "FingerprintAttribute.h"
#include "FlagAttributes.h"
#include "IceControlAttribute.h"
#include "MessageIntegrityAttribute.h"
#include "PriorityAttribute.h"
#include "UnknownAttributesAttribute.h"

// Ready-made attributes for outgoing messages, each already owned by the returned pointer.
class AttributeFactory {
  public:
    using Address = CQvtSmartPtr<TransportAddress, false>;
    using Bytes = std::vector<unsigned char>;

    static CQvtSmartPtr<ChangeRequestAttribute, false> CreateChangeRequestAttribute();
    static CQvtSmartPtr<ChangeRequestAttribute, false> CreateChangeRequestAttribute(bool changeIp,
                                                                                    bool changePort);

    static CQvtSmartPtr<MappedAddressAttribute, false> CreateMappedAddressAttribute(const Address& address);
    static CQvtSmartPtr<ResponseAddressAttribute, false> CreateResponseAddressAttribute(
        const Address& address);
    static CQvtSmartPtr<SourceAddressAttribute, false> CreateSourceAddressAttribute(const Address& address);
    static CQvtSmartPtr<ChangedAddressAttribute, false> CreateChangedAddressAttribute(const Address& address);
    static CQvtSmartPtr<ReflectedFromAttribute, false> CreateReflectedFromAttribute(const Address& address);
    // STUN XORs an IPv6 address with the magic cookie followed by the transaction ID, so the ID
    // passed here has to be that of the message that will carry the attribute.
    static CQvtSmartPtr<XorMappedAddressAttribute, false> CreateXorMappedAddressAttribute(
        const Address& address, const Bytes& transactionID);

    // An empty phrase takes the code's default phrase.
    static CQvtSmartPtr<ErrorCodeAttribute, false> CreateErrorCodeAttribute(uint16_t code,
                                                                            const std::string& reasonPhrase);
    static CQvtSmartPtr<ErrorCodeAttribute, false> CreateErrorCodeAttribute(uint16_t code);
    // The full code is errorClass * 100 + errorNumber, so class 4 with number 20 stands for 420.
    // ErrorCodeAttribute refuses either part at 100 or more.
    static CQvtSmartPtr<ErrorCodeAttribute, false> CreateErrorCodeAttribute(unsigned char errorClass,
                                                                            unsigned char errorNumber,
                                                                            const std::string& reasonPhrase);
    static CQvtSmartPtr<ErrorCodeAttribute, false> CreateErrorCodeAttribute(unsigned char errorClass,
                                                                            unsigned char errorNumber);

    // The 32-bit tie-breaker is sign-extended to the 64 bits on the wire.
    static CQvtSmartPtr<IceControlAttribute, false> CreateIceControllingAttribute(int32_t tieBreaker);
    static CQvtSmartPtr<IceControlAttribute, false> CreateIceControlledAttribute(int64_t tieBreaker);
    // Throws "Priority must be between 0 and (2**31 - 1)".
    static CQvtSmartPtr<PriorityAttribute, false> CreatePriorityAttribute(int64_t priority);
    // Takes no argument because the presence of the attribute is the whole message; it encodes to
    // a header with length zero.
    static CQvtSmartPtr<UseCandidateAttribute, false> CreateUseCandidateAttribute();
    static CQvtSmartPtr<UnknownAttributesAttribute, false> CreateUnknownAttributesAttribute();

    // UsernameAttribute stores a std::string whichever of the two forms is used.
    static CQvtSmartPtr<UsernameAttribute, false> CreateUsernameAttribute(const std::string& username);
    static CQvtSmartPtr<UsernameAttribute, false> CreateUsernameAttribute(const Bytes& username);
    static CQvtSmartPtr<RealmAttribute, false> CreateRealmAttribute(const Bytes& realm);
    static CQvtSmartPtr<NonceAttribute, false> CreateNonceAttribute(const Bytes& nonce);
    static CQvtSmartPtr<SoftwareAttribute, false> CreateSoftwareAttribute(const Bytes& software);

    // Takes a name and not a key: CredentialsLookup finds keys by username, and it is handed over
    // only when Message::Encode runs.
    static CQvtSmartPtr<MessageIntegrityAttribute, false> CreateMessageIntegrityAttribute(
        const std::string& username);
    // Nothing to pass in, since the checksum depends on the encoded bytes in front of the
    // attribute. Message::EncodeAttributes has it computed, and GetChecksum stays empty on an
    // attribute that was never decoded.
    static CQvtSmartPtr<FingerprintAttribute, false> CreateFingerprintAttribute();
};
