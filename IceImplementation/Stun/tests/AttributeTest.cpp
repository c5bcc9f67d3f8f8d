/*
 * Checks the attribute codecs against literal wire bytes. Attributes are built through
 * AttributeFactory, encoded, compared with hex text and decoded again through AttributeDecoder;
 * malformed hex must fail with an exact message. The tests share no mutable state, so their order
 * does not matter. Several of them cast the decoded base pointer to the class that the type code
 * in the hex calls for, so changing a type code means changing the cast too.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "AttributeDecoder.h"
#include "AttributeFactory.h"
#include "OptionalAttribute.h"
#include "StunTestUtil.h"

namespace {

using stuntest::Bytes;
using stuntest::FromHex;

CQvtSmartPtr<Attribute, false> DecodeHex(const std::string& hex) {
    return AttributeDecoder::Decode(FromHex(hex), 0, 0);
}

void ExpectDecodeError(const std::string& hex, const char* text) {
    try {
        DecodeHex(hex);
        // FAIL returns from this helper only, so the calling test goes on with its next case; the
        // hex in the output tells which one broke.
        FAIL() << hex;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), text) << hex;
    }
}

// Twelve bytes, as STUN transaction IDs have. An IPv4 address is masked with the magic cookie 21
// 12 a4 42 alone, so the expected bytes below do not depend on this value.
const Bytes kTransactionID = FromHex("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae");

TEST(AttributeCodec, EncodesTheWireLayoutOfEachClass) {
    auto address = NewOwned<TransportAddress>("192.0.2.1", 32853, Transport::UDP);
    // Each expected text is the type, the value length and the value. The length leaves out
    // padding: the 5-byte nonce says 00 05 and is followed by three zero bytes. In the XOR case
    // port 32853 is 80 55, which masked with 21 12 gives a1 47, and c0 00 02 01 masked with the
    // cookie gives e1 12 a6 43.
    const std::pair<CQvtSmartPtr<Attribute, false>, const char*> cases[] = {
        {AttributeFactory::CreateChangeRequestAttribute(true, true), "00 03 00 04 00 00 00 06"},
        {AttributeFactory::CreateIceControllingAttribute(-1), "80 2a 00 08 ff ff ff ff ff ff ff ff"},
        {AttributeFactory::CreateIceControllingAttribute(0x12345678), "80 2a 00 08 00 00 00 00 12 34 56 78"},
        {AttributeFactory::CreateIceControlledAttribute(-2), "80 29 00 08 ff ff ff ff ff ff ff fe"},
        {AttributeFactory::CreatePriorityAttribute(0x6e0001ff), "00 24 00 04 6e 00 01 ff"},
        {AttributeFactory::CreateUseCandidateAttribute(), "00 25 00 00"},
        {AttributeFactory::CreateMappedAddressAttribute(address), "00 01 00 08 00 01 80 55 c0 00 02 01"},
        {AttributeFactory::CreateXorMappedAddressAttribute(address, kTransactionID),
         "00 20 00 08 00 01 a1 47 e1 12 a6 43"},
        {AttributeFactory::CreateNonceAttribute(FromHex("01 02 03 04 05")),
         "00 15 00 05 01 02 03 04 05 00 00 00"},
        {AttributeFactory::CreateUsernameAttribute(std::string("evtj:h6vY")),
         "00 06 00 09 65 76 74 6a 3a 68 36 76 59 00 00 00"},
    };
    for (const auto& [attribute, hex] : cases) {
        EXPECT_EQ(attribute->Encode(), FromHex(hex)) << attribute->GetName();
        // Every attribute decodes back to an equal value.
        CQvtSmartPtr<Attribute, false> again = AttributeDecoder::Decode(attribute->Encode(), 0, 0);
        EXPECT_EQ(again->GetAttributeType(), attribute->GetAttributeType());
        EXPECT_EQ(again->GetDataLength(), attribute->GetDataLength());
        // Comparing the encoded bytes checks the value without casting to each class. The masked
        // address needs no transaction ID here, since it is compared in its wire form.
        EXPECT_EQ(again->Encode(), attribute->Encode()) << attribute->GetName();
    }
}

TEST(AttributeCodec, ErrorCodeTakesDefaultPhrasesAndChecksItsNumbers) {
    auto error420 = AttributeFactory::CreateErrorCodeAttribute(420);
    const Bytes encoded = error420->Encode();
    // After the 4-byte header and two further bytes come the hundreds and the remainder: 420 is
    // split into 4 and 20.
    EXPECT_EQ(encoded[6], 4);
    EXPECT_EQ(encoded[7], 20);
    EXPECT_EQ(error420->GetReasonPhrase(),
              "(Unknown Attribute): The server did not understand a mandatory attribute in the request.");
    EXPECT_EQ(encoded.size() % 4, 0u);
    // A code without a default phrase still yields an attribute, with this fallback text.
    EXPECT_EQ(AttributeFactory::CreateErrorCodeAttribute(487)->GetReasonPhrase(), "Unknown Error");

    ErrorCodeAttribute attribute;
    EXPECT_NO_THROW(attribute.SetErrorClass(7));
    try {
        attribute.SetErrorClass(100);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not a valid error number!");
    }
    // A zero byte ends the phrase; a number byte of 100 is refused.
    auto cut = DecodeHex("00 09 00 08 00 00 04 14 61 62 00 63");
    EXPECT_EQ(static_cast<ErrorCodeAttribute*>(cut.get())->GetReasonPhrase(), "ab");
    EXPECT_EQ(static_cast<ErrorCodeAttribute*>(cut.get())->GetErrorCode(), 420);
    ExpectDecodeError("00 09 00 04 00 00 04 64", "not a valid error number!");
}

TEST(AttributeCodec, PriorityLimitsAndSignExtension) {
    // Zero and 2^31 sit just outside the accepted range on either side; the next two checks after
    // the loop take its exact ends, 1 and 2147483647.
    for (int64_t bad : {int64_t{0}, int64_t{2147483648}, int64_t{-5}}) {
        try {
            AttributeFactory::CreatePriorityAttribute(bad);
            FAIL() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Priority must be between 0 and (2**31 - 1)");
        }
    }
    EXPECT_NO_THROW(AttributeFactory::CreatePriorityAttribute(1));
    EXPECT_NO_THROW(AttributeFactory::CreatePriorityAttribute(2147483647));
    // Decoding applies no range check, so a value the setter would refuse is accepted from the
    // wire and comes out negative.
    auto received = DecodeHex("00 24 00 04 80 00 00 00");
    EXPECT_EQ(static_cast<PriorityAttribute*>(received.get())->GetPriority(), -2147483648LL);
}

TEST(AttributeCodec, UnknownAttributesPadsOddListsWithTheFirstCode) {
    auto list = AttributeFactory::CreateUnknownAttributesAttribute();
    for (uint16_t code : {0x0031, 0x0032, 0x0033}) {
        list->AddAttributeID(code);
    }
    const Bytes encoded = list->Encode();
    // Three codes take 6 bytes; the repeated 00 31 brings the value to 8, which is what the length
    // field says.
    EXPECT_EQ(encoded, FromHex("00 0a 00 08 00 31 00 32 00 33 00 31"));
    auto decoded = AttributeDecoder::Decode(encoded, 0, 0);
    auto* codes = static_cast<UnknownAttributesAttribute*>(decoded.get());
    EXPECT_EQ(codes->GetAttributes(), (std::vector<uint16_t>{0x31, 0x32, 0x33}));
    // Only three codes are left after decoding, yet the length is still 8 because it is computed
    // from the count rounded up to even.
    EXPECT_EQ(codes->GetDataLength(), 8);
    // The length field says 3, while a fourth byte is present as padding, so it is the odd length
    // and not a short buffer that is refused.
    ExpectDecodeError("00 0a 00 03 00 31 00 00",
                      "Attribute IDs are 2 bytes long and the passed binary array has an odd length value.");
}

TEST(AttributeCodec, UnknownTypesKeepTheirCodeAndRawValue) {
    // One code lies below 0x8000, the range STUN calls comprehension-required, and one above it;
    // the decoder must keep both in the same way.
    for (const char* hex : {"00 07 00 03 61 62 63 00", "c0 01 00 03 61 62 63 00"}) {
        auto attribute = DecodeHex(hex);
        ASSERT_TRUE(attribute.InstanceOf<OptionalAttribute>());
        EXPECT_EQ(attribute->GetName(), "Unknown Attribute");
        EXPECT_EQ(static_cast<OptionalAttribute*>(attribute.get())->GetBody(), FromHex("61 62 63"));
        // Re-encoded without padding.
        EXPECT_EQ(attribute->Encode(), FromHex(std::string(hex).substr(0, 20)));
    }
    // An attribute with no value at all is accepted and keeps its type code.
    EXPECT_EQ(DecodeHex("c0 01 00 00")->GetAttributeType(), 0xc001);
}

TEST(AttributeCodec, RefusesValuesThatDoNotFitTheirType) {
    const char* kDecode = "Could not decode the specified binary array.";
    // These cases must all give the same text, whether the buffer is too short or the length is
    // wrong for the type. In the second one the header promises 5 bytes and 4 follow.
    const char* cases[] = {
        "00 06 00",                             // fewer than 4 bytes
        "00 06 00 05 61 62 63 64",              // value one byte past the end
        "00 24 00 02 00 01",                    // PRIORITY of 2 bytes
        "00 24 00 08 00 00 00 01 00 00 00 01",  // PRIORITY of 8 bytes
        "80 2a 00 04 00 00 00 01",              // ICE-CONTROLLING of 4 bytes
        "00 03 00 01 06 00 00 00",              // CHANGE-REQUEST of 1 byte
        "00 01 00 04 00 01 00 50",              // IPv4 MAPPED-ADDRESS without its address
        "00 01 00 08 00 02 00 50 01 02 03 04",  // IPv6 family with an IPv4-sized value
        "00 09 00 02 00 00",                    // ERROR-CODE shorter than its fixed part
    };
    for (const char* hex : cases) {
        ExpectDecodeError(hex, kDecode);
    }
    // FINGERPRINT carries a 4-byte CRC, so 8 bytes are refused, but with a message of its own.
    ExpectDecodeError("80 28 00 08 00 00 00 00 00 00 00 00", "length invalid");
}

TEST(AttributeCodec, NonIPv4AddressesAreUnusableNotWrong) {
    // The value is 20 bytes: 4 for the family and port, then 16 for an IPv6 address. Decoding
    // succeeds and keeps the family and length; only asking for the address gives an empty
    // pointer, so callers must test it.
    const Bytes ipv6 = FromHex("00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9");
    auto attribute = AttributeDecoder::Decode(ipv6, 0, 0);
    auto* xored = static_cast<XorMappedAddressAttribute*>(attribute.get());
    EXPECT_EQ(xored->GetFamily(), 2);
    EXPECT_EQ(xored->GetDataLength(), 20);
    EXPECT_FALSE(xored->GetAddress());
    EXPECT_FALSE(xored->GetAddress(kTransactionID));

    // Family 7 is treated in the same way as IPv6: the attribute decodes, but it offers no
    // address.
    auto unknownFamily = DecodeHex("00 01 00 08 00 07 00 50 01 02 03 04");
    EXPECT_FALSE(static_cast<AddressAttribute*>(unknownFamily.get())->GetAddress());
}

TEST(AttributeCodec, XorMappedAddressRoundTripsUnderTheTransactionID) {
    auto address = NewOwned<TransportAddress>("192.0.2.1", 32853, Transport::UDP);
    auto attribute = AttributeFactory::CreateXorMappedAddressAttribute(address, kTransactionID);
    EXPECT_EQ(attribute->GetAddress(kTransactionID)->ToString(), "192.0.2.1:32853/udp");
    EXPECT_EQ(attribute->GetAddress()->ToString(), "225.18.166.67:41287/udp");
    EXPECT_TRUE(
        attribute->Equals(*AttributeFactory::CreateXorMappedAddressAttribute(address, kTransactionID)));
    // The addresses differ only in the last octet, and the same ID is used, so the inequality
    // comes from the address alone.
    EXPECT_FALSE(attribute->Equals(*AttributeFactory::CreateXorMappedAddressAttribute(
        NewOwned<TransportAddress>("192.0.2.2", 32853, Transport::UDP), kTransactionID)));
}

TEST(AttributeCodec, AddressAttributesRefuseForeignTypes) {
    MappedAddressAttribute attribute;
    try {
        attribute.SetAttributeType(0x0006);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "is not a valid address attribute!");
    }
    // The qualified call reaches the base setter and so goes around the check that has just
    // thrown. This puts a foreign type into the object to show that GetName and Encode look at the
    // type as well.
    attribute.Attribute::SetAttributeType(0x0006);
    EXPECT_EQ(attribute.GetName(), "UNKNOWN ATTRIBUTE");
    EXPECT_THROW(attribute.Encode(), std::runtime_error);
}

}  // namespace
