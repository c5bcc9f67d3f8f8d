#pragma once

#include <vector>

class CredentialsLookup;

// An attribute whose value is computed over the message encoded so far (MESSAGE-INTEGRITY, FINGERPRINT).
class ContentDependentAttribute {
  public:
    virtual ~ContentDependentAttribute() = default;

    // Encodes header and value over content[offset, offset + length). `keys` may be null when the
    // message carries no MESSAGE-INTEGRITY.
    virtual std::vector<unsigned char> Encode(CredentialsLookup* keys,
                                              const std::vector<unsigned char>& content, int offset,
                                              int length) = 0;
};
