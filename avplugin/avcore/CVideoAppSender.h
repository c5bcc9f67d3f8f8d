#pragma once

// Sends the video channel's own RTCP application packets on its engine channel's RTCP socket and
// keeps the last local video position, which every start of sending repeats.
//
// Threads: the host's main thread. The engine interfaces are borrowed from the video engine, whose
// channel numbers are its own: nothing here goes through the voice engine.

#include <string>

#include "GIPSVideoEngine.h"

namespace quorvant::avcore {

class CVideoAppSender {
  public:
    CVideoAppSender(GIPSViEBase* base, GIPSViENetwork* network, GIPSViERTP_RTCP* rtcp)
        : m_base(base), m_network(network), m_rtcp(rtcp) {}

    // One APP packet on `channel`'s RTCP socket; failures are logged. False when nothing was sent.
    bool SendAppDefinedRTCP(int channel, const std::string& name, const std::string& data);
    // "1" or "-1" goes out as "Perf" and answers 0; any other text sends nothing and answers -1.
    int SendPerfomanceRTCPSubtype(int channel, const std::string& text);
    // -1 repeats the stored position, any other value is stored; sends "LocV" with position + 1
    // unless no position was ever stored.
    void SendLocalVideoPos(int channel, int position);
    int GetLocalVideoPos() const { return m_localVideoPosition; }

  private:
    GIPSViEBase* m_base;
    GIPSViENetwork* m_network;
    GIPSViERTP_RTCP* m_rtcp;
    int m_localVideoPosition = -1;
};

}  // namespace quorvant::avcore
