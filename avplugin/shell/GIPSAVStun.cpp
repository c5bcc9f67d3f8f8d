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
    // The server text is checked before anything is stored: a refused text leaves the settings as
    // they were.
    if (!host.empty()) SetStunHostBody(host);
    m_useStun = use;
    UpdateIce();
}

void GIPSAV::SetStunServer(const std::string& host) {
    quorvant::avcore::LogInfo("GIPSAV::SetStunServer host=" + host);
    SetStunHostBody(host);
    UpdateIce();
}

void GIPSAV::SetStunPort(int port) {
    quorvant::avcore::LogInfo("GIPSAV::SetStunPort port=" + std::to_string(port));
    m_stunPort = CheckedStunPort(port);
    UpdateIce();
}

void GIPSAV::SetStunHostBody(const std::string& text) {
    const std::string::size_type colon = text.find(':');
    if (colon == std::string::npos) {
        m_stunHost = text;
        return;
    }
    // Text that is no number reads as 0, the default port; a number out of range is refused.
    errno = 0;
    long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (errno == ERANGE) port = -1;
    m_stunPort = CheckedStunPort(port);
    m_stunHost = text.substr(0, colon);
}

void GIPSAV::UpdateIce() {
    // The old helper goes first: when the new server's name does not resolve, the legs made from
    // now on run without ICE rather than against the previous server.
    m_iceHelper.reset();
    if (m_useStun && !m_stunHost.empty())
        m_iceHelper = std::make_unique<IceHelper>(m_stunHost.c_str(), m_stunPort);
}
