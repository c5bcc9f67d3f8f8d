/*
 * Defines the shared decoding error text and the exact-length check that throws it.
 */
#include "Attribute.h"

#include <stdexcept>

const char* const Attribute::DECODE_ERROR = "Could not decode the specified binary array.";

void Attribute::RequireLength(uint16_t length, uint16_t expected) {
    if (length != expected) {
        throw std::runtime_error(DECODE_ERROR);
    }
}
