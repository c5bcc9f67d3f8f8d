/*
 * Builds ready-filled attributes for outgoing STUN messages. Each function makes a fresh object,
 * passes its arguments to the setters and returns the owning pointer. Plain address attributes
 * share AddressOf, and error codes share WithPhrase, which must run after the code is set. Values
 * that depend on the whole message are not computed here.
 */
#include "AttributeFactory.h"

#include "QvtString.h"

namespace {

// Stores the address unchanged through the one-argument SetAddress, so it suits only the types
// that carry a plain address on the wire.
template <class T>
CQvtSmartPtr<T, false> AddressOf(const AttributeFactory::Address& address) {
    CQvtSmartPtr<T, false> attribute = MakeQvtSmartPtr<T>();
    attribute->SetAddress(address);
    return attribute;
}

// Reads the code back from the attribute to choose the default phrase, so the code, or its class
// and number, must already be set. An empty phrase asks for the default and therefore cannot be
// sent as an empty text through this path.
CQvtSmartPtr<ErrorCodeAttribute, false> WithPhrase(CQvtSmartPtr<ErrorCodeAttribute, false> attribute,
                                                   const std::string& reasonPhrase) {
    attribute->SetReasonPhrase(reasonPhrase.empty()
                                   ? ErrorCodeAttribute::GetDefaultReasonPhrase(attribute->GetErrorCode())
                                   : reasonPhrase);
    return attribute;
}

}  // namespace

CQvtSmartPtr<ChangeRequestAttribute, false> AttributeFactory::CreateChangeRequestAttribute() {
    return CreateChangeRequestAttribute(false, false);
}

CQvtSmartPtr<ChangeRequestAttribute, false> AttributeFactory::CreateChangeRequestAttribute(bool changeIp,
                                                                                           bool changePort) {
    auto attribute = MakeQvtSmartPtr<ChangeRequestAttribute>();
    attribute->SetChangeIpFlag(changeIp);
    attribute->SetChangePortFlag(changePort);
    return attribute;
}

CQvtSmartPtr<MappedAddressAttribute, false> AttributeFactory::CreateMappedAddressAttribute(
    const Address& address) {
    return AddressOf<MappedAddressAttribute>(address);
}

CQvtSmartPtr<ResponseAddressAttribute, false> AttributeFactory::CreateResponseAddressAttribute(
    const Address& address) {
    return AddressOf<ResponseAddressAttribute>(address);
}

CQvtSmartPtr<SourceAddressAttribute, false> AttributeFactory::CreateSourceAddressAttribute(
    const Address& address) {
    return AddressOf<SourceAddressAttribute>(address);
}

CQvtSmartPtr<ChangedAddressAttribute, false> AttributeFactory::CreateChangedAddressAttribute(
    const Address& address) {
    return AddressOf<ChangedAddressAttribute>(address);
}

CQvtSmartPtr<ReflectedFromAttribute, false> AttributeFactory::CreateReflectedFromAttribute(
    const Address& address) {
    return AddressOf<ReflectedFromAttribute>(address);
}

// Does not use AddressOf, which would store the plain address where Encode expects the XORed one.
// The transaction id must be that of the message that will carry the attribute, as the receiver
// undoes the XOR with it.
CQvtSmartPtr<XorMappedAddressAttribute, false> AttributeFactory::CreateXorMappedAddressAttribute(
    const Address& address, const Bytes& transactionID) {
    auto attribute = MakeQvtSmartPtr<XorMappedAddressAttribute>();
    attribute->SetAddress(address, transactionID);
    return attribute;
}

CQvtSmartPtr<ErrorCodeAttribute, false> AttributeFactory::CreateErrorCodeAttribute(
    uint16_t code, const std::string& reasonPhrase) {
    auto attribute = MakeQvtSmartPtr<ErrorCodeAttribute>();
    attribute->SetErrorCode(code);
    return WithPhrase(attribute, reasonPhrase);
}

CQvtSmartPtr<ErrorCodeAttribute, false> AttributeFactory::CreateErrorCodeAttribute(uint16_t code) {
    return CreateErrorCodeAttribute(code, std::string());
}

// Takes the code in the two parts STUN sends it in: class 4 and number 20 stand for 420. Both
// parts are set before WithPhrase looks up a default phrase.
CQvtSmartPtr<ErrorCodeAttribute, false> AttributeFactory::CreateErrorCodeAttribute(
    unsigned char errorClass, unsigned char errorNumber, const std::string& reasonPhrase) {
    auto attribute = MakeQvtSmartPtr<ErrorCodeAttribute>();
    attribute->SetErrorClass(errorClass);
    attribute->SetErrorNumber(errorNumber);
    return WithPhrase(attribute, reasonPhrase);
}

