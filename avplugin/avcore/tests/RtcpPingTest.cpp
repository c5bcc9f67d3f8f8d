// The "rtcpping" SDES packet, byte for byte.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "RtcpPingPacket.h"

using namespace quorvant::avcore;

namespace {

// Builds a packet in a full-size buffer and cuts it to the length returned. The default ssrc has
// four different bytes, so a wrong byte order would show.
std::vector<uint8_t> compose(const std::string& cname, const std::string& value, uint32_t ssrc = 0x01020304) {
    std::vector<uint8_t> buffer(RTCP_PING_BUFFER_SIZE, 0);
    const size_t n = ComposeRtcpPing(buffer.data(), ssrc, cname, "KVPPING", value);
    buffer.resize(n);
    return buffer;
}

std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

// 0x81 is version 2 with one chunk, 0xCA is SDES, and length 5 means 24 / 4 - 1 words. After the
// ssrc come an empty CNAME (01 00) and a private item (08) of 0B = 11 bytes: the prefix length 07,
// seven prefix letters and three value letters.
TEST(RtcpPing, EmptyCnameAndThreeLetterValue) {
    std::vector<uint8_t> want{0x81, 0xCA, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x01, 0x00, 0x08, 0x0B, 0x07};
    for (uint8_t b : bytes("KVPPINGabc")) want.push_back(b);
    want.push_back(0);
    EXPECT_EQ(compose("", "abc"), want);
}

TEST(RtcpPing, LengthIsPaddedToWordsWithAtLeastOneZeroByte) {
    struct Row {
        std::string cname, value;
        size_t total;
    };
    const Row rows[] = {
        {"", "abc", 24},   // 12 + 0 + 11 = 23: one zero byte
        {"", "abcd", 28},  // 24 already a multiple of 4: four zero bytes
        {"", "", 24},      // the private item holds only the prefix; 20: four zero bytes
        {"user@192.0.2.5", "x", 36},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cname + "/" + r.value);
        const auto p = compose(r.cname, r.value);
        ASSERT_EQ(p.size(), r.total);
        EXPECT_EQ(size_t(p[2] << 8 | p[3]), r.total / 4 - 1);
        // 12 covers the header, the ssrc and the type and length bytes of both items; 8 covers the
        // prefix length byte and "KVPPING".
        const size_t itemsEnd = 12 + r.cname.size() + 8 + r.value.size();
        for (size_t i = itemsEnd; i < p.size(); ++i) EXPECT_EQ(p[i], 0) << i;
        EXPECT_EQ(p[9], r.cname.size());
        EXPECT_EQ(std::string(p.begin() + 10, p.begin() + 10 + long(r.cname.size())), r.cname);
        EXPECT_EQ(p[10 + r.cname.size()], 8);
        EXPECT_EQ(p[11 + r.cname.size()], 8 + r.value.size());
    }
}

// The prefix takes 8 of the private item's 255 bytes, so a value may have 247 and 248 is refused.
// CNAME has no prefix and may use all 255.
TEST(RtcpPing, ItemsLongerThan255BytesAreRefused) {
    EXPECT_EQ(compose("", std::string(247, 'v')).size(), size_t(((12 + 255) | 3) + 1));
    EXPECT_THROW(compose("", std::string(248, 'v')), std::length_error);
    EXPECT_NO_THROW(compose(std::string(255, 'c'), "v"));
    try {
        compose(std::string(256, 'c'), "v");
        ADD_FAILURE();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "RTCP SDES item can't exceed 255 bytes");
    }
    sdes_item item;
    EXPECT_THROW(item.set("", "value"), std::length_error);
}
