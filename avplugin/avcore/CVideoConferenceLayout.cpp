#include "CVideoConferenceLayout.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "AvLog.h"
#include "MainRunLoop.h"
#include "VideoAppPacket.h"

namespace quorvant::avcore {

// What the receive threads noted for the main thread.
struct CVideoConferenceLayout::Pending {
    std::mutex lock;
    int channel = -1;
    std::vector<uint32_t> csrcs;
    bool csrcsChanged = false;
    // The peer's last position of our picture, not applied yet.
    std::optional<int> localVideoLayer;
    // Held while the task on the main loop updates the layout; the layout's end takes it to clear
    // `layout`, which it guards.
    std::mutex run;
    CVideoConferenceLayout* layout = nullptr;
};

CVideoConferenceLayout::CVideoConferenceLayout(GIPSViEMix* mix, GIPSViEBase* base, RenderSource render)
    : m_mix(mix), m_base(base), m_render(std::move(render)), m_pending(std::make_shared<Pending>()) {
    m_pending->layout = this;
}

CVideoConferenceLayout::~CVideoConferenceLayout() {
    {
        std::lock_guard run(m_pending->run);
        m_pending->layout = nullptr;
    }
    kv::appkit::MainRunLoop::main().purge(m_pending.get());
}

void CVideoConferenceLayout::CsrcChanged(int channel, uint32_t csrc, bool added) {
    if (csrc == 0) {
        LogInfoF("CSRC skipped: channel=%d;CSRC=%u;added=%d", channel, csrc, added ? 1 : 0);
        return;
    }
    {
        std::lock_guard lock(m_pending->lock);
        std::vector<uint32_t>& csrcs = m_pending->csrcs;
        if (added) {
            csrcs.push_back(csrc);
        } else if (auto it = std::find(csrcs.begin(), csrcs.end(), csrc); it != csrcs.end()) {
            csrcs.erase(it);
        }
        m_pending->channel = channel;
        m_pending->csrcsChanged = true;
    }
    LogInfoF("CSRC changed: channel=%d;CSRC=%u;added=%d", channel, csrc, added ? 1 : 0);
    RequestUpdate();
}

void CVideoConferenceLayout::RequestUpdate() {
    auto& loop = kv::appkit::MainRunLoop::main();
    if (kv::appkit::MainRunLoop::isMainThread()) {
        RunPending();
        return;
    }
    // One task per layout, whatever the peer's pace: the update reads the latest list when it runs.
    const std::shared_ptr<Pending> pending = m_pending;
    loop.postCoalesced(
        pending.get(),
        [pending] {
            std::lock_guard run(pending->run);
            if (pending->layout)
                RunLoggingExceptions("CVideoConferenceLayout: exception in the update",
                                     [&] { pending->layout->RunPending(); });
        },
        pending.get());
}

void CVideoConferenceLayout::RunPending() {
    int channel = -1;
    std::vector<uint32_t> csrcs;
    bool csrcsChanged = false;
    std::optional<int> localVideoLayer;
    {
        std::lock_guard lock(m_pending->lock);
        channel = m_pending->channel;
        csrcsChanged = std::exchange(m_pending->csrcsChanged, false);
        if (csrcsChanged) csrcs = m_pending->csrcs;
        localVideoLayer = std::exchange(m_pending->localVideoLayer, std::nullopt);
    }
    // The position first: a mix that ended since forgets it with the update.
    if (localVideoLayer) ApplyLocalVideo(channel, *localVideoLayer);
    if (csrcsChanged) Update(channel, csrcs);
}

// A participant counts until its render is stopped: whoever sees the count fall finds its picture
// stopped.
bool CVideoConferenceLayout::RemoveDeparted(const std::vector<uint32_t>& present, IVideoRender* render) {
    uint32_t csrc = 0;
    int renderId = 0;
    {
        std::lock_guard lock(m_mapMutex);
        auto gone = std::find_if(m_renders.begin(), m_renders.end(), [&](const auto& entry) {
            return std::find(present.begin(), present.end(), entry.first) == present.end();
        });
        if (gone == m_renders.end()) return false;
        LogInfoF("Delete csrc=%u renderId=%d", gone->first, gone->second);
        csrc = gone->first;
        renderId = gone->second;
    }
    LogInfoF("StopRemoteRender by remove csrc. renderId=%d", renderId);
    if (render)
        RunLoggingExceptions("OnIncomingCSRCChanged: exception in StopRemoteRender",
                             [&] { render->StopRemoteRender(renderId, true); });
    std::lock_guard lock(m_mapMutex);
    m_renders.erase(csrc);
    return true;
}

bool CVideoConferenceLayout::HasRenderId(int renderId) const {
    std::lock_guard lock(m_mapMutex);
    return std::any_of(m_renders.begin(), m_renders.end(),
                       [&](const auto& entry) { return entry.second == renderId; });
}

bool CVideoConferenceLayout::PairLayers(int channel, const std::vector<uint32_t>& present,
                                        IVideoRender* render) {
    if (!m_demuxerCreated) {
        LogInfoF("Create demuxer for channel id=%d", channel);
        if (m_mix->GIPSViE_CreateDemuxer(channel) != 0) {
            LogInfoF("Can't create demuxer for channel=%d. error=%d", channel, m_base->GIPSViE_LastError());
            return false;
        }
        m_demuxerCreated = true;
    }
    // The arrivals since the last update, in arrival order: each is paired with the lowest layer
    // nobody is paired with, as one update per arrival would pair them.
    std::vector<uint32_t> arrivals;
    {
        std::lock_guard lock(m_mapMutex);
        for (uint32_t csrc : present) {
            if (m_renders.count(csrc) || std::find(arrivals.begin(), arrivals.end(), csrc) != arrivals.end())
                continue;
            LogInfoF("Add csrc=%u", csrc);
            arrivals.push_back(csrc);
        }
    }
    size_t paired = 0;
    for (size_t layer = 0; layer < present.size(); ++layer) {
        int renderId = 0;
        LogInfoF("GetDemuxRenderId for channelId=%d layoutIndex=%zu", channel, layer);
        if (m_mix->GIPSViE_GetDemuxRenderId(channel, unsigned(layer), renderId) != 0) {
            LogInfoF("ChannelId=%d GIPSViE_GetDemuxRenderId error=%d", channel, m_base->GIPSViE_LastError());
            continue;
        }
        if (renderId > 0 && paired < arrivals.size() && !HasRenderId(renderId)) {
            LogInfoF("Insert pair to map key=%u value=%d", arrivals[paired], renderId);
            std::lock_guard lock(m_mapMutex);
            m_renders.emplace(arrivals[paired++], renderId);
        }
        // The echo of our own camera stays out of view whenever the layout is redrawn.
        if (m_echoLayer > 0 && unsigned(m_echoLayer) == layer && renderId > 0) {
            if (renderId != m_hiddenRender) HideEcho(renderId, render);
            continue;
        }
        // A layer nobody is paired with is a participant's that left (its render was stopped for
        // good) or one whose participant is paired by a later change.
        if (!HasRenderId(renderId)) continue;
        if (render)
            RunLoggingExceptions("OnIncomingCSRCChanged: exception in StartRemoteRender", [&] {
                render->StartRemoteRender(renderId, true);
                render->AttachToMixer(renderId, true);
            });
    }
    // While a mix is received its layers are shown instead of the whole picture.
    if (render)
        RunLoggingExceptions("OnIncomingCSRCChanged: exception in StopRemoteRender",
                             [&] { render->StopRemoteRender(channel, false); });
    return true;
}

void CVideoConferenceLayout::Update(int channel, const std::vector<uint32_t>& present) {
    std::lock_guard lock(m_updateMutex);
    const std::shared_ptr<IVideoRender> held = m_render ? m_render() : nullptr;
    IVideoRender* render = held.get();
    while (RemoveDeparted(present, render)) {
    }
    if (!present.empty()) {
        if (!PairLayers(channel, present, render)) return;
    } else if (m_demuxerCreated) {
        LogInfoF("Delete demuxer for channel id=%d", channel);
        if (m_mix->GIPSViE_DeleteDemuxer(channel) != 0) {
            LogInfoF("Can't delete demuxer for channel=%d. error=%d", channel, m_base->GIPSViE_LastError());
            return;
        }
        m_demuxerCreated = false;
        // The position belonged to the mix that ended; a new mix comes with its own.
        m_echoLayer = 0;
        m_hiddenRender = 0;
        // The peer still sends its picture, now unmixed: it is shown again where the parts were.
        if (render && m_listening.load())
            RunLoggingExceptions("OnIncomingCSRCChanged: exception in StartRemoteRender",
                                 [&] { render->StartRemoteRender(channel, false); });
    }
    if (render)
        RunLoggingExceptions("OnIncomingCSRCChanged: exception in AsyncUpdateChannelRenders",
                             [&] { render->AsyncUpdateChannelRenders(); });
}

void CVideoConferenceLayout::Clear(int channel) {
    {
        std::lock_guard lock(m_pending->lock);
        m_pending->csrcs.clear();
        m_pending->csrcsChanged = false;
        m_pending->localVideoLayer.reset();
    }
    // Each round takes out one participant; the last round also deletes the demuxer. The bound keeps
    // a demuxer the engine refuses to delete from holding the caller.
    size_t rounds = GetNumberOfStreams() + 1;
    while (rounds-- > 0 && (GetNumberOfStreams() > 0 || IsDemuxerCreated())) Update(channel, {});
}

void CVideoConferenceLayout::LocalVideoInfo(int channel, const char* data, size_t length) {
    LogInfoF("Info: receive local video info rtcp packet for channel %d", channel);
    if (!m_mix) return;
    const auto layer = ReadAppLayerNumber(data, length);
    if (!layer || *layer < 1) return;
    LogInfoF("Info: localRenderId=%d", *layer);
    {
        std::lock_guard lock(m_pending->lock);
        m_pending->channel = channel;
        m_pending->localVideoLayer = *layer;
    }
    RequestUpdate();
}

void CVideoConferenceLayout::ApplyLocalVideo(int channel, int layer) {
    std::lock_guard lock(m_updateMutex);
    m_echoLayer = layer;
    m_hiddenRender = 0;
    int renderId = 0;
    m_mix->GIPSViE_GetDemuxRenderId(channel, unsigned(layer), renderId);
    LogInfoF("GIPSViE_GetDemuxRenderId for layer=%d return renderId=%d", layer, renderId);
    // No such layer yet: the mix has not reached us, and the layout hides the layer once it exists.
    if (renderId < 1) return;
    const std::shared_ptr<IVideoRender> held = m_render ? m_render() : nullptr;
    HideEcho(renderId, held.get());
}

bool CVideoConferenceLayout::Redraw() {
    std::lock_guard lock(m_updateMutex);
    const std::shared_ptr<IVideoRender> render = m_render ? m_render() : nullptr;
    const std::map<uint32_t, int> renders = GetRenders();
    if (render) {
        for (const auto& entry : renders) {
            // A plain copy, not a structured binding: clang 14 (the fuzz build) cannot capture those.
            const int renderId = entry.second;
            if (renderId == m_hiddenRender) continue;
            RunLoggingExceptions("CVideoConferenceLayout::Redraw: exception in StartRemoteRender", [&] {
                render->StartRemoteRender(renderId, true);
                render->AttachToMixer(renderId, true);
            });
        }
        if (!renders.empty())
            RunLoggingExceptions("CVideoConferenceLayout::Redraw: exception in AsyncUpdateChannelRenders",
                                 [&] { render->AsyncUpdateChannelRenders(); });
    }
    return !renders.empty() || m_demuxerCreated;
}

void CVideoConferenceLayout::HideEcho(int renderId, IVideoRender* render) {
    m_hiddenRender = renderId;
    if (!render) return;
    // The peer's echo of our camera leaves the local view.
    RunLoggingExceptions("LocalVideoInfo: exception in DetachFromMixer", [&] {
        render->DetachFromMixer(renderId, true);
        render->StopRemoteRender(renderId, true);
    });
}

size_t CVideoConferenceLayout::GetNumberOfStreams() const {
    std::lock_guard lock(m_mapMutex);
    return m_renders.size();
}

std::map<uint32_t, int> CVideoConferenceLayout::GetRenders() const {
    std::lock_guard lock(m_mapMutex);
    return m_renders;
}

bool CVideoConferenceLayout::IsDemuxerCreated() const {
    std::lock_guard lock(m_updateMutex);
    return m_demuxerCreated;
}

}  // namespace quorvant::avcore
