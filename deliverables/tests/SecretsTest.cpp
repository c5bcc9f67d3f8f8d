// After a whole call with ICE, SRTP and DTMF between two bridges, logging everything they can, no
// SRTP master key or salt (as sent, decoded, in hex), no ICE password and no dialled digit is in
// any file the bridges and plug-ins wrote (logs, traces, recordings and their names) nor in
// their standard error and events.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PeerSupport.h"
#include "WireSupport.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

// Makes one SRTP call between two bridges at log level 99, ends both, then searches the files
// under the test's folder and the events for the call's secrets. The secrets are taken from the
// two descriptions: Between cuts out the attributes, Base64Decode and Hex respell the keys, and
// Secrets pairs each spelling with a label for failure messages. The search runs last because it
// needs both the finished descriptions and the files left once the bridges have ended.
const char* const kLeg = "call";

// The texts between `open` and `close` wherever they occur.
std::vector<std::string> Between(const std::string& text, const std::string& open, const std::string& close) {
    // Results keep the order of the text. An opening with no closing after it adds nothing, and no
    // match gives an empty list.
    std::vector<std::string> found;
    for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const auto from = at + open.size();
        const auto end = text.find(close, from);
        if (end != std::string::npos) found.push_back(text.substr(from, end - from));
    }
    return found;
}

