// Round trips against two codecs written by others: libnice's STUN agent in process, and aioice in a
// python child process.

#include <gtest/gtest.h>

#include <stun/stunagent.h>
#include <stun/stunmessage.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "AttributeFactory.h"
#include "Message.h"
#include "MessageFactory.h"
#include "StunTestUtil.h"

namespace {

using stuntest::Bytes;
using stuntest::BytesOf;

// Doubles as the USERNAME value in both directions, as the name OurCheck's key is stored under,
// and as the one name NiceValidater accepts.
const std::string kUser = "peer:local";
const std::string kPassword = "aW6eJUIdmvUexcCoD49nALJ=";

// The closing zero ends the list for libnice, which is given no length. A type below 0x8000 that
// is not listed makes libnice reject the request, so a new mandatory attribute in OurCheck needs
// an entry here. ICE-CONTROLLING, SOFTWARE and FINGERPRINT lie in the optional range and need
// none.
const uint16_t kKnownAttributes[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                     STUN_ATTRIBUTE_PRIORITY, STUN_ATTRIBUTE_USE_CANDIDATE, 0};

// Transaction ID and values are fixed, so the offsets flipped by the tamper tests stay put as long
// as the attributes before them do. Encode fills in digest and CRC itself, with the remote key
// stored under kUser.
Bytes OurCheck() {
    auto request = MessageFactory::CreateBindingRequest();
    request->SetTransactionID(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    request->AddAttribute(AttributeFactory::CreateUsernameAttribute(kUser));
    request->AddAttribute(AttributeFactory::CreatePriorityAttribute(1853824767));
    request->AddAttribute(AttributeFactory::CreateIceControllingAttribute(0x12345678));
    request->AddAttribute(AttributeFactory::CreateUseCandidateAttribute());
    request->AddAttribute(AttributeFactory::CreateSoftwareAttribute(BytesOf("kestrelvane test")));
    request->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute(kUser));
    request->AddAttribute(AttributeFactory::CreateFingerprintAttribute());
    stuntest::StaticKeys keys;
    keys.remote[kUser] = BytesOf(kPassword);
    return request->Encode(&keys);
}

// libnice calls this during validation to turn the received user name into a password. The name
// comes with a length and no terminator. The password is handed out as a pointer into kPassword,
// which lives for the whole run and so outlasts the validation.
bool NiceValidater(StunAgent*, StunMessage*, uint8_t* username, uint16_t usernameLength, uint8_t** password,
                   size_t* passwordLength, void*) {
    if (std::string(reinterpret_cast<char*>(username), usernameLength) != kUser) {
        return false;
    }
    *password = reinterpret_cast<uint8_t*>(const_cast<char*>(kPassword.data()));
    *passwordLength = kPassword.size();
    return true;
}

StunValidationStatus NiceValidate(const Bytes& bytes) {
    StunAgent agent;
    // With both flags set, a message lacking either valid short-term credentials or a FINGERPRINT
    // fails, so one success status covers both.
    stun_agent_init(&agent, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
    StunMessage message;
    return stun_agent_validate(&agent, &message, bytes.data(), bytes.size(), NiceValidater, nullptr);
}

Bytes NiceCheck() {
    StunAgent agent;
    stun_agent_init(&agent, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
    StunMessage message;
    // Scratch space that libnice builds the request in; it is cut to the real length at the end.
    Bytes buffer(512);
    EXPECT_TRUE(stun_agent_init_request(&agent, &message, buffer.data(), buffer.size(), STUN_BINDING));
    stun_message_append_string(&message, STUN_ATTRIBUTE_USERNAME, kUser.c_str());
    stun_message_append32(&message, STUN_ATTRIBUTE_PRIORITY, 1853824767);
    stun_message_append64(&message, STUN_ATTRIBUTE_ICE_CONTROLLED, 0x8877665544332211ULL);
    stun_message_append_flag(&message, STUN_ATTRIBUTE_USE_CANDIDATE);
    // Finishing appends MESSAGE-INTEGRITY and FINGERPRINT, so it has to follow the last append. It
    // returns the total size, or 0 on failure.
    const size_t length = stun_agent_finish_message(
        &agent, &message, reinterpret_cast<const uint8_t*>(kPassword.data()), kPassword.size());
    EXPECT_GT(length, 0u);
    buffer.resize(length);
    return buffer;
}

// True only if a digest is present and matches and a FINGERPRINT is there. The CRC needs no check
// here because Decode throws on a wrong one.
bool OursVerify(const Bytes& bytes, const std::string& password) {
    auto message = Message::Decode(bytes, 0, static_cast<uint16_t>(bytes.size()));
    auto* integrity =
        dynamic_cast<MessageIntegrityAttribute*>(message->GetAttribute(Attribute::MESSAGE_INTEGRITY).get());
    return integrity != nullptr && message->ContainsAttribute(Attribute::FINGERPRINT) &&
           MessageIntegrityAttribute::Verify(bytes, 0, *integrity, BytesOf(password));
}

TEST(NiceDifferential, OurChecksValidateThere) {
    EXPECT_EQ(NiceValidate(OurCheck()), STUN_VALIDATION_SUCCESS);
    Bytes tampered = OurCheck();
    // USERNAME's value starts at 24, after the 20-byte header and 4 bytes of type and length, so
    // byte 30 is the "o" of "local".
    tampered[30] ^= 0x01;
    EXPECT_NE(NiceValidate(tampered), STUN_VALIDATION_SUCCESS);
}

TEST(NiceDifferential, TheirChecksDecodeAndVerifyHere) {
    const Bytes bytes = NiceCheck();
    auto message = Message::Decode(bytes, 0, static_cast<uint16_t>(bytes.size()));
    EXPECT_TRUE(OursVerify(bytes, kPassword));
    EXPECT_FALSE(OursVerify(bytes, kPassword + "x"));
    auto* priority = dynamic_cast<PriorityAttribute*>(message->GetAttribute(Attribute::PRIORITY).get());
    ASSERT_NE(priority, nullptr);
    EXPECT_EQ(priority->GetPriority(), 1853824767);
    auto* role = dynamic_cast<IceControlAttribute*>(message->GetAttribute(Attribute::ICE_CONTROLLED).get());
    ASSERT_NE(role, nullptr);
    // The value has its top bit set, so the cast compares the bit pattern whatever sign the getter
    // gives.
    EXPECT_EQ(static_cast<uint64_t>(role->GetTieBreaker()), 0x8877665544332211ULL);
    EXPECT_TRUE(message->ContainsAttribute(Attribute::USE_CANDIDATE));
}

class AioiceDifferential : public ::testing::Test {
  protected:
    // A missing interpreter also ends in a nonzero status, so that case is skipped too, not
    // failed.
    void SetUp() override {
        if (Run("/usr/bin/python3 -c 'import aioice.stun'").status != 0) {
            GTEST_SKIP() << "python3-aioice is not installed";
        }
    }

    struct Result {
        int status;
        std::string output;
    };

    // Reads to the end of the output before pclose collects the exit status. Status is -1 if the
    // pipe cannot be opened or the child did not exit by itself. Lines longer than 511 characters
    // arrive in pieces and are joined again.
    static Result Run(const std::string& command) {
        Result result{-1, ""};
        FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
        if (pipe == nullptr) {
            return result;
        }
        std::array<char, 512> chunk{};
        while (fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
            result.output += chunk.data();
        }
        const int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // The arguments go to a shell unquoted, so they must hold no blanks or shell characters; hex
    // digits and kPassword do not.
    static std::string Peer(const std::string& arguments) {
        return "/usr/bin/python3 " + std::string(KV_STUN_TEST_SOURCE) + "/aioice_peer.py " + arguments;
    }

    static std::string Hex(const Bytes& bytes) {
        std::string text;
        char pair[3];
        for (unsigned char b : bytes) {
            std::snprintf(pair, sizeof pair, "%02x", b);
            text += pair;
        }
        return text;
    }
};

TEST_F(AioiceDifferential, OurChecksValidateThere) {
    const Result good = Run(Peer("verify " + kPassword + " " + Hex(OurCheck())));
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.output, kUser + " 1853824767\n");
    Bytes tampered = OurCheck();
    // USERNAME fills bytes 20 to 35 and PRIORITY 36 to 43, so byte 44 opens the type of
    // ICE-CONTROLLING: 0x802a becomes 0x002a.
    tampered[44] ^= 0x80;
    EXPECT_NE(Run(Peer("verify " + kPassword + " " + Hex(tampered))).status, 0);
    EXPECT_NE(Run(Peer("verify wrong " + Hex(OurCheck()))).status, 0);
}

TEST_F(AioiceDifferential, TheirChecksDecodeAndVerifyHere) {
    const Result encoded = Run(Peer("encode " + kPassword));
    ASSERT_EQ(encoded.status, 0);
    const Bytes bytes = stuntest::FromHex([&] {
        std::string spaced;
        // FromHex gets blank-separated pairs. The bound drops a trailing newline: "0001\n" has 5
        // characters, so pairs are taken at 0 and 2, and 4 + 1 < 5 ends the loop.
        for (size_t i = 0; i + 1 < encoded.output.size(); i += 2) {
            spaced += encoded.output.substr(i, 2) + " ";
        }
        return spaced;
    }());
    ASSERT_GE(bytes.size(), 20u);
    EXPECT_TRUE(OursVerify(bytes, kPassword));
    EXPECT_FALSE(OursVerify(bytes, "other"));
    auto message = Message::Decode(bytes, 0, static_cast<uint16_t>(bytes.size()));
    auto* role = dynamic_cast<IceControlAttribute*>(message->GetAttribute(Attribute::ICE_CONTROLLING).get());
    ASSERT_NE(role, nullptr);
    EXPECT_EQ(role->GetTieBreaker(), 0x1122334455667788LL);
}

}  // namespace
