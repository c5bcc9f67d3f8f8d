// SHA-1's low-level interface is the one that lets a keyed state be copied by value: the HMAC
// keeps its inner and outer states per key and copies them for each packet.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "srtp/SrtpSession.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace kv::mediakit::srtp {
namespace {

constexpr int kRtpHeader = 12;
constexpr int kRtcpHeader = 8;
constexpr int kRtcpTrailer = 4;  // E flag and the 31-bit SRTCP index
constexpr int kRtcpTag = 10;     // SRTCP always carries the 80-bit tag (RFC 4568 6.2.1)
constexpr int kWindow = 128;     // replay window, packets
constexpr uint32_t kMaxRtcpIndex = 0x7fffffff;
constexpr int kSeqMedian = 1 << 15;

// RFC 3711 4.3.1 labels.
enum Label : uint8_t { RtpCipher = 0, RtpAuth = 1, RtpSalt = 2, RtcpCipher = 3, RtcpAuth = 4, RtcpSalt = 5 };

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// AES in counter mode as RFC 3711 4.1.1 runs it: the block counter is the IV's last 16 bits.
// The cipher is a keyed ECB context, so a packet needs no key schedule and no IV set-up (which
// costs OpenSSL a parameter look-up by name); the counter blocks are made here and encrypted
// in one call per chunk.
bool xorKeystream(EVP_CIPHER_CTX* aes, const uint8_t iv[16], uint8_t* data, size_t n) {
    constexpr size_t kChunkBlocks = 32;
    uint8_t counters[kChunkBlocks * 16];
    uint8_t stream[kChunkBlocks * 16];
    uint16_t counter = uint16_t(iv[14] << 8 | iv[15]);
    while (n > 0) {
        const size_t blocks = std::min(kChunkBlocks, (n + 15) / 16);
        for (size_t b = 0; b < blocks; ++b, ++counter) {
            uint8_t* block = counters + 16 * b;
            std::memcpy(block, iv, 16);
            block[14] = uint8_t(counter >> 8);
            block[15] = uint8_t(counter);
        }
        int outLen = 0;
        if (EVP_EncryptUpdate(aes, stream, &outLen, counters, int(blocks * 16)) != 1 ||
            outLen != int(blocks * 16)) {
            return false;
        }
        const size_t now = std::min(n, blocks * 16);
        size_t i = 0;
        for (; i + 8 <= now; i += 8) {
            uint64_t a, k;
            std::memcpy(&a, data + i, 8);
            std::memcpy(&k, stream + i, 8);
            a ^= k;
            std::memcpy(data + i, &a, 8);
        }
        for (; i < now; ++i) data[i] ^= stream[i];
        data += now;
        n -= now;
    }
    return true;
}

EVP_CIPHER_CTX* aesEcb(const uint8_t key[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1) {
        return ctx;
    }
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
}

// The key derivation of RFC 3711 4.3.1 with a derivation rate of 0.
bool derive(EVP_CIPHER_CTX* master, const uint8_t masterSalt[14], uint8_t label, uint8_t* out, size_t n) {
    uint8_t iv[16] = {};
    std::memcpy(iv, masterSalt, 14);
    iv[7] ^= label;
    std::memset(out, 0, n);
    return xorKeystream(master, iv, out, n);
}

}  // namespace

SrtpSession::Keys::~Keys() {
    EVP_CIPHER_CTX_free(aes);  // clears the key schedule
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(salt, sizeof salt);
}

