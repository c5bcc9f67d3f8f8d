/*
 * Encodes a flag as its 4-byte header alone, with length zero.
 */
#include "FlagAttributes.h"

#include "StunBytes.h"

std::vector<unsigned char> FlagAttribute::Encode() {
    return stunbytes::Header(GetAttributeType(), 0, 0);
}
