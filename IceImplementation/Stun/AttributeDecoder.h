#pragma once

#include <cstdint>
#include <vector>

#include "Attribute.h"

class AttributeDecoder {
  public:
    // The attribute whose header starts at `offset`, of the class its type selects (unknown types become
    // OptionalAttribute). Throws "Could not decode the specified binary array." when header or value run
    // past the end of `bytes`, and the value decoders' own errors. `length` is not used: the value length
    // comes from the header.
    static CQvtSmartPtr<Attribute, false> Decode(const std::vector<unsigned char>& bytes, int offset,
                                                 uint16_t length);

    // The attribute of `type` with the `length` bytes at `value`, which must all be there; `location` is
    // where its header starts in the message it came in.
    static CQvtSmartPtr<Attribute, false> DecodeValue(uint16_t type, const unsigned char* value,
                                                      uint16_t length, int32_t location);

    // Throws exactly what DecodeValue would throw for this value, without making the attribute.
    static void CheckValue(uint16_t type, const unsigned char* value, uint16_t length);
};
