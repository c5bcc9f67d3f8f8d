#pragma once

// The audio half of a call leg: one voice-engine channel, created with the leg and deleted with
// it. It binds its RTP port, builds the audio section of the local description, negotiates the
// send codec from the peer's section, starts and stops the media, holds, mutes, joins the
// conference mixer, sends DTMF and plays WAV sounds into the call or to the local speaker.
//
// Threads: main thread only (the scripting methods and the leg's accept step); no lock of its own.
// The sound streams it keeps are read on the engine's audio thread until the engine is told to
// stop playing them.
//
// Ownership: the facade and the leg are borrowed (both outlive the channel); the leg may be null
// for a channel that is driven without one, and then is not told of section changes.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "CGenericChannel.h"
#include "GIPSVoiceEngine.h"

namespace quorvant::avcore {

class CMediaLeg;
class RingBufferInStream;

// A voice-engine failure. The code is the engine's error code, or -1 when it was not asked for.
class gipsve_error : public std::exception {
  public:
    explicit gipsve_error(int code = -1);
    const char* what() const noexcept override { return m_text; }
    int code() const { return m_code; }

  private:
    char m_text[256];
    int32_t m_code;
};

class CAudioChannel : public CGenericChannel {
  public:
    // Creates the engine channel and starts its playout; selects the sound devices by name (an
    // empty or unknown name selects the engine's first device). Throws std::runtime_error
    // "Audio channel doesn't created".
    CAudioChannel(GIPSAV* av, CMediaLeg* leg, const std::string& inputDevice,
                  const std::string& outputDevice);
    ~CAudioChannel() override;

    // ---- IGenericMedia ----
    // Built on first use; without ICE the port is bound first.
    std::shared_ptr<MediaDesc> GetMediaDesc() override;
    // Starts sending and receiving once a peer's section is known.
    void Activate() override;
    // Stops sending; receiving goes on.
    void Deactivate() override;
    // Binds and receives without sending, as a channel deactivated after its activation does.
    void Listen();
    void Hold(bool hold) override;
    bool IsReceiveOnly() override;
    void AttachToMixer(bool option) override;
    void DetachFromMixer() override;
    // Binds the RTP port, moving up in steps of 2 while ports are busy. Throws "All requested
    // ports are busy" or "Failed to bind local audio receiver"; the engine channel is then gone
    // and the channel id is -1.
    void BindLocalReceiver() override;
    bool ReleaseLocalReceiver() override;
    void InitCodecForRemoteSdp() override {}
    std::string getMediaType() override;
    int getType() override { return MEDIA_TYPE_AUDIO; }

    // ---- The peer's section ----
    // Takes the peer's audio section; `accept` (no ICE to wait for) points the channel at the
    // peer at once. An active channel restarts its sending with the new section.
    void SetRemoteSdpMedia(const std::shared_ptr<MediaDesc>& media, bool accept);
    // Negotiates the codecs and sends to the peer's address.
    void AcceptRemoteMedia();
    // A newer peer's section while the local one exists: address and codecs of the local section.
    void updateLocalMedia();

    // ---- Mute, level, DTMF, sounds ----
    bool IsMute();
    void SetMute(bool mute);
    bool IsMuteRemote() const { return m_muteRemote; }
    void SetMuteRemote(bool mute);
    // Level of the audio received on the channel, 0 to 9.
    int GetInputLevel();
    // "5", "#", "D-250": the event, and optionally its length in ms (100 to 400). Throws
    // "Leg is not active" while the channel is not active.
    void SendDTMF(const std::string& text);
    bool IsInBandDTMF() const { return m_inBandDTMF; }
    // A WAV image played to the local speaker or into the call for `limit` ms (0: once); length 0
    // stops the current sound.
    void PlayToLocal(const char* data, int length, int limit);
    void PlayToRemote(const char* data, int length, int limit);

  private:
    void initLocalMediaDesc();
    // Sets the send codec from the peer's section and makes `local` the answer's codec list.
    void updateCodecsFromRemoteSDP(CodecList& local);
    void applyPayloadType(GIPS_CodecInst& record);
    void updatePacketTime(GIPS_CodecInst& record);
    void doSendActivate();
    bool RunsWithoutIce() const;
    void DeleteEngineChannel();
    void CheckChannel() const;

    bool m_muteRemote = false;
    bool m_inBandDTMF = false;
    bool m_mixerOption = true;
    CMediaLeg* m_leg;  // borrowed, may be null
    // Kept while the engine may read them.
    std::shared_ptr<RingBufferInStream> m_localStream;
    std::shared_ptr<RingBufferInStream> m_remoteStream;
};

}  // namespace quorvant::avcore
