// The STUN settings and the IceHelper that carries the STUN server for the call legs' ICE agents.
#include <cstdlib>

#include "AvLog.h"
#include "GIPSAV.h"
#include "IceHelper.h"

namespace {
const int kDefaultStunPort = 3478;
}

void GIPSAV::SetUseStun(bool use, const std::string& host) {
    quorvant::avcore::LogInfo("GIPSAV::SetUseStun use=" + std::to_string(use ? 1 : 0) + " host=" + host);
    m_useStun = use;
    if (!host.empty()) SetStunHostBody(host);
    UpdateIce();
}

void GIPSAV::SetStunServer(const std::string& host) {
    quorvant::avcore::LogInfo("GIPSAV::SetStunServer host=" + host);
    SetStunHostBody(host);
    UpdateIce();
}

void GIPSAV::SetStunPort(int port) {
    quorvant::avcore::LogInfo("GIPSAV::SetStunPort port=" + std::to_string(port));
    m_stunPort = port == 0 ? kDefaultStunPort : port;
    UpdateIce();
}

void GIPSAV::SetStunHostBody(const std::string& text) {
    const std::string::size_type colon = text.find(':');
    if (colon == std::string::npos) {
        m_stunHost = text;
        return;
    }
    m_stunHost = text.substr(0, colon);
    const int port = std::atoi(text.c_str() + colon + 1);
    m_stunPort = port == 0 ? kDefaultStunPort : port;
}

void GIPSAV::UpdateIce() {
    // The old helper goes first: when the new server's name does not resolve, the legs made from
    // now on run without ICE rather than against the previous server.
    m_iceHelper.reset();
    if (m_useStun && !m_stunHost.empty())
        m_iceHelper = std::make_unique<IceHelper>(m_stunHost.c_str(), m_stunPort);
}
