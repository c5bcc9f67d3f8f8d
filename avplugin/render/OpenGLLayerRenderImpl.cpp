// Construction, render objects, remote starts and stops, the layer steps, the performance timer and
// the timeout picture of the layer render.
#include "OpenGLLayerRenderImpl.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "Base64.h"
#include "ButtonPanelCallback.h"
#include "ButtonPanelLayer.h"
#include "CMediaLeg.h"
#include "CVideoHome.h"
#include "CallbackChannelRenderImpl.h"
#include "ConferenceTimer.h"
#include "GIPSAV.h"
#include "GraphicsHelper.h"
#include "IceLog.h"
#include "OpenGLRenderLayer.h"
#include "PluginMenu.h"
#include "RenderLog.h"
#include "RenderWindow.h"
#include "VideoError.h"
#include "VideoRenderFactory.h"
#include "WindowSystem.h"

namespace quorvant::avcore {

namespace {
constexpr unsigned kSizable = kv::gfx::kLayerWidthSizable | kv::gfx::kLayerHeightSizable;
// Base64 of the largest PNG worth decoding: far above any 2048 x 2048 picture a page would send,
// low enough that a page cannot make the plug-in decode without bound.
constexpr std::size_t kMaxTimeoutImageText = 32u << 20;

using renderlog::Line;
using renderlog::Linef;

// The call leg keeps its start on the wall clock, the layer on the main run loop's clock.
OpenGLRenderLayer::TimePoint ToLayerClock(CMediaLeg::Clock::time_point start) {
    // The two clocks share no common origin, so only the elapsed time is carried over. A leg that
    // started 90 s ago becomes the main run loop's now minus 90 s.
    const auto age = CMediaLeg::Clock::now() - start;
    return kv::appkit::MainRunLoop::main().now() -
           std::chrono::duration_cast<kv::appkit::MainRunLoop::Clock::duration>(age);
}
CMediaLeg::Clock::time_point ToLegClock(OpenGLRenderLayer::TimePoint start) {
    const auto age = kv::appkit::MainRunLoop::main().now() - start;
    return CMediaLeg::Clock::now() - std::chrono::duration_cast<CMediaLeg::Clock::duration>(age);
}
}  // namespace

// ---- Companions ----

void AsyncLayerUpdater::initWithRender(OpenGLLayerRenderImpl* render) {
    mRender = render;
}

void AsyncLayerUpdater::UpdateChannelRenders() {
    // The pointer is null once the render's destructor has cleared it, and the call then does
    // nothing.
    if (mRender) mRender->UpdateChannelRenders();
}

void PerformanceAdaptationUpdater::OnPerformanceAdaptationTimerCallback() {
    CVideoHome::GetInstance()->ProcessPerformanceAlarmInfo();
}

// ---- Construction ----

OpenGLLayerRenderImpl::OpenGLLayerRenderImpl(std::shared_ptr<OpenGLRenderLayer> rootLayer)
    : mRootLayer(std::move(rootLayer)) {
    Line("OpenGLLayerRenderImpl::OpenGLLayerRenderImpl");
    GraphicsHelper::instance();
    mButtonPanelCallback = std::make_unique<ButtonPanelCallback>();
    mButtonPanelCallback->initWithRender(this);
    mContextMenu = std::make_shared<PluginMenu>(kMenuTitle);
    mContextMenu->setAutoenablesItems(true);
    mContextMenu->setRender(this);
    // Held by shared_ptr so that tasks posted to the main thread can keep a weak pointer to it and
    // find out at run time whether the render still exists.
    mAsyncUpdater = std::make_shared<AsyncLayerUpdater>();
    mAsyncUpdater->initWithRender(this);
    mPerformanceUpdater = std::make_shared<PerformanceAdaptationUpdater>();
}

OpenGLLayerRenderImpl::~OpenGLLayerRenderImpl() {
    Line("OpenGLLayerRenderImpl::~OpenGLLayerRenderImpl");
    // Steps already queued belong to calls that were made; the rest of the render is still whole.
    if (kv::appkit::MainRunLoop::isMainThread()) RunLayerSteps();
    // From here on FreeRenderObject deletes at once instead of queueing, because a step still in
    // mLayerSteps when it is cleared below would never run.
    mEnding = true;
    StopPerformanceTimer();
    // The engine must stop calling the render objects before they and their layers go.
    ShutdownRenders();
    {
        std::lock_guard<std::mutex> guard(mStepLock);
        mLayerSteps.clear();
    }
    // A task already posted to the main run loop may still reach the updater; with a null render
    // it does nothing.
    mAsyncUpdater->initWithRender(nullptr);
    mContextMenu->setRender(nullptr);
    RemoveConferenceClock();
    if (mButtonPanel) {
        mButtonPanel->setDelegate(nullptr);
        mButtonPanel->removeFromSuperlayer();
        mButtonPanel.reset();
    }
    if (mLocalRenderLayer) {
        mLocalRenderLayer->setRender(nullptr);
        mLocalRenderLayer->removeFromSuperlayer();
        mLocalRenderLayer.reset();
    }
    for (auto& [id, layer] : mRemoteLayers) {
        if (!layer) continue;
        // The layers are shared and may outlive this object, so their pointers back to it and to
        // the render object are cleared before they are let go.
        layer->setClickHandlers(nullptr);
        layer->setRender(nullptr);
        layer->removeFromSuperlayer();
    }
    mRemoteLayers.clear();
    mHoveredConferenceLayer.reset();
    mFullScreenView.reset();
    mFullScreenWindow.reset();
    mButtonPanelCallback->initWithRender(nullptr);
    GraphicsHelper::destroy();
}

IVideoRender* OpenGLLayerRenderImpl::MakeRender(void** rootLayer) {
    auto root = OpenGLRenderLayer::create(nullptr);
    root->setFrame({0, 0, 640, 480});
    root->setBackgroundColor(kv::gfx::Color{0, 0, 0, 1});
    auto* render = new OpenGLLayerRenderImpl(root);
    // The void pointer holds the address of the kv::gfx::Layer base, so the receiver has to cast
    // it back to exactly that type. It is borrowed: the render keeps the layer alive through
    // mRootLayer.
    if (rootLayer) *rootLayer = static_cast<kv::gfx::Layer*>(root.get());
    return render;
}

void OpenGLLayerRenderImpl::RegisterFactory() {
    SetVideoRenderFactory(&OpenGLLayerRenderImpl::MakeRender);
}

// The origin is at the bottom left, so the band along the top edge starts at the height minus
// kPanelHeight. The result is in the layer's own coordinates, which is why the x and y of its
// frame are not used.
kv::gfx::Rect OpenGLLayerRenderImpl::PanelBand(const kv::gfx::Layer& layer) {
    const kv::gfx::Rect frame = layer.frame();
    return {0, frame.height - kPanelHeight, frame.width, kPanelHeight};
}

// Gives null both for an unknown id and for an entry without a layer, so callers need a single
// check.
std::shared_ptr<OpenGLRenderLayer> OpenGLLayerRenderImpl::RemoteLayer(int id) const {
    auto it = mRemoteLayers.find(id);
    return it == mRemoteLayers.end() ? nullptr : it->second;
}

// ---- Posting to the main thread ----

namespace {

// The task holds the updater weakly and asks it for the render only when it runs. A task that
// outlives the render is therefore dropped without touching freed memory.
kv::appkit::MainRunLoop::Task WithRender(std::weak_ptr<AsyncLayerUpdater> weak,
                                         std::function<void(OpenGLLayerRenderImpl&)> task) {
    return [weak = std::move(weak), task = std::move(task)] {
        if (auto updater = weak.lock())
            if (OpenGLLayerRenderImpl* render = updater->render()) task(*render);
    };
}

}  // namespace

void OpenGLLayerRenderImpl::PostToMain(std::function<void(OpenGLLayerRenderImpl&)> task) {
    kv::appkit::MainRunLoop::main().post(WithRender(mAsyncUpdater, std::move(task)),
                                         kv::gfx::WindowSystem::taskOwner());
}

// The key is an address that serves only as an identity. Layout, layer steps and panel refreshes
// each use the address of a different member, so a pending request of one kind does not swallow
// another kind.
void OpenGLLayerRenderImpl::PostToMainOnce(const void* key,
                                           std::function<void(OpenGLLayerRenderImpl&)> task) {
    kv::appkit::MainRunLoop::main().postCoalesced(key, WithRender(mAsyncUpdater, std::move(task)),
                                                  kv::gfx::WindowSystem::taskOwner());
}

void OpenGLLayerRenderImpl::AsyncUpdateChannelRenders() {
    PostToMainOnce(&mAsyncUpdater,
                   [](OpenGLLayerRenderImpl& render) { render.mAsyncUpdater->UpdateChannelRenders(); });
}

void OpenGLLayerRenderImpl::RunLayerStep(LayerStep step) {
    {
        // The step goes into the queue even on the main thread, so that it cannot overtake steps
        // queued earlier by an engine thread. If an engine thread has queued an add and a start,
        // and the main thread then asks for a removal, the main thread runs all three in that
        // order.
        std::lock_guard<std::mutex> guard(mStepLock);
        mLayerSteps.push_back(std::move(step));
    }
    if (kv::appkit::MainRunLoop::isMainThread())
        RunLayerSteps();
    else
        PostToMainOnce(&mLayerSteps, [](OpenGLLayerRenderImpl& render) { render.RunLayerSteps(); });
}

void OpenGLLayerRenderImpl::RunLayerSteps() {
    // A step that starts or stops a picture itself queues behind the running one.
    if (mRunningSteps) return;
    // The flag needs no lock because this method runs only on the main thread.
    mRunningSteps = true;
    for (;;) {
        LayerStep step;
        {
            // The lock covers only taking one step off the queue. The step itself runs unlocked,
            // so it can queue further steps, and the loop picks those up before it ends.
            std::lock_guard<std::mutex> guard(mStepLock);
            if (mLayerSteps.empty()) break;
            step = std::move(mLayerSteps.front());
            mLayerSteps.pop_front();
        }
        // A std::exception ends only the step that threw it; the steps behind it still run.
        try {
            step();
        } catch (const std::exception& e) {
            IceLog::Instance().I(renderlog::kTag, "OpenGLLayerRenderImpl layer step failed", e);
        }
    }
    mRunningSteps = false;
}

// ---- Render objects ----

void* OpenGLLayerRenderImpl::CreateLocalRender() {
    Line("OpenGLLayerRenderImpl::CreateLocalRender");
    // The unique_ptr owns the object until the engine has accepted it, so every throw on the way
    // there frees it.
    auto object = std::make_unique<CallbackChannelRenderImpl>(mCaptureId, this);
    if (!mLocalRenderLayer) {
        Line("Init LocalRenderLayer");
        try {
            // The panel is made first so that the local picture can be inserted below it;
            // otherwise the video would cover the buttons.
            CreateButtonPanel();
        } catch (...) {
            Line("Failed to create ButtonPanel");
            throw;
        }
        mLocalRenderLayer = OpenGLRenderLayer::create(object.get());
        mLocalRenderLayer->setNeedsDisplayOnBoundsChange(false);
        mLocalRenderLayer->setFrame(ToGfxRect(GetBaseRect()));
        mLocalRenderLayer->setAutoresizingMask(kSizable);
        if (auto grey = GraphicsHelper::color(kColorButtonGrey)) mLocalRenderLayer->setBorderColor(*grey);
        mLocalRenderLayer->setBackgroundColor(GraphicsHelper::color(kColorBlack));
        if (mRootLayer) {
            if (mButtonPanel)
                mRootLayer->insertSublayerBelow(mLocalRenderLayer, mButtonPanel.get());
            else
                mRootLayer->addSublayer(mLocalRenderLayer);
        }
    } else {
        // A later start reuses the layer, with its place in the tree and its frame, and only
        // points it at the new object.
        mLocalRenderLayer->setRender(object.get());
    }
    // The object gets its layer before the engine learns of it, since frames may arrive as soon as
    // it is registered.
    object->SetOpenGLLayer(mLocalRenderLayer);
    GIPSViERender* render =
        mAV && mAV->GetVideoEngine() ? GIPSViERender::GIPSViE_GetInterface(mAV->GetVideoEngine()) : nullptr;
    // A missing engine or render interface takes the same path as a refused registration.
    if (!render || render->GIPSViE_AddRenderer(mCaptureId, kVideoI420, object.get()) == -1) {
        const int error = EngineLastError();
        Linef("Add LocalRender error %d", error);
        // The object was never registered: it goes; the layer stays for the next attempt.
        mLocalRenderLayer->setRender(nullptr);
        throw video_error("Failed to add local render", error);
    }
    // Ownership leaves the unique_ptr here; FreeRenderObject is the place that deletes the object.
    return object.release();
}

void* OpenGLLayerRenderImpl::CreateRemoteRender(int id, bool bCSRC) {
    Line("OpenGLLayerRenderImpl::CreateRemoteRender");
    auto object = std::make_unique<CallbackChannelRenderImpl>(id, this);
    // Made here, outside any tree, so that frames have somewhere to go from the first one on; the
    // main thread places it.
    std::shared_ptr<OpenGLRenderLayer> layer = OpenGLRenderLayer::create(object.get());
    object->SetOpenGLLayer(layer);
    GIPSViERender* render =
        mAV && mAV->GetVideoEngine() ? GIPSViERender::GIPSViE_GetInterface(mAV->GetVideoEngine()) : nullptr;
    if (!render || render->GIPSViE_AddRenderer(id, kVideoI420, object.get()) == -1) {
        const int error = EngineLastError();
        Linef("Failed to add remote render %d", error);
        // Neither the layer nor the object is kept: the engine never calls an object it refused.
        throw video_error("Failed to add remote render", error);
    }
    // The step holds the layer by shared_ptr, which keeps it alive until the main thread has put
    // it into mRemoteLayers. It is queued only after the registration succeeded, so a refused
    // picture leaves no entry behind.
    RunLayerStep([this, id, bCSRC, layer] { AddRemoteLayer(id, bCSRC, layer); });
    return object.release();
}

void OpenGLLayerRenderImpl::FreeRenderObject(void* object) {
    // Both create methods return a CallbackChannelRenderImpl pointer as void, so this cast gives
    // back the same address.
    auto* render = static_cast<CallbackChannelRenderImpl*>(object);
    if (!render) return;
    auto free = [this, render] {
        // Layers keep their render id by value; the object they name goes now.
        for (auto& entry : mRemoteLayers)
            if (entry.second && entry.second->getRender() == render) entry.second->setRender(nullptr);
        if (mLocalRenderLayer && mLocalRenderLayer->getRender() == render)
            mLocalRenderLayer->setRender(nullptr);
        delete render;
    };
    // As a layer step the deletion waits behind the steps queued before it and runs on the main
    // thread, where the layers are detached from the object first. Deleting directly on an engine
    // thread could leave a layer with a dangling pointer.
    if (mEnding)
        free();
    else
        RunLayerStep(free);
}

int OpenGLLayerRenderImpl::EngineLastError() {
    GIPSVideoEngine* engine = mAV ? mAV->GetVideoEngine() : nullptr;
    GIPSViEBase* base = engine ? GIPSViEBase::GIPSViE_GetInterface(engine) : nullptr;
    // Without an engine or its base interface there is no code to ask for, and -1 stands in for
    // it.
    return base ? base->GIPSViE_LastError() : -1;
}

kv::gfx::Rect OpenGLLayerRenderImpl::ToGfxRect(const RenderRect& r) {
    return {r.x, r.y, r.width, r.height};
}

// ---- Remote starts and stops ----

void OpenGLLayerRenderImpl::StartRemoteRender(int id, bool bCSRC) {
    Line("OpenGLLayerRenderImpl::StartRemoteRender");
    // Starts and stops take the same lock, so one cannot run in the middle of another. It is
    // recursive, so the thread that holds it may take it again.
    std::lock_guard<std::recursive_mutex> op(OperationLock());
    try {
        VideoRenderImpl::StartRemoteRender(id, bCSRC);
    } catch (...) {
        Line("OpenGLLayerRenderImpl::StartRemoteRender throw");
        throw;
    }
    // This step is queued after the base class has done its work. If that work created the
    // picture, its AddRemoteLayer step is already ahead in the queue, and StartRemoteLayer finds
    // the layer.
    if (id != -1) RunLayerStep([this, id] { StartRemoteLayer(id); });
}

void OpenGLLayerRenderImpl::StopRemoteRender(int id, bool bCSRC) {
    Line("OpenGLLayerRenderImpl::StopRemoteRender");
    std::lock_guard<std::recursive_mutex> op(OperationLock());
    try {
        VideoRenderImpl::StopRemoteRender(id, false);
    } catch (...) {
        // The table entry is gone already: its picture goes too, rather than freeze on its last frame.
        RunLayerStep([this, id, bCSRC] { RemoveRemoteLayer(id, bCSRC); });
        throw;
    }
    RunLayerStep([this, id, bCSRC] { RemoveRemoteLayer(id, bCSRC); });
}

void OpenGLLayerRenderImpl::AddRemoteLayer(int id, bool bCSRC,
                                           const std::shared_ptr<OpenGLRenderLayer>& layer) {
    layer->setNeedsDisplayOnBoundsChange(false);
    // The layer starts out as large as the root layer and keeps this frame until a layout gives it
    // another.
    if (mRootLayer) layer->setFrame(mRootLayer->frame());
    layer->setAutoresizingMask(kSizable);
    layer->setClickHandlers(this);
    // Only a picture with a channel of its own gets controls and a timeout picture; a
    // demultiplexed one has neither.
    if (!bCSRC) {
        layer->createControls();
        GiveTimeoutPicture(id, *layer);
    }
    mRemoteLayers.emplace(id, layer);
    if (mButtonPanel) {
        mButtonPanel->resetControls();
        UpdatePanelStateLater();
    }
}

void OpenGLLayerRenderImpl::StartRemoteLayer(int id) {
    if (auto layer = RemoteLayer(id)) {
        // The leg keeps the call's start time across pictures. If a picture is removed 40 s into a
        // call and another starts 10 s later, RemoveRemoteLayer has stored the start on the leg,
        // and the new layer's timer continues at 50 s. The time has to be set before
        // initTimerLayer.
        if (auto leg = FindLegByVideoChannel(id))
            if (auto start = leg->GetStartTime()) layer->setStartTime(ToLayerClock(*start));
        layer->initTimerLayer();
    }
    // One timer serves all remote pictures: the first start creates it, and later starts find it
    // running.
    if (!mPerformanceTimer && mAV) StartPerformanceTimer();
}

void OpenGLLayerRenderImpl::RemoveRemoteLayer(int id, bool bCSRC) {
    auto it = mRemoteLayers.find(id);
    if (it == mRemoteLayers.end()) {
        Linef("StopRemoteRender: Can't find LayerRender with channelId %d", id);
    } else {
        if (const std::shared_ptr<OpenGLRenderLayer> layer = it->second) {
            // The start time is saved before the layer goes, since StartRemoteLayer reads it back
            // from the leg.
            if (auto leg = FindLegByVideoChannel(id))
                if (auto start = layer->getStartTime()) leg->SetStartTime(ToLegClock(*start));
            // The hover reference would otherwise keep the removed layer alive and treat it as
            // still under the pointer.
            if (mHoveredConferenceLayer == layer) mHoveredConferenceLayer.reset();
            layer->setClickHandlers(nullptr);
            layer->removeFromSuperlayer();
        }
        mRemoteLayers.erase(it);
        // The remaining pictures are laid out again in a posted task, so several removals in a row
        // can share one layout.
        AsyncUpdateChannelRenders();
    }
    if (!bCSRC && mButtonPanel) UpdatePanelStateLater();
    // This check also runs when the id was not found, so the timer does not outlast the last
    // remote picture.
    if (mRemoteLayers.empty() && mPerformanceTimer) StopPerformanceTimer();
}

void OpenGLLayerRenderImpl::UpdatePanelStateLater() {
    PostToMainOnce(&mButtonPanel, [](OpenGLLayerRenderImpl& render) {
        // The panel is checked again here because it may have gone between the posting and the
        // run.
        if (render.mButtonPanel) render.mButtonPanel->updateControlsState();
    });
}

// ---- Performance timer ----

void OpenGLLayerRenderImpl::StartPerformanceTimer() {
    if (mPerformanceTimer || !mAV) return;
    mPerformanceInterval = PerformanceIntervalForPeriod(mAV->GetCpuControlPeriod());
    // The timer holds the updater weakly, so a callback that comes after the updater has gone does
    // nothing.
    std::weak_ptr<PerformanceAdaptationUpdater> weak = mPerformanceUpdater;
    mPerformanceTimer = kv::appkit::MainRunLoop::main().addTimer(
        mPerformanceInterval, true,
        [weak] {
            if (auto updater = weak.lock()) updater->OnPerformanceAdaptationTimerCallback();
        },
        kv::gfx::WindowSystem::taskOwner());
}

std::chrono::milliseconds OpenGLLayerRenderImpl::PerformanceIntervalForPeriod(int periodMs) {
    // The division drops fractions of a second, and kMinPerformancePeriodSeconds is the lower
    // bound. A period of 2500 ms gives 2 s, or the minimum if that is larger; zero or a negative
    // period gives the minimum, so the timer cannot spin.
    return std::chrono::seconds(std::max(periodMs / 1000, kMinPerformancePeriodSeconds));
}

void OpenGLLayerRenderImpl::StopPerformanceTimer() {
    if (!mPerformanceTimer) return;
    kv::appkit::MainRunLoop::main().invalidateTimer(mPerformanceTimer);
    // Zero means that no timer is running, which is what StartPerformanceTimer tests before it
    // adds one.
    mPerformanceTimer = 0;
    mPerformanceInterval = std::chrono::milliseconds(0);
}

// ---- Sizes, panel, timeout picture ----

void OpenGLLayerRenderImpl::SetVideoSize(GIPSVideoSize& size) {
    Line("OpenGLLayerRenderImpl::SetVideoSize");
    VideoRenderImpl::SetVideoSize(size);
    // Without a running local picture there is no layout to bring up to date yet; the stored size
    // is enough.
    if (IsLocalRenderStarted()) UpdateChannelRenders();
}

std::pair<int, int> OpenGLLayerRenderImpl::GetRemoteVideoSize() {
    // With several remote pictures the last entry in the map's order decides the size. No picture,
    // or an entry without a layer, gives 0 by 0.
    if (mRemoteLayers.empty() || !mRemoteLayers.rbegin()->second) return {0, 0};
    return mRemoteLayers.rbegin()->second->getVideoSize();
}

void OpenGLLayerRenderImpl::CreateButtonPanel() {
    Line("OpenGLLayerRenderImpl::CreateButtonPanel");
    if (mButtonPanel) return;
    auto panel = std::make_shared<ButtonPanelLayer>();
    panel->initWithRender(this);
    panel->setHidden(true);
    if (mRootLayer) {
        panel->setFrame(PanelBand(*mRootLayer));
        mRootLayer->addSublayer(panel);
    }
    panel->setDelegate(mButtonPanelCallback.get());
    // Controls chosen before the panel existed are applied now, and the exchange empties the store
    // so that they are applied only once.
    if (mPendingControls) panel->setControls(*std::exchange(mPendingControls, std::nullopt));
    mButtonPanel = std::move(panel);
}

void OpenGLLayerRenderImpl::SetButtonsVisible(bool visible) {
    mButtonsVisible = visible;
    if (mButtonPanel) mButtonPanel->setHidden(!visible);
}

bool OpenGLLayerRenderImpl::GetButtonsVisible() {
    return mButtonsVisible;
}

kv::gfx::Image OpenGLLayerRenderImpl::DecodeTimeoutImage(const std::string& image) {
    // The length is checked before decoding, so an oversized text costs no decoding memory. The
    // limit of 32 << 20 is 33,554,432 characters, which stand for about 24 MiB of picture bytes.
    if (image.size() > kMaxTimeoutImageText) {
        Linef("VideoRenderImpl::SetVideoTimeoutImage image of %zu characters refused", image.size());
        throw std::invalid_argument("Video timeout image is larger than 2048 x 2048 pixels");
    }
    const std::string bytes = base64_decode(image);
    // This general reason covers text that decodes to nothing. The decoder is handed the same
    // string, and whatever it holds afterwards becomes the text of the exception.
    std::string why = "Video timeout image is not a PNG picture in Base64";
    std::optional<kv::gfx::Image> picture;
    if (bytes.empty()) {
        Line("VideoRenderImpl::SetVideoTimeoutImage imageNSData is nil");
    } else {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        picture =
            OpenGLRenderLayer::decodeTimeoutImage(std::span<const std::uint8_t>(data, bytes.size()), why);
        if (!picture) Line("VideoRenderImpl::SetVideoTimeoutImage image is nil");
    }
    if (!picture) throw std::invalid_argument(why);
    return std::move(*picture);
}

void OpenGLLayerRenderImpl::SetVideoTimeoutImage(int id, const std::string& image, const std::string& text) {
    Line("VideoRenderImpl::SetVideoTimeoutImage");
    // Decoded whole before anything else, whether or not its stream shows yet: a picture that could
    // never be drawn is the page's answer, not a line in the log.
    std::optional<kv::gfx::Image> picture = DecodeTimeoutImage(image);
    Linef("VideoRenderImpl::SetVideoTimeoutImage width=%d height=%d", picture->width(), picture->height());
    const std::shared_ptr<CMediaLeg> leg = FindLegByVideoChannel(id);
    // The picture is stored even when no layer exists yet, and GiveTimeoutPicture hands it over
    // once the layer is added. It is copied here because the original is moved into an existing
    // layer below. The last field records whether a leg had the id, which an expired weak pointer
    // alone could not tell.
    mTimeoutPictures[id] = TimeoutPicture{*picture, text, leg, leg != nullptr};
    auto it = mRemoteLayers.find(id);
    if (it == mRemoteLayers.end()) {
        Linef("OpenGLLayerRenderImpl::SetVideoTimeoutImage remoteRender with %d videoChannelId not found",
              id);
        return;
    }
    if (!it->second) {
        Linef("OpenGLLayerRenderImpl::SetVideoTimeoutImage remoteRender for %d videoChannelId is nil", id);
        return;
    }
    it->second->setTimeoutPicture(std::move(*picture), text);
}

void OpenGLLayerRenderImpl::GiveTimeoutPicture(int id, OpenGLRenderLayer& layer) {
    auto it = mTimeoutPictures.find(id);
    if (it == mTimeoutPictures.end()) return;
    const std::shared_ptr<CMediaLeg> leg = FindLegByVideoChannel(id);
    // A picture set for a leg fits only while that leg has the id. If channel 7 has passed from
    // one leg to another, the old weak pointer no longer matches the new leg and the picture is
    // dropped. A picture set while no leg had the id is dropped as soon as one does.
    if (it->second.forLeg ? leg != it->second.leg.lock() : leg != nullptr) {
        // The id belongs to another leg now: the picture was for a leg that has gone.
        mTimeoutPictures.erase(it);
        return;
    }
    layer.setTimeoutPicture(it->second.image, it->second.text);
}

}  // namespace quorvant::avcore
