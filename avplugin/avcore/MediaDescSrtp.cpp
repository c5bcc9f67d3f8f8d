#include "MediaDesc.h"

#include <cstring>

#include "AvLog.h"
#include "Base64.h"
#include "SRTPKeyGenerator.h"
#include "consts.h"

namespace quorvant::avcore {

namespace {
constexpr const char* kSuite80 = "AES_CM_128_HMAC_SHA1_80";
constexpr const char* kSuite32 = "AES_CM_128_HMAC_SHA1_32";
constexpr const char* kInline = "inline:";
}  // namespace

bool MediaDesc::isEnableSRTP() const {
    return !m_srtpKey.empty() && m_srtpFormat != SRTP_FORMAT_NONE;
}

void MediaDesc::enableSRTP(bool on, int format) {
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
    addExtraAttribute(MediaExtraAttribute::CreateCrypto(m_srtpKey, format));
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
    for (const auto& value : values) {
        if (value.empty()) continue;
        _srtp_format format;
        const char* suite;
        if (value.find(kSuite80) != std::string::npos) {
            format = AES_CM_128_HMAC_SHA1_80;
            suite = kSuite80;
        } else if (value.find(kSuite32) != std::string::npos) {
            format = AES_CM_128_HMAC_SHA1_32;
            suite = kSuite32;
        } else {
            continue;
        }
        const auto at = value.find(kInline);
        if (at == std::string::npos) continue;
        const std::string keyText = value.substr(at + std::strlen(kInline));
        m_srtpKey = base64_decode(keyText);
        m_srtpFormat = format;
        // The key itself stays out of the log.
        LogDebug(std::string("crypto suite=") + suite + " len=" + std::to_string(m_srtpKey.size()));
        if (m_srtpKey.empty()) {
            clearSRTPAttributes();
            m_protocol = MEDIA_PROTOCOL;
        } else {
            m_protocol = MEDIA_SRTP_PROTOCOL;
        }
        return;
    }
}

}  // namespace quorvant::avcore
