#pragma once

// The conference layout of one video channel: when the peer sends a conference mix, its packets
// carry one CSRC per participant; each CSRC is paired with a layer of the engine's demuxer and
// gets a render of its own, and a peer's "LocV" takes the echo of our own camera out of view. The
// peer tells its position when it puts us into its mix, which is usually before its first mixed
// picture reaches us: the position is kept, and the layer is kept out of view from the moment it
// exists, also when later participants make the layout change, until the mix ends.
//
// Threads: CsrcChanged runs on the engine's RTP receive thread and LocalVideoInfo on its RTCP thread;
// both only note what the peer told and have the main thread bring the layout up to date, so that
// the receive threads never wait for a layout change. A peer may change its CSRCs on every packet:
// whatever it sends, at most one update per layout waits on the main loop (a coalesced task that
// takes the latest CSRC list when it runs), so the layout's work follows the main thread's pace,
// not the peer's. Called on the main thread itself, they update the layout at once. Update,
// Clear and Redraw run on the main thread (Update also from the owning channel's destructor once
// the observers are deregistered); GetNumberOfStreams and GetRenders on any thread.
// Locks: m_pending's lock guards what the receive threads noted and is never held across a call;
// m_updateMutex serializes the layout changes and the peer's position of our picture, including
// their engine and render calls; m_mapMutex guards the CSRC render map only and is never held
// across a call, so the render may ask for the number of streams from within its own lock. A
// participant's entry leaves the map only once its render is stopped. Order: m_pending's run
// lock, then m_updateMutex, then m_mapMutex.
// Exceptions from the render never leave these functions: they run on engine threads and loop
// tasks.
//
// Ownership: the engine interfaces are borrowed and outlive the layout; the render is looked up at
// each use (the video home's, possibly none) and held for the length of that use: the video home
// may replace it on the main thread at any moment, and waits for a use in progress to end before
// it deletes the old one. Order: m_updateMutex, then the hold on the render.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "GIPSVideoEngine.h"
#include "IVideoRender.h"

namespace quorvant::avcore {

class CVideoConferenceLayout {
  public:
    // The render held for one use (null: none); the hold ends when the answer goes.
    using RenderSource = std::function<std::shared_ptr<IVideoRender>()>;

    CVideoConferenceLayout(GIPSViEMix* mix, GIPSViEBase* base, RenderSource render);
    // Drops an update still waiting on the main loop, and waits for one that is running.
    ~CVideoConferenceLayout();
    CVideoConferenceLayout(const CVideoConferenceLayout&) = delete;
    CVideoConferenceLayout& operator=(const CVideoConferenceLayout&) = delete;

    // RTP thread: a CSRC of `channel`'s received stream came (added) or went. CSRC 0 is ignored;
    // the list of present CSRCs keeps arrival order and repeats, and the layout follows the latest
    // list on the main thread.
    void CsrcChanged(int channel, uint32_t csrc, bool added);
    // Brings the layout of `channel` to the CSRCs `present`: every departed participant loses its
    // render for good, the arrivals since the last update are paired, in arrival order, with the
    // lowest unpaired demuxer layers, the demuxer lives while CSRCs are present. When the mix ends a
    // listening channel shows the peer's whole picture again.
    void Update(int channel, const std::vector<uint32_t>& present);
    // Undoes the whole layout (the channel's end): Update with no CSRC until the map is empty.
    void Clear(int channel);
    // Main thread, after the video home replaced its render: the participants' pictures, which went
    // with the old render, start on the new one (the echo of our camera stays out of view). Answers
    // whether a mix is being received, in which case the channel's own picture stays stopped.
    bool Redraw();
    // RTCP thread: the data of a peer's "LocV" for `channel` (peer bytes, `length` of them). A layer
    // number of 1 or more is kept and its layer taken out of view on the main thread, now or once
    // it exists.
    void LocalVideoInfo(int channel, const char* data, size_t length);

    // Main thread: whether the channel shows the peer's whole picture while no mix is received.
    void SetListening(bool on) { m_listening.store(on); }

    size_t GetNumberOfStreams() const;
    std::map<uint32_t, int> GetRenders() const;
    bool IsDemuxerCreated() const;

  private:
    struct Pending;

    // Has the main thread apply what the receive threads noted: at once on the main thread, else
    // by the one task per layout that waits on the main loop.
    void RequestUpdate();
    // Main thread: applies the peer's last position of our picture, then the latest CSRC list.
    void RunPending();
    void ApplyLocalVideo(int channel, int layer);
    bool RemoveDeparted(const std::vector<uint32_t>& present, IVideoRender* render);
    bool PairLayers(int channel, const std::vector<uint32_t>& present, IVideoRender* render);
    bool HasRenderId(int renderId) const;
    void HideEcho(int renderId, IVideoRender* render);

    GIPSViEMix* m_mix;
    GIPSViEBase* m_base;
    RenderSource m_render;

    // Shared with the update task on the main loop, which may outlive the layout.
    std::shared_ptr<Pending> m_pending;

    mutable std::mutex m_updateMutex;
    bool m_demuxerCreated = false;
    // The layer that the peer says holds our own picture (0: none told) and the render id already
    // taken out of view for it (0: none).
    int m_echoLayer = 0;
    int m_hiddenRender = 0;

    std::atomic<bool> m_listening{false};

    mutable std::mutex m_mapMutex;
    std::map<uint32_t, int> m_renders;
};

}  // namespace quorvant::avcore
