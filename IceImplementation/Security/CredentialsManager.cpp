/*
 * Keeps a list of authorities and puts each question to them in the order they were registered,
 * until one gives a usable answer. Registering and unregistering change the list under m_lock,
 * while the three questions walk a copy taken by Snapshot. An authority may therefore register or
 * unregister from inside its own answer without locking m_lock twice.
 */
#include "CredentialsManager.h"

#include <algorithm>

void CredentialsManager::RegisterAuthority(const AuthorityPtr& authority) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Identity is the address of the object, not its contents: two authorities with equal keys are
    // both kept.
    const bool known = std::any_of(m_authorities.begin(), m_authorities.end(),
                                   [&](const AuthorityPtr& a) { return a.get() == authority.get(); });
    if (!known) {
        m_authorities.push_back(authority);
    }
}

void CredentialsManager::UnregisterAuthority(const AuthorityPtr& authority) {
    std::list<AuthorityPtr> removed;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto it = m_authorities.begin(); it != m_authorities.end();) {
            // Taken before the splice, which moves the node into the other list; stepping on from
            // it afterwards would walk `removed`.
            auto next = std::next(it);
            if (it->get() == authority.get()) {
                removed.splice(removed.end(), m_authorities, it);
            }
            it = next;
        }
    }
    // `removed` may hold the last reference; the authority goes after the lock is left.
}

// The copy is fixed once taken, so an authority unregistered while a question is running may still
// be asked by it.
std::list<CredentialsManager::AuthorityPtr> CredentialsManager::Snapshot() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_authorities;
}

std::vector<unsigned char> CredentialsManager::GetLocalKey(const std::string& username) {
    // The temporary list lives until the loop ends. Null entries, which RegisterAuthority does not
    // refuse, are skipped.
    for (const AuthorityPtr& authority : Snapshot()) {
        if (CredentialsAuthority* a = authority.get()) {
            std::vector<unsigned char> key = a->GetLocalKey(username);
            // An empty key counts as "not known here" and passes the question on to the next
            // authority.
            if (!key.empty()) {
                return key;
            }
        }
    }
    return {};
}

std::vector<unsigned char> CredentialsManager::GetRemoteKey(const std::string& username,
                                                            const std::string& media) {
    for (const AuthorityPtr& authority : Snapshot()) {
        if (CredentialsAuthority* a = authority.get()) {
            std::vector<unsigned char> key = a->GetRemoteKey(username, media);
            if (!key.empty()) {
                return key;
            }
        }
    }
    return {};
}

bool CredentialsManager::CheckLocalUserName(const std::string& username) {
    for (const AuthorityPtr& authority : Snapshot()) {
        CredentialsAuthority* a = authority.get();
        if (a != nullptr && a->CheckLocalUserName(username)) {
            return true;
        }
    }
    return false;
}
