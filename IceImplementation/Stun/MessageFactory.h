#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Message.h"
#include "TransportAddress.h"

// The messages the stack and the agent send. None carries a transaction id yet: the stack sets it when
// it sends.
class MessageFactory {
  public:
    using Address = CQvtSmartPtr<TransportAddress, false>;

    static CQvtSmartPtr<Request, false> CreateBindingRequest();
    static CQvtSmartPtr<Request, false> CreateBindingRequest(int32_t priority);
    static CQvtSmartPtr<Request, false> CreateBindingRequest(int32_t priority, bool controlling,
                                                             int32_t tieBreaker);

    // MAPPED-ADDRESS, then SOURCE-ADDRESS and CHANGED-ADDRESS when given.
    static CQvtSmartPtr<Response, false> Create3482BindingResponse(const Address& mapped,
                                                                   const Address& source,
                                                                   const Address& changed);
    // As above, then XOR-MAPPED-ADDRESS of the mapped address under the request's transaction id.
    static CQvtSmartPtr<Response, false> CreateBindingResponse(const CQvtSmartPtr<Request, false>& request,
                                                               const Address& mapped, const Address& source,
                                                               const Address& changed);

    static CQvtSmartPtr<Response, false> CreateBindingErrorResponse(
        uint16_t code, const std::string& reasonPhrase, const std::vector<uint16_t>& unknownAttributes);
    static CQvtSmartPtr<Response, false> CreateBindingErrorResponse(uint16_t code);
    static CQvtSmartPtr<Response, false> CreateBindingErrorResponse(uint16_t code,
                                                                    const std::string& reasonPhrase);
    static CQvtSmartPtr<Response, false> CreateBindingErrorResponseUnknownAttributes(
        const std::string& reasonPhrase, const std::vector<uint16_t>& unknownAttributes);
    static CQvtSmartPtr<Response, false> CreateBindingErrorResponseUnknownAttributes(
        const std::vector<uint16_t>& unknownAttributes);

    // USERNAME, REALM, NONCE and a MESSAGE-INTEGRITY signed for the user name when the request is encoded.
    static void AddLongTermCredentialAttributes(const CQvtSmartPtr<Request, false>& request,
                                                const std::vector<unsigned char>& username,
                                                const std::vector<unsigned char>& realm,
                                                const std::vector<unsigned char>& nonce);
};
