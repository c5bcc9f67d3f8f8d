#pragma once
// One direction of SRTP/SRTCP (RFC 3711) through libsrtp2, set up from the kit's key record.
#include <cstdint>
#include <memory>
#include <string>

namespace kv::mediakit::srtp {

struct KeyRecord {
    int cipherType = 0;
    int cipherKeyLength = 0;
    int authType = 0;
    int authKeyLength = 0;
    int authTagLength = 0;
    int securityLevel = 0;
    uint8_t key[30] = {};
    bool useForRtcp = false;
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

private:
    SrtpSession() = default;
    void* session_ = nullptr; // srtp_t
    bool rtcp_ = false;
};

} // namespace kv::mediakit::srtp
