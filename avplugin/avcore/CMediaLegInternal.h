#pragma once

// What the call leg's sources share and nobody else needs: the gate through which the ICE threads
// reach a leg and hand its accept step to the main thread, the agent's state listener, the SRTP key
// record for the engines, and the video channel's operations as the leg uses them.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CMediaLeg.h"
#include "Candidate.h"
#include "IceMediaStream.h"
#include "MediaDesc.h"
#include "Object.h"
#include "PropertyChangeEvent.h"

namespace quorvant::avcore {

// One agent's threads' way into its leg. The leg holds the gate of its current agent and the agent's
// state listener shares it, so an ICE thread that still runs a listener call after the leg let go of
// the agent finds the gate and not a freed leg, and what it queues for the main thread after the gate
// closed does nothing: it never reaches the leg of a later agent.
//
// Threads: Enter/Leave and HandOver on ICE threads (or the main thread when the agent reports there);
// Close and Shut on the main thread, when the leg lets go of the agent.
class IceDefferer : public std::enable_shared_from_this<IceDefferer> {
  public:
    explicit IceDefferer(CMediaLeg* leg) : m_leg(leg) {}
    IceDefferer(const IceDefferer&) = delete;
    IceDefferer& operator=(const IceDefferer&) = delete;

    // The leg, counted as in use until Leave; null once Close has begun.
    CMediaLeg* Enter();
    void Leave();

    // Runs the leg's hand-over step on the main thread and waits until it has run. The task holds the
    // leg weakly: a leg that ended first is not touched, and its end releases the waiting thread.
    // Answers whether the step ran.
    bool HandOver(CMediaLeg* leg, bool terminated);
    // Queues `step` for the main thread without waiting; it runs only while the leg lives.
    void Post(CMediaLeg* leg, void (*step)(CMediaLeg&));

    // The leg lets go of the agent: no further ICE call reaches the leg. Waits for calls in flight,
    // dropping the hand-overs they queued so that none of them waits for a main thread that is busy
    // here. The caller holds no leg lock: a call in flight may be waiting for it.
    void Close();
    // The same without waiting, from the agent's own accept step, whose reporting thread waits for
    // it: what the agent queued besides is dropped, and what it queues later does nothing.
    void Shut();

  private:
    // Whether the gate still leads to its leg; work queued before it closed runs only then.
    bool Open();

    std::mutex m_mutex;
    std::condition_variable m_idle;
    CMediaLeg* m_leg;  // borrowed; null once the gate closed (Close or Shut)
    int m_inFlight = 0;
};

// The agent's state listener of one leg. Holds the gate, not the leg.
class IceListener : public Object, public PropertyChangeListener {
  public:
    explicit IceListener(std::shared_ptr<IceDefferer> gate) : m_gate(std::move(gate)) {}
    // The thread that changed the agent's state.
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override;

  private:
    std::shared_ptr<IceDefferer> m_gate;
};

// The 30-byte key and tag length that both engines take for a section's key and format.
struct SrtpKeyRecord {
    unsigned char key[30];
    int tagLength;
};
SrtpKeyRecord MakeSrtpKeyRecord(const std::string& key, int format);

// The video channel's operations that the leg uses. Every call takes a channel that exists.
namespace legvideo {
CGenericChannel* Generic(CVideoChannel* channel);
std::shared_ptr<CVideoChannel> Create(CMediaLeg* leg);
bool IsInitialized(CVideoChannel& channel);
void Initialize(CVideoChannel& channel);
bool IsTransmit(CVideoChannel& channel);
// The page's hold in the channel and its local section's direction; answers whether it changed.
bool MarkHold(CVideoChannel& channel, bool hold);
// The leg's state applied to the channel.
void Follow(CVideoChannel& channel, bool active, bool receive, bool send);
bool IsHeldHere(CVideoChannel& channel);
bool IsTerminated(CVideoChannel& channel);
void Terminate(CVideoChannel& channel, bool stopRender);
int GetNumberOfStreams(CVideoChannel& channel);
void ConnectCaptureDevice(CVideoChannel& channel);
int SendPerfomanceRTCPSubtype(CVideoChannel& channel, const std::string& subtype);
void SendLocalVideoPos(CVideoChannel& channel, int position);
std::string GetStatistics(CVideoChannel& channel);
void SetRemoteSdpMedia(CVideoChannel& channel, const std::shared_ptr<MediaDesc>& media, bool accept);
void AcceptRemoteMedia(CVideoChannel& channel);
bool AnswerRemoteCodecs(CVideoChannel& channel);
// A peer's video section that a video channel can take: a port, and a codec the engine has.
bool CanTake(const MediaDesc& section);
}  // namespace legvideo

// The candidates of the stream that a description lists (those that add nothing left out).
std::vector<CQvtSmartPtr<LocalCandidate>> OfferedCandidates(IceMediaStream& stream);
// The section's candidate lines become those of `candidates`, its other attributes following them.
void ListCandidates(MediaDesc& section, const std::vector<CQvtSmartPtr<LocalCandidate>>& candidates);
// The same with candidate lines as they stand, and a section's candidate lines.
void ListCandidates(MediaDesc& section, const AttributeList& lines);
AttributeList CandidateLines(const MediaDesc& section);

// A description's section of that type; null without one (or without a description).
MediaDescPtr SectionFor(const SessionDescPtr& description, int type);

// printf-style text for the log lines.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quorvant::avcore
