#pragma once

// The channel interface of a call leg: one audio and, with video, one video channel implement it.
//
// Threads: main thread, except the remote-address getters of CGenericChannel that the call leg reads
// on an ICE thread under its own lock when ICE completes.

#include <memory>
#include <string>

#include "MediaDesc.h"

namespace quorvant::avcore {

class IGenericMedia {
  public:
    virtual ~IGenericMedia() = default;
    // The local media section, built on first use; shared with the local description.
    virtual std::shared_ptr<MediaDesc> GetMediaDesc() = 0;
    virtual void Activate() = 0;
    virtual void Deactivate() = 0;
    virtual void Hold(bool hold) = 0;
    virtual bool IsHold() = 0;
    // The peer only sends (its section's direction is sendonly).
    virtual bool IsReceiveOnly() = 0;
    virtual void AttachToMixer(bool option) = 0;
    virtual void DetachFromMixer() = 0;
    virtual void SetLocalIp(const std::string& ip) = 0;
    virtual void BindLocalReceiver() = 0;
    // Reserved: nothing calls it.
    virtual void InitCodecForRemoteSdp() = 0;
    // "audio" or "video".
    virtual std::string getMediaType() = 0;
    // _sdp_media_type: 0 audio, 1 video.
    virtual int getType() = 0;
};

}  // namespace quorvant::avcore
