/*
 * Reads the generator's unsigned 32-bit word as signed, so results may be negative.
 */
#include "Random.h"

int32_t Random::NextLong() {
    return static_cast<int32_t>(GenerateWord32());
}
