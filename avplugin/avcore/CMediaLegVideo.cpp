// The video channel as the call leg drives it. Until the video channel is part of the tree no leg can
// hold one (the video home cannot make it), so these answer as for a leg without video.
#include "CMediaLegInternal.h"

#if __has_include("CVideoChannel.h")
#include "CVideoChannel.h"
#include "CVideoHome.h"
#define KV_LEG_VIDEO_CHANNEL 1
#else
#define KV_LEG_VIDEO_CHANNEL 0
#endif

namespace quorvant::avcore::legvideo {

#if KV_LEG_VIDEO_CHANNEL

CGenericChannel* Generic(CVideoChannel* channel) { return channel; }
std::shared_ptr<CVideoChannel> Create(CMediaLeg* leg) { return CVideoHome::GetInstance()->CreateVideoChannel(leg); }
bool IsInitialized(CVideoChannel& channel) { return channel.IsInitialized(); }
void Initialize(CVideoChannel& channel) { channel.Initialize(); }
bool IsTransmit(CVideoChannel& channel) { return channel.IsTransmit(); }
void StartTransmit(CVideoChannel& channel) { channel.StartTransmit(); }
void StopTransmit(CVideoChannel& channel) { channel.StopTransmit(); }
bool IsTerminated(CVideoChannel& channel) { return channel.IsTerminated(); }
void Terminate(CVideoChannel& channel, bool stopRender) { channel.Terminate(stopRender); }
int GetNumberOfStreams(CVideoChannel& channel) { return static_cast<int>(channel.GetNumberOfStreams()); }
void ConnectCaptureDevice(CVideoChannel& channel) { channel.ConnectCaptureDevice(); }
int SendPerfomanceRTCPSubtype(CVideoChannel& channel, const std::string& subtype)
{
    return channel.SendPerfomanceRTCPSubtype(subtype);
}
void SendLocalVideoPos(CVideoChannel& channel, int position) { channel.SendLocalVideoPos(position); }
std::string GetStatistics(CVideoChannel& channel) { return channel.GetStatistics(); }
void SetRemoteSdpMedia(CVideoChannel& channel, const std::shared_ptr<MediaDesc>& media, bool accept)
{
    channel.SetRemoteSdpMedia(media, accept);
}
void AcceptRemoteMedia(CVideoChannel& channel) { channel.AcceptRemoteMedia(); }

#else

CGenericChannel* Generic(CVideoChannel*) { return nullptr; }
std::shared_ptr<CVideoChannel> Create(CMediaLeg*) { return nullptr; }
bool IsInitialized(CVideoChannel&) { return false; }
void Initialize(CVideoChannel&) {}
bool IsTransmit(CVideoChannel&) { return false; }
void StartTransmit(CVideoChannel&) {}
void StopTransmit(CVideoChannel&) {}
bool IsTerminated(CVideoChannel&) { return true; }
void Terminate(CVideoChannel&, bool) {}
int GetNumberOfStreams(CVideoChannel&) { return 0; }
void ConnectCaptureDevice(CVideoChannel&) {}
int SendPerfomanceRTCPSubtype(CVideoChannel&, const std::string&) { return 0; }
void SendLocalVideoPos(CVideoChannel&, int) {}
std::string GetStatistics(CVideoChannel&) { return std::string(); }
void SetRemoteSdpMedia(CVideoChannel&, const std::shared_ptr<MediaDesc>&, bool) {}
void AcceptRemoteMedia(CVideoChannel&) {}

#endif

} // namespace quorvant::avcore::legvideo
