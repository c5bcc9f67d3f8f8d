#pragma once

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "CQvtSmartPtr.h"
#include "CredentialsAuthority.h"
#include "CredentialsLookup.h"

// The stack's authorities, asked in registration order. Safe to change while other threads ask it:
// each question works on a copy of the list, so no lock is held while an authority answers.
class CredentialsManager : public CredentialsLookup {
  public:
    using AuthorityPtr = CQvtSmartPtr<CredentialsAuthority, false>;

    CredentialsManager() = default;
    ~CredentialsManager() override = default;
    CredentialsManager(const CredentialsManager&) = delete;
    CredentialsManager& operator=(const CredentialsManager&) = delete;

    // Ignores an authority that is already registered.
    void RegisterAuthority(const AuthorityPtr& authority);
    void UnregisterAuthority(const AuthorityPtr& authority);

    // The first non-empty answer; empty when no authority knows the user.
    std::vector<unsigned char> GetLocalKey(const std::string& username) override;
    std::vector<unsigned char> GetRemoteKey(const std::string& username, const std::string& media) override;
    bool CheckLocalUserName(const std::string& username);

  private:
    std::list<AuthorityPtr> Snapshot() const;

    mutable std::mutex m_lock;
    std::list<AuthorityPtr> m_authorities;
};
