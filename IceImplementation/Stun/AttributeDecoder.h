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
};
