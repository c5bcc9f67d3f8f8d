// RFC 3711 appendix B through our mapping of the kit's key record onto libsrtp: the session keys
// libsrtp derives from the master key must be those of B.3, and the packets it protects must be
// the AES-CM keystream (B.2) under them, with the HMAC-SHA1 tag of the length we asked for.
#include "srtp/SrtpSession.h"

#include <cryptopp/aes.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using kv::mediakit::srtp::KeyRecord;
using kv::mediakit::srtp::SrtpSession;

namespace {

std::vector<uint8_t> hex(const std::string& h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

std::vector<uint8_t> keystream(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, size_t n) {
    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption ctr(key.data(), key.size(), iv.data());
    std::vector<uint8_t> zeros(n, 0), out(n);
    ctr.ProcessData(out.data(), zeros.data(), n);
    return out;
}

// RFC 3711 4.3.1 with a key derivation rate of 0: x = label << 48, IV = (salt XOR x) || 0x0000.
std::vector<uint8_t> derive(const std::vector<uint8_t>& masterKey, const std::vector<uint8_t>& masterSalt,
                            uint8_t label, size_t n) {
    std::vector<uint8_t> iv(16, 0);
    std::copy(masterSalt.begin(), masterSalt.end(), iv.begin());
    iv[7] ^= label;
    return keystream(masterKey, iv, n);
}

const auto kMasterKey = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
const auto kMasterSalt = hex("0EC675AD498AFEEBB6960B3AABE6");

}  // namespace

TEST(SrtpVectors, AesCounterModeAndKeyDerivationOfTheRfc) {
    // B.2
    const auto ks =
        keystream(hex("2B7E151628AED2A6ABF7158809CF4F3C"), hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"), 32);
    EXPECT_EQ(ks, hex("E03EAD0935C95E80E166B16DD92B4EB4D23513162B02D0F72A43A2FE4A5F97AB"));
    // B.3
    EXPECT_EQ(derive(kMasterKey, kMasterSalt, 0x00, 16), hex("C61E7A93744F39EE10734AFE3FF7A087"));
    EXPECT_EQ(derive(kMasterKey, kMasterSalt, 0x02, 14), hex("30CBBC08863D8C85D49DB34A9AE1"));
    EXPECT_EQ(derive(kMasterKey, kMasterSalt, 0x01, 20), hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
}

class SrtpPolicy : public ::testing::TestWithParam<int> {};

TEST_P(SrtpPolicy, ProtectedPacketIsTheRfcKeystreamAndTag) {
    const int tag = GetParam();
    KeyRecord k;
    k.cipherType = 1;
    k.cipherKeyLength = 30;
    k.authType = 3;
    k.authKeyLength = 20;
    k.authTagLength = tag;
    k.securityLevel = 3;
    std::memcpy(k.key, kMasterKey.data(), 16);
    std::memcpy(k.key + 16, kMasterSalt.data(), 14);
    std::string err;
    auto out = SrtpSession::create(k, SrtpSession::Direction::Outbound, err);
    auto in = SrtpSession::create(k, SrtpSession::Direction::Inbound, err);
    ASSERT_TRUE(out && in) << err;

    const uint32_t ssrc = 0xCAFEBABE;
    const uint16_t seq = 0x1234;
    uint8_t pkt[12 + 32 + 64] = {0x80, 0x00, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 160, 0xCA, 0xFE,
                                 0xBA, 0xBE};
    int len = 12 + 32;
    ASSERT_TRUE(out->protectRtp(pkt, len));
    ASSERT_EQ(len, 12 + 32 + tag);

    // IV = (session salt << 16) XOR (SSRC << 64) XOR (index << 16), RFC 3711 4.1.1.
    std::vector<uint8_t> iv(16, 0);
    const auto salt = derive(kMasterKey, kMasterSalt, 0x02, 14);
    std::copy(salt.begin(), salt.end(), iv.begin());
    for (int i = 0; i < 4; ++i) iv[size_t(4 + i)] ^= uint8_t(ssrc >> (24 - 8 * i));
    iv[12] ^= uint8_t(seq >> 8);
    iv[13] ^= uint8_t(seq);
    const auto expected = keystream(derive(kMasterKey, kMasterSalt, 0x00, 16), iv, 32);
    EXPECT_EQ(std::vector<uint8_t>(pkt + 12, pkt + 44), expected);

    // Tag: HMAC-SHA1 over the packet and the rollover counter (0), cut to the tag length.
    const auto authKey = derive(kMasterKey, kMasterSalt, 0x01, 20);
    CryptoPP::HMAC<CryptoPP::SHA1> mac(authKey.data(), authKey.size());
    mac.Update(pkt, 44);
    const uint8_t roc[4] = {0, 0, 0, 0};
    mac.Update(roc, 4);
    uint8_t digest[20];
    mac.Final(digest);
    EXPECT_EQ(std::vector<uint8_t>(pkt + 44, pkt + 44 + tag), std::vector<uint8_t>(digest, digest + tag));

    // The inbound session takes it back to the plain packet; a flipped bit is refused.
    uint8_t copy[sizeof pkt];
    std::memcpy(copy, pkt, sizeof pkt);
    int l2 = len;
    ASSERT_TRUE(in->unprotectRtp(pkt, l2));
    EXPECT_EQ(l2, 44);
    EXPECT_TRUE(std::all_of(pkt + 12, pkt + 44, [](uint8_t b) { return b == 0; }));
    copy[20] ^= 1;
    int l3 = len;
    auto in2 = SrtpSession::create(k, SrtpSession::Direction::Inbound, err);
    EXPECT_FALSE(in2->unprotectRtp(copy, l3));
}

INSTANTIATE_TEST_SUITE_P(Tags, SrtpPolicy, ::testing::Values(4, 10));

TEST(SrtpPolicyRtcp, ControlPacketsCarryTheIndexAndAnEightyBitTag) {
    KeyRecord k{1, 30, 3, 20, 4, 3, {}, true};
    std::memcpy(k.key, kMasterKey.data(), 16);
    std::memcpy(k.key + 16, kMasterSalt.data(), 14);
    std::string err;
    auto out = SrtpSession::create(k, SrtpSession::Direction::Outbound, err);
    auto in = SrtpSession::create(k, SrtpSession::Direction::Inbound, err);
    ASSERT_TRUE(out && in);
    EXPECT_TRUE(out->coversRtcp());
    uint8_t rr[8 + 64] = {0x80, 201, 0, 1, 0xCA, 0xFE, 0xBA, 0xBE};
    int len = 8;
    ASSERT_TRUE(out->protectRtcp(rr, len));
    // E flag and index (4 bytes), then a 10-byte tag even for the 32-bit RTP suite.
    EXPECT_EQ(len, 8 + 4 + 10);
    EXPECT_TRUE(rr[8] & 0x80);
    ASSERT_TRUE(in->unprotectRtcp(rr, len));
    EXPECT_EQ(len, 8);
}
