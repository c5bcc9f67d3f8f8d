#include "VideoReceiverBind.h"

#include <stdexcept>

#include "AvLog.h"

namespace quorvant::avcore {

bool BindVideoReceiver(GIPSViENetwork* network, GIPSViEBase* base, int channel, uint16_t& localPort,
                       uint16_t minPort, uint16_t maxPort) {
    int budget = int(maxPort) - int(minPort);
    for (;;) {
        if (network->GIPSViE_SetLocalReceiver(channel, localPort, 0, nullptr) == 0) {
            LogInfo("CVideoChannel::BindLocalReceiver OK!");
            LogInfoF("video localPort=%d", localPort);
            return true;
        }
        const int error = base->GIPSViE_LastError();
        // The video engine's own code: the voice engine's codes never come from here, and reading
        // them left a busy video port silently unbound.
        if (error != kViENetworkLocalReceiverPortBusy) {
            LogInfoF("Failed to set local receiver %d. channelId=%d localPort=%d", error, channel, localPort);
            return false;
        }
        budget -= 2;
        if (budget <= 0) {
            LogInfo("All requested ports are busy");
            throw std::runtime_error("All requested ports are busy");
        }
        LogInfo("CVideoChannel::BindLocalReceiver m_localPort += 2;");
        localPort = int(localPort) + 2 < int(maxPort) ? uint16_t(localPort + 2) : minPort;
    }
}

}  // namespace quorvant::avcore
