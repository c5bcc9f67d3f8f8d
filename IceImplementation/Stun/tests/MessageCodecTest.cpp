/*
 * Checks that STUN messages survive encoding and decoding, that malformed ones are refused with
 * exact error texts, and that the CRC and HMAC helpers give known results. Incoming data goes from
 * hex through Message::Decode to attributes fetched by type, and the digest is then verified
 * against the same raw bytes. Outgoing messages come from the factories, get attributes and a
 * transaction ID, and are signed during Encode with keys from a StaticKeys object. Two
 * process-wide System properties change what Encode writes, so the fixture clears them around
 * every test that uses it.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AttributeDecoder.h"
#include "AttributeEquality.h"
#include "AttributeFactory.h"
#include "FingerprintAttribute.h"
#include "Message.h"
#include "MessageFactory.h"
#include "OptionalAttribute.h"
#include "StunTestUtil.h"
#include "System.h"

namespace {

using stuntest::Bytes;
using stuntest::BytesOf;
using stuntest::FromHex;
using stuntest::LoadHex;

// The short-term password of the published sample request and responses.
const std::string kSamplePassword = "VOgYmcXo6WrTqBz/QlBxDz";
// The 12-byte transaction ID; with the 8 bytes of type, length and cookie before it, it makes the
// 20-byte header that the offsets below count from.
const Bytes kIds = FromHex("01 02 03 04 05 06 07 08 09 0a 0b 0c");

class MessageCodec : public ::testing::Test {
  protected:
    // Clearing beforehand covers values left by other code, and clearing afterwards keeps a test's
    // own settings from adding attributes to messages encoded later in the same process.
    void SetUp() override { ClearProperties(); }
    void TearDown() override { ClearProperties(); }
    static void ClearProperties() {
        System::ClearProperty("Pellorin.SOFTWARE");
        System::ClearProperty("Pellorin.ALWAYS_SIGN");
    }

    // The last argument is the size of the whole array. It is narrowed to 16 bits, so test data
    // must stay below 65536 bytes.
    static CQvtSmartPtr<Message, false> Decode(const Bytes& bytes) {
        return Message::Decode(bytes, 0, static_cast<uint16_t>(bytes.size()));
    }

    // The text must match exactly, so rewording an error in the codec fails these tests. An
    // exception that is not a runtime_error leaves the helper and fails the test as well.
    static void ExpectDecodeError(const Bytes& bytes, const char* text) {
        try {
            Decode(bytes);
            FAIL() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }

    // Needs the raw bytes beside the decoded message, because the digest covers the bytes as
    // received. A missing MESSAGE-INTEGRITY also gives false, so a test expecting false should
    // first show that the right key gives true.
    static bool IntegrityHolds(const Bytes& bytes, const CQvtSmartPtr<Message, false>& message,
                               const Bytes& key) {
        auto attribute = message->GetAttribute(Attribute::MESSAGE_INTEGRITY);
        auto* integrity = dynamic_cast<MessageIntegrityAttribute*>(attribute.get());
        return integrity != nullptr && MessageIntegrityAttribute::Verify(bytes, 0, *integrity, key);
    }
};

TEST_F(MessageCodec, SampleVectorsDecodeAndVerify) {
    struct Case {
        const char* file;
        uint16_t type;
        int attributes;
        Bytes key;
    };
    const Case cases[] = {
        {"rfc5769-request.hex", 0x0001, 6, BytesOf(kSamplePassword)},
        {"rfc5769-ipv4-response.hex", 0x0101, 4, BytesOf(kSamplePassword)},
        {"rfc5769-ipv6-response.hex", 0x0101, 4, BytesOf(kSamplePassword)},
    };
    for (const Case& c : cases) {
        const Bytes bytes = LoadHex(c.file);
        auto message = Decode(bytes);
        EXPECT_EQ(message->GetMessageType(), c.type) << c.file;
        EXPECT_EQ(message->GetAttributeCount(), c.attributes) << c.file;
        // The length field leaves out the 20-byte header, hence the sum.
        EXPECT_EQ(message->GetDataLength() + 20u, bytes.size()) << c.file;
        EXPECT_TRUE(IntegrityHolds(bytes, message, c.key)) << c.file;
        Bytes wrongKey = c.key;
        // One flipped bit in the key is enough to make the digest differ, which shows that the key
        // really enters the calculation.
        wrongKey[0] ^= 1;
        EXPECT_FALSE(IntegrityHolds(bytes, message, wrongKey)) << c.file;
    }
}

TEST_F(MessageCodec, SampleRequestCarriesItsValues) {
    auto message = Decode(LoadHex("rfc5769-request.hex"));
    auto* username = dynamic_cast<UsernameAttribute*>(message->GetAttribute(Attribute::USERNAME).get());
    ASSERT_NE(username, nullptr);
    EXPECT_EQ(username->GetUsername(), "evtj:h6vY");
    auto* priority = dynamic_cast<PriorityAttribute*>(message->GetAttribute(Attribute::PRIORITY).get());
    ASSERT_NE(priority, nullptr);
    EXPECT_EQ(priority->GetPriority(), 0x6e0001ff);
    auto* controlled =
        dynamic_cast<IceControlAttribute*>(message->GetAttribute(Attribute::ICE_CONTROLLED).get());
    ASSERT_NE(controlled, nullptr);
    // The value has its top bit set, so it is compared as unsigned.
    EXPECT_EQ(static_cast<uint64_t>(controlled->GetTieBreaker()), 0x932ff9b151263b36u);

    auto response = Decode(LoadHex("rfc5769-ipv4-response.hex"));
    auto* xored =
        dynamic_cast<XorMappedAddressAttribute*>(response->GetAttribute(Attribute::XOR_MAPPED_ADDRESS).get());
    ASSERT_NE(xored, nullptr);
    // The stored address is masked, so GetAddress needs the transaction ID of the message that
    // carried it.
    EXPECT_EQ(xored->GetAddress(response->GetTransactionID())->ToString(), "192.0.2.1:32853/udp");

    auto ipv6 = Decode(LoadHex("rfc5769-ipv6-response.hex"));
    auto* unusable =
        dynamic_cast<XorMappedAddressAttribute*>(ipv6->GetAttribute(Attribute::XOR_MAPPED_ADDRESS).get());
    ASSERT_NE(unusable, nullptr);
    // An IPv6 address decodes without error but GetAddress returns an empty pointer for it, so
    // callers have to test the result before using it.
    EXPECT_FALSE(unusable->GetAddress(ipv6->GetTransactionID()));
}

TEST_F(MessageCodec, ReencodingTheSampleRequestGivesItsBytes) {
    const Bytes original = LoadHex("rfc5769-request.hex");
    auto message = Decode(original);
    // Rebuild the signed attributes so that the encoder computes them again.
    message->RemoveAttribute(Attribute::MESSAGE_INTEGRITY);
    // Both are added again under the same user name that the key is stored for below; Encode could
    // not sign without that match.
    message->RemoveAttribute(Attribute::FINGERPRINT);
    message->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute("evtj:h6vY"));
    message->AddAttribute(AttributeFactory::CreateFingerprintAttribute());
    stuntest::StaticKeys keys;
    keys.remote["evtj:h6vY"] = BytesOf(kSamplePassword);
    Bytes encoded = message->Encode(&keys);
    // The sample pads USERNAME with blanks where we write zeros; everything signed is recomputed.
    Bytes expected = original;
    // The 9 characters of "evtj:h6vY" take bytes 64 to 72 and are padded to 12, so the padding is
    // bytes 73 to 75.
    for (size_t i = 73; i < 76; ++i) {
        expected[i] = 0;
    }
    ASSERT_EQ(encoded.size(), expected.size());
    // Byte 76 is where MESSAGE-INTEGRITY begins. The digest covers the padding, so it cannot equal
    // the sample's once the padding differs, and neither can the CRC behind it. Comparison
    // therefore stops here and the new digest is verified instead.
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 76), Bytes(expected.begin(), expected.begin() + 76));
    auto again = Decode(encoded);
    EXPECT_TRUE(IntegrityHolds(encoded, again, BytesOf(kSamplePassword)));
}

TEST_F(MessageCodec, BrowserRequestsDecode) {
    const auto requests = stuntest::LoadBrowserRequests();
    // Pins the number of captures, so that a lost or unread one fails the test and does not just
    // shorten the loop.
    ASSERT_EQ(requests.size(), 14u);
    for (const Bytes& bytes : requests) {
        auto message = Decode(bytes);
        EXPECT_EQ(message->GetMessageType(), Message::BINDING_REQUEST);
        EXPECT_EQ(message->GetDataLength() + 20u, bytes.size());
    }
}

TEST_F(MessageCodec, EncodesAnEmptyBindingRequest) {
    auto request = MessageFactory::CreateBindingRequest();
    request->SetTransactionID(kIds);
    Bytes expected = FromHex("00 01 00 00 21 12 a4 42");
    expected.insert(expected.end(), kIds.begin(), kIds.end());
    // Without MESSAGE-INTEGRITY no key is needed, so a null key source is accepted. The result is
    // a bare header with length 0.
    EXPECT_EQ(request->Encode(nullptr), expected);
}

TEST_F(MessageCodec, PropertiesAddSoftwareAndFingerprint) {
    System::SetProperty("Pellorin.SOFTWARE", "KVP video plugin");
    System::SetProperty("Pellorin.ALWAYS_SIGN", "true");
    auto request = MessageFactory::CreateBindingRequest();
    request->SetTransactionID(kIds);
    const Bytes bytes = request->Encode(nullptr);
    // 20 bytes of header, 4 + 16 for SOFTWARE with its 16 characters, and 4 + 4 for FINGERPRINT
    // give 48. The length field holds 48 - 20 = 28, or 0x1c.
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(Bytes(bytes.begin() + 2, bytes.begin() + 4), FromHex("00 1c"));
    EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 24), FromHex("80 22 00 10"));
    EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.begin() + 44), FromHex("80 28 00 04"));
    // The CRC runs over the 40 bytes before FINGERPRINT, but the length field among them already
    // counts FINGERPRINT. Writing the length after the CRC would give another value.
    EXPECT_EQ(Bytes(bytes.begin() + 44, bytes.end()), FingerprintAttribute::CalculateXorCRC32(bytes, 0, 40));

    // A request checked against the presence table gets no SOFTWARE.
    auto checked = MessageFactory::CreateBindingRequest();
    checked->m_checkPresentity = true;
    checked->SetTransactionID(kIds);
    // Only FINGERPRINT is added here: 20 + 8 = 28.
    EXPECT_EQ(checked->Encode(nullptr).size(), 28u);
}

TEST_F(MessageCodec, IntegrityAndFingerprintGoLastInThatOrder) {
    auto request = MessageFactory::CreateBindingRequest();
    request->SetTransactionID(kIds);
    // Added in the wrong order on purpose, with an ordinary attribute last.
    request->AddAttribute(AttributeFactory::CreateFingerprintAttribute());
    request->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute("user"));
    request->AddAttribute(AttributeFactory::CreatePriorityAttribute(7));
    stuntest::StaticKeys keys;
    keys.remote["user"] = BytesOf("secret");
    const Bytes bytes = request->Encode(&keys);
    // Read after Encode, because the message's own list has to show the final order, not just the
    // bytes.
    std::list<CQvtSmartPtr<Attribute, false>> order;
    request->GetAttributes(order);
    std::vector<uint16_t> types;
    for (const auto& a : order) {
        types.push_back(a->GetAttributeType());
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{Attribute::PRIORITY, Attribute::MESSAGE_INTEGRITY,
                                            Attribute::FINGERPRINT}));
    auto decoded = Decode(bytes);
    EXPECT_TRUE(IntegrityHolds(bytes, decoded, BytesOf("secret")));
    // Holds only if Encode also left the computed digest and CRC in the request's own attributes,
    // since the decoded side carries the real values.
    EXPECT_TRUE(decoded->Equals(*request));
}

TEST_F(MessageCodec, IntegrityKeysByMessageClass) {
    stuntest::StaticKeys keys;
    // Both tables know the same user under different keys, so picking the wrong table gives a
    // digest that fails below.
    keys.local["u"] = BytesOf("local");
    keys.remote["u"] = BytesOf("remote");
    auto request = MessageFactory::CreateBindingRequest();
    auto integrity = AttributeFactory::CreateMessageIntegrityAttribute("u");
    integrity->SetMedia("audio");
    request->AddAttribute(integrity);
    request->SetTransactionID(kIds);
    const Bytes signedRequest = request->Encode(&keys);
    EXPECT_TRUE(IntegrityHolds(signedRequest, Decode(signedRequest), BytesOf("remote")));

    auto response = MessageFactory::CreateBindingErrorResponse(400);
    response->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute("u"));
    response->SetTransactionID(kIds);
    const Bytes signedResponse = response->Encode(&keys);
    EXPECT_TRUE(IntegrityHolds(signedResponse, Decode(signedResponse), BytesOf("local")));
    // A request is signed with the remote key and a response with the local one. The media name is
    // passed on when the attribute has one. Two entries also mean one lookup for each Encode and
    // none for decoding or verifying.
    EXPECT_EQ(keys.asked, (std::vector<std::string>{"remote:u/audio", "local:u"}));
}

// Encode has to throw when it cannot sign; sending the message without a valid digest is not a
// fallback. An unknown user and a null key source are treated alike.
TEST_F(MessageCodec, NoKeyMeansNoSignedMessage) {
    stuntest::StaticKeys keys;
    auto request = MessageFactory::CreateBindingRequest();
    request->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute("stranger"));
    request->SetTransactionID(kIds);
    EXPECT_THROW(request->Encode(&keys), std::runtime_error);
    EXPECT_THROW(request->Encode(nullptr), std::runtime_error);

    auto indication = NewOwned<Indication>();
    indication->SetMessageType(0x0011);
    indication->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute("u"));
    indication->SetTransactionID(kIds);
    // Both tables now hold a key for the user, so a missing key cannot be the reason for the
    // throw: an indication is not signed at all.
    keys.local["u"] = keys.remote["u"] = BytesOf("k");
    EXPECT_THROW(indication->Encode(&keys), std::runtime_error);
}

TEST_F(MessageCodec, NothingAfterIntegrityButFingerprintCounts) {
    // A signed check with USE-CANDIDATE and PRIORITY appended after MESSAGE-INTEGRITY by someone on the path.
    auto request = MessageFactory::CreateBindingRequest();
    request->AddAttribute(AttributeFactory::CreatePriorityAttribute(100));
    request->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute("u"));
    request->SetTransactionID(kIds);
    stuntest::StaticKeys keys;
    keys.remote["u"] = BytesOf("k");
    Bytes bytes = request->Encode(&keys);
    const Bytes appended = FromHex("00 25 00 00 00 24 00 04 7f ff ff ff");
    bytes.insert(bytes.end(), appended.begin(), appended.end());
    // The header must cover the 12 appended bytes, or Decode would not look at them. PRIORITY
    // takes 8 bytes and MESSAGE-INTEGRITY 24, so the length grows from 32 to 44.
    const uint16_t length = static_cast<uint16_t>(bytes.size() - 20);
    bytes[2] = static_cast<unsigned char>(length >> 8);
    bytes[3] = static_cast<unsigned char>(length);

    auto decoded = Decode(bytes);
    EXPECT_FALSE(decoded->ContainsAttribute(Attribute::USE_CANDIDATE));
    auto* priority = dynamic_cast<PriorityAttribute*>(decoded->GetAttribute(Attribute::PRIORITY).get());
    ASSERT_NE(priority, nullptr);
    EXPECT_EQ(priority->GetPriority(), 100);
    // The digest was made when the length field said 32 and the field now says 44. It still holds
    // because Verify works with the length as it was up to the end of MESSAGE-INTEGRITY.
    EXPECT_TRUE(IntegrityHolds(bytes, decoded, BytesOf("k")));
}

TEST_F(MessageCodec, FirstOfRepeatedAttributesCounts) {
    Bytes bytes = FromHex("00 01 00 10 21 12 a4 42");
    bytes.insert(bytes.end(), kIds.begin(), kIds.end());
    const Bytes attributes = FromHex("00 24 00 04 00 00 00 01 00 24 00 04 00 00 00 02");
    bytes.insert(bytes.end(), attributes.begin(), attributes.end());
    auto decoded = Decode(bytes);
    // The second PRIORITY is dropped, neither kept beside the first nor put in its place. This is
    // the reverse of AddAttribute, where the newer one wins.
    EXPECT_EQ(decoded->GetAttributeCount(), 1);
    EXPECT_EQ(
        dynamic_cast<PriorityAttribute*>(decoded->GetAttribute(Attribute::PRIORITY).get())->GetPriority(), 1);
}

TEST_F(MessageCodec, StepsByTheDeclaredLength) {
    // USE-CANDIDATE with a 4-byte body must not make the body read as the next attribute.
    Bytes bytes = FromHex("00 01 00 10 21 12 a4 42");
    bytes.insert(bytes.end(), kIds.begin(), kIds.end());
    // Stepping 4 + 4 bytes leads to the empty 0x802a, which must fail. Treating USE-CANDIDATE as
    // bodiless would step only 4, read 00 24 00 04 as a PRIORITY header with 80 2a 00 00 as its
    // value, and accept the message.
    const Bytes attributes = FromHex("00 25 00 04 00 24 00 04 80 2a 00 00");
    bytes.insert(bytes.end(), attributes.begin(), attributes.end());
    // Three groups of four bytes follow the header, so the length is 12 and not the 16 written
    // above.
    bytes[3] = 0x0c;
    ExpectDecodeError(bytes, "Could not decode the specified binary array.");  // 0x802a: 8 bytes needed
    // Without the last group the rest is a valid message of 8 body bytes, so the body of
    // USE-CANDIDATE alone is no reason for refusal.
    bytes.resize(bytes.size() - 4);
    bytes[3] = 0x08;
    auto decoded = Decode(bytes);
    EXPECT_TRUE(decoded->ContainsAttribute(Attribute::USE_CANDIDATE));
    EXPECT_FALSE(decoded->ContainsAttribute(Attribute::PRIORITY));
}

TEST_F(MessageCodec, RefusesTruncatedOrDamagedMessages) {
    // One byte short of a header.
    ExpectDecodeError(Bytes(19, 0), "The given binary array is not a valid StunMessage");
    ExpectDecodeError(Bytes(), "The given binary array is not a valid StunMessage");
    // Declares 8 body bytes while the buffer ends with the header.
    Bytes header = FromHex("00 01 00 08 21 12 a4 42");
    header.insert(header.end(), kIds.begin(), kIds.end());
    ExpectDecodeError(header, "The given binary array does not seem to contain a whole StunMessage");

    // Attribute header running past the declared message, though the datagram has more bytes.
    Bytes overlong = header;
    // The declared 4 bytes have room for the attribute's type and length only. Its 8-byte value is
    // present in the buffer but lies past the declared end, and that end is the one that counts.
    overlong[3] = 0x04;
    const Bytes body = FromHex("00 06 00 08 61 62 63 64 65 66 67 68");
    overlong.insert(overlong.end(), body.begin(), body.end());
    ExpectDecodeError(overlong, "Could not decode the specified binary array.");

    Bytes fingerprinted = LoadHex("rfc5769-ipv4-response.hex");
    fingerprinted[30] ^= 0x01;
    ExpectDecodeError(fingerprinted, "Wrong value in FINGERPRINT");
    // Cuts off FINGERPRINT, 4 bytes of header and 4 of CRC, and lowers the length to match. The
    // changed byte is still in there, yet decoding succeeds: Decode checks a CRC if there is one
    // and leaves the digest to Verify.
    fingerprinted.resize(fingerprinted.size() - 8);
    fingerprinted[3] -= 8;
    EXPECT_NO_THROW(Decode(fingerprinted));
}

// A binding response with `attributes` (type, value) in that order, placed `lead` bytes into the buffer.
Bytes MessageWith(const std::vector<std::pair<uint16_t, Bytes>>& attributes, size_t lead = 0) {
    // The filler is nonzero, so code that reads from the start of the buffer and not from the
    // message start gets a wrong type and length.
    Bytes bytes(lead, 0xEE);
    const Bytes header = FromHex("01 01 00 00 21 12 a4 42");
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), kIds.begin(), kIds.end());
    for (const auto& [type, value] : attributes) {
        const size_t at = bytes.size();
        // Rounds the value up to a multiple of four and zero-fills the padding: 5 bytes take (5 +
        // 3) & ~3 = 8. The length field written below keeps the unpadded 5.
        bytes.resize(at + 4 + ((value.size() + 3) & ~size_t{3}), 0);
        bytes[at] = static_cast<unsigned char>(type >> 8);
        bytes[at + 1] = static_cast<unsigned char>(type);
        bytes[at + 2] = static_cast<unsigned char>(value.size() >> 8);
        bytes[at + 3] = static_cast<unsigned char>(value.size());
        std::copy(value.begin(), value.end(), bytes.begin() + static_cast<long>(at) + 4);
    }
    // Known only after the last attribute is placed, so it overwrites the zeros of the header. It
    // counts padding but neither the lead nor the 20 header bytes.
    const size_t body = bytes.size() - lead - 20;
    bytes[lead + 2] = static_cast<unsigned char>(body >> 8);
    bytes[lead + 3] = static_cast<unsigned char>(body);
    return bytes;
}

// Attributes of a received message are made only when asked for; each must be the very attribute that
// decoding its bytes alone gives, wherever the message sits in the buffer.
TEST_F(MessageCodec, ReceivedAttributesAreTheOnesDecodedAlone) {
    // Edge values that must be accepted: an address of unknown family without address bytes, a
    // reason phrase with a zero byte inside, a repeated entry among the unknown attributes, two
    // unlisted types of which one is empty, a PRIORITY with its top bit set and a USE-CANDIDATE
    // with a body. Each type may appear once, as repeats are dropped, and MESSAGE-INTEGRITY must
    // stay last, as what follows it is ignored; either slip would break the size check.
    const std::vector<std::pair<uint16_t, Bytes>> attributes = {
        {Attribute::MAPPED_ADDRESS, FromHex("00 01 12 34 c0 a8 01 02")},
        {Attribute::XOR_MAPPED_ADDRESS,
         FromHex("00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9")},
        {Attribute::CHANGED_ADDRESS, FromHex("00 07 00 01")},
        {Attribute::USERNAME, BytesOf("evtj:")},
        {Attribute::ERROR_CODE, FromHex("00 00 04 14 55 6e 6b 00 6e")},
        {Attribute::UNKNOWN_ATTRIBUTES, FromHex("80 55 00 30 80 55")},
        {0x8055, FromHex("01 02 03")},
        {0x0030, Bytes()},
        {Attribute::CHANGE_REQUEST, FromHex("00 00 00 06")},
        {Attribute::PRIORITY, FromHex("80 00 00 01")},
        {Attribute::ICE_CONTROLLED, FromHex("01 02 03 04 05 06 07 08")},
        {Attribute::USE_CANDIDATE, FromHex("aa bb")},
        {Attribute::SOFTWARE, BytesOf("kv test")},
        {Attribute::MESSAGE_INTEGRITY, Bytes(20, 0x5a)},
    };
    // A lead of 3 puts each field at an odd position relative to four-byte alignment; 0 and 8 keep
    // it aligned.
    for (size_t lead : {0u, 3u, 8u}) {
        Bytes bytes = MessageWith(attributes, lead);
        const auto decoded =
            Message::Decode(bytes, static_cast<uint16_t>(lead), static_cast<uint16_t>(bytes.size()));
        // Asked for one by one first, then as a list: both must hand out the same objects.
        auto integrity = decoded->GetAttribute(Attribute::MESSAGE_INTEGRITY);
        std::list<CQvtSmartPtr<Attribute, false>> all;
        decoded->GetAttributes(all);
        ASSERT_EQ(all.size(), attributes.size());
        // Same pointer, not just equal content: building the list must reuse the attribute already
        // made.
        EXPECT_EQ(all.back().get(), integrity.get());
        auto expected = attributes.begin();
        for (const auto& attribute : all) {
            SCOPED_TRACE(testing::Message() << "type " << expected->first << " lead " << lead);
            // The location counts from the start of the buffer, lead included, so it can be used
            // directly as the offset here.
            const auto alone = AttributeDecoder::Decode(bytes, attribute->GetLocationInMessage(), 0);
            EXPECT_EQ(attribute->GetAttributeType(), expected->first);
            EXPECT_EQ(attribute->GetAttributeType(), alone->GetAttributeType());
            EXPECT_EQ(attribute->GetDataLength(), alone->GetDataLength());
            EXPECT_EQ(attribute->GetName(), alone->GetName());
            EXPECT_TRUE(AttributesEqual(*attribute, *alone));
            ++expected;
        }
        const Bytes copy(bytes.begin() + static_cast<long>(lead), bytes.end());
        // Equality must ignore where a message sat in its buffer, since the copy starts at 0.
        EXPECT_TRUE(decoded->Equals(*Decode(copy)));
    }
}

// Every value an attribute refuses on its own must refuse the whole message, with the same words, though
// the message makes no attribute while decoding.
TEST_F(MessageCodec, EachBadValueFailsTheMessageAsItFailsAlone) {
    // Mostly lengths that do not fit the type, such as an IPv6 family with 4 address bytes.
    // MessageWith pads short values, so they must fail by their declared length and not because
    // the buffer runs out. In the last two four-byte ERROR-CODE values, 0x64 is 100, too large for
    // the class and one above the highest number, 99.
    const std::pair<uint16_t, const char*> cases[] = {
        {Attribute::MAPPED_ADDRESS, "00 01 12"},
        {Attribute::MAPPED_ADDRESS, "00 01 12 34 c0 a8 01 02 00 00 00 00"},
        {Attribute::XOR_MAPPED_ADDRESS, "00 02 12 34 c0 a8 01 02"},
        {Attribute::ALTERNATE_SERVER, "00 01 12 34 c0 a8 01"},
        {Attribute::CHANGE_REQUEST, "00 00 00"},
        {Attribute::PRIORITY, "00 00 00 01 00 00 00 02"},
        {Attribute::ICE_CONTROLLING, "01 02 03 04"},
        {Attribute::ICE_CONTROLLED, ""},
        {Attribute::ERROR_CODE, "00 00 04"},
        {Attribute::ERROR_CODE, "00 00 64 00"},
        {Attribute::ERROR_CODE, "00 00 04 64"},
        {Attribute::UNKNOWN_ATTRIBUTES, "80 55 00"},
        {Attribute::FINGERPRINT, "00 00 00 00 00 00 00 00"},
    };
    for (const auto& [type, value] : cases) {
        SCOPED_TRACE(testing::Message() << "type " << type << " value " << value);
        const Bytes bytes = MessageWith({{Attribute::USERNAME, BytesOf("u")}, {type, FromHex(value)}});
        std::string alone;
        try {
            // The bad attribute starts at 28: 20 for the header plus 4 + 4 for the padded USERNAME
            // "u".
            AttributeDecoder::Decode(bytes, 28, 0);
        } catch (const std::exception& e) {
            alone = e.what();
        }
        // Makes sure that the value was refused alone; otherwise there would be no text to hold
        // the message to.
        ASSERT_FALSE(alone.empty());
        ExpectDecodeError(bytes, alone.c_str());
    }
}

// Attributes are made on first use, possibly by several readers of one message at once.
TEST_F(MessageCodec, ConcurrentReadersShareTheAttributesMadeOnFirstUse) {
    const Bytes bytes = LoadHex("rfc5769-request.hex");
    const auto decoded = Decode(bytes);
    const uint16_t types[] = {Attribute::SOFTWARE, Attribute::PRIORITY,          Attribute::ICE_CONTROLLED,
                              Attribute::USERNAME, Attribute::MESSAGE_INTEGRITY, Attribute::FINGERPRINT};
    // One list for each thread, sized before the threads start, so that the references they hold
    // stay valid and the test needs no lock of its own.
    std::vector<std::vector<Attribute*>> seen(4);
    std::vector<std::thread> readers;
    for (auto& mine : seen) {
        readers.emplace_back([&decoded, &types, &mine] {
            for (uint16_t type : types) mine.push_back(decoded->GetAttribute(type).get());
        });
    }
    for (auto& reader : readers) reader.join();
    for (const auto& mine : seen) {
        // Equal pointers mean that racing readers got one object for each type. A second copy made
        // by a thread that lost the race would show up here.
        EXPECT_EQ(mine, seen.front());
    }
    // Lists full of null pointers would be equal too, so they are ruled out separately.
    EXPECT_EQ(std::count(seen.front().begin(), seen.front().end(), nullptr), 0);
}

TEST_F(MessageCodec, DecodesEachMessageClassAndAnyCookie) {
    // Pairs a message type with the class GetType must report: 0 for a request, 1 for a response,
    // 2 for an indication. Success and error responses share 1 and are told apart by
    // IsErrorResponse.
    const std::pair<uint16_t, int> cases[] = {{0x0011, 2}, {0x0101, 1}, {0x0111, 1}, {0x0001, 0}};
    for (const auto& [type, kind] : cases) {
        // The four cookie bytes stay zero, so decoding must not insist on 21 12 a4 42.
        Bytes bytes = {
            static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0, 0, 0, 0, 0, 0};
        bytes.insert(bytes.end(), kIds.begin(), kIds.end());
        auto message = Decode(bytes);
        EXPECT_EQ(message->GetType(), kind) << type;
        EXPECT_EQ(message->GetMessageType(), type);
    }
    auto error = Decode(FromHex("01 11 00 00 21 12 a4 42 01 02 03 04 05 06 07 08 09 0a 0b 0c"));
    EXPECT_TRUE(dynamic_cast<Response*>(error.get())->IsErrorResponse());
}

TEST_F(MessageCodec, TextFormNamesAndTypeChecks) {
    auto response = MessageFactory::CreateBindingResponse(
        MessageFactory::CreateBindingRequest(), NewOwned<TransportAddress>("10.0.0.7", 5000, Transport::UDP),
        CQvtSmartPtr<TransportAddress, false>(), CQvtSmartPtr<TransportAddress, false>());
    response->RemoveAttribute(Attribute::XOR_MAPPED_ADDRESS);
    response->AddAttribute(AttributeFactory::CreateChangeRequestAttribute());
    response->SetTransactionID(kIds);
    // After the exchange MAPPED-ADDRESS takes 4 + 8 bytes and CHANGE-REQUEST 4 + 4, which gives
    // len=20. Bytes of the transaction ID are printed without a leading zero, so 01 to 0c come out
    // as one digit each.
    EXPECT_EQ(response->ToString(), "BINDING-RESPONSE(0x101)[attrib.count=2 len=20 tranID=123456789abc]");

    auto request = MessageFactory::CreateBindingRequest();
    // An unknown method is accepted as long as the class bits still say request; only the name
    // shows that it is unknown.
    request->SetMessageType(0x0009);
    EXPECT_EQ(request->GetName(), "UNKNOWN-MESSAGE");
    // A request object cannot take a response type, nor a response object a request type.
    const std::pair<Message*, uint16_t> wrong[] = {{request.get(), 0x0101}, {response.get(), 0x0001}};
    EXPECT_THROW(wrong[0].first->SetMessageType(wrong[0].second), std::runtime_error);
    EXPECT_THROW(wrong[1].first->SetMessageType(wrong[1].second), std::runtime_error);
    // One byte short of the required 12.
    EXPECT_THROW(request->SetTransactionID(Bytes(11, 0)), std::runtime_error);
}

// With the flag on, a forbidden attribute is refused at once by AddAttribute, while a missing
// mandatory one can only be noticed in Encode, when the message is complete.
TEST_F(MessageCodec, PresenceTableWhenChecked) {
    auto request = MessageFactory::CreateBindingRequest();
    request->m_checkPresentity = true;
    try {
        request->AddAttribute(AttributeFactory::CreateMappedAddressAttribute(
            NewOwned<TransportAddress>("10.0.0.7", 5000, Transport::UDP)));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The attribute MAPPED-ADDRESS is not allowed in a BINDING-REQUEST");
    }
    auto error = MessageFactory::CreateBindingErrorResponse(400);
    // The factory puts ERROR-CODE in, so it has to be taken out to have something missing.
    error->RemoveAttribute(Attribute::ERROR_CODE);
    error->m_checkPresentity = true;
    error->SetTransactionID(kIds);
    try {
        error->Encode(nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "A mandatory attribute is missing!");
    }
}

TEST_F(MessageCodec, AddingReplacesAndMovesToTheEnd) {
    auto request = MessageFactory::CreateBindingRequest();
    request->AddAttribute(AttributeFactory::CreateUsernameAttribute(std::string("a")));
    request->AddAttribute(AttributeFactory::CreatePriorityAttribute(5));
    request->AddAttribute(AttributeFactory::CreateUsernameAttribute(std::string("b")));
    std::list<CQvtSmartPtr<Attribute, false>> order;
    request->GetAttributes(order);
    // The new USERNAME does not take over the old one's place: "a" is gone, PRIORITY moves to the
    // front and "b" comes last. Code that relies on the attribute order has to allow for this.
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order.front()->GetAttributeType(), Attribute::PRIORITY);
    EXPECT_EQ(dynamic_cast<UsernameAttribute*>(order.back().get())->GetUsername(), "b");
}

TEST(Checksums, CrcOfNothingAndHmacLengths) {
    // The CRC of no bytes is 0, so what remains is the constant that FINGERPRINT is XORed with,
    // 0x5354554E.
    EXPECT_EQ(FingerprintAttribute::CalculateXorCRC32({}, 0, 0), FromHex("53 54 55 4e"));
    // Covers an empty key, one exactly as long as SHA-1's 64-byte block and one beyond it, which
    // HMAC hashes first. The digest is 20 bytes for each.
    for (size_t keyLength : {0u, 1u, 20u, 64u, 100u}) {
        EXPECT_EQ(
            MessageIntegrityAttribute::CalculateHmacSha1(BytesOf("data"), 0, 4, Bytes(keyLength, 7)).size(),
            20u);
    }
    // Offset 2 plus length 4 asks for 6 bytes of a 4-byte array; this has to throw and not read
    // on.
    EXPECT_THROW(MessageIntegrityAttribute::CalculateHmacSha1(BytesOf("data"), 2, 4, BytesOf("k")),
                 std::runtime_error);
    MessageIntegrityAttribute integrity;
    try {
        integrity.Encode();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "ContentDependentAttributes should be encoded through the contend-dependent encode method");
    }
    // Unlike MESSAGE-INTEGRITY, which throws without the message content, FINGERPRINT answers the
    // plain call with no bytes.
    EXPECT_TRUE(FingerprintAttribute().Encode().empty());
}

// Lengths around every step of the eight-byte loop and every alignment, judged by zlib.
TEST(Checksums, CrcAgreesWithZlib) {
    Bytes data(300);
    // The odd factor makes 256 bytes in a row all different, so a table step that takes a byte
    // from the wrong position changes the result.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    for (int offset = 0; offset < 8; ++offset) {
        // Offset and length together stay within 200 of the 300 bytes, and length 0 is included
        // for each offset.
        for (int length = 0; length + offset <= 200; ++length) {
            const uint32_t crc =
                static_cast<uint32_t>(crc32(0, data.data() + offset, static_cast<uInt>(length))) ^ 0x5354554E;
            // The attribute carries the value with its highest byte first, whatever the byte order
            // of the machine.
            const Bytes expected = {static_cast<unsigned char>(crc >> 24),
                                    static_cast<unsigned char>(crc >> 16),
                                    static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
            ASSERT_EQ(FingerprintAttribute::CalculateXorCRC32(data, offset, length), expected)
                << offset << " " << length;
        }
    }
}

// Each thread keeps its engine keyed with the last key; changing keys back and forth, keys longer than a
// block and threads with keys of their own must all still give the published digests.
TEST(Checksums, HmacFollowsEveryChangeOfKey) {
    struct Case {
        Bytes key;
        std::string data;
        Bytes digest;
    };
    const Case cases[] = {
        {Bytes(20, 0x0b), "Hi There", FromHex("b6 17 31 86 55 05 72 64 e2 8b c0 b6 fb 37 8c 8e f1 46 be 00")},
        {BytesOf("Jefe"), "what do ya want for nothing?",
         FromHex("ef fc df 6a e5 eb 2f a2 d2 74 16 d5 f1 84 df 9c 25 9a 7c 79")},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         FromHex("aa 4a e5 e1 52 72 d0 0e 95 70 56 37 ce 8a 3b 55 ed 40 21 12")},
    };
    // Returns a bool instead of using EXPECT so that it can run on several threads. After the
    // first mismatch the && skips the remaining digests.
    auto checkAll = [&](int rounds) {
        bool ok = true;
        for (int round = 0; round < rounds; ++round) {
            for (const Case& c : cases) {
                const Bytes data = BytesOf(c.data);
                ok = ok && MessageIntegrityAttribute::CalculateHmacSha1(
                               data, 0, static_cast<int>(data.size()), c.key) == c.digest;
            }
        }
        return ok;
    };
    // The second round goes from the 80-byte key back to the first one, a change that a single
    // round would not make.
    EXPECT_TRUE(checkAll(2));

    const Bytes sample = LoadHex("rfc5769-request.hex");
    auto message = Message::Decode(sample, 0, static_cast<uint16_t>(sample.size()));
    auto* integrity =
        dynamic_cast<MessageIntegrityAttribute*>(message->GetAttribute(Attribute::MESSAGE_INTEGRITY).get());
    ASSERT_NE(integrity, nullptr);
    // Each round ends on a foreign key, so the second one shows that the right key works again
    // after two wrong ones.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(MessageIntegrityAttribute::Verify(sample, 0, *integrity, BytesOf(kSamplePassword)));
        EXPECT_FALSE(
            MessageIntegrityAttribute::Verify(sample, 0, *integrity, BytesOf(kSamplePassword + "x")));
        EXPECT_FALSE(MessageIntegrityAttribute::Verify(sample, 0, *integrity, Bytes(20, 0x0b)));
    }

    std::atomic<bool> threadsOk{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // Each thread goes through 200 rounds of three keys, so keys change in all of them at
        // once. They share the read-only cases and report through the atomic flag, which is read
        // after the joins.
        threads.emplace_back([&] {
            if (!checkAll(200)) threadsOk = false;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(threadsOk);
}

TEST(Checksums, VerifyNeverPassesOnBadInput) {
    const Bytes bytes = LoadHex("rfc5769-request.hex");
    auto message = Message::Decode(bytes, 0, static_cast<uint16_t>(bytes.size()));
    auto* integrity =
        dynamic_cast<MessageIntegrityAttribute*>(message->GetAttribute(Attribute::MESSAGE_INTEGRITY).get());
    ASSERT_NE(integrity, nullptr);
    // CalculateHmacSha1 accepts an empty key, but verification with one has to fail.
    EXPECT_FALSE(MessageIntegrityAttribute::Verify(bytes, 0, *integrity, Bytes()));
    // MESSAGE-INTEGRITY of this sample starts at byte 76, past the 40 bytes kept. Verify must
    // answer false without reading there or throwing.
    EXPECT_FALSE(MessageIntegrityAttribute::Verify(Bytes(bytes.begin(), bytes.begin() + 40), 0, *integrity,
                                                   BytesOf(kSamplePassword)));
    // A short received digest keeps its bytes and never verifies.
    Bytes shortDigest = FromHex("00 08 00 10");
    // The declared 0x10 asks for 16 value bytes, so with the 4-byte header the buffer is exactly
    // 20 long.
    shortDigest.resize(20, 0);
    auto decoded = AttributeDecoder::Decode(shortDigest, 0, 0);
    auto* truncated = dynamic_cast<MessageIntegrityAttribute*>(decoded.get());
    EXPECT_EQ(truncated->GetHmacSha1Content().size(), 16u);
    // Stays 20 although only 16 digest bytes were kept, so the size of the content has to be taken
    // from the content itself.
    EXPECT_EQ(truncated->GetDataLength(), 20);
}

}  // namespace
