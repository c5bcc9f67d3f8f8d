#pragma once
// One direction of SRTP/SRTCP (RFC 3711, AES-128 counter mode with HMAC-SHA1), set up from the
// kit's key record. The ciphers are keyed once per session; each packet then costs one pass of
// AES over its payload and two of SHA-1.
#include <openssl/sha.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::mediakit::srtp {

// The replay windows are 128 packets wide, as many bits as this holds.
__extension__ typedef unsigned __int128 Window128;

struct KeyRecord {
    int cipherType = 0;
    int cipherKeyLength = 0;
    int authType = 0;
    int authKeyLength = 0;
    int authTagLength = 0;
    int securityLevel = 0;
    uint8_t key[30] = {};
    bool useForRtcp = false;

    bool operator==(const KeyRecord&) const = default;
};

// Room a protected packet needs beyond its plain length (tag, SRTCP index, MKI).
constexpr int kMaxTrailer = 144;

class SrtpSession {
  public:
    enum class Direction { Outbound, Inbound };

    // Null for a key record the kit does not support; `error` says why, never with key bytes.
    static std::unique_ptr<SrtpSession> create(const KeyRecord& key, Direction direction, std::string& error);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // `len` is the plain length in and the protected length out; the buffer must have
    // kMaxTrailer bytes to spare.
    bool protectRtp(uint8_t* packet, int& len);
    bool unprotectRtp(uint8_t* packet, int& len);
    bool protectRtcp(uint8_t* packet, int& len);
    bool unprotectRtcp(uint8_t* packet, int& len);
    bool coversRtcp() const { return rtcp_; }

    // Asks for the state the next packet's protection will read, so that it is on its way into
    // the cache while the caller does something slow (a system call): with hundreds of calls, each
    // session's state has left the cache between two of its packets.
    void prefetch() const {
        const char* p = reinterpret_cast<const char*>(this);
        for (size_t at = 0; at < sizeof *this; at += 64) __builtin_prefetch(p + at);
    }

  private:
    // One set of session keys (RTP or RTCP) with the ciphers keyed by them.
    struct Keys {
        EVP_CIPHER_CTX* aes = nullptr;
        SHA_CTX inner{}, outer{};
        uint8_t salt[14] = {};

        Keys() = default;
        Keys(const Keys&) = delete;
        Keys& operator=(const Keys&) = delete;
        ~Keys();
        bool make(EVP_CIPHER_CTX* master, const uint8_t masterSalt[14], uint8_t cipherLabel,
                  uint8_t authLabel, uint8_t saltLabel);
        void mac(const uint8_t* data, size_t n, const uint8_t* extra, size_t extraLen,
                 uint8_t digest[20]) const;
        void iv(uint32_t ssrc, uint64_t index, uint8_t out[16]) const;
    };
    // What is known of one synchronisation source: the highest RTP packet index with the
    // replay window behind it, and the SRTCP index window.
    struct Source {
        uint32_t ssrc = 0;
        uint64_t rtpIndex = 0;   // rollover counter << 16 | sequence number
        Window128 rtpSeen = 0;   // bit k: index rtpIndex - k was taken
        uint32_t rtcpStart = 0;  // SRTCP: first index of the window (sent: the last index)
        Window128 rtcpSeen = 0;  // bit k: index rtcpStart + k was taken
    };

    SrtpSession();
    Source* find(uint32_t ssrc);
    Source& findOrAdd(uint32_t ssrc);
    Source& add(const Source& source);

    // What every RTP packet reads lies together in this object (one allocation, adjacent
    // lines): the flags, the first source (a call has one) and the RTP keys. Sources beyond
    // the first and the RTCP keys, rarely used, are apart.
    bool encrypt_ = false, authenticate_ = false;
    bool rtcp_ = false;
    bool haveFirst_ = false;
    int tagLength_ = 0;
    Source first_;
    Keys rtpKeys_;
    std::vector<Source> more_;
    std::unique_ptr<Keys> rtcpKeys_;
};

}  // namespace kv::mediakit::srtp