CQvtSmartPtr<ErrorCodeAttribute, false> AttributeFactory::CreateErrorCodeAttribute(
    unsigned char errorClass, unsigned char errorNumber) {
    return CreateErrorCodeAttribute(errorClass, errorNumber, std::string());
}

CQvtSmartPtr<IceControlAttribute, false> AttributeFactory::CreateIceControllingAttribute(int32_t tieBreaker) {
    CQvtSmartPtr<IceControlAttribute, false> attribute = MakeQvtSmartPtr<IceControllingAttribute>();
    attribute->SetTieBreaker(static_cast<int64_t>(tieBreaker));
    return attribute;
}

// The role lies in the concrete class made here; the caller gets the base type that both ICE roles
// share and can tell them apart by attribute type.
CQvtSmartPtr<IceControlAttribute, false> AttributeFactory::CreateIceControlledAttribute(int64_t tieBreaker) {
    CQvtSmartPtr<IceControlAttribute, false> attribute = MakeQvtSmartPtr<IceControlledAttribute>();
    attribute->SetTieBreaker(tieBreaker);
    return attribute;
}

// ICE priorities are unsigned 32-bit numbers, so int64_t holds the full range up to 4294967295,
// which int32_t would not. No range check is made here.
CQvtSmartPtr<PriorityAttribute, false> AttributeFactory::CreatePriorityAttribute(int64_t priority) {
    auto attribute = MakeQvtSmartPtr<PriorityAttribute>();
    attribute->SetPriority(priority);
    return attribute;
}

// Takes no arguments because in ICE the presence of this attribute is the whole message.
CQvtSmartPtr<UseCandidateAttribute, false> AttributeFactory::CreateUseCandidateAttribute() {
    return MakeQvtSmartPtr<UseCandidateAttribute>();
}

// No type codes are passed in; the caller adds them to the returned attribute.
CQvtSmartPtr<UnknownAttributesAttribute, false> AttributeFactory::CreateUnknownAttributesAttribute() {
    return MakeQvtSmartPtr<UnknownAttributesAttribute>();
}

CQvtSmartPtr<UsernameAttribute, false> AttributeFactory::CreateUsernameAttribute(
    const std::string& username) {
    auto attribute = MakeQvtSmartPtr<UsernameAttribute>();
    attribute->SetUsername(username);
    return attribute;
}

// Converts the bytes to a string first, so both overloads store the username through the same
// setter.
CQvtSmartPtr<UsernameAttribute, false> AttributeFactory::CreateUsernameAttribute(const Bytes& username) {
    return CreateUsernameAttribute(QvtString::ToStringUtf8(username));
}

// Realm, nonce and software are handed over as raw bytes, without the text conversion that the
// username goes through.
CQvtSmartPtr<RealmAttribute, false> AttributeFactory::CreateRealmAttribute(const Bytes& realm) {
    auto attribute = MakeQvtSmartPtr<RealmAttribute>();
    attribute->SetRealm(realm);
    return attribute;
}

CQvtSmartPtr<NonceAttribute, false> AttributeFactory::CreateNonceAttribute(const Bytes& nonce) {
    auto attribute = MakeQvtSmartPtr<NonceAttribute>();
    attribute->SetNonce(nonce);
    return attribute;
}

CQvtSmartPtr<SoftwareAttribute, false> AttributeFactory::CreateSoftwareAttribute(const Bytes& software) {
    auto attribute = MakeQvtSmartPtr<SoftwareAttribute>();
    attribute->SetSoftware(software);
    return attribute;
}

// Only the username is supplied here. The STUN integrity value is an HMAC over the message that
// precedes the attribute, so it cannot be known at this point.
CQvtSmartPtr<MessageIntegrityAttribute, false> AttributeFactory::CreateMessageIntegrityAttribute(
    const std::string& username) {
    auto attribute = MakeQvtSmartPtr<MessageIntegrityAttribute>();
    attribute->SetUsername(username);
    return attribute;
}

// Left without a checksum for the same reason: the STUN fingerprint is a CRC over the message
// before it, which has to be complete first.
CQvtSmartPtr<FingerprintAttribute, false> AttributeFactory::CreateFingerprintAttribute() {
    return MakeQvtSmartPtr<FingerprintAttribute>();
}
