#pragma once

#include <cryptopp/integer.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Random.h"

class BigInteger : public CryptoPP::Integer {
  public:
    using CryptoPP::Integer::Integer;

    // Uniform in [0, 2^bits); the top bit is not forced, so the value may have fewer significant bits.
    BigInteger(int32_t bits, Random& random);
    virtual ~BigInteger() = default;

    // Most significant digit first, digits from "0123456789abcdefghijklmnopqrstuvwxyz"; `radix` from
    // 2 to 36. With `minDigits`, zeros are put in front up to that many digits (the sign not counted),
    // which lets random credentials keep the lengths that peers insist on.
    std::string ToString(int32_t radix, size_t minDigits) const;
    std::string ToString(int32_t radix) const { return ToString(radix, 0); }
    virtual std::string ToString() const { return ToString(10); }

    static const char* const s_digits;
};
