#pragma once

// The conference layout of one video channel: when the peer sends a conference mix, its packets
// carry one CSRC per participant; each CSRC is paired with a layer of the engine's demuxer and
// gets a render of its own, and a peer's "LocV" takes the echo of our own camera out of view. The
// peer tells its position when it puts us into its mix, which is usually before its first mixed
// picture reaches us: the position is kept, and the layer is kept out of view from the moment it
// exists, also when later participants make the layout change, until the mix ends.
//
// Threads: CsrcChanged and Update run on the engine's RTP receive thread (and Update from the
// owning channel's destructor once the observers are deregistered); LocalVideoInfo on the RTCP
// thread; GetNumberOfStreams and GetRenders on any thread (the call leg asks on the main thread).
// Locks: m_updateMutex serializes the layout changes and the peer's position of our picture,
// including their engine and render calls; m_mapMutex guards the CSRC render map only and is never
// held across a call, so the render may ask for the number of streams from within its own lock.
// Order: m_updateMutex, then m_mapMutex.
// Exceptions from the render never leave these functions: they run on engine threads.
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
    CVideoConferenceLayout(const CVideoConferenceLayout&) = delete;
    CVideoConferenceLayout& operator=(const CVideoConferenceLayout&) = delete;

    // RTP thread: a CSRC of `channel`'s received stream came (added) or went. CSRC 0 is ignored;
    // the list of present CSRCs keeps arrival order and repeats, and the layout follows it.
    void CsrcChanged(int channel, uint32_t csrc, bool added);
    // Brings the layout of `channel` to the CSRCs `present`: every departed participant loses its
    // render for good, the newest arrival is paired with the lowest unpaired demuxer layer, the
    // demuxer lives while CSRCs are present. When the mix ends a listening channel shows the peer's
    // whole picture again.
    void Update(int channel, const std::vector<uint32_t>& present);
    // Undoes the whole layout (the channel's end): Update with no CSRC until the map is empty.
    void Clear(int channel);
    // Main thread, after the video home replaced its render: the participants' pictures, which went
    // with the old render, start on the new one (the echo of our camera stays out of view). Answers
    // whether a mix is being received, in which case the channel's own picture stays stopped.
    bool Redraw();
    // RTCP thread: the data of a peer's "LocV" for `channel` (peer bytes, `length` of them). A layer
    // number of 1 or more is kept and its layer taken out of view, now or once it exists.
    void LocalVideoInfo(int channel, const char* data, size_t length);

    // Main thread: whether the channel shows the peer's whole picture while no mix is received.
    void SetListening(bool on) { m_listening.store(on); }

    size_t GetNumberOfStreams() const;
    std::map<uint32_t, int> GetRenders() const;
    bool IsDemuxerCreated() const;

  private:
    bool RemoveDeparted(const std::vector<uint32_t>& present, IVideoRender* render);
    bool PairLayers(int channel, const std::vector<uint32_t>& present, IVideoRender* render);
    bool HasRenderId(int renderId) const;
    void HideEcho(int renderId, IVideoRender* render);

    GIPSViEMix* m_mix;
    GIPSViEBase* m_base;
    RenderSource m_render;

    mutable std::mutex m_updateMutex;
    std::vector<uint32_t> m_csrcs;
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
