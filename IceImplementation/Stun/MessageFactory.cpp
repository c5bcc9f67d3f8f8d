/*
 * Builds STUN Binding requests, success responses and error responses by creating a typed message
 * and adding attributes to it in a fixed order. Short overloads delegate to fuller ones or extend
 * the message a simpler one returns, so an attribute's rule lives in one place. The order of the
 * AddAttribute calls becomes the order of attributes in the message. For long-term credentials the
 * integrity attribute is only attached here; its digest is computed at encoding, once the bytes
 * before it exist.
 */
#include "MessageFactory.h"

#include <stdexcept>

#include "AttributeFactory.h"
#include "QvtString.h"

namespace {

// T and type must agree: SetMessageType is virtual, and the message classes declare overrides that
// throw for a type outside their own class. BINDING_ERROR_RESPONSE, 0x0111, therefore goes with
// Response and not with Request.
template <class T>
CQvtSmartPtr<T, false> NewMessage(uint16_t type) {
    CQvtSmartPtr<T, false> message = MakeQvtSmartPtr<T>();
    message->SetMessageType(type);
    return message;
}

}  // namespace

CQvtSmartPtr<Request, false> MessageFactory::CreateBindingRequest() {
    return NewMessage<Request>(Message::BINDING_REQUEST);
}

CQvtSmartPtr<Request, false> MessageFactory::CreateBindingRequest(int32_t priority) {
    CQvtSmartPtr<Request, false> request = CreateBindingRequest();
    request->AddAttribute(AttributeFactory::CreatePriorityAttribute(priority));
    return request;
}

// Gives the request exactly one role attribute, placed after PRIORITY.
CQvtSmartPtr<Request, false> MessageFactory::CreateBindingRequest(int32_t priority, bool controlling,
                                                                  int32_t tieBreaker) {
    CQvtSmartPtr<Request, false> request = CreateBindingRequest(priority);
    if (controlling) {
        request->AddAttribute(AttributeFactory::CreateIceControllingAttribute(tieBreaker));
    } else {
        // The cast sign-extends, so a negative tie-breaker fills the upper half with ones: -2
        // becomes 0xFFFFFFFFFFFFFFFE.
        request->AddAttribute(
            AttributeFactory::CreateIceControlledAttribute(static_cast<int64_t>(tieBreaker)));
    }
    return request;
}

// A null source or changed address just leaves its attribute out, while mapped is passed on
// without a check.
CQvtSmartPtr<Response, false> MessageFactory::Create3482BindingResponse(const Address& mapped,
                                                                        const Address& source,
                                                                        const Address& changed) {
    CQvtSmartPtr<Response, false> response = NewMessage<Response>(Message::BINDING_SUCCESS_RESPONSE);
    response->AddAttribute(AttributeFactory::CreateMappedAddressAttribute(mapped));
    if (source) {
        response->AddAttribute(AttributeFactory::CreateSourceAddressAttribute(source));
    }
    if (changed) {
        response->AddAttribute(AttributeFactory::CreateChangedAddressAttribute(changed));
    }
    return response;
}

CQvtSmartPtr<Response, false> MessageFactory::CreateBindingResponse(
    const CQvtSmartPtr<Request, false>& request, const Address& mapped, const Address& source,
    const Address& changed) {
    CQvtSmartPtr<Response, false> response = Create3482BindingResponse(mapped, source, changed);
    // STUN XORs an IPv6 address with the magic cookie and the transaction id, so the request
    // should have its id set before this call. A null request gives the same empty id as a request
    // whose id is unset.
    const std::vector<unsigned char> id =
        request ? request->GetTransactionID() : std::vector<unsigned char>();
    response->AddAttribute(AttributeFactory::CreateXorMappedAddressAttribute(mapped, id));
    return response;
}

CQvtSmartPtr<Response, false> MessageFactory::CreateBindingErrorResponse(
    uint16_t code, const std::string& reasonPhrase, const std::vector<uint16_t>& unknownAttributes) {
    CQvtSmartPtr<Response, false> response = NewMessage<Response>(Message::BINDING_ERROR_RESPONSE);
    response->AddAttribute(AttributeFactory::CreateErrorCodeAttribute(code, reasonPhrase));
    // An empty list adds no UNKNOWN-ATTRIBUTES at all, which is how the overloads passing {}
    // produce a response with ERROR-CODE alone.
    if (!unknownAttributes.empty()) {
        auto unknown = AttributeFactory::CreateUnknownAttributesAttribute();
        for (uint16_t type : unknownAttributes) {
            unknown->AddAttributeID(type);
        }
        response->AddAttribute(unknown);
    }
    return response;
}

CQvtSmartPtr<Response, false> MessageFactory::CreateBindingErrorResponse(uint16_t code) {
    return CreateBindingErrorResponse(code, std::string(), {});
}

CQvtSmartPtr<Response, false> MessageFactory::CreateBindingErrorResponse(uint16_t code,
                                                                         const std::string& reasonPhrase) {
    return CreateBindingErrorResponse(code, reasonPhrase, {});
}

CQvtSmartPtr<Response, false> MessageFactory::CreateBindingErrorResponseUnknownAttributes(
    const std::string& reasonPhrase, const std::vector<uint16_t>& unknownAttributes) {
    // 420 is STUN's Unknown Attribute error code.
    return CreateBindingErrorResponse(420, reasonPhrase, unknownAttributes);
}

CQvtSmartPtr<Response, false> MessageFactory::CreateBindingErrorResponseUnknownAttributes(
    const std::vector<uint16_t>& unknownAttributes) {
    return CreateBindingErrorResponse(420, std::string(), unknownAttributes);
}

void MessageFactory::AddLongTermCredentialAttributes(const CQvtSmartPtr<Request, false>& request,
                                                     const std::vector<unsigned char>& username,
                                                     const std::vector<unsigned char>& realm,
                                                     const std::vector<unsigned char>& nonce) {
    // A null request is ignored without an error.
    if (!request) {
        return;
    }
    request->AddAttribute(AttributeFactory::CreateUsernameAttribute(username));
    request->AddAttribute(AttributeFactory::CreateRealmAttribute(realm));
    request->AddAttribute(AttributeFactory::CreateNonceAttribute(nonce));
    // Only this last step is wrapped. If it throws, the request already holds USERNAME, REALM and
    // NONCE and should not be sent as it is.
    try {
        request->AddAttribute(
            AttributeFactory::CreateMessageIntegrityAttribute(QvtString::ToStringUtf8(username)));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("username") + e.what());
    }
}
