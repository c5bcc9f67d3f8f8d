// The video channel as the call leg drives it.
#include "CMediaLegInternal.h"
#include "CVideoChannel.h"
#include "CVideoHome.h"
#include "VideoCodecChoice.h"

namespace quorvant::avcore::legvideo {

// The derived-to-base conversion needs the full CVideoChannel definition, which this file
// includes. A null pointer comes back as null, and ownership does not change.
CGenericChannel* Generic(CVideoChannel* channel) {
    return channel;
}
std::shared_ptr<CVideoChannel> Create(CMediaLeg* leg) {
    return CVideoHome::GetInstance()->CreateVideoChannel(leg);
}
// Wrappers that take a reference do no null check, so the caller must hold a live channel before
// calling them.
bool IsInitialized(CVideoChannel& channel) {
    return channel.IsInitialized();
}
void Initialize(CVideoChannel& channel) {
    channel.Initialize();
}
bool IsTransmit(CVideoChannel& channel) {
    return channel.IsTransmit();
}
bool MarkHold(CVideoChannel& channel, bool hold) {
    return channel.MarkHold(hold);
}
// Keep the order active, receive, send at call sites: swapping two of these bools still compiles.
void Follow(CVideoChannel& channel, bool active, bool receive, bool send) {
    channel.Follow(active, receive, send);
}
bool IsHeldHere(CVideoChannel& channel) {
    return channel.IsHeldHere();
}
bool IsTerminated(CVideoChannel& channel) {
    return channel.IsTerminated();
}
void Terminate(CVideoChannel& channel, bool stopRender) {
    channel.Terminate(stopRender);
}
// The cast fixes the result as int, whatever integer type the channel counts in.
int GetNumberOfStreams(CVideoChannel& channel) {
    return static_cast<int>(channel.GetNumberOfStreams());
}
void ConnectCaptureDevice(CVideoChannel& channel) {
    channel.ConnectCaptureDevice();
}
int SendPerfomanceRTCPSubtype(CVideoChannel& channel, const std::string& subtype) {
    return channel.SendPerfomanceRTCPSubtype(subtype);
}
void SendLocalVideoPos(CVideoChannel& channel, int position) {
    channel.SendLocalVideoPos(position);
}
std::string GetStatistics(CVideoChannel& channel) {
    return channel.GetStatistics();
}
void SetRemoteSdpMedia(CVideoChannel& channel, const std::shared_ptr<MediaDesc>& media, bool accept) {
    channel.SetRemoteSdpMedia(media, accept);
}
void AcceptRemoteMedia(CVideoChannel& channel) {
    channel.AcceptRemoteMedia();
}
bool AnswerRemoteCodecs(CVideoChannel& channel) {
    return channel.AnswerRemoteCodecs();
}
// Needs no channel, so it can be asked before Create. A section on port 0 fails before the codec
// list is fetched; one on port 5004 still needs a codec match.
bool CanTake(const MediaDesc& section) {
    // Port 0 is a section refused or not wanted (RFC 3264 6, 8.2).
    if (!section.address() || section.address()->port() == 0) return false;
    std::list<GIPSVideoCodec> engineCodecs;
    CVideoHome::GetInstance()->GetVideoCodecList(engineCodecs);
    // Only the existence of a match is reported; the matched codec itself is dropped.
    return MatchEngineCodec(section, engineCodecs).has_value();
}

}  // namespace quorvant::avcore::legvideo
