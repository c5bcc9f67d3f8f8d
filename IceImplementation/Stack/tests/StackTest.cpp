/*
 * Checks how settings are read from System's properties and how transaction ids are made and
 * compared. Properties outlive the test that sets them, so the tests clear their keys again. The
 * id tests cover random creation, redrawing while a caller's predicate objects, and the text form,
 * equality and ordering that let ids serve as map keys.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "AttributeFactory.h"
#include "MessageFactory.h"
#include "StackProperties.h"
#include "System.h"
#include "TransactionID.h"

namespace {

TEST(StackProperties, ReadsTrimmedTextsAndNumbers) {
    System::ClearProperty(StackProperties::BIND_RETRIES);
    EXPECT_EQ(StackProperties::GetInt(StackProperties::BIND_RETRIES, 50), 50);
    EXPECT_EQ(StackProperties::GetString(StackProperties::SOFTWARE), "");
    // Blank text counts as unset and yields the default 50, while text that is no number yields 0.
    const std::pair<const char*, int32_t> cases[] = {{"  7  ", 7}, {"   ", 50}, {"abc", 0}, {"\t12\n", 12}};
    for (const auto& [text, expected] : cases) {
        System::SetProperty(StackProperties::BIND_RETRIES, text);
        EXPECT_EQ(StackProperties::GetInt(StackProperties::BIND_RETRIES, 50), expected) << '"' << text << '"';
    }
    System::ClearProperty(StackProperties::BIND_RETRIES);
    EXPECT_EQ(StackProperties::MAX_CTRAN_RETRANSMISSIONS, "Pellorin.MAX_RETRANSMISSIONS");
}

TEST(StackProperties, TheEncoderHonoursTheKeys) {
    System::SetProperty(StackProperties::SOFTWARE, "KVP video plugin");
    System::SetProperty(StackProperties::ALWAYS_SIGN, "TRUE");
    auto request = MessageFactory::CreateBindingRequest();
    request->SetTransactionID(std::vector<unsigned char>(12, 1));
    const auto bytes = request->Encode(nullptr);
    System::ClearProperty(StackProperties::SOFTWARE);
    System::ClearProperty(StackProperties::ALWAYS_SIGN);
    // 20 bytes of header, 4 + 16 for SOFTWARE with its text, and 8 for FINGERPRINT.
    EXPECT_EQ(bytes.size(), 48u);
    EXPECT_TRUE(request->ContainsAttribute(Attribute::SOFTWARE));
    EXPECT_TRUE(request->ContainsAttribute(Attribute::FINGERPRINT));
}

TEST(TransactionID, NewIdsUseAllTwelveBytes) {
    // Each of the 12 byte positions must take many values over 256 ids; ids padded with fixed zero
    // bytes or 31-bit words would fail this.
    std::vector<std::set<unsigned char>> seen(12);
    std::set<std::vector<unsigned char>> ids;
    for (int i = 0; i < 256; ++i) {
        auto id = TransactionID::CreateNewTransactionID();
        const auto bytes = id->GetBytes();
        ASSERT_EQ(bytes.size(), 12u);
        ids.insert(bytes);
        for (size_t b = 0; b < 12; ++b) {
            seen[b].insert(bytes[b]);
        }
        // The first four bytes read little-endian; the cast keeps a top byte of 0x80 or more from
        // being shifted into an int's sign bit.
        const uint32_t hash =
            bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
        EXPECT_EQ(static_cast<uint32_t>(id->HashCode()), hash);
    }
    EXPECT_EQ(ids.size(), 256u);
    for (size_t b = 0; b < 12; ++b) {
        // 256 uniform draws give about 162 distinct values on average, so a bound of 100 leaves
        // ample room for chance.
        EXPECT_GT(seen[b].size(), 100u) << "byte " << b;
    }
}

TEST(TransactionID, DrawsAgainWhileTheIdIsLive) {
    int asked = 0;
    auto id = TransactionID::CreateNewTransactionID([&](const TransactionID&) { return ++asked < 3; });
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(id);
}

TEST(TransactionID, TextOrderAndEquality) {
    std::vector<unsigned char> bytes(12);
    for (size_t i = 0; i < 12; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    auto id = TransactionID::CreateTransactionID(bytes);
    EXPECT_EQ(id->ToString(), "0x000102030405060708090A0B");
    EXPECT_FALSE(id->GetApplicationData());
    auto longer = bytes;
    longer.push_back(99);
    // Only the first 12 bytes count here, so a trailing byte is ignored, but 11 bytes are too few.
    EXPECT_TRUE(id->Equals(longer));
    EXPECT_FALSE(id->Equals(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 11)));

    auto higher = bytes;
    // As a signed char 0xF0 would sort below 5, so this pins an unsigned comparison.
    higher[5] = 0xF0;
    auto other = TransactionID::CreateTransactionID(higher);
    EXPECT_TRUE(*id < *other);
    EXPECT_FALSE(*other < *id);
    std::map<CQvtSmartPtr<TransactionID, false>, int, SmartPtrLess<TransactionID>> map;
    map[id] = 1;
    // A separate object with equal bytes must hit the first entry: keys compare by id, not by
    // pointer.
    map[TransactionID::CreateTransactionID(bytes)] = 2;
    map[other] = 3;
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map[id], 2);
}

}  // namespace
