#pragma once

#include <string>

namespace quorvant::avcore {

class SRTPKeyGenerator {
  public:
    // A new SRTP master key and salt: 30 bytes from the system's random generator (16 bytes of
    // AES-128 key, then 14 bytes of salt). The bytes may take any value, NUL included.
    static std::string get_srtp_key();

    static constexpr size_t KEY_LENGTH = 30;
};

}  // namespace quorvant::avcore
