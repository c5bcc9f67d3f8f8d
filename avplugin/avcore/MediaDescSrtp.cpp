#include "MediaDesc.h"

#include <strings.h>

#include <cstring>
#include <optional>

#include "AvLog.h"
#include "Base64.h"
#include "SRTPKeyGenerator.h"
#include "consts.h"

namespace quorvant::avcore {

namespace {
constexpr const char* kSuite80 = "AES_CM_128_HMAC_SHA1_80";
constexpr const char* kSuite32 = "AES_CM_128_HMAC_SHA1_32";
constexpr const char* kInline = "inline:";
// AES_CM_128 master key (16 bytes) and salt (14 bytes), which Base64 writes as 40 characters.
constexpr size_t kKeyAndSaltBytes = 30;
constexpr size_t kKeyAndSaltText = 40;

// One crypto line as a peer writes it: "<tag> <suite> inline:<key||salt>[|<lifetime>][|<mki>:<length>]",
// possibly more key parameters after ";" and session parameters after a space.
struct CryptoLine {
    unsigned tag = 0;
    _srtp_format format = SRTP_FORMAT_NONE;
    std::string key;
    std::string error;  // set when the suite is known but the key parameters are not usable
};

bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A lifetime is a decimal number or a power of two ("2^31").
bool validLifetime(const std::string& text) {
    if (allDigits(text)) return true;
    return text.size() > 2 && text.compare(0, 2, "2^") == 0 && allDigits(text.substr(2));
}

std::string splitOff(std::string& text, char at) {
    const auto end = text.find(at);
    std::string head = text.substr(0, end);
    text = end == std::string::npos ? std::string() : text.substr(end + 1);
    return head;
}

// The grammar's literals match in any case (RFC 5234 2.3).
bool sameWord(const std::string& text, const char* word) {
    return ::strcasecmp(text.c_str(), word) == 0;
}

// Why one session parameter (RFC 4568 6.3) rules its line out; empty when the engines do what it
// asks, or it only hints at something they may leave aside.
std::string sessionParameterError(const std::string& parameter) {
    const std::string prefix = "Invalid crypto attribute: ";
    // A parameter that starts with "-" may be ignored by a receiver that does not know it.
    if (parameter[0] == '-') return {};
    const auto equals = parameter.find('=');
    const std::string name = parameter.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : parameter.substr(equals + 1);
    // The engines encrypt and authenticate every RTP packet: a peer that leaves either out could
    // read nothing of ours, and we nothing of its.
    if (sameWord(parameter, "UNENCRYPTED_SRTP"))
        return prefix + "unencrypted SRTP (UNENCRYPTED_SRTP) is not supported";
    if (sameWord(parameter, "UNAUTHENTICATED_SRTP"))
        return prefix + "unauthenticated SRTP (UNAUTHENTICATED_SRTP) is not supported";
    // The legs key the engines' SRTP for RTP alone, so RTCP travels as plain RTCP: unencrypted, as
    // this asks, and unauthenticated besides.
    if (sameWord(parameter, "UNENCRYPTED_SRTCP")) return {};
    // The engines derive the session keys once; a peer with a rate of 2^n (n from 1 to 24; a single
    // derivation is written by leaving the parameter out) derives new ones every 2^n packets, and
    // from its first change on neither side could read the other.
    if (sameWord(name, "KDR")) return prefix + "a key derivation rate (KDR) is not supported";
    // A hint for the replay window, at least the 64 packets of RFC 3711; ours is 128 whatever it says.
    if (sameWord(name, "WSH")) {
        const bool readable =
            allDigits(value) && value[0] != '0' && (value.size() > 2 || std::stoi(value) >= 64);
        return readable ? std::string() : prefix + "unreadable window size hint (WSH)";
    }
    // The FEC parameters concern a separate FEC stream, and the descriptions never offer or answer
    // an FEC format (RED and ULPFEC stay out of them): whatever order or keys a peer names, no
    // packet is ever protected by them.
    if (sameWord(name, "FEC_ORDER")) {
        const bool readable = sameWord(value, "FEC_SRTP") || sameWord(value, "SRTP_FEC");
        return readable ? std::string() : prefix + "unreadable FEC order (FEC_ORDER)";
    }
    if (sameWord(name, "FEC_KEY")) {
        const bool readable = ::strncasecmp(value.c_str(), kInline, std::strlen(kInline)) == 0;
        return readable ? std::string() : prefix + "unreadable FEC key (FEC_KEY)";
    }
    return prefix + "unknown session parameter " + name;
}

// The first session parameter of `text` (separated by spaces or tabs) that rules the line out.
std::string sessionParametersError(const std::string& text) {
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
        const size_t end = text.find_first_of(" \t", at);
        const std::string error = sessionParameterError(text.substr(at, end - at));
        if (!error.empty()) return error;
        at = end;
    }
    return {};
}

std::optional<CryptoLine> readCryptoLine(std::string value) {
    CryptoLine line;
    const std::string tag = splitOff(value, ' ');
    const std::string suite = splitOff(value, ' ');
    if (suite == kSuite80)
        line.format = AES_CM_128_HMAC_SHA1_80;
    else if (suite == kSuite32)
        line.format = AES_CM_128_HMAC_SHA1_32;
    else
        return std::nullopt;                    // a suite the engines do not have: another line may offer one
    std::string params = splitOff(value, ' ');  // what is left in `value` are the session parameters
    if (!allDigits(tag) || tag.size() > 9) {
        line.error = "Invalid crypto attribute: the tag is not a number";
        return line;
    }
    line.tag = unsigned(std::stoul(tag));
    if (params.find(';') != std::string::npos) {
        // Several keys are told apart by key index only, which the engines do not take.
        line.error = "Invalid crypto attribute: several keys in one line are not supported";
        return line;
    }
    if (params.compare(0, std::strlen(kInline), kInline) != 0) {
        line.error = "Invalid crypto attribute: no inline key";
        return line;
    }
    params.erase(0, std::strlen(kInline));
    const std::string keyText = splitOff(params, '|');
    // Nothing after "inline:" is a section without a key: SRTP off, as before any key was read.
    if (keyText.empty() && params.empty()) return line;
    while (!params.empty()) {
        const std::string part = splitOff(params, '|');
        if (part.find(':') != std::string::npos) {
            // The engines send and expect packets without a key index: a peer that numbers its
            // keys would find none of ours readable, and we none of its.
            line.error = "Invalid crypto attribute: a key index (MKI) is not supported";
            return line;
        }
        if (!validLifetime(part)) {
            line.error = "Invalid crypto attribute: unreadable key lifetime";
            return line;
        }
    }
    const std::optional<std::string> key =
        keyText.size() == kKeyAndSaltText ? base64_decode_whole(keyText) : std::nullopt;
    if (!key || key->size() != kKeyAndSaltBytes) {
        line.error = "Invalid crypto attribute: the key and salt must be 30 bytes of Base64";
        return line;
    }
    line.error = sessionParametersError(value);
    if (line.error.empty()) line.key = *key;
    return line;
}

}  // namespace

