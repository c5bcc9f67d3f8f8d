#pragma once
// The one SRTP key of the SRTP target and of the seeds protected for it.
#include "srtp/SrtpSession.h"

#include <cstdint>

namespace kv::fuzz {

inline mediakit::srtp::KeyRecord fixedSrtpKey(bool shortTag) {
    mediakit::srtp::KeyRecord k;
    k.cipherType = 1;
    k.cipherKeyLength = 30;
    k.authType = 3;
    k.authKeyLength = 20;
    k.authTagLength = shortTag ? 4 : 10;
    k.securityLevel = 3;
    for (int i = 0; i < 30; ++i) k.key[i] = uint8_t(0x30 + i);
    k.useForRtcp = true;
    return k;
}

}  // namespace kv::fuzz