// Cipher key, HMAC key and salt from the master key under this set's three labels.
bool SrtpSession::Keys::make(EVP_CIPHER_CTX* master, const uint8_t masterSalt[14], uint8_t cipherLabel,
                             uint8_t authLabel, uint8_t saltLabel) {
    uint8_t cipherKey[16], authKey[20], pad[SHA_CBLOCK];
    bool ok = derive(master, masterSalt, cipherLabel, cipherKey, sizeof cipherKey) &&
              derive(master, masterSalt, authLabel, authKey, sizeof authKey) &&
              derive(master, masterSalt, saltLabel, salt, sizeof salt);
    if (ok) aes = aesEcb(cipherKey);
    ok = ok && aes;
    if (ok) {
        std::memset(pad, 0x36, sizeof pad);
        for (size_t i = 0; i < sizeof authKey; ++i) pad[i] ^= authKey[i];
        SHA1_Init(&inner);
        SHA1_Update(&inner, pad, sizeof pad);
        std::memset(pad, 0x5c, sizeof pad);
        for (size_t i = 0; i < sizeof authKey; ++i) pad[i] ^= authKey[i];
        SHA1_Init(&outer);
        SHA1_Update(&outer, pad, sizeof pad);
    }
    OPENSSL_cleanse(cipherKey, sizeof cipherKey);
    OPENSSL_cleanse(authKey, sizeof authKey);
    OPENSSL_cleanse(pad, sizeof pad);
    return ok;
}

// HMAC-SHA1 of `data` followed by `extra` (the rollover counter for RTP, nothing for RTCP).
void SrtpSession::Keys::mac(const uint8_t* data, size_t n, const uint8_t* extra, size_t extraLen,
                            uint8_t digest[SHA_DIGEST_LENGTH]) const {
    SHA_CTX c = inner;
    SHA1_Update(&c, data, n);
    if (extraLen) SHA1_Update(&c, extra, extraLen);
    SHA1_Final(digest, &c);
    c = outer;
    SHA1_Update(&c, digest, SHA_DIGEST_LENGTH);
    SHA1_Final(digest, &c);
    OPENSSL_cleanse(&c, sizeof c);
}

// The counter-mode IV: salt XOR (SSRC << 64) XOR (index << 16), RFC 3711 4.1.1; the SRTCP
// index takes the RTP index's place.
void SrtpSession::Keys::iv(uint32_t ssrc, uint64_t index, uint8_t out[16]) const {
    std::memset(out, 0, 16);
    std::memcpy(out, salt, 14);
    for (int i = 0; i < 4; ++i) out[4 + i] ^= uint8_t(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i) out[8 + i] ^= uint8_t(index >> (40 - 8 * i));
}

namespace {

// Length of an RTP header with its CSRC list and extension; 0 when the packet is shorter.
int rtpHeaderLength(const uint8_t* p, int len) {
    if (len < kRtpHeader) return 0;
    int n = kRtpHeader + 4 * (p[0] & 0x0f);
    if (p[0] & 0x10) {
        if (len < n + 4) return 0;
        n += 4 + 4 * (p[n + 2] << 8 | p[n + 3]);
    }
    return len < n ? 0 : n;
}

// The packet index of sequence number `seq` as the receiver of RFC 3711 3.3.1 guesses it from
// the highest index so far; gives the distance from that index. While that index is below half
// the sequence space the rollover counter is taken as 0, never as one less.
int32_t estimateIndex(uint64_t highest, uint16_t seq, uint64_t& index) {
    if (highest <= uint64_t(kSeqMedian)) {
        index = seq;
        return int32_t(int64_t(seq) - int64_t(highest));
    }
    const uint32_t roc = uint32_t(highest >> 16);
    const int localSeq = uint16_t(highest);
    const int s = seq;
    uint32_t guessRoc = roc;
    int32_t difference = s - localSeq;
    if (localSeq < kSeqMedian) {
        if (s - localSeq > kSeqMedian) {
            guessRoc = roc - 1;
            difference = s - localSeq - 0x10000;
        }
    } else if (localSeq - kSeqMedian > s) {
        guessRoc = roc + 1;
        difference = s - localSeq + 0x10000;
    }
    index = uint64_t(guessRoc) << 16 | uint64_t(seq);
    return difference;
}

bool rtpReplayed(Window128 seen, int32_t delta) {
    if (delta > 0) return false;
    if (delta <= -kWindow) return true;
    return (seen >> -delta) & 1;
}

}  // namespace

SrtpSession::SrtpSession() = default;

SrtpSession::~SrtpSession() = default;

