/*
 * Drives the video engine for the local camera picture, the remote channel pictures, the
 * conference mix and the separate video window. Engine interfaces are looked up through mAV when
 * needed, so Init comes before any start. mMutex guards the remote table, the mix members and the
 * mix flag, and is released before the engine is called. mOpLock is taken before mMutex and keeps
 * a remote start, a remote stop or a shutdown whole against the others. Creating and freeing
 * render objects goes through hooks that do nothing here.
 */
#include "VideoRenderImpl.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "CMediaLeg.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "IceLog.h"
#include "QvtVideoHelper.h"
#include "RenderLog.h"
#include "RenderWindow.h"
#include "VideoError.h"

namespace quorvant::avcore {

namespace {
constexpr unsigned kWindowStyleFramed = kv::gfx::Window::kTitled | kv::gfx::Window::kResizable;
constexpr const char* kWindowTitle = "Video Window";
constexpr unsigned char kCaptureFrameRate = 30;

using renderlog::Line;
using renderlog::Linef;

kv::gfx::Rect ToGfx(const RenderRect& r) {
    return {r.x, r.y, r.width, r.height};
}
RenderRect FromGfx(const kv::gfx::Rect& r) {
    return {float(r.x), float(r.y), float(r.width), float(r.height)};
}

// The one capability the camera is started with, at the start and after a size change.
GIPSViE_CaptureCapability CaptureCapability(GIPSVideoSize size) {
    // SetVideoSize copies this width and height into the send codecs too, so the camera and the
    // encoders are asked for the same size.
    auto [width, height] = GetSizeForResolution(size);
    GIPSViE_CaptureCapability capability;
    capability.width = unsigned(width);
    capability.height = unsigned(height);
    capability.maxFPS = kCaptureFrameRate;
    capability.expectedCaptureDelay = 0;
    capability.rawType = 0;
    capability.codecType = 0;
    capability.interlaced = false;
    return capability;
}
}  // namespace

// ---- Engine access ----

namespace {
// Gives null when there is no GIPSAV or it has no engine, so callers test the result before using
// it. Nothing is cached: each call asks again.
template <class Interface>
Interface* Engine(GIPSAV* av) {
    GIPSVideoEngine* engine = av ? av->GetVideoEngine() : nullptr;
    return engine ? Interface::GIPSViE_GetInterface(engine) : nullptr;
}
// Without the base interface the answer is -1, so an error reported because the engine is absent
// carries -1 instead of an engine code.
int LastError(GIPSAV* av) {
    GIPSViEBase* base = Engine<GIPSViEBase>(av);
    return base ? base->GIPSViE_LastError() : -1;
}
}  // namespace

// ---- Construction ----

VideoRenderImpl::VideoRenderImpl() {
    Line("VideoRenderImpl::VideoRenderImpl");
}

// The window goes first because its view points back to this render. The engine's mix is deleted
// afterwards, and a failure there is only logged.
VideoRenderImpl::~VideoRenderImpl() {
    Line("VideoRenderImpl::~VideoRenderImpl");
    ReleaseWindow();
    // The engine has one mix: left behind, it would refuse the mix of a render that replaces this
    // one, and the calls in our conference would stop receiving it.
    bool mixCreated = false;
    {
        std::lock_guard<std::mutex> table(mMutex);
        // Read and cleared in one step under the lock; the engine is called once the lock is gone.
        mixCreated = std::exchange(mMixCreated, false);
    }
    GIPSViEMix* mix = mixCreated ? Engine<GIPSViEMix>(mAV) : nullptr;
    if (mix && mix->GIPSViE_DeleteMix() == -1) Linef("GIPSViE_DeleteMix error %d", LastError(mAV));
}

void VideoRenderImpl::ReleaseWindow() {
    if (mRenderView) {
        Line("Release mRenderView");
        // The view's pointer back to this render is cleared before our reference is dropped. The
        // window was given the same view as its content, so the view can outlive the reset below
        // and must not reach a render that is going away.
        mRenderView->initVideoRender(nullptr);
        mRenderView->removeFromSuperviewWithoutNeedingDisplay();
        mRenderView.reset();
    }
    if (mWindow) {
        Line("Release mWindow");
        mWindow->orderOut();
        mWindow.reset();
    }
}

// Null here makes StartLocalRender throw. A null from CreateRemoteRender is treated differently:
// it is stored in the table like any other object.
void* VideoRenderImpl::CreateLocalRender() {
    return nullptr;
}
void* VideoRenderImpl::CreateRemoteRender(int, bool) {
    return nullptr;
}
void VideoRenderImpl::FreeRenderObject(void*) {}

void VideoRenderImpl::Init(GIPSAV* av) {
    Line("VideoRenderImpl::Init");
    // The engine is reached through this pointer. While it is null, starting a render throws and
    // Engine returns null.
    mAV = av;
}

void VideoRenderImpl::SetCaptureId(int id) {
    // The local render object is registered with the engine under the camera's capture id: another
    // camera needs one of its own, made at the next start.
    if (id != mCaptureId) ReleaseLocalRender();
    // Assigned only after the release above, which stops and removes the old render under the old
    // id.
    mCaptureId = id;
}

void VideoRenderImpl::ReleaseLocalRender() {
    GIPSViERender* render = Engine<GIPSViERender>(mAV);
    // Without the render interface the object stays where it is, since its removal from the engine
    // cannot be confirmed.
    if (!mLocalRender || !render) return;
    if (mLocalRenderStarted) {
        render->GIPSViE_StopRender(mCaptureId);
        if (GIPSViECapture* capture = Engine<GIPSViECapture>(mAV)) capture->GIPSViE_StopCapture(mCaptureId);
        mLocalRenderStarted = false;
    }
    // The object is freed only when the engine has let go of it. After a failed removal the engine
    // may still call it, so it is left alive although the pointer is cleared and the next start
    // makes a new one.
    if (render->GIPSViE_RemoveRenderer(mCaptureId) == -1)
        Linef("Remove LocalRender error %d", LastError(mAV));
    else
        FreeRenderObject(mLocalRender);
    mLocalRender = nullptr;
}
int VideoRenderImpl::GetCaptureId() {
    return mCaptureId;
}

// Checks only that Init supplied a GIPSAV. A GIPSAV without a video engine passes, and shows up
// later as a null interface.
void VideoRenderImpl::ThrowNotInitialized() {
    if (mAV) return;
    Line("Render is not initialized");
    throw std::runtime_error("Render is not initialized");
}

std::shared_ptr<CMediaLeg> VideoRenderImpl::FindLegByVideoChannel(int id) {
    // -1 stands for no channel. Refusing it here keeps it from matching a leg that itself reports
    // -1.
    if (!mAV || id == -1) return nullptr;
    CMediaLegList legs;
    mAV->getLegs(legs);
    for (auto& leg : legs)
        if (leg && leg->GetVideoChannelId() == id) return leg;
    return nullptr;
}

// ---- Local render ----

void VideoRenderImpl::StartLocalRender() {
    ThrowNotInitialized();
    // The object is made once and reused after a stop. If the start below throws, it is kept with
    // the started flag still false, so a later call can try again.
    if (!mLocalRender) {
        mLocalRender = CreateLocalRender();
        if (!mLocalRender) throw std::runtime_error("Failed to create LocalRender in VideoRenderImpl");
    }
    if (mLocalRenderStarted) return;
    GIPSViERender* render = Engine<GIPSViERender>(mAV);
    if (!render || render->GIPSViE_StartRender(mCaptureId) == -1) {
        const int error = LastError(mAV);
        Linef("Start LocalRender error %d", error);
        throw video_error("Failed to start local render", error);
    }
    const GIPSViE_CaptureCapability capability = CaptureCapability(mVideoSize);
    Linef("StartLocalRender:GIPSViE_StartCapture with id = %d width=%u height=%u", mCaptureId,
          capability.width, capability.height);
    GIPSViECapture* capture = Engine<GIPSViECapture>(mAV);
    // A camera failure is logged but not thrown. The render already runs at this point, so it is
    // marked as started and StopLocalRender will stop it.
    if (!capture || capture->GIPSViE_StartCapture(mCaptureId, capability) == -1)
        Linef("ERROR! GIPSViECapture()->GIPSViE_StartCapture %d", LastError(mAV));
    mLocalRenderStarted = true;
    AsyncUpdateChannelRenders();
}

void VideoRenderImpl::StopLocalRender() {
    Line("VideoRenderImpl::StopLocalRender");
    if (!mLocalRender) {
        Line("LocalRender is not initialized. throw");
        throw std::runtime_error("LocalRender is not initialized");
    }
    if (!mLocalRenderStarted) return;
    GIPSViERender* render = Engine<GIPSViERender>(mAV);
    // The exception leaves before mLocalRenderStarted is cleared, so a later call tries the stop
    // again. A capture failure further down is only logged and does clear the flag.
    if (!render || render->GIPSViE_StopRender(mCaptureId) == -1) {
        const int error = LastError(mAV);
        Linef("Stop LocalRender error %d. throw", error);
        throw video_error("Failed to stop local render", error);
    }
    GIPSViECapture* capture = Engine<GIPSViECapture>(mAV);
    if (!capture || capture->GIPSViE_StopCapture(mCaptureId) == -1)
        Linef("ERROR! GIPSViECapture()->GIPSViE_StopCapture %d", LastError(mAV));
    mLocalRenderStarted = false;
}

// ---- Remote renders ----

void VideoRenderImpl::StartRemoteRender(int id, bool bCSRC) {
    // A channel id of -1 returns quietly, even before Init, because this test precedes the one
    // that throws.
    if (id == -1) return;
    ThrowNotInitialized();
    {
        // Held over the lookup, the creation and the start, so two threads cannot both make a
        // render for the same channel.
        std::lock_guard<std::recursive_mutex> op(mOpLock);
        if (HasRemoteRender(id)) {
            Linef("VideoRenderImpl::StartRemoteRender: Find render with channelId %d", id);
            // A known channel is started again on its existing object. This also retries a start
            // that threw earlier, since its table entry stays.
            StartChannelRender(id);
            return;
        }
        Linef("VideoRenderImpl::StartRemoteRender: Create render with channelId %d", id);
        void* object = CreateRemoteRender(id, bCSRC);
        {
            std::lock_guard<std::mutex> table(mMutex);
            mRemoteRenders[id] = object;
        }
        Linef("Remote renderer created for: %d\n", id);
        StartChannelRender(id);
    }
    AsyncUpdateChannelRenders();
}

void VideoRenderImpl::StopRemoteRender(int id, bool) {
    if (id == -1) return;
    ThrowNotInitialized();
    {
        std::lock_guard<std::recursive_mutex> op(mOpLock);
        void* object = nullptr;
        {
            std::lock_guard<std::mutex> table(mMutex);
            auto it = mRemoteRenders.find(id);
            // A channel without a render ends the call here: no engine call, no change to the mix
            // members and no update request.
            if (it == mRemoteRenders.end()) return;
            object = it->second;
            // Once erased, the entry is invisible to HasRemoteRender and the id lists while the
            // engine is still stopping it. The local pointer is then what the final free relies
            // on.
            mRemoteRenders.erase(it);
        }
        // The table lock is released first: RemoveRenderer waits for a frame in flight, whose
        // size change may be asking the table.
        StopChannelRender(id);
        // Stop comes before removal, and both throw on failure, so the free below is reached only
        // when both have succeeded.
        RemoveChannelRender(id);
        // The engine no longer calls the object; one it may still call (a failed stop or removal,
        // which threw above) is kept rather than freed under it.
        FreeRenderObject(object);
    }
    std::size_t left = 0;
    bool wasMixed = false;
    {
        std::lock_guard<std::mutex> table(mMutex);
        wasMixed = mMixRenders.erase(id) > 0;
        left = mMixRenders.size();
    }
    if (wasMixed) Linef("MixRenders after StopRemoteRender count=%zu", left);
    AsyncUpdateChannelRenders();
}

void VideoRenderImpl::StartChannelRender(int id) {
    if (id == -1) return;
    Line("VideoRenderImpl::StartChannelRender");
    GIPSViERender* render = Engine<GIPSViERender>(mAV);
    if (!render || render->GIPSViE_StartRender(id) == -1) {
        const int error = LastError(mAV);
        Linef("Start RemoteRender error %d", error);
        throw video_error("Failed to start remote render", error);
    }
    Line("GIPSViE_GetReceiveCodec");
    GIPSVideoCodec codec;
    std::memset(&codec, 0, sizeof codec);
    GIPSViECodec* codecs = Engine<GIPSViECodec>(mAV);
    // The receive codec is read for the log alone. A failure here is ignored and the render stays
    // started.
    if (codecs && codecs->GIPSViE_GetReceiveCodec(id, codec) == 0) {
        // The name is printed with %s, so the last byte is forced to zero in case the engine
        // filled the whole array.
        codec.plName[sizeof codec.plName - 1] = '\0';
        Linef("name=%s width=%d height=%d", codec.plName, int(codec.width), int(codec.height));
    }
}

void VideoRenderImpl::StopChannelRender(int id) {
    if (id == -1) return;
    Line("VideoRenderImpl::StopChannelRender");
    GIPSViERender* render = Engine<GIPSViERender>(mAV);
    // Throwing here also keeps StopRemoteRender from removing the renderer and freeing its object.
    if (!render || render->GIPSViE_StopRender(id) == -1) {
        const int error = LastError(mAV);
        Linef("Stop RemoteRender error %d", error);
        throw video_error("Failed to stop remote render", error);
    }
}

void VideoRenderImpl::RemoveChannelRender(int id) {
    if (id == -1) return;
    Line("VideoRenderImpl::RemoveChannelRender");
    GIPSViERender* render = Engine<GIPSViERender>(mAV);
    if (!render || render->GIPSViE_RemoveRenderer(id) == -1) {
        const int error = LastError(mAV);
        Linef("Remove RemoteRender error %d", error);
        throw video_error("Failed to remove remote render", error);
    }
}

bool VideoRenderImpl::IsAvailableRemoteRenders() {
    std::lock_guard<std::mutex> table(mMutex);
    // Any table entry counts, including one whose engine start failed, because entries are added
    // before the start.
    return !mRemoteRenders.empty();
}

bool VideoRenderImpl::HasRemoteRender(int id) {
    std::lock_guard<std::mutex> table(mMutex);
    return mRemoteRenders.count(id) > 0;
}

// Returns a copy, so a caller such as SetVideoSize can loop over the ids and call the engine
// without holding mMutex.
std::vector<int> VideoRenderImpl::RemoteRenderIds() {
    std::lock_guard<std::mutex> table(mMutex);
    std::vector<int> ids;
    ids.reserve(mRemoteRenders.size());
    for (const auto& entry : mRemoteRenders) ids.push_back(entry.first);
    return ids;
}

std::vector<int> VideoRenderImpl::MixRenderIds() {
    std::lock_guard<std::mutex> table(mMutex);
    return {mMixRenders.begin(), mMixRenders.end()};
}

// Releases all remote renders and then the local one. Unlike StopRemoteRender it does not throw on
// engine errors, so one failing channel does not keep the others from being released.
void VideoRenderImpl::ShutdownRenders() {
    std::lock_guard<std::recursive_mutex> op(mOpLock);
    std::map<int, void*> remotes;
    {
        std::lock_guard<std::mutex> table(mMutex);
        // The swap empties the shared table in one step, and the slow engine calls then work on
        // the local copy with mMutex free.
        remotes.swap(mRemoteRenders);
        mMixRenders.clear();
    }
    GIPSViERender* render = Engine<GIPSViERender>(mAV);
    for (const auto& [id, object] : remotes) {
        // Without the render interface no removal can be confirmed, so the objects are not freed.
        if (!render) break;
        render->GIPSViE_StopRender(id);
        if (render->GIPSViE_RemoveRenderer(id) == -1) {
            Linef("Remove RemoteRender error %d", LastError(mAV));
            continue;
        }
        FreeRenderObject(object);
    }
    ReleaseLocalRender();
}

// ---- Conference picture ----

void VideoRenderImpl::AttachToMixer(int id, bool bCSRC) {
    Linef("VideoRenderImpl::AttachToMixer channelId=%d bCSRC=%d", id, bCSRC ? 1 : 0);
    // With bCSRC set only the member table changes. Without it the engine's mix is rebuilt at once
    // as well.
    MixChannel(id, true, !bCSRC);
    AsyncUpdateChannelRenders();
}

void VideoRenderImpl::DetachFromMixer(int id, bool bCSRC) {
    Linef("VideoRenderImpl::DetachFromMixer channelId=%d bCSRC=%d", id, bCSRC ? 1 : 0);
    MixChannel(id, false, !bCSRC);
    AsyncUpdateChannelRenders();
}

void VideoRenderImpl::MixChannel(int id, bool add, bool rebuild) {
    if (id == -1) return;
    Line("VideoRenderImpl::MixChannel");
    bool changed = false;
    {
        std::lock_guard<std::mutex> table(mMutex);
        // Adding a present member again still counts as a change and so can force a rebuild.
        // Removing an absent one does nothing.
        if (mMixRenders.count(id)) {
            if (!add) mMixRenders.erase(id);
            changed = true;
        } else if (add) {
            mMixRenders.insert(id);
            changed = true;
        }
    }
    if (changed && rebuild) UpdateConference();
}

// Rebuilds the mix from scratch: the first loop resets each remote channel to the plain camera,
// the second puts the members into the mix. With remotes 3, 5, 7 and members 3, 5, n is 2, the
// mixer gets 3 inputs, channel 3 takes position 1, channel 5 takes position 2, and channel 7 keeps
// the camera.
void VideoRenderImpl::UpdateConference() {
    std::vector<int> remotes;
    std::set<int> members;
    bool mixCreated;
    {
        // Copies are taken so that mMutex is free during the engine calls. The mix flag is written
        // back under the lock at the end.
        std::lock_guard<std::mutex> table(mMutex);
        for (const auto& entry : mRemoteRenders) remotes.push_back(entry.first);
        members = mMixRenders;
        mixCreated = mMixCreated;
    }
    GIPSViEMix* mix = Engine<GIPSViEMix>(mAV);
    GIPSViECapture* capture = Engine<GIPSViECapture>(mAV);
    if (!mix || !capture) {
        Line("VideoRenderImpl::UpdateConference: no video engine");
        UpdateChannelRenders();
        return;
    }
    unsigned n = 0;
    for (int id : remotes) {
        if (members.count(id)) {
            ++n;
            // The mix is created when the first member with a remote render turns up, and only if
            // none exists yet.
            if (!mixCreated) {
                Line("GIPSViE_CreateMix");
                const int result = mix->GIPSViE_CreateMix(640, 480, kViEMixLayoutGrid, 1, true);
                if (result == -1) Linef("GIPSViE_CreateMix error %d", LastError(mAV));
                mixCreated = result == 0;
                // The camera takes position 0, which is why member channels are numbered from 1
                // below.
                mix->GIPSViE_AddCaptureDevice(mCaptureId, 0);
            }
        }
        Line("GIPSViE_RemoveChannel");
        if (mix->GIPSViE_RemoveChannel(id) != 0) Linef("GIPSViE_RemoveChannel error %d", LastError(mAV));
        Line("GIPSViE_StopSendMixOnChannel");
        if (mix->GIPSViE_StopSendMixOnChannel(id) != 0)
            Linef("GIPSViE_StopSendMixOnChannel error %d", LastError(mAV));
        Line("GIPSViE_ConnectCaptureDevice");
        // Done for non-members too: a channel that has just left the conference gets the plain
        // camera picture back here.
        capture->GIPSViE_ConnectCaptureDevice(mCaptureId, id);
    }
    // The extra input is the camera: two members need 3 inputs and three need 4. With one member
    // or none the count stays at 1.
    unsigned inputs = 1;
    if (n > 1) {
        Linef("GIPSViE_SetNumberOfInputs %u", n + 1);
        inputs = n + 1;
    } else {
        Line("GIPSViE_ConnectCaptureDevice 1");
    }
    if (mix->GIPSViE_SetNumberOfInputs(inputs) != 0)
        Linef("GIPSViE_SetNumberOfInputs error %d", LastError(mAV));
    int position = 0;
    // A std::set is walked in ascending id order, so positions depend on the ids and not on who
    // joined first. When channel 3 leaves members 3 and 5, channel 5 moves from position 2 to 1.
    for (int id : members) {
        Linef("GIPSViE_AddChannel channelId=%d pos=%d", id, position + 1);
        if (mix->GIPSViE_AddChannel(id, unsigned(position + 1)) == -1)
            Linef("GIPSViE_AddChannel error %d", LastError(mAV));
        if (mAV) {
            CMediaLegList legs;
            mAV->getLegs(legs);
            // The leg is told the zero-based place among the members, one less than the mixer
            // position, because the camera is not counted.
            for (auto& leg : legs)
                if (leg && leg->GetVideoChannelId() == id) leg->UpdateLocalVideoPos(position);
        }
        Line("GIPSViE_DisconnectCaptureDevice");
        // Undoes the direct camera connection made in the first loop, so that the channel sends
        // the mix instead.
        if (capture->GIPSViE_DisconnectCaptureDevice(id) == -1)
            Linef("GIPSViE_DisconnectCaptureDevice error %d", LastError(mAV));
        Linef("GIPSViE_SendMixOnChannel channelId=%d", id);
        if (mix->GIPSViE_SendMixOnChannel(id) == -1)
            Linef("GIPSViE_SendMixOnChannel error %d", LastError(mAV));
        ++position;
    }
    // No remaining member has a remote render, so the engine's single mix is given up. The next
    // member creates a new one.
    if (n == 0 && mixCreated) {
        Line("GIPSViE_DeleteMix");
        if (mix->GIPSViE_DeleteMix() == -1) Linef("GIPSViE_DeleteMix error %d\n", LastError(mAV));
        mixCreated = false;
    }
    {
        std::lock_guard<std::mutex> table(mMutex);
        mMixCreated = mixCreated;
    }
    UpdateChannelRenders();
}

bool VideoRenderImpl::IsInConference() {
    std::lock_guard<std::mutex> table(mMutex);
    // True as soon as one member is listed, even before a mix exists. The overload with an id is
    // stricter and needs both the mix and the membership.
    return mMixCreated || !mMixRenders.empty();
}

bool VideoRenderImpl::IsInConference(int id) {
    if (id < 0) return false;
    std::lock_guard<std::mutex> table(mMutex);
    return mMixCreated && mMixRenders.count(id) > 0;
}

bool VideoRenderImpl::IsRemoteConference() {
    if (!mAV) return false;
    CMediaLegPtr leg = mAV->getActiveLeg();
    return leg && leg->IsRemoteConference();
}

// ---- Rendering mode and the separate window ----

RenderingMode VideoRenderImpl::GetRenderingMode() {
    return mRenderingMode;
}

void VideoRenderImpl::SetRenderingMode(RenderingMode mode) {
    if (mode == mRenderingMode) {
        // Asking for the window mode again creates nothing; it only brings the open window to the
        // front.
        if (mode == RENDERING_MODE_WINDOW && mWindow) {
            if (mWindow->canHide()) mWindow->setCanHide(false);
            mWindow->makeKeyAndOrderFront();
            mWindow->orderFrontRegardless();
        }
        return;
    }
    // Full screen is left while the window and the old mode are still in place, before either is
    // changed below.
    if (mRenderingMode == RENDERING_MODE_WINDOW && mode == RENDERING_MODE_PLUGIN && IsFullScreen()) {
        CVideoHome::GetInstance()->SetFullScreen(false);
    }
    // Set before OpenWindow, whose final SetSizePos does nothing unless the window mode is already
    // active.
    mRenderingMode = mode;
    if (mode == RENDERING_MODE_WINDOW) {
        if (!mWindow) OpenWindow();
        return;
    }
    // The frame is saved before the window is released, so the next OpenWindow can start from the
    // same place and size.
    if (mWindow) mSetSizePosRect = FromGfx(mWindow->frame());
    Linef("mSetSizePosRect before destroy window = (%d, %d, %d, %d)", int(mSetSizePosRect.x),
          int(mSetSizePosRect.y), int(mSetSizePosRect.width), int(mSetSizePosRect.height));
    ReleaseWindow();
}

void VideoRenderImpl::OpenWindow() {
    Linef("mSetSizePosRect = %d %d %d %d", int(mSetSizePosRect.x), int(mSetSizePosRect.y),
          int(mSetSizePosRect.width), int(mSetSizePosRect.height));
    // mWindow is still null here, so this returns the remembered mWindowFrame and not the style of
    // a window.
    const bool framed = GetWindowFrame();
    const unsigned style = framed ? kWindowStyleFramed : kv::gfx::Window::kBorderless;
    // The saved rectangle is an outer frame, so the content area is worked out from it first. If
    // that is empty, the context rectangle is used, and if that is empty too, 640 x 480 at the
    // origin.
    kv::gfx::Rect content = kv::gfx::Window::contentRectForFrameRect(ToGfx(mSetSizePosRect), style);
    if (content.isEmpty()) content = ToGfx(GetContextRect());
    if (content.isEmpty()) content = {0, 0, 640, 480};
    // Worked out again from the content, because a fallback may have replaced the saved rectangle.
    const kv::gfx::Rect frame = kv::gfx::Window::frameRectForContentRect(content, style);
    if (framed) {
        Line("Alloc RenderWindow with window frame, init mWindow");
        mWindow = std::make_shared<RenderWindow>(frame, kWindowStyleFramed);
        mWindow->setTitle(kWindowTitle);
    } else {
        Line("Alloc RenderWindow, init mWindow");
        mWindow = std::make_shared<RenderWindow>(frame, kv::gfx::Window::kBorderless);
    }
    mWindow->setLevel(kv::gfx::Window::kFloatingLevel);
    mWindow->makeKeyAndOrderFront();
    mWindow->orderFrontRegardless();
    mWindow->setAcceptsMouseMovedEvents(true);
    mWindow->setIgnoresMouseEvents(false);
    Line("Alloc RenderView, init mRenderView");
    mRenderView = std::make_shared<RenderView>(content);
    // The view receives a plain pointer to this render; ReleaseWindow has to clear it before the
    // render goes away.
    mRenderView->initVideoRender(this);
    mRenderView->setNeedsDisplay(true);
    mWindow->setContentView(mRenderView);
    // Comes last because it needs mWindow set, and it also records the frame in mSetSizePosRect.
    SetSizePos(FromGfx(frame));
}

void VideoRenderImpl::ChangeZOrderToTop() {
    if (!mWindow) return;
    mWindow->makeKeyAndOrderFront();
    mWindow->orderFrontRegardless();
}

void VideoRenderImpl::SetSizePos(RenderRect frame) {
    Line("VideoRenderImpl::SetSizePos");
    // Outside the window mode, or with no window, the call logs and returns, leaving the saved
    // rectangle as it was. GetSizePos throws in the same two cases.
    if (mRenderingMode != RENDERING_MODE_WINDOW) {
        Line("throw \"invalid mode\"");
        return;
    }
    if (!mWindow) {
        Line("throw \"window is NULL\"");
        return;
    }
    const kv::gfx::Rect rect = ToGfx(frame);
    mWindow->setFrame(rect, true);
    if (!mWindow) return;  // the window's own frame change may end the window mode
    const kv::gfx::Rect content = mWindow->contentRectForFrameRect(rect);
    mWindow->setContentSize({content.width, content.height});
    mWindow->flushGraphics();
    // Saved only after the window has taken the frame.
    mSetSizePosRect = frame;
}

RenderRect VideoRenderImpl::GetSizePos() {
    if (mRenderingMode != RENDERING_MODE_WINDOW) throw std::runtime_error("invalid mode");
    if (!mWindow) throw std::runtime_error("window is NULL");
    const RenderRect frame = FromGfx(mWindow->frame());
    Linef("VideoRenderImpl::GetSizePos return result=(%d, %d, %d, %d)", int(frame.x), int(frame.y),
          int(frame.width), int(frame.height));
    return frame;
}

// Records the rectangle without moving the window, unlike SetSizePos.
void VideoRenderImpl::UpdateSetSizePos(RenderRect frame) {
    mSetSizePosRect = frame;
}

void VideoRenderImpl::SetWindowFrame(bool on) {
    // Remembered in every mode, so a choice made without a window applies when the next one opens.
    mWindowFrame = on;
    if (mRenderingMode != RENDERING_MODE_WINDOW || !mWindow) return;
    if (on) {
        mWindow->setStyleMask(kWindowStyleFramed);
        mWindow->setTitle(kWindowTitle);
        mWindow->display();
        mWindow->flushGraphics();
    } else {
        mWindow->setStyleMask(kv::gfx::Window::kBorderless);
    }
}

bool VideoRenderImpl::GetWindowFrame() {
    // An open window answers by its actual style; the remembered wish counts only while there is
    // none.
    if (mRenderingMode == RENDERING_MODE_WINDOW && mWindow) return mWindow->styleMask() != 0;
    return mWindowFrame;
}

// ---- Sizes ----

void VideoRenderImpl::SetFullScreen(bool) {}
bool VideoRenderImpl::IsFullScreen() {
    return mFullScreen;
}
RenderRect VideoRenderImpl::GetContextRect() {
    return mContextRect;
}
void VideoRenderImpl::SetContextRect(RenderRect rect) {
    mContextRect = rect;
}
GIPSVideoSize VideoRenderImpl::GetVideoSize() {
    return mVideoSize;
}

void VideoRenderImpl::SetVideoSize(GIPSVideoSize& size) {
    // Stored even when the camera is off, so the next StartLocalRender uses the new size.
    mVideoSize = size;
    const GIPSViE_CaptureCapability capability = CaptureCapability(mVideoSize);
    if (mLocalRenderStarted) {
        GIPSViECapture* capture = Engine<GIPSViECapture>(mAV);
        Linef("GIPSViE_StopCapture with id = %d", mCaptureId);
        // A running camera is stopped and started again with the new size. Both failures are only
        // logged, and the codec update below goes ahead either way.
        if (!capture || capture->GIPSViE_StopCapture(mCaptureId) == -1)
            Linef("ERROR! GIPSViECapture()->GIPSViE_StopCapture %d", LastError(mAV));
        Linef("GIPSViE_StartCapture with id = %d width=%u height=%u", mCaptureId, capability.width,
              capability.height);
        if (!capture || capture->GIPSViE_StartCapture(mCaptureId, capability) == -1)
            Linef("ERROR! GIPSViECapture()->GIPSViE_StartCapture %d", LastError(mAV));
    } else {
        Line("LocalRender is not start");
    }
    Line("Update codecs size");
    GIPSViECodec* codecs = Engine<GIPSViECodec>(mAV);
    for (int id : RemoteRenderIds()) {
        Linef("GIPSViE_GetSendCodec for channelId=%d", id);
        GIPSVideoCodec codec;
        std::memset(&codec, 0, sizeof codec);
        // The current codec is read first and only its width and height are changed, which keeps
        // its other settings. A channel whose codec cannot be read is skipped.
        if (!codecs || codecs->GIPSViE_GetSendCodec(id, codec) == -1) {
            Linef("ERROR! GIPSViECodec()->GIPSViE_GetSendCodec %d", LastError(mAV));
            continue;
        }
        codec.plName[sizeof codec.plName - 1] = '\0';
        Linef("name=%s width=%d height=%d", codec.plName, int(codec.width), int(codec.height));
        codec.width = static_cast<unsigned short>(capability.width);
        codec.height = static_cast<unsigned short>(capability.height);
        Linef("GIPSViE_SetSendCodec for channelId=%d with width=%d height=%d", id, int(codec.width),
              int(codec.height));
        if (codecs->GIPSViE_SetSendCodec(id, codec) == -1)
            Linef("ERROR! GIPSViECodec()->GIPSViE_SetSendCodec %d", LastError(mAV));
        else
            Linef("name=%s width=%d height=%d", codec.plName, int(codec.width), int(codec.height));
    }
}

std::pair<int, int> VideoRenderImpl::GetRemoteVideoSize() {
    Line("VideoRenderImpl::GetRemoteVideoSize");
    // GetBaseRect takes a size below 1 as unknown and uses the whole context size instead.
    return {0, 0};
}

// Fits the picture into the context rectangle, centred and with its proportions kept. A 640 x 480
// picture in a 1000 x 600 context gives ratio 1.33 against 1.67, so it becomes 800 x 600 with x =
// 100. In a 640 x 600 context the width limits it: 640 x 480 with y = 60.
RenderRect VideoRenderImpl::GetBaseRect() {
    const RenderRect c = GetContextRect();
    // A context side of zero or nearly zero gives an empty rectangle, before anything is divided
    // by the height.
    if ((c.width >= 0 && c.width <= 0.0001f) || (c.height >= 0 && c.height <= 0.0001f)) return {};
    auto [w, h] = GetSizeForResolution(GetVideoSize());
    // With any remote render present, the remote picture's size decides the shape instead of the
    // camera's.
    if (IsAvailableRemoteRenders()) {
        std::tie(w, h) = GetRemoteVideoSize();
        if (w < 1 || h < 1) {
            w = int(c.width);
            h = int(c.height);
        }
    }
    // A zero height is possible, for example when a context height below 1 is cut to an integer.
    // The huge ratio then avoids dividing by zero and leads to the width-limited branch.
    const float ratio = h > 0 ? float(w) / float(h) : std::numeric_limits<float>::max();
    const float contextRatio = c.width / c.height;
    if (contextRatio >= ratio) {
        const float width = ratio * c.height;
        return {(c.width - width) * 0.5f, 0, width, c.height};
    }
    const float height = c.width / ratio;
    return {0, (c.height - height) * 0.5f, c.width, height};
}

// ---- Left to the layer render ----

void VideoRenderImpl::UpdateChannelRenders() {}
// Called after starts, stops and mix changes, in the callers shown outside mOpLock and mMutex.
void VideoRenderImpl::AsyncUpdateChannelRenders() {}
void VideoRenderImpl::SetButtonsVisible(bool) {}
bool VideoRenderImpl::GetButtonsVisible() {
    return false;
}
void VideoRenderImpl::FrameSizeChange(int, unsigned, unsigned) {}
void VideoRenderImpl::SetAvailableControls(std::string) {}
std::string VideoRenderImpl::GetAvailableControls() {
    return "";
}
std::string VideoRenderImpl::AddMenuItem(std::string, int) {
    return "";
}
void VideoRenderImpl::DelMenuItem(std::string) {}
void VideoRenderImpl::SetVideoTimeoutImage(int, const std::string&, const std::string&) {}
void VideoRenderImpl::SetVolume(int) {}
void VideoRenderImpl::onMouseDown(RenderPoint) {}
void VideoRenderImpl::onMouseUp(RenderPoint) {}
void VideoRenderImpl::onMouseMoved(RenderPoint) {}
void VideoRenderImpl::onMouseEntered(RenderPoint) {}
void VideoRenderImpl::onMouseExited(RenderPoint) {}
void VideoRenderImpl::onShowMenu(RenderPoint) {}
void VideoRenderImpl::onKeyDown(int) {}
void VideoRenderImpl::onKeyUp(int) {}

}  // namespace quorvant::avcore
