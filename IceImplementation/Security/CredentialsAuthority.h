#pragma once

#include <string>
#include <vector>

// Answers for the user names it knows; registered with a stack's CredentialsManager.
// Called on the stack's message-processing threads and on every sending thread.
class CredentialsAuthority {
  public:
    virtual ~CredentialsAuthority() = default;

    virtual std::vector<unsigned char> GetLocalKey(const std::string& username) = 0;
    virtual std::vector<unsigned char> GetRemoteKey(const std::string& username,
                                                    const std::string& media) = 0;
    virtual bool CheckLocalUserName(const std::string& username) = 0;
};
