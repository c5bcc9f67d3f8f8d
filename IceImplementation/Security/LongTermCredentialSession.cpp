/*
 * Derives the long-term key for one user and realm, and supplies the attributes a request needs to
 * use it. The user name is checked before a key is built, and both key methods give the same
 * result. Credential and realm stay as constructed; the nonce can be replaced at any time, so it
 * alone has a lock. SetNonce has to come before AddAttributes for a request to carry the new
 * nonce.
 */
#include "LongTermCredentialSession.h"

// Crypto++ expects this before md5.h, which otherwise warns about a weak algorithm.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "MessageFactory.h"

LongTermCredentialSession::LongTermCredentialSession(
    const CQvtSmartPtr<LongTermCredential, false>& credential, const std::vector<unsigned char>& realm)
    : m_credential(credential), m_realm(realm) {}

bool LongTermCredentialSession::CheckLocalUserName(const std::string& username) {
    return UsernameEquals(std::vector<unsigned char>(username.begin(), username.end()));
}

std::vector<unsigned char> LongTermCredentialSession::GetLocalKey(const std::string& username) {
    if (!CheckLocalUserName(username)) {
        return {};
    }
    const std::vector<unsigned char> password = GetPassword();
    // The digest covers, for example, "alice:example.org:secret". Realm and password are appended
    // as raw bytes, so zero bytes in them are hashed too.
    std::string text = username + ":";
    text.append(m_realm.begin(), m_realm.end());
    text += ":";
    text.append(password.begin(), password.end());

    // MD5 fills the first 16 bytes and the other 48 stay zero. HMAC itself pads a short key with
    // zeros to its 64-byte block, so the padding does not change the resulting code.
    std::vector<unsigned char> key(64, 0);
    CryptoPP::Weak1::MD5 md5;
    md5.CalculateDigest(key.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return key;
}

// The same key serves both directions, whatever the media name.
std::vector<unsigned char> LongTermCredentialSession::GetRemoteKey(const std::string& username,
                                                                   const std::string& /*media*/) {
    return GetLocalKey(username);
}

bool LongTermCredentialSession::UsernameEquals(const std::vector<unsigned char>& username) const {
    const LongTermCredential* credential = m_credential.get();
    // Without a credential no name matches, not even an empty one, so GetLocalKey then returns an
    // empty key.
    return credential != nullptr && credential->GetUsername() == username;
}

bool LongTermCredentialSession::RealmEquals(const std::vector<unsigned char>& realm) const {
    return m_realm == realm;
}

void LongTermCredentialSession::SetNonce(const std::vector<unsigned char>& nonce) {
    std::lock_guard<std::mutex> hold(m_nonceLock);
    m_nonce = nonce;
}

// Returns a copy made under the lock, so a SetNonce on another thread cannot change it while it is
// being used.
std::vector<unsigned char> LongTermCredentialSession::GetNonce() const {
    std::lock_guard<std::mutex> hold(m_nonceLock);
    return m_nonce;
}

std::vector<unsigned char> LongTermCredentialSession::GetUsername() const {
    const LongTermCredential* credential = m_credential.get();
    return credential != nullptr ? credential->GetUsername() : std::vector<unsigned char>();
}

std::vector<unsigned char> LongTermCredentialSession::GetPassword() const {
    const LongTermCredential* credential = m_credential.get();
    return credential != nullptr ? credential->GetPassword() : std::vector<unsigned char>();
}

void LongTermCredentialSession::AddAttributes(const CQvtSmartPtr<Request, false>& request) {
    MessageFactory::AddLongTermCredentialAttributes(request, GetUsername(), m_realm, GetNonce());
}