bool MediaDesc::isEnableSRTP() const {
    return !m_srtpKey.empty() && m_srtpFormat != SRTP_FORMAT_NONE;
}

void MediaDesc::enableSRTP(bool on, int format, unsigned tag) {
    if (!on) {
        m_srtpKey.clear();
        m_srtpFormat = SRTP_FORMAT_NONE;
        clearSRTPAttributes();
        m_protocol = MEDIA_PROTOCOL;
        return;
    }
    if (!m_srtpKey.empty()) return;
    if (format == SRTP_FORMAT_NONE)
        format = m_type == MEDIA_TYPE_AUDIO ? AES_CM_128_HMAC_SHA1_32 : AES_CM_128_HMAC_SHA1_80;
    m_srtpKey = SRTPKeyGenerator::get_srtp_key();
    m_srtpFormat = static_cast<_srtp_format>(format);
    m_srtpTag = tag;
    addExtraAttribute(MediaExtraAttribute::CreateCrypto(m_srtpKey, format, tag));
    m_protocol = MEDIA_SRTP_PROTOCOL;
}

void MediaDesc::clearSRTPAttributes() {
    m_attributes.remove_if([](const MediaExtraAttributePtr& attribute) {
        return attribute->name() == MediaExtraAttribute::SRTP_CRYPTO;
    });
}

void MediaDesc::applyCryptoAttributes() {
    std::list<std::string> values;
    getAttrs(MediaExtraAttribute::SRTP_CRYPTO, values);
    std::string firstError;
    for (const auto& value : values) {
        const std::optional<CryptoLine> line = readCryptoLine(value);
        if (!line) continue;
        if (!line->error.empty()) {
            if (firstError.empty()) firstError = line->error;
            continue;
        }
        m_srtpKey = line->key;
        m_srtpFormat = line->format;
        m_srtpTag = line->tag;
        m_cryptoError.clear();
        // The key itself stays out of the log.
        LogDebug(std::string("crypto suite=") +
                 (line->format == AES_CM_128_HMAC_SHA1_80 ? kSuite80 : kSuite32) +
                 " len=" + std::to_string(m_srtpKey.size()) + " tag=" + std::to_string(line->tag));
        if (m_srtpKey.empty()) {
            clearSRTPAttributes();
            m_protocol = MEDIA_PROTOCOL;
        } else {
            m_protocol = MEDIA_SRTP_PROTOCOL;
        }
        return;
    }
    if (firstError.empty()) return;
    // A key the engines would pad, cut or read without its index gives a call in which one side
    // hears nothing while both were told that SRTP is established: SRTP stays off and the leg
    // refuses the description with this reason.
    m_cryptoError = firstError;
    m_srtpKey.clear();
    m_srtpFormat = SRTP_FORMAT_NONE;
    LogInfo("MediaDesc::applyCryptoAttributes " + firstError);
}

}  // namespace quorvant::avcore
