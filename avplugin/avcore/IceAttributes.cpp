/*
 * Translates ICE and SRTP parameters between objects and the text of description attributes. The
 * Create functions each produce one attribute, while ParseCandidate reads a peer's candidate line
 * and, beyond returning the candidate, registers it with the matching component of the stream. The
 * candidate writer and parser rely on the same field order, so a change to one needs the same
 * change in the other.
 */
#include <arpa/inet.h>

#include <functional>
#include <list>
#include <stdexcept>
#include <string>

#include "Base64.h"
#include "Candidate.h"
#include "CandidateType.h"
#include "IceComponent.h"
#include "IceMediaStream.h"
#include "MediaExtraAttribute.h"
#include "QvtVideoHelper.h"

namespace quorvant::avcore {

namespace {

// Both suites written by CreateCrypto use a 16-byte master key followed by a 14-byte salt, 30
// bytes together.
constexpr size_t kCryptoKeyBytes = 30;

// inet_pton takes just the full dotted form with four numbers, so host names, shortened forms and
// IPv6 addresses are all refused.
bool isNumericIPv4(const std::string& text) {
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// A number too large for long long makes stoll throw and also gives 0. A leading sign is accepted,
// so "12ab" gives 12 and "-5" gives -5, and range checks are left to the caller.
long long readDecimal(const std::string& text) {
    // Like atoi: leading digits only, none give 0.
    try {
        size_t used = 0;
        return std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        return 0;
    }
}

// Ports are 16-bit: a larger number from a peer would be cut to some other port and media would go
// there without a word, so such a candidate is not taken.
bool readPort(const std::string& text, int& port) {
    // The range is tested on the wide value before narrowing; as 16 bits, 70000 would turn into
    // 4464.
    const long long value = readDecimal(text);
    if (value < 0 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

CQvtSmartPtr<TransportAddress> makeAddress(const std::string& host, int port, const Transport& transport) {
    return NewOwned<TransportAddress>(host, static_cast<uint16_t>(port), transport);
}

}  // namespace

MediaExtraAttributePtr MediaExtraAttribute::CreateIceUfrag(const std::string& ufrag) {
    return std::make_shared<MediaExtraAttribute>(ICE_UFRAG, ufrag.c_str());
}

MediaExtraAttributePtr MediaExtraAttribute::CreateIcePwd(const std::string& password) {
    return std::make_shared<MediaExtraAttribute>(ICE_PWD, password.c_str());
}

// The candidate needs a transport address and a parent component, as both are dereferenced
// unchecked. The related address is optional and adds the raddr and rport fields when present.
MediaExtraAttributePtr MediaExtraAttribute::CreateCandidate(const Candidate& candidate) {
    const CQvtSmartPtr<TransportAddress> address = candidate.GetTransportAddress();
    const CQvtSmartPtr<TransportAddress> related = candidate.GetRelatedAddress();
    std::string foundation = candidate.GetFoundation();
    if (foundation.empty()) {
        // A candidate learnt from a check's answer (peer-reflexive) has none, and a line without one
        // does not parse. RFC 5245 4.1.1.3: the type and the base's address make it.
        const std::string basis = candidate.GetType().ToString() +
                                  (related.get() != nullptr ? related->GetHostAddress() : std::string());
        // Equal type and related address give the same number within one run of the program, as a
        // foundation requires. The modulo keeps it to nine digits at most.
        foundation = std::to_string(std::hash<std::string>{}(basis) % 1000000000u);
    }
    std::string line = foundation + " " + std::to_string(candidate.GetParentComponent()->GetComponentID()) +
                       " " + candidate.GetTransport().ToString() + " " +
                       std::to_string(candidate.GetPriority()) + " " + address->GetHostAddress() + " " +
                       std::to_string(address->GetPort()) + " typ " + candidate.GetType().ToString();
    if (related.get() != nullptr)
        line += " raddr " + related->GetHostAddress() + " rport " + std::to_string(related->GetPort());
    return std::make_shared<MediaExtraAttribute>(CANDIDATE, line.c_str());
}

// A key shorter than 30 bytes throws, and a longer one is cut to its first 30. These encode to 40
// base64 characters without padding, so tag 1 with format 1 gives "1 AES_CM_128_HMAC_SHA1_80
// inline:" and those 40 characters.
MediaExtraAttributePtr MediaExtraAttribute::CreateCrypto(const std::string& key, int format, unsigned tag) {
    if (key.size() < kCryptoKeyBytes) throw std::invalid_argument("SRTP master key too short");
    // Format 1 selects the 80-bit tag, and each other value falls through to the 32-bit one.
    const std::string suite =
        format == 1 ? " AES_CM_128_HMAC_SHA1_80 inline:" : " AES_CM_128_HMAC_SHA1_32 inline:";
    const std::string line = std::to_string(tag) + suite + base64_encode(key.substr(0, kCryptoKeyBytes));
    return std::make_shared<MediaExtraAttribute>(SRTP_CRYPTO, line.c_str());
}

// Fields are read by position. A line cut short, an unknown component or a refused address gives
// an empty pointer and leaves the component untouched.
CQvtSmartPtr<RemoteCandidate> MediaExtraAttribute::ParseCandidate(
    const std::string& text, const CQvtSmartPtr<IceMediaStream>& stream) {
    std::list<std::string> tokens;
    if (!SplitToStrings(text, tokens, " ", false, true)) return CQvtSmartPtr<RemoteCandidate>();
    auto next = tokens.begin();
    // Hands out the next token and reports false once none are left, so a chain of calls stops at
    // the first missing field.
    auto take = [&](std::string& out) {
        if (next == tokens.end()) return false;
        out = *next++;
        return true;
    };

    std::string foundation, component, transportText, priority, host, port, skipped, typeText;
    if (!take(foundation) || !take(component) || !take(transportText)) return CQvtSmartPtr<RemoteCandidate>();
    const Transport transport = Transport::Parse(transportText);
    if (!take(priority) || !take(host) || !take(port) || !take(skipped) || !take(typeText))
        return CQvtSmartPtr<RemoteCandidate>();
    const CandidateType type = CandidateType::Parse(typeText);

    // Without a stream the parent stays empty, and the line is refused just as for a component
    // number the stream does not have.
    const CQvtSmartPtr<IceComponent> parent =
        stream.get() != nullptr ? stream->GetComponent(static_cast<int32_t>(readDecimal(component)))
                                : CQvtSmartPtr<IceComponent>();
    if (parent.get() == nullptr) return CQvtSmartPtr<RemoteCandidate>();
    // A peer's description must not make us look names up: only numeric addresses are taken, and
    // both are checked before the component learns of the candidate.
    int portNumber = 0;
    if (!isNumericIPv4(host) || !readPort(port, portNumber)) return CQvtSmartPtr<RemoteCandidate>();
    CQvtSmartPtr<TransportAddress> related;
    // The optional tail is keyword, host, keyword, port. With four tokens known to be left, the
    // results of take need no check.
    if (std::distance(next, tokens.end()) >= 4) {
        std::string relatedHost, relatedPort;
        take(skipped);
        take(relatedHost);
        take(skipped);
        take(relatedPort);
        int relatedPortNumber = 0;
        if (!isNumericIPv4(relatedHost) || !readPort(relatedPort, relatedPortNumber))
            return CQvtSmartPtr<RemoteCandidate>();
        related = makeAddress(relatedHost, relatedPortNumber, Transport(Transport::UDP));
    }

    CQvtSmartPtr<RemoteCandidate> candidate = NewOwned<RemoteCandidate>(
        makeAddress(host, portNumber, transport), parent, type, foundation, readDecimal(priority));
    if (related.get() != nullptr) candidate->SetRelatedAddress(related);
    // This comes last so that the component receives a complete candidate, related address
    // included. Parsing the same line twice calls it twice.
    parent->AddRemoteCandidate(candidate);
    return candidate;
}

}  // namespace quorvant::avcore
