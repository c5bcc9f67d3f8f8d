/*
 * Checks one datagram as a STUN Binding request meant for us and builds the signed answer to it.
 * AnswerCheck decodes the bytes, matches the user fragment, verifies the integrity with our
 * password and then encodes a response under the same key through OurKey. Each failed step ends in
 * an empty vector, which tells the caller to send nothing. No state is kept between calls.
 */
#include "ConsentAnswer.h"

#include <exception>

#include "AttributeFactory.h"
#include "CredentialsLookup.h"
#include "Message.h"
#include "MessageFactory.h"
#include "MessageIntegrityAttribute.h"
#include "TransportAddress.h"

namespace quorvant::avcore {

namespace {

// Signs with our password whichever side's key the encoder asks for.
struct OurKey : CredentialsLookup {
    std::vector<unsigned char> key;
    std::vector<unsigned char> GetLocalKey(const std::string&) override { return key; }
    std::vector<unsigned char> GetRemoteKey(const std::string&, const std::string&) override { return key; }
};

}  // namespace

std::vector<uint8_t> AnswerCheck(const uint8_t* data, size_t length, const std::string& ufrag,
                                 const std::string& password, const std::string& peerIp, uint16_t peerPort) {
    // Decode gets the length as 16 bits, so a larger one would be cut by the cast: 65537 would be
    // read as 1.
    if (length > 0xFFFF || ufrag.empty() || password.empty()) return {};
    const std::vector<unsigned char> bytes(data, data + length);
    try {
        CQvtSmartPtr<Message> message = Message::Decode(bytes, 0, uint16_t(length));
        if (!message || message->GetMessageType() != Message::BINDING_REQUEST) return {};
        auto* user = dynamic_cast<UsernameAttribute*>(message->GetAttribute(Attribute::USERNAME).get());
        auto* integrity = dynamic_cast<MessageIntegrityAttribute*>(
            message->GetAttribute(Attribute::MESSAGE_INTEGRITY).get());
        // A missing attribute and one of an unexpected class both come out of dynamic_cast as
        // null.
        if (!user || !integrity) return {};
        const std::string userName = user->GetUsername();
        // The part before the colon must equal our fragment in full: "abcd:wxyz" matches "abcd"
        // but not "abc". Without a colon, find gives npos and the whole name is compared.
        if (userName.compare(0, userName.find(':'), ufrag) != 0) return {};
        OurKey key;
        key.key.assign(password.begin(), password.end());
        if (!MessageIntegrityAttribute::Verify(bytes, 0, *integrity, key.key)) return {};
        const auto peer = NewOwned<TransportAddress>(peerIp, peerPort, Transport(Transport::UDP));
        CQvtSmartPtr<Response> response =
            MessageFactory::CreateBindingResponse(message->ThisPtr<Request>(false), peer, peer, peer);
        // The requester pairs an answer with its request by this ID. It is set before Encode
        // because the integrity value covers the message header too.
        response->SetTransactionID(message->GetTransactionID());
        response->AddAttribute(AttributeFactory::CreateUsernameAttribute(userName));
        response->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute(userName));
        const std::vector<unsigned char> answer = response->Encode(&key);
        return std::vector<uint8_t>(answer.begin(), answer.end());
    } catch (const std::exception&) {
        // Bytes that only looked like STUN.
        return {};
    }
}

}  // namespace quorvant::avcore
