// The STUN settings and the IceHelper that carries the STUN server for the call legs' ICE agents.
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "AvLog.h"
#include "GIPSAV.h"
#include "IceHelper.h"

namespace {
const int kDefaultStunPort = 3478;

// 0 keeps its meaning of "the default port"; anything outside 16 bits would be cut when the
// helper takes it (70000 would quietly become port 4464), so it is refused before it is stored.
int CheckedStunPort(long port) {
    if (port < 0 || port > 65535) throw std::invalid_argument("Invalid STUN port");
    return port == 0 ? kDefaultStunPort : int(port);
}
}  // namespace

void GIPSAV::SetUseStun(bool use, const std::string& host) {
    quorvant::avcore::LogInfo("GIPSAV::SetUseStun use=" + std::to_string(use ? 1 : 0) + " host=" + host);
    std::string nextHost = m_stunHost;
    int nextPort = m_stunPort;
    if (!host.empty()) SetStunHostBody(host, nextHost, nextPort);
    UpdateIce(use, nextHost, nextPort);
}

void GIPSAV::SetStunServer(const std::string& host) {
    quorvant::avcore::LogInfo("GIPSAV::SetStunServer host=" + host);
    std::string nextHost;
    int nextPort = m_stunPort;
    SetStunHostBody(host, nextHost, nextPort);
    UpdateIce(m_useStun, nextHost, nextPort);
}

void GIPSAV::SetStunPort(int port) {
    quorvant::avcore::LogInfo("GIPSAV::SetStunPort port=" + std::to_string(port));
    UpdateIce(m_useStun, m_stunHost, CheckedStunPort(port));
}

void GIPSAV::SetStunHostBody(const std::string& text, std::string& host, int& port) {
    const std::string::size_type colon = text.find(':');
    if (colon == std::string::npos) {
        host = text;
        return;
    }
    // Text that is no number reads as 0, the default port; a number out of range is refused.
    errno = 0;
    long number = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (errno == ERANGE) number = -1;
    port = CheckedStunPort(number);
    host = text.substr(0, colon);
}

void GIPSAV::UpdateIce(bool use, const std::string& host, int port) {
    // The helper for the new settings comes first: when the server's name does not resolve, the
    // setting is refused as a whole, and the page, which reads the settings back, and the legs made
    // from now on, which take their agents from the helper, both still see the previous server.
    std::unique_ptr<IceHelper> helper;
    if (use && !host.empty()) helper = std::make_unique<IceHelper>(host.c_str(), port);
    // The helper for the same server goes on with what it learnt of the local addresses.
    if (helper && m_iceHelper && helper->SameServer(*m_iceHelper)) helper = std::move(m_iceHelper);
    m_useStun = use;
    m_stunHost = host;
    m_stunPort = port;
    m_iceHelper = std::move(helper);
}
