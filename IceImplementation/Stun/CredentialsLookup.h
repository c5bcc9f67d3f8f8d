#pragma once

#include <string>
#include <vector>

// The keys that sign and check MESSAGE-INTEGRITY. The stack's credentials manager answers these; the
// codec needs nothing else of the stack, so it can be exercised without one.
class CredentialsLookup {
  public:
    virtual ~CredentialsLookup() = default;

    // The key this side uses for `username`; empty when unknown.
    virtual std::vector<unsigned char> GetLocalKey(const std::string& username) = 0;
    // The peer's key for `username` on the media stream `media`; empty when unknown.
    virtual std::vector<unsigned char> GetRemoteKey(const std::string& username,
                                                    const std::string& media) = 0;
};
