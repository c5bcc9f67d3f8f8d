// Stands in for the call leg while its sources are not part of the tree, so that everything that
// names CMediaLeg (the facade, the shell) links and runs: no leg can be made, every other operation
// is unreachable. The build drops this file as soon as CMediaLeg.cpp exists. The definitions are
// weak so that a test program may bring a leg of its own.
#include <stdexcept>

#include "Agent.h"
#include "CMediaLeg.h"
#include "PropertyChangeEvent.h"

#define KV_PENDING __attribute__((weak))

namespace quorvant::avcore {

KV_PENDING CMediaLeg::CMediaLeg(const std::string&, const std::string&, const std::string&, GIPSAV*,
                                util::SocketAddressPtr)
{
    throw std::runtime_error("Call legs are not available in this build");
}
KV_PENDING CMediaLeg::~CMediaLeg() = default;
KV_PENDING void CMediaLeg::Activate(bool) {}
KV_PENDING void CMediaLeg::Deactivate() {}
KV_PENDING void CMediaLeg::SetTransmitVideo(bool, bool) {}
KV_PENDING bool CMediaLeg::GetTransmitVideo() { return false; }
KV_PENDING void CMediaLeg::Hold(bool, int) {}
KV_PENDING void CMediaLeg::SetMute(bool) {}
KV_PENDING bool CMediaLeg::IsMute() { return false; }
KV_PENDING void CMediaLeg::SetMuteRemote(bool) {}
KV_PENDING bool CMediaLeg::IsMuteRemote() { return false; }
KV_PENDING int CMediaLeg::GetInputLevel() { return 0; }
KV_PENDING void CMediaLeg::SendDTMF(const std::string&) {}
KV_PENDING void CMediaLeg::PlayToRemote(const char*, int, int) {}
KV_PENDING void CMediaLeg::PlayToLocal(const char*, int, int) {}
KV_PENDING bool CMediaLeg::UpdateVolumeScaling(int) { return true; }
KV_PENDING void CMediaLeg::AttachToMixer(bool) {}
KV_PENDING void CMediaLeg::DetachFromMixer() {}
KV_PENDING void CMediaLeg::ConnectCaptureDevice() {}
KV_PENDING void CMediaLeg::SetVideoTimeoutImage(const std::string&, const std::string&) {}
KV_PENDING int CMediaLeg::UpdatePerfomanceRTCPSubtype(const std::string&) { return 0; }
KV_PENDING void CMediaLeg::UpdateLocalVideoPos(int) {}
KV_PENDING std::string CMediaLeg::GetVideoStatistics() { return {}; }
KV_PENDING bool CMediaLeg::IsActive() { return false; }
KV_PENDING bool CMediaLeg::IsAudioActive() { return false; }
KV_PENDING bool CMediaLeg::IsVideoCall() { return false; }
KV_PENDING bool CMediaLeg::IsVideoChannelActive() { return false; }
KV_PENDING bool CMediaLeg::IsRemoteConference() { return false; }
KV_PENDING int CMediaLeg::GetAudioChannelId() { return -1; }
KV_PENDING int CMediaLeg::GetVideoChannelId() { return -1; }
KV_PENDING void CMediaLeg::UpdateLocalIp(util::SocketAddressPtr) {}
KV_PENDING void CMediaLeg::UpdateSessionVersion() {}
KV_PENDING SessionDescPtr CMediaLeg::GetLocalSDP() { return nullptr; }
KV_PENDING void CMediaLeg::EnableSRTP(bool) {}
KV_PENDING void CMediaLeg::UpdateVideoSendSRTP() {}
KV_PENDING void CMediaLeg::SetRemoteSdp(SessionDescPtr) {}
KV_PENDING void CMediaLeg::OnIceChange(const CQvtSmartPtr<PropertyChangeEvent>&) {}
KV_PENDING void CMediaLeg::IceAccept() {}
KV_PENDING void CMediaLeg::IceDeinitialize(bool) {}

} // namespace quorvant::avcore
