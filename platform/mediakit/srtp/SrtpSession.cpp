#include "srtp/SrtpSession.h"

#include <nss.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

namespace kv::mediakit::srtp {
namespace {

// libsrtp's global state is set up once for the process and lives as long as it does: sessions
// of several engines share it and none may tear it down under the others.
//
// Debian's libsrtp does its crypto through NSS and opens NSS itself, asking for small tables of
// sessions and key objects. Every session holds several keys, so with hundreds of channels
// each packet's key look-up walked chains of hundreds of entries. NSS keeps the settings of
// whoever opens it first, so it is opened here first, without that request; libsrtp's own
// opening then only adds a reference, and the crypto is still libsrtp's through NSS.
bool libraryReady()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        if (!NSS_IsInitialized()) {
            // Kept for the life of the process, like libsrtp's state.
            [[maybe_unused]] static NSSInitContext* nss = NSS_InitContext(
                "", "", "", "", nullptr,
                NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN);
        }
        ok = srtp_init() == srtp_err_status_ok;
    });
    return ok;
}

} // namespace

std::unique_ptr<SrtpSession> SrtpSession::create(const KeyRecord& k, Direction direction, std::string& error)
{
    if (!libraryReady()) {
        error = "SRTP library failed to initialise";
        return nullptr;
    }
    if (k.cipherType != 1 || k.cipherKeyLength != 30) {
        error = "only AES-128 counter mode with a 30-byte master key and salt is supported";
        return nullptr;
    }
    if (k.authType != 3 || k.authKeyLength != 20 || (k.authTagLength != 4 && k.authTagLength != 10)) {
        error = "only HMAC-SHA1 with a 20-byte key and a 4- or 10-byte tag is supported";
        return nullptr;
    }
    srtp_sec_serv_t services;
    switch (k.securityLevel) {
    case 1: services = sec_serv_conf; break;
    case 2: services = sec_serv_auth; break;
    case 3: services = sec_serv_conf_and_auth; break;
    default: error = "unsupported security level"; return nullptr;
    }

    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (k.authTagLength == 4) {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    }
    // SRTCP always carries the 80-bit tag (RFC 4568 section 6.2.1 for the _32 suite).
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.rtp.sec_serv = services;
    policy.rtcp.sec_serv = services;
    policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
    uint8_t keyCopy[30];
    std::memcpy(keyCopy, k.key, sizeof keyCopy);
    policy.key = keyCopy;
    policy.window_size = 128;
    policy.allow_repeat_tx = 0;
    policy.next = nullptr;

    auto s = std::unique_ptr<SrtpSession>(new SrtpSession());
    srtp_t session = nullptr;
    const srtp_err_status_t st = srtp_create(&session, &policy);
    std::memset(keyCopy, 0, sizeof keyCopy);
    if (st != srtp_err_status_ok) {
        error = "srtp_create failed with status " + std::to_string(int(st));
        return nullptr;
    }
    s->session_ = session;
    s->rtcp_ = k.useForRtcp;
    return s;
}

SrtpSession::~SrtpSession()
{
    if (session_) srtp_dealloc(static_cast<srtp_t>(session_));
}

bool SrtpSession::protectRtp(uint8_t* packet, int& len)
{
    return srtp_protect(static_cast<srtp_t>(session_), packet, &len) == srtp_err_status_ok;
}

bool SrtpSession::unprotectRtp(uint8_t* packet, int& len)
{
    return srtp_unprotect(static_cast<srtp_t>(session_), packet, &len) == srtp_err_status_ok;
}

bool SrtpSession::protectRtcp(uint8_t* packet, int& len)
{
    return srtp_protect_rtcp(static_cast<srtp_t>(session_), packet, &len) == srtp_err_status_ok;
}

bool SrtpSession::unprotectRtcp(uint8_t* packet, int& len)
{
    return srtp_unprotect_rtcp(static_cast<srtp_t>(session_), packet, &len) == srtp_err_status_ok;
}

} // namespace kv::mediakit::srtp
