#include <arpa/inet.h>

#include <list>
#include <stdexcept>

#include "Base64.h"
#include "IceCandidateLine.h"
#include "MediaExtraAttribute.h"
#include "QvtVideoHelper.h"

namespace quorvant::avcore {

namespace {

constexpr size_t kCryptoKeyBytes = 30;

std::string candidateType(const std::string& text)
{
    // Relayed candidates are never gathered here, so a peer's relay candidate cannot be paired.
    if (text == "host" || text == "srflx" || text == "prflx")
        return text;
    throw std::runtime_error(text + " is not a currently supported CandidateType");
}

bool isNumericIPv4(const std::string& text)
{
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

long long readDecimal(const std::string& text)
{
    // Like atoi: leading digits only, none give 0.
    try {
        size_t used = 0;
        return std::stoll(text, &used, 10);
    } catch (const std::exception&) {
        return 0;
    }
}

CQvtSmartPtr<TransportAddress> makeAddress(const std::string& host, int port,
                                          const Transport& transport)
{
    return (new TransportAddress(host, static_cast<uint16_t>(port), transport))
        ->ThisPtr<TransportAddress>(true);
}

} // namespace

MediaExtraAttributePtr MediaExtraAttribute::CreateIceUfrag(const std::string& ufrag)
{
    return std::make_shared<MediaExtraAttribute>(ICE_UFRAG, ufrag.c_str());
}

MediaExtraAttributePtr MediaExtraAttribute::CreateIcePwd(const std::string& password)
{
    return std::make_shared<MediaExtraAttribute>(ICE_PWD, password.c_str());
}

MediaExtraAttributePtr MediaExtraAttribute::CreateCandidate(const IceCandidateLine& candidate)
{
    std::string line = candidate.foundation + " " + std::to_string(candidate.componentId) + " "
                       + candidate.transport.ToString() + " " + std::to_string(candidate.priority)
                       + " " + candidate.address->GetHostAddress() + " "
                       + std::to_string(candidate.address->GetPort()) + " typ " + candidate.type;
    if (candidate.relatedAddress)
        line += " raddr " + candidate.relatedAddress->GetHostAddress() + " rport "
                + std::to_string(candidate.relatedAddress->GetPort());
    return std::make_shared<MediaExtraAttribute>(CANDIDATE, line.c_str());
}

MediaExtraAttributePtr MediaExtraAttribute::CreateCrypto(const std::string& key, int format)
{
    if (key.size() < kCryptoKeyBytes)
        throw std::invalid_argument("SRTP master key too short");
    const std::string prefix = format == 1 ? "1 AES_CM_128_HMAC_SHA1_80 inline:"
                                           : "1 AES_CM_128_HMAC_SHA1_32 inline:";
    const std::string line = prefix + base64_encode(key.substr(0, kCryptoKeyBytes));
    return std::make_shared<MediaExtraAttribute>(SRTP_CRYPTO, line.c_str());
}

std::shared_ptr<IceCandidateLine>
MediaExtraAttribute::ParseCandidate(const std::string& text, const std::vector<int>& componentIds)
{
    std::list<std::string> tokens;
    if (!SplitToStrings(text, tokens, " ", false, true))
        return nullptr;
    auto next = tokens.begin();
    auto take = [&](std::string& out) {
        if (next == tokens.end())
            return false;
        out = *next++;
        return true;
    };

    std::string foundation, component, transportText, priority, host, port, skipped, type;
    if (!take(foundation) || !take(component) || !take(transportText))
        return nullptr;
    const Transport transport = Transport::Parse(transportText);
    if (!take(priority) || !take(host) || !take(port) || !take(skipped) || !take(type))
        return nullptr;
    auto candidate = std::make_shared<IceCandidateLine>();
    candidate->type = candidateType(type);

    candidate->foundation = foundation;
    candidate->componentId = static_cast<int>(readDecimal(component));
    candidate->transport = transport;
    candidate->priority = readDecimal(priority);
    bool known = false;
    for (int id : componentIds)
        known = known || id == candidate->componentId;
    if (!known)
        return nullptr;
    // A peer's description must not make us look names up: only numeric addresses are taken.
    if (!isNumericIPv4(host))
        return nullptr;

    if (std::distance(next, tokens.end()) >= 4) {
        std::string relatedHost, relatedPort;
        take(skipped);
        take(relatedHost);
        take(skipped);
        take(relatedPort);
        if (!isNumericIPv4(relatedHost))
            return nullptr;
        candidate->relatedAddress =
            makeAddress(relatedHost, static_cast<int>(readDecimal(relatedPort)), Transport::UDP);
    }
    candidate->address = makeAddress(host, static_cast<int>(readDecimal(port)), transport);
    return candidate;
}

} // namespace quorvant::avcore
