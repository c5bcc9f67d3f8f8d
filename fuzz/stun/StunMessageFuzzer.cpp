// Feeds arbitrary datagrams to the message decoder and, at every offset, to the attribute decoder;
// whatever decodes must also survive being printed, compared, checked and encoded again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <stdexcept>
#include <vector>

#include "AttributeDecoder.h"
#include "Message.h"
#include "MessageIntegrityAttribute.h"

namespace {

void Exercise(const CQvtSmartPtr<Message, false>& message, const std::vector<unsigned char>& bytes) {
    (void)message->ToString();
    (void)message->Equals(*message);
    auto attribute = message->GetAttribute(Attribute::MESSAGE_INTEGRITY);
    if (auto* integrity = dynamic_cast<MessageIntegrityAttribute*>(attribute.get())) {
        (void)MessageIntegrityAttribute::Verify(bytes, 0, *integrity, {1, 2, 3});
    }
    message->RemoveAttribute(Attribute::MESSAGE_INTEGRITY);
    try {
        (void)message->Encode(nullptr);
    } catch (const std::runtime_error&) {
        // Decoded address attributes of other families cannot be encoded again; that is fine.
    }
}

// A decoded message makes its attributes on first use, from values it checked while decoding: making
// them, or decoding any of them alone, must never fail.
void MakeEveryAttribute(const CQvtSmartPtr<Message, false>& message,
                        const std::vector<unsigned char>& bytes) {
    try {
        std::list<CQvtSmartPtr<Attribute, false>> attributes;
        message->GetAttributes(attributes);
        for (const auto& attribute : attributes) {
            (void)AttributeDecoder::Decode(bytes, attribute->GetLocationInMessage(), 0);
        }
    } catch (const std::exception&) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    CQvtSmartPtr<Message, false> message;
    try {
        message = Message::Decode(bytes, 0, static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size));
    } catch (const std::runtime_error&) {
    }
    if (message) {
        MakeEveryAttribute(message, bytes);
        try {
            Exercise(message, bytes);
        } catch (const std::runtime_error&) {
        }
    }
    for (size_t offset = 0; offset < size && offset < 256; offset += 4) {
        try {
            auto attribute = AttributeDecoder::Decode(bytes, static_cast<int>(offset), 0);
            (void)attribute->GetName();
            (void)attribute->Encode();
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
