#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "CQvtSmartPtr.h"
#include "CredentialsAuthority.h"
#include "LongTermCredential.h"
#include "Message.h"
#include "Object.h"

// Answers a server's long-term credential challenge for one realm: keys MESSAGE-INTEGRITY with
// MD5(user ":" realm ":" password) and adds USERNAME, REALM and NONCE to retried requests.
class LongTermCredentialSession : public Object, public CredentialsAuthority {
  public:
    LongTermCredentialSession(const CQvtSmartPtr<LongTermCredential, false>& credential,
                              const std::vector<unsigned char>& realm);
    ~LongTermCredentialSession() override = default;

    bool CheckLocalUserName(const std::string& username) override;
    // 64 bytes: the 16-byte digest and 48 zeros; empty for another user.
    std::vector<unsigned char> GetLocalKey(const std::string& username) override;
    std::vector<unsigned char> GetRemoteKey(const std::string& username, const std::string& media) override;

    // Exact comparisons: a user name or realm that merely starts with ours does not match.
    bool UsernameEquals(const std::vector<unsigned char>& username) const;
    bool RealmEquals(const std::vector<unsigned char>& realm) const;

    void SetNonce(const std::vector<unsigned char>& nonce);
    std::vector<unsigned char> GetNonce() const;
    std::vector<unsigned char> GetRealm() const { return m_realm; }
    std::vector<unsigned char> GetUsername() const;
    std::vector<unsigned char> GetPassword() const;

    void AddAttributes(const CQvtSmartPtr<Request, false>& request);

  private:
    CQvtSmartPtr<LongTermCredential, false> m_credential;
    std::vector<unsigned char> m_nonce;
    const std::vector<unsigned char> m_realm;
    mutable std::mutex m_nonceLock;
};