std::string Base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each character adds six bits and a byte leaves once eight are waiting. For "TW", 19 and 22
    // make 1238 with 12 bits; shifting right by 4 gives 77, 'M', and 4 bits stay for the next
    // character.
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const auto v = alphabet.find(c);
        // Padding '=' is not in the alphabet, so it ends the decoding too; leftover bits short of
        // a byte are dropped.
        if (v == std::string::npos) break;
        bits = (bits << 6) | unsigned(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::string Hex(const std::string& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    // Unsigned matters: a signed byte of 0x80 or more would give a negative index into the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Every form in which a call's secrets could be written down.
std::vector<std::pair<std::string, std::string>> Secrets(const std::vector<std::string>& descriptions) {
    std::vector<std::pair<std::string, std::string>> secrets;
    for (const std::string& d : descriptions) {
        for (const std::string& crypto : Between(d, "<attr name=\"crypto\">", "</attr>")) {
            const auto inline_ = crypto.find("inline:");
            if (inline_ == std::string::npos) continue;
            std::string encoded = crypto.substr(inline_ + 7);
            // Cuts off whatever follows the key text; with none of these separators the whole rest
            // is kept.
            encoded = encoded.substr(0, encoded.find_first_of("|; "));
            const std::string raw = Base64Decode(encoded);
            secrets.push_back({"SRTP key and salt, as sent", encoded});
            secrets.push_back({"SRTP key and salt, raw", raw});
            // The first 16 bytes are the key and the rest the salt, so 40 encoded characters give
            // 30 bytes, 16 and 14. With fewer than 16 bytes the second substr throws.
            const std::string key = raw.substr(0, 16), salt = raw.substr(16);
            for (bool upper : {false, true}) {
                secrets.push_back({"SRTP key and salt in hex", Hex(raw, upper)});
                secrets.push_back({"SRTP master key in hex", Hex(key, upper)});
                secrets.push_back({"SRTP master salt in hex", Hex(salt, upper)});
            }
            // The key alone needs its own base64 form: 16 bytes do not fill whole groups of three,
            // so its ending differs from the joint text.
            secrets.push_back({"SRTP master key, raw", key});
            secrets.push_back(
                {"SRTP master key in base64",
                 kvtest::base64(reinterpret_cast<const unsigned char*>(key.data()), key.size())});
        }
        for (const std::string& pwd : Between(d, "<attr name=\"ice-pwd\">", "</attr>")) {
            secrets.push_back({"ICE password", pwd});
        }
    }
    return secrets;
}

std::string Slurp(const std::filesystem::path& file) {
    // Stream iterators copy every byte, whitespace and zeros included, which the search for raw
    // keys depends on.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Secrets, NoKeyPasswordOrDigitInAnythingWritten) {
    if (!CanBuildWire() || !kvsupport::HaveProgram("stund")) GTEST_SKIP() << "needs root, nft, ip and stund";
    Wire wire;
    ASSERT_TRUE(wire.ok());
    // Declared after the wire and before the sides, so on any exit the sides go first, then the
    // server, then the wire.
    kvsupport::ChildProcess server(StunServer(wire));
    ASSERT_TRUE(server.started());

    const auto dir = std::filesystem::temp_directory_path() / ("kv-secrets-" + std::to_string(::getpid()));
    Side a, b;
    NameSides(a, b, dir);
    ASSERT_NO_FATAL_FAILURE(StartSide(a, wire.exec(0)));
    ASSERT_NO_FATAL_FAILURE(StartSide(b, wire.exec(1)));
    for (Side* s : {&a, &b}) {
        // Raised before Connect, so that the call's setup is logged at this level too.
        ASSERT_TRUE(s->bridge->request("SetLogLevel", {"99"}).ok());
        ASSERT_TRUE(UseStun(*s));
    }
    ASSERT_TRUE(Connect(a, b, kLeg, Wire::address(0), Wire::address(1), true));
    ASSERT_TRUE(MediaGrows(a, b, kLeg, 0, 0, 20s));
    ASSERT_TRUE(PumpUntil(a, b, 10s, [&] {
        return a.saw(std::string("SRTP_ESTABLISHED ") + kLeg) &&
               b.saw(std::string("SRTP_ESTABLISHED ") + kLeg);
    }));
    const std::string digits = "*7#D";
    ASSERT_TRUE(a.bridge->request("SendDTMF", {kLeg, digits}).ok());
    Pump(a, b, 2s);
    for (Side* s : {&a, &b}) {
        s->stats(kLeg);
        EXPECT_TRUE(s->bridge->request("DestroyLeg", {kLeg}).ok());
        EXPECT_EQ(s->bridge->finish(20s), 0);
    }

    const auto secrets = Secrets({a.description, b.description});
    // A crypto line yields ten entries: two joint forms, three hex forms in two cases, and the key
    // raw and in base64. Two such lines and two passwords make 22.
    ASSERT_GE(secrets.size(), 2u * 10 + 2) << "two crypto lines and two ICE passwords";
    // The search sees what it looks for where it is meant to be: in the descriptions.
    std::size_t inDescriptions = 0;
    for (const auto& [what, secret] : secrets) {
        inDescriptions += a.description.find(secret) != std::string::npos ||
                          b.description.find(secret) != std::string::npos;
    }
    EXPECT_EQ(inDescriptions, 4u) << "each side's key as sent and ICE password";
    std::size_t logBytes = 0;
    std::vector<std::pair<std::string, std::string>> written;  // (what, text)
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // Names are taken before the file check, so directory names are searched as well.
        written.push_back({"the name " + entry.path().string(), entry.path().string()});
        if (!entry.is_regular_file()) continue;
        written.push_back({entry.path().string(), Slurp(entry.path())});
        if (entry.path().extension() == ".log") logBytes += entry.file_size();
    }
    for (const Side* s : {&a, &b}) {
        std::string events;
        // The newline keeps events apart for the line-by-line search below.
        for (const std::string& e : s->events) events += e + "\n";
        written.push_back({"the events of " + s->name, events});
    }
    // Guards against passing merely because nothing was logged.
    EXPECT_GT(logBytes, 1000u) << "the plug-ins wrote their logs";

    for (const auto& [where, text] : written) {
        for (const auto& [what, secret] : secrets) {
            EXPECT_EQ(text.find(secret), std::string::npos) << what << " in " << where;
        }
        // A dialled digit in a line that speaks of DTMF or telephone events.
        std::size_t from = 0;
        while (from < text.size()) {
            auto end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(from, end - from);
            // Steps past the newline; a last line without one sets this beyond the size and ends
            // the loop.
            from = end + 1;
            std::string lower;
            for (char c : line) lower += char(std::tolower(static_cast<unsigned char>(c)));
            if (lower.find("dtmf") == std::string::npos && lower.find("event") == std::string::npos &&
                lower.find("digit") == std::string::npos && lower.find("tone") == std::string::npos)
                continue;
            EXPECT_EQ(line.find(digits), std::string::npos) << "the digits in " << where << ": " << line;
            // The 7 is left out, since "=7" also begins ordinary numbers such as "=70". The
            // original line is searched, not the lowered copy, because 'D' is upper case.
            for (char digit : std::string("*#D")) {
                EXPECT_EQ(line.find(std::string("'") + digit + "'"), std::string::npos)
                    << where << ": " << line;
                EXPECT_EQ(line.find(std::string("=") + digit), std::string::npos) << where << ": " << line;
            }
        }
    }
    if (!std::getenv("KV_KEEP_TEST_FILES")) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace
