#pragma once

// One call leg: its audio channel, its video channel while video is in use, the local and the
// peer's session descriptions, its ICE agent while ICE runs and its SRTP setting.
//
// Media: whether each channel sends and receives is one function of one state (the page's
// activation, its video, its hold, the peer's latest description and the ICE phase), applied by
// FollowState after every event that changes any of them; no other path starts or stops a channel.
//
// ICE: one agent at a time. After ICE ended, a peer's description with new ICE credentials restarts
// it with a new agent (new credentials and candidates in our description), while the channels keep
// their ports and the media the pair selected before; the new agent's accept step moves them.
//
// Threads: every operation runs on the host's main thread, except OnIceChange, which the ICE agent's
// state-change listener calls on an ICE thread (through the agent's IceDefferer gate, which closes
// before the agent is freed). OnIceChange only queues work for the main thread: the selected
// addresses on Completed (the channels' address fields are the main thread's), the result and the
// accept step on Terminated or Failed, which it waits for. The leg lock (recursive) guards the
// local description, the ICE-initialised flag, the ICE phase, the accept-pending flag, the agent and
// its listener; an ICE thread never holds it while it waits for the main thread.
//
// Ownership: made by GIPSAV::createLeg and held by shared pointers (the facade's list, the
// conference list, the render, running operations); it ends when the last holder lets go. It owns
// its channels (which give their ports back when they end), descriptions and agent; the facade is
// borrowed and outlives its legs.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CQvtSmartPtr.h"
#include "OfferAnswer.h"
#include "SessionDesc.h"
#include "SocketAddress.h"

class GIPSAV;
class Agent;
class PropertyChangeEvent;
class PropertyChangeListener;
class IceMediaStream;
class IceHelper;
class LocalCandidate;
class MultiplexingDatagramSocket;

namespace quorvant::avcore {

class CAudioChannel;
class CVideoChannel;
class CGenericChannel;
class IceDefferer;
class MediaDesc;

// Which media Hold acts on.
enum _mediaSide { MEDIA_SIDE_BOTH = 0, MEDIA_SIDE_AUDIO = 1, MEDIA_SIDE_VIDEO = 2 };

class CMediaLeg : public std::enable_shared_from_this<CMediaLeg> {
  public:
    using Clock = std::chrono::system_clock;

    // `proxyAddress` may be empty. Throws std::runtime_error ("Audio channel doesn't created",
    // "Video channel doesn't created" and the channels' own failures).
    CMediaLeg(const std::string& id, const std::string& inputDevice, const std::string& outputDevice,
              GIPSAV* av, util::SocketAddressPtr proxyAddress);
    virtual ~CMediaLeg();
    CMediaLeg(const CMediaLeg&) = delete;
    CMediaLeg& operator=(const CMediaLeg&) = delete;

    const std::string& GetId() const { return m_id; }
    GIPSAV* GetFacade() const { return m_av; }

    // ---- Media on the channels ----
    void Activate(bool bIgnoreIce);
    void Deactivate();
    void SetTransmitVideo(bool bOn, bool bIgnoreIce);
    bool GetTransmitVideo();
    void Hold(bool bHold, int side);
    void SetMute(bool on);
    bool IsMute();
    void SetMuteRemote(bool on);
    bool IsMuteRemote();
    int GetInputLevel();
    void SendDTMF(const std::string& digits);
    void PlayToRemote(const char* data, int length, int limit);
    void PlayToLocal(const char* data, int length, int limit);
    bool UpdateVolumeScaling(int volume);
    void AttachToMixer(bool csrc);
    void DetachFromMixer();
    // Set from AttachToMixer to DetachFromMixer; the facade reads it when muting the conference.
    bool IsAttachedToMixer() const { return m_attachedToMixer; }
    void ConnectCaptureDevice();
    void SetVideoTimeoutImage(const std::string& image, const std::string& text);
    int UpdatePerfomanceRTCPSubtype(const std::string& subtype);
    void UpdateLocalVideoPos(int position);
    std::string GetVideoStatistics();

    // ---- Queries ----
    bool IsActive();
    bool IsAudioActive();
    bool IsVideoCall();
    bool IsVideoChannelActive();
    bool IsRemoteConference();
    int GetAudioChannelId();
    int GetVideoChannelId();
    std::optional<Clock::time_point> GetStartTime() const { return m_startTime; }
    void SetStartTime(Clock::time_point time) { m_startTime = time; }
    util::SocketAddressPtr GetProxyAddr() const { return m_proxyAddress; }
    SessionDescPtr GetRemoteSdp() const { return m_remoteSdp; }
    void UpdateLocalIp(util::SocketAddressPtr address);
    // The next description handed out carries a higher version even when nothing in it changed.
    void UpdateSessionVersion();
    std::shared_ptr<CAudioChannel> GetAudioChannel() const { return m_audioChannel; }
    std::shared_ptr<CVideoChannel> GetVideoChannel() const { return m_videoChannel; }

    // ---- Descriptions, ICE and SRTP ----
    // The description the page sends to the peer: an offer, or the answer to the peer's offer that
    // the leg took last.
    SessionDescPtr GetLocalSDP();
    // The same description for the leg's own channels, which neither offer nor answer by reading it.
    SessionDescPtr GetLocalDescription();
    void EnableSRTP(bool on);
    bool IsSRTPEnabled() const { return m_srtpOn; }
    void UpdateVideoSendSRTP();
    void SetRemoteSdp(SessionDescPtr description);
    // ICE thread: the state of the agent behind `gate` changed.
    void OnIceChange(const CQvtSmartPtr<PropertyChangeEvent>& event, IceDefferer& gate);
    // Main thread: the accept step handed over by OnIceChange.
    void IceAccept();
    // After ICE, the channels that hold a selected pair answer the peer's checks themselves.
    void IceAnswerChecksAfter();
    void IceDeinitialize(bool useLock);

  private:
    friend class IceDefferer;

    // Where ICE stands, fixed the first time the leg decides on ICE and never read again from the
    // facade's settings: undecided before the leg's first description, no ICE, ICE running (the
    // ports are the agent's until its accept step has run), ICE ended.
    enum class IcePhase { Undecided, None, Running, Ended };
    IcePhase GetIcePhase();
    // Applies the state to both channels after `event`; outside a run of ICE only.
    void FollowState(const char* event);
    // The same where the caller is no page call: a failure is logged, not passed on.
    void FollowStateLogged(const char* event);
    void FollowVideo();
    // Our sections' directions (what we would do, narrowed by what the offer lets us do) and crypto
    // suites in the answer to `offer`, and our directions in an offer of ours (our own hold alone).
    void AnswerDirections(const SessionDescPtr& offer);
    // Our section's crypto line in an answer: the suite and tag offered.
    void AnswerSuite(MediaDesc& ours, const MediaDescPtr& offered);
    void OfferDirections();
    void SettleSessionVersion(SessionDesc& description);
    // Our section of that channel after ICE: the selected pairs' local candidates.
    void IceDescribeSelected(CGenericChannel& channel, IceMediaStream& stream);
    // Whether the pair ICE selected still holds for the peer's new description (its credentials);
    // a restart of ICE keeps it until the new checks select another.
    void KeepOrReleasePair(const SessionDescPtr& description, bool restart);
    bool AudioHeld() const;
    _spd_media_direction AudioWish() const;
    _spd_media_direction VideoWish() const;
    // The page changed our side of the call (a hold or a resume, SRTP): the next read offers it,
    // unless it answers an offer of the peer's.
    void OwnSideChanged();

    // Local description and ICE set-up.
    void InitLocalSDP(bool controlling);
    void IceInitialize(bool controlling);
    // A new agent of the facade's helper, in the role the leg took with its first one; under the lock.
    void CreateIceAgent(IceHelper& helper);
    void IceUpdateMedia(const std::shared_ptr<MediaDesc>& section,
                        const CQvtSmartPtr<IceMediaStream>& stream);
    void UseGatheredDefault(const std::shared_ptr<MediaDesc>& section,
                            const CQvtSmartPtr<IceMediaStream>& stream);
    SessionDescPtr NewLocalDescription();
    // Engine keys; each answers whether the engine took a key.
    bool UpdateAudioSendSRTP();
    bool UpdateAudioReceiveSRTP(const SessionDescPtr& remote);
    void UpdateVideoReceiveSRTP();
    // The video channel's keys of one direction from `section` (ours to send, the peer's to
    // receive); with SRTP off or no key in the section, both directions plain.
    void ApplyVideoSRTP(const MediaDescPtr& section, int channel, bool send);
    void ReportSrtpEstablished();
    void ReportIceEvent(const char* event);

    // Peer's description and the ICE flow.
    bool CheckForPrivateNetworks(const SessionDescPtr& description);
    // Whether the peer answers a check on the pair of our host candidate on `localIp` and its host
    // candidate `peerHost`; gathers our candidates first, by the agent that goes on to run ICE when it
    // does not.
    bool HostPairAnswers(const SessionDescPtr& description, const std::string& peerHost, uint16_t peerPort,
                         const std::string& localIp);
    // The shortcut's destination: each channel sends to the peer's host candidates on m_peerHost.
    void AimAtPeerHost(const SessionDescPtr& description);
    // The peer's candidates and credentials of each channel's section into the agent's streams;
    // answers whether any candidate counted. Under the lock.
    bool IceTakePeerCandidates(const SessionDescPtr& description);
    // RFC 5245 9.2.1.1: the peer's description after ICE ended, while a restart's checks run or
    // while the accept step of either is pending, names credentials other than the ones the checks
    // ran with, and candidates to check.
    bool IsIceRestart(const SessionDescPtr& description);
    // The end of the accept step: the restart that waited for it.
    void RunWaitingRestart();
    // ICE again, the media staying on the selected pair meanwhile: a new agent (new credentials and
    // candidates, which our description carries from now on) checks the peer's new candidates, and
    // its accept step moves the channels to the pair it selects. `again`: it replaces a restart
    // whose checks had not ended.
    void IceRestart(const SessionDescPtr& description, bool again);
    // After a restart whose checks selected no pair for the channel.
    void KeepPairDescribed(CGenericChannel& channel);
    void SetRemoteVideo(const SessionDescPtr& description, bool acceptNow, bool oldVideoInactive);
    void DropVideoChannel();
    void ApplyAcceptedKeys(const SessionDescPtr& remote);
    // The local description built for `offer` becomes its answer.
    void ShapeAnswer(const SessionDescPtr& offer);
    MediaDescPtr RefusedSection(const MediaDesc& offered) const;
    void IceSetAddresses(CGenericChannel* channel);
    void IceSetSelectedAddresses();
    // The accept step of a restart: each channel whose stream selected a pair lets go of its ports
    // and takes that pair's.
    void IceMoveToSelected();
    void IceAcceptDeffered(bool terminated);
    // The candidates' sockets are closed and, when there were any, their ports free again (or the
    // wait's bound passed) before the channels bind them.
    void CloseIceSocketsAndWait();
    // Each gives the sockets it closed to `closed` when there is one.
    bool IceCloseSockets(std::vector<CQvtSmartPtr<MultiplexingDatagramSocket>>* closed = nullptr);
    bool IceCloseSockets(const CQvtSmartPtr<IceMediaStream>& stream,
                         std::vector<CQvtSmartPtr<MultiplexingDatagramSocket>>* closed = nullptr);
    CGenericChannel* VideoGeneric() const;

    // 1.
    std::string m_id;
    // 2. Never empty after construction.
    std::shared_ptr<CAudioChannel> m_audioChannel;
    // 3. Empty while the leg has no video.
    std::shared_ptr<CVideoChannel> m_videoChannel;
    // 4, 5.
    SessionDescPtr m_remoteSdp;
    SessionDescPtr m_localSdp;
    // 6. Borrowed.
    GIPSAV* m_av = nullptr;
    // 7, 8.
    uint32_t m_sessionId = 0;
    uint32_t m_sessionVersion = 0;
    // The description as last handed out (its text), and a raise asked for since: the version is
    // settled when a description leaves, against what the peer was given last.
    std::string m_issuedDescription;
    bool m_versionRaise = false;
    // 9, 10.
    util::SocketAddressPtr m_proxyAddress;
    util::SocketAddressPtr m_localAddress;
    // 11.
    std::string m_cname;
    // 12.
    bool m_iceInitialized = false;
    // The peer's ICE user fragment when ICE selected the pairs; empty when no pair holds.
    std::string m_pairUfrag;
    // The peer's credentials that the latest checks ran with.
    std::string m_checkUfrag;
    std::string m_checkPassword;
    // The role of the leg's first agent, which every later one keeps.
    bool m_iceControlling = false;
    // The agent restarts ICE in the call: the channels keep their ports, and the media their pair,
    // until its accept step.
    bool m_iceRestart = false;
    // Each section's candidate lines when a restart began (by media type): those of the pair
    // selected before, which the section names again when the restart's checks select none.
    std::map<int, AttributeList> m_pairCandidates;
    IcePhase m_icePhase = IcePhase::Undecided;
    // 13, 14. What the page asked, taken at once whatever ICE does: activated (and not deactivated
    // since); its video on (an activation turns it on, SetTransmitVideo on or off); its video held.
    // An activation once asked gives the start time where it could have run.
    bool m_pageActive = false;
    bool m_activationAsked = false;
    bool m_pageVideo = false;
    bool m_videoHeld = false;
    // Where the offer-answer exchange stands, moved by every read of our description, every peer's
    // description and every change of our side. Under the leg lock.
    OfferAnswer m_offerAnswer;
    // The agent reported Terminated or Failed and the accept step has not run yet: a peer's
    // description arriving meanwhile must not start the checks again.
    bool m_acceptPending = false;
    // A peer's restart arrived while the accept step was pending: the step's end runs it on the
    // peer's latest description. Under the leg lock.
    bool m_restartWaits = false;
    // Main thread: the accept step runs while the reporting ICE thread waits for it, so the agent
    // is freed after that thread is released.
    bool m_inHandOver = false;
    // 15, 16.
    CQvtSmartPtr<Agent> iceAgent;
    CQvtSmartPtr<PropertyChangeListener> m_stateListener;
    // 17.
    std::recursive_mutex m_lock;
    // 18. The agent's gate: hands its accept step to the main thread. One per agent, so that what an
    // ended agent's threads still queue is dropped with it and never reaches the next agent's leg.
    std::shared_ptr<IceDefferer> m_IceDefferer;
    // 19. Unset until the first activation that runs.
    std::optional<Clock::time_point> m_startTime;
    // The peer's private address that answered our check: the shortcut sends there, whatever the
    // peer's description names as its default. Empty when the leg took no shortcut.
    std::string m_peerHost;
    // 20, 21.
    bool m_srtpOn = false;
    bool m_attachedToMixer = false;
};

}  // namespace quorvant::avcore
