#pragma once

#include <cryptopp/osrng.h>

#include <cstdint>

// Random numbers from the system's non-blocking source; opening it may throw Crypto++'s own exception.
class Random : public CryptoPP::NonblockingRng {
  public:
    Random() = default;
    ~Random() override = default;

    // A uniformly random 32-bit word.
    int32_t NextLong();
};