std::unique_ptr<SrtpSession> SrtpSession::create(const KeyRecord& k, Direction, std::string& error) {
    if (k.cipherType != 1 || k.cipherKeyLength != 30) {
        error = "only AES-128 counter mode with a 30-byte master key and salt is supported";
        return nullptr;
    }
    if (k.authType != 3 || k.authKeyLength != 20 || (k.authTagLength != 4 && k.authTagLength != 10)) {
        error = "only HMAC-SHA1 with a 20-byte key and a 4- or 10-byte tag is supported";
        return nullptr;
    }
    if (k.securityLevel < 1 || k.securityLevel > 3) {
        error = "unsupported security level";
        return nullptr;
    }
    auto s = std::unique_ptr<SrtpSession>(new SrtpSession());
    s->encrypt_ = k.securityLevel & 1;
    s->authenticate_ = k.securityLevel & 2;
    s->tagLength_ = k.authTagLength;
    s->rtcp_ = k.useForRtcp;
    s->rtcpKeys_ = std::make_unique<Keys>();
    EVP_CIPHER_CTX* master = aesEcb(k.key);
    const bool ok = master && s->rtpKeys_.make(master, k.key + 16, RtpCipher, RtpAuth, RtpSalt) &&
                    s->rtcpKeys_->make(master, k.key + 16, RtcpCipher, RtcpAuth, RtcpSalt);
    EVP_CIPHER_CTX_free(master);
    if (!ok) {
        error = "the SRTP session keys could not be made";
        return nullptr;
    }
    return s;
}

SrtpSession::Source* SrtpSession::find(uint32_t ssrc) {
    if (haveFirst_ && first_.ssrc == ssrc) return &first_;
    for (auto& source : more_) {
        if (source.ssrc == ssrc) return &source;
    }
    return nullptr;
}

SrtpSession::Source& SrtpSession::add(const Source& source) {
    if (!haveFirst_) {
        haveFirst_ = true;
        first_ = source;
        return first_;
    }
    more_.push_back(source);
    return more_.back();
}

SrtpSession::Source& SrtpSession::findOrAdd(uint32_t ssrc) {
    if (Source* s = find(ssrc)) return *s;
    return add(Source{ssrc});
}

namespace {

void takeRtpIndex(Window128& seen, uint64_t& highest, int32_t delta) {
    if (delta > 0) {
        highest += uint16_t(delta);
        seen = delta >= kWindow ? 0 : seen << delta;
        seen |= 1;
    } else {
        seen |= Window128(1) << -delta;
    }
}

}  // namespace

bool SrtpSession::protectRtp(uint8_t* packet, int& len) {
    const int header = rtpHeaderLength(packet, len);
    if (header == 0) return false;
    Source& source = findOrAdd(be32(packet + 8));
    uint64_t index = 0;
    const int32_t delta = estimateIndex(source.rtpIndex, uint16_t(packet[2] << 8 | packet[3]), index);
    // A sequence number sent before is never sent again under the same key.
    if (rtpReplayed(source.rtpSeen, delta)) return false;
    takeRtpIndex(source.rtpSeen, source.rtpIndex, delta);

    if (encrypt_) {
        uint8_t iv[16];
        rtpKeys_.iv(source.ssrc, index, iv);
        if (!xorKeystream(rtpKeys_.aes, iv, packet + header, size_t(len - header))) return false;
    }
    if (authenticate_) {
        uint8_t roc[4], digest[SHA_DIGEST_LENGTH];
        putBe32(roc, uint32_t(index >> 16));
        rtpKeys_.mac(packet, size_t(len), roc, sizeof roc, digest);
        std::memcpy(packet + len, digest, size_t(tagLength_));
        len += tagLength_;
    }
    return true;
}

