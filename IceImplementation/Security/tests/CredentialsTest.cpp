/*
 * Tests the order in which the manager asks its authorities, and the key, name matching and
 * request attributes of a long-term session. Small helpers build authorities with fixed keys and
 * sessions from plain texts. The last test ties both classes together: it verifies a known signed
 * request with the session's key, then builds a request from the session, signs it through the
 * manager and verifies the result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "AttributeFactory.h"
#include "CredentialsManager.h"
#include "LongTermCredentialSession.h"
#include "Message.h"
#include "MessageFactory.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Answers from a fixed map, with the same key for local and remote. A user listed with an empty
// key is known to CheckLocalUserName, although the key lookups return nothing for it.
class FixedAuthority : public Object, public CredentialsAuthority {
  public:
    explicit FixedAuthority(std::map<std::string, Bytes> keys) : m_keys(std::move(keys)) {}
    Bytes GetLocalKey(const std::string& user) override { return Find(user); }
    Bytes GetRemoteKey(const std::string& user, const std::string&) override { return Find(user); }
    bool CheckLocalUserName(const std::string& user) override { return m_keys.count(user) != 0; }

  private:
    Bytes Find(const std::string& user) {
        auto it = m_keys.find(user);
        return it == m_keys.end() ? Bytes() : it->second;
    }
    std::map<std::string, Bytes> m_keys;
};

// Returns the interface's pointer type, which is what the manager registers.
CQvtSmartPtr<CredentialsAuthority, false> Authority(std::map<std::string, Bytes> keys) {
    return NewOwned<FixedAuthority>(std::move(keys));
}

CQvtSmartPtr<LongTermCredentialSession, false> Session(const std::string& user, const std::string& realm,
                                                       const std::string& password) {
    auto credential = CQvtSmartPtr<LongTermCredential, false>(new LongTermCredential(user, password));
    return NewOwned<LongTermCredentialSession>(credential, BytesOf(realm));
}

TEST(CredentialsManager, AsksAuthoritiesInOrder) {
    CredentialsManager manager;
    // With no authority registered, the loops run zero times and the defaults come back.
    EXPECT_TRUE(manager.GetLocalKey("alice").empty());
    EXPECT_FALSE(manager.CheckLocalUserName("alice"));

    // Knows alice but has no key for her; being registered first, it shows that an empty answer
    // does not end the search.
    auto empty = Authority({{"alice", Bytes()}});
    auto first = Authority({{"alice", BytesOf("one")}});
    auto second = Authority({{"alice", BytesOf("two")}, {"bob", BytesOf("bob")}});
    manager.RegisterAuthority(empty);
    manager.RegisterAuthority(first);
    manager.RegisterAuthority(second);
    // A repeated registration must leave the order as it was.
    manager.RegisterAuthority(first);
    // The first authority gives nothing for alice, the next gives "one", and "two" is never
    // reached.
    EXPECT_EQ(manager.GetLocalKey("alice"), BytesOf("one"));
    // Only the last authority has a key for bob, so the question has to pass the two before it.
    EXPECT_EQ(manager.GetRemoteKey("bob", "audio"), BytesOf("bob"));
    EXPECT_TRUE(manager.CheckLocalUserName("bob"));
    manager.UnregisterAuthority(first);
    // With `first` gone, the search runs from the empty answer straight to "two".
    EXPECT_EQ(manager.GetLocalKey("alice"), BytesOf("two"));
    manager.UnregisterAuthority(second);
    // Only the authority with the empty key is left, so the result is empty again.
    EXPECT_TRUE(manager.GetLocalKey("alice").empty());
}

TEST(LongTermCredentialSession, KeyIsTheDigestPaddedToSixtyFourBytes) {
    auto session = Session("alice", "example.org", "secret");
    const Bytes key = session->GetLocalKey("alice");
    ASSERT_EQ(key.size(), 64u);
    // MD5 of "alice:example.org:secret".
    const Bytes digest = {0x54, 0x3e, 0x1a, 0xec, 0x5d, 0x36, 0x14, 0xf0,
                          0x31, 0x41, 0x65, 0x2d, 0x6a, 0xda, 0x51, 0xb2};
    // Checks the two parts apart: 16 bytes of digest, then 48 zeros, 64 in all.
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 16), digest);
    EXPECT_EQ(Bytes(key.begin() + 16, key.end()), Bytes(48, 0));
    // The media name must not influence the key.
    EXPECT_EQ(session->GetRemoteKey("alice", "audio"), key);
    EXPECT_TRUE(session->GetLocalKey("bob").empty());
}

TEST(LongTermCredentialSession, NamesMustMatchExactly) {
    auto session = Session("alice", "example.org", "secret");
    EXPECT_TRUE(session->CheckLocalUserName("alice"));
    // One name longer than "alice", one shorter and one empty: a comparison by prefix in either
    // direction would accept at least one of them.
    for (const char* other : {"alicex", "ali", ""}) {
        EXPECT_FALSE(session->CheckLocalUserName(other)) << other;
        EXPECT_TRUE(session->GetLocalKey(other).empty()) << other;
    }
    EXPECT_TRUE(session->RealmEquals(BytesOf("example.org")));
    EXPECT_FALSE(session->RealmEquals(BytesOf("example.org.evil")));
    // An empty configured name and realm must not act as wildcards; every text starts with an
    // empty one, so a prefix comparison would match here.
    auto anonymous = Session("", "", "secret");
    EXPECT_FALSE(anonymous->CheckLocalUserName("anyone"));
    EXPECT_FALSE(anonymous->RealmEquals(BytesOf("anything")));
}

TEST(LongTermCredentialSession, SignsTheSampleLongTermRequest) {
    // The published long-term sample: user name MATRIX in katakana, realm example.org, password TheMatrIX.
    const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
    // The file holds two-digit hex numbers separated by white space. If it cannot be opened, the
    // loop reads nothing and the size check below fails with 0 instead of 116.
    std::ifstream file(std::string(KV_STUN_TEST_DATA) + "/rfc5769-long-term-request.hex");
    Bytes bytes;
    std::string pair;
    while (file >> pair) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
    }
    ASSERT_EQ(bytes.size(), 116u);
    auto message = Message::Decode(bytes, 0, static_cast<uint16_t>(bytes.size()));
    auto session = Session(user, "example.org", "TheMatrIX");
    auto* integrity =
        dynamic_cast<MessageIntegrityAttribute*>(message->GetAttribute(Attribute::MESSAGE_INTEGRITY).get());
    ASSERT_NE(integrity, nullptr);
    // The signature in the sample was made elsewhere, so this checks the derived key against an
    // outside result and not just against itself.
    EXPECT_TRUE(MessageIntegrityAttribute::Verify(bytes, 0, *integrity, session->GetLocalKey(user)));

    // A request rebuilt from the session's attributes verifies under the same key.
    auto request = MessageFactory::CreateBindingRequest();
    // Takes over the sample's ID in place of the one the new request has.
    request->SetTransactionID(message->GetTransactionID());
    auto* nonce = dynamic_cast<NonceAttribute*>(message->GetAttribute(Attribute::NONCE).get());
    ASSERT_NE(nonce, nullptr);
    // Must come before AddAttributes, which copies the session's nonce at the moment of the call.
    session->SetNonce(nonce->GetNonce());
    session->AddAttributes(request);
    CredentialsManager manager;
    manager.RegisterAuthority(session);
    // The manager is the key source handed to the encoder, and the session is the only authority
    // it can ask.
    const Bytes encoded = request->Encode(&manager);
    // Only the lengths are compared here; the signature is checked on the decoded copy below.
    EXPECT_EQ(encoded.size(), bytes.size());
    auto again = Message::Decode(encoded, 0, static_cast<uint16_t>(encoded.size()));
    auto* resigned =
        dynamic_cast<MessageIntegrityAttribute*>(again->GetAttribute(Attribute::MESSAGE_INTEGRITY).get());
    ASSERT_NE(resigned, nullptr);
    EXPECT_TRUE(MessageIntegrityAttribute::Verify(encoded, 0, *resigned, session->GetLocalKey(user)));
    // The counter-check: a key from another password must fail, or the successful checks above
    // would prove nothing.
    EXPECT_FALSE(MessageIntegrityAttribute::Verify(encoded, 0, *resigned,
                                                   Session(user, "example.org", "x")->GetLocalKey(user)));
}

}  // namespace
