/*
 * Turns fixture files and literal text into byte vectors, and supplies a key store for tests that
 * need credentials. The file loaders open a name under the test data directory and pass the text
 * on to the hex or base64 decoder. The key store answers lookups from maps that the test fills and
 * logs each query in order, so a test can check which questions were asked as well as the outcome.
 */
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CredentialsLookup.h"

namespace stuntest {

using Bytes = std::vector<unsigned char>;

inline std::string DataPath(const std::string& name) {
    return std::string(KV_STUN_TEST_DATA) + "/" + name;
}

// Each whitespace-separated token becomes one byte: "00 01" gives two bytes, but "0001" gives one.
// A token such as "zz" makes std::stoul throw.
inline Bytes FromHex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) {
        out.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
    }
    return out;
}

inline Bytes LoadHex(const std::string& name) {
    std::ifstream file(DataPath(name));
    if (!file) {
        throw std::runtime_error("missing fixture " + name);
    }
    std::stringstream all;
    all << file.rdbuf();
    return FromHex(all.str());
}

inline Bytes FromBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const auto at = alphabet.find(c);
        if (at == std::string::npos) {
            // Padding, blanks and line ends are skipped rather than rejected.
            continue;
        }
        // For "TWE=", T and W give 12 bits, so 0x4D goes out and 4 bits stay. E makes 10, so 0x61
        // goes out, and the last 2 bits are dropped.
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

// The Binding requests captured from browsers, one per CSV line (second column, base64).
inline std::vector<Bytes> LoadBrowserRequests() {
    // A file that cannot be opened yields an empty list here, not an exception as in LoadHex.
    std::ifstream file(DataPath("browser-binding-requests.csv"));
    std::vector<Bytes> out;
    std::string line;
    // The first line is the header row.
    std::getline(file, line);
    while (std::getline(file, line)) {
        const auto first = line.find(',');
        const auto second = line.find(',', first + 1);
        if (first != std::string::npos && second != std::string::npos) {
            out.push_back(FromBase64(line.substr(first + 1, second - first - 1)));
        }
    }
    return out;
}

inline Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Fixed keys per user name; remembers which lookups were made.
class StaticKeys : public CredentialsLookup {
  public:
    std::map<std::string, Bytes> local;
    std::map<std::string, Bytes> remote;
    std::vector<std::string> asked;

    Bytes GetLocalKey(const std::string& username) override {
        asked.push_back("local:" + username);
        auto it = local.find(username);
        return it == local.end() ? Bytes() : it->second;
    }
    Bytes GetRemoteKey(const std::string& username, const std::string& media) override {
        // The media name is only logged; the key depends on the user name alone.
        asked.push_back("remote:" + username + "/" + media);
        auto it = remote.find(username);
        return it == remote.end() ? Bytes() : it->second;
    }
};

}  // namespace stuntest