bool SrtpSession::unprotectRtp(uint8_t* packet, int& len) {
    const int header = rtpHeaderLength(packet, len);
    if (header == 0) return false;
    const uint32_t ssrc = be32(packet + 8);
    Source* known = find(ssrc);
    Source fresh{ssrc};
    Source& source = known ? *known : fresh;
    uint64_t index = 0;
    const int32_t delta = estimateIndex(source.rtpIndex, uint16_t(packet[2] << 8 | packet[3]), index);
    if (rtpReplayed(source.rtpSeen, delta)) return false;

    // The tag's room is taken off even when only encryption was asked for, as the reference
    // implementation does: peers that run it expect exactly that.
    const int body = len - tagLength_;
    if (body < header) return false;
    if (authenticate_) {
        uint8_t roc[4], digest[SHA_DIGEST_LENGTH];
        putBe32(roc, uint32_t(index >> 16));
        rtpKeys_.mac(packet, size_t(body), roc, sizeof roc, digest);
        if (CRYPTO_memcmp(digest, packet + body, size_t(tagLength_)) != 0) return false;
    }
    if (encrypt_) {
        uint8_t iv[16];
        rtpKeys_.iv(ssrc, index, iv);
        if (!xorKeystream(rtpKeys_.aes, iv, packet + header, size_t(body - header))) return false;
    }
    // Only an authentic packet makes a new source known or moves its window.
    Source& kept = known ? *known : add(fresh);
    takeRtpIndex(kept.rtpSeen, kept.rtpIndex, delta);
    len = body;
    return true;
}

bool SrtpSession::protectRtcp(uint8_t* packet, int& len) {
    if (len < kRtcpHeader) return false;
    Source& source = findOrAdd(be32(packet + 4));
    if (source.rtcpStart >= kMaxRtcpIndex) return false;
    const uint32_t index = ++source.rtcpStart;
    putBe32(packet + len, (encrypt_ ? 0x80000000u : 0u) | index);
    if (encrypt_) {
        uint8_t iv[16];
        rtcpKeys_->iv(source.ssrc, index, iv);
        if (!xorKeystream(rtcpKeys_->aes, iv, packet + kRtcpHeader, size_t(len - kRtcpHeader))) return false;
    }
    uint8_t digest[SHA_DIGEST_LENGTH];
    rtcpKeys_->mac(packet, size_t(len + kRtcpTrailer), nullptr, 0, digest);
    std::memcpy(packet + len + kRtcpTrailer, digest, kRtcpTag);
    len += kRtcpTrailer + kRtcpTag;
    return true;
}

bool SrtpSession::unprotectRtcp(uint8_t* packet, int& len) {
    if (len < kRtcpHeader + kRtcpTrailer + kRtcpTag) return false;
    const uint32_t ssrc = be32(packet + 4);
    Source* known = find(ssrc);
    Source fresh{ssrc};
    Source& source = known ? *known : fresh;

    const int body = len - kRtcpTag - kRtcpTrailer;
    const uint32_t trailer = be32(packet + body);
    if (bool(trailer & 0x80000000u) != encrypt_) return false;
    const uint32_t index = trailer & kMaxRtcpIndex;
    if (index < source.rtcpStart + uint32_t(kWindow)) {
        if (index < source.rtcpStart || ((source.rtcpSeen >> (index - source.rtcpStart)) & 1)) return false;
    }
    uint8_t digest[SHA_DIGEST_LENGTH];
    rtcpKeys_->mac(packet, size_t(body + kRtcpTrailer), nullptr, 0, digest);
    if (CRYPTO_memcmp(digest, packet + body + kRtcpTrailer, kRtcpTag) != 0) return false;
    if (encrypt_) {
        uint8_t iv[16];
        rtcpKeys_->iv(ssrc, index, iv);
        if (!xorKeystream(rtcpKeys_->aes, iv, packet + kRtcpHeader, size_t(body - kRtcpHeader))) return false;
    }
    Source& kept = known ? *known : add(fresh);
    const uint32_t offset = index - kept.rtcpStart;
    if (offset < uint32_t(kWindow)) {
        kept.rtcpSeen |= Window128(1) << offset;
    } else {
        const uint32_t shift = offset - (kWindow - 1);
        kept.rtcpSeen = shift >= uint32_t(kWindow) ? 0 : kept.rtcpSeen >> shift;
        kept.rtcpSeen |= Window128(1) << (kWindow - 1);
        kept.rtcpStart += shift;
    }
    len = body;
    return true;
}

}  // namespace kv::mediakit::srtp
