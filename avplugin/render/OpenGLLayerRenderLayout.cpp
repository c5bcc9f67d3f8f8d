// The layer render's layout: the single view (camera only), the one-to-one view (one remote
// picture with the camera as a picture-in-picture) and the local conference view.
#include <cstdio>

#include "ButtonPanelLayer.h"
#include "ConferenceTimer.h"
#include "IceLog.h"
#include "OpenGLLayerRenderImpl.h"
#include "OpenGLRenderLayer.h"
#include "QvtVideoHelper.h"
#include "RenderLog.h"

namespace quorvant::avcore {

namespace {
// With both flags set, a layer's width and height follow a resize of its superlayer until the next
// layout sets the frame again.
constexpr unsigned kSizable = kv::gfx::kLayerWidthSizable | kv::gfx::kLayerHeightSizable;
// The camera picture in the one-to-one view: this far from the root's bottom-left corner, this share
// of the base width.
constexpr double kInsetMargin = 10;
constexpr double kInsetShare = 0.3;
// Stands in when the video size has no height, so the inset's height is never worked out by a
// division by zero.
constexpr float kDefaultRatio = 4.0f / 3.0f;

using renderlog::Line;
using renderlog::Linef;
}  // namespace

// Positions 0 to count - 1 are the remote pictures from left to right, and position == count is
// the camera, centred below them. y grows upwards. On a 640 x 480 base at the origin with count 2,
// the pictures are 320 x 240 at y = 240 - 42 = 198, so they end at 438, just under the panel band;
// the camera is 160 x 120 at (240, 40).
kv::gfx::Rect OpenGLLayerRenderImpl::GetCurvedLayerRectWithConferencePosition(int position, int count) {
    const kv::gfx::Rect b = ToGfxRect(GetBaseRect());
    const double x = b.x, y = b.y, w = b.width, h = b.height;
    if (position == count) return {x + 3 * w / 8, y + h / 12, w / 4, h / 4};
    if (count == 2 && position >= 0 && position < 2)
        return {x + position * w / 2, y + h / 2 - kPanelHeight, w / 2, h / 2};
    if (count == 3 && position >= 0 && position < 3)
        return {x + position * w / 3, y + 2 * h / 3 - kPanelHeight, w / 3, h / 3};
    // Picture positions for a count other than 2 or 3 get an empty rectangle; the camera's place
    // above works for every count.
    return {0, 0, 0, 0};
}

// Picks the view from the current state on each call, so it can be run again after any change. The
// layout steps use the root and camera layers without a check of their own, so both must exist
// before one is called.
void OpenGLLayerRenderImpl::UpdateChannelRenders() {
    Line("OpenGLLayerRenderImpl::UpdateChannelRenders");
    if (!mRootLayer) {
        Line("RootLayer is not initialized. return");
        return;
    }
    if (!mLocalRenderLayer) {
        Line("LocalRenderLayer is not initialized. return");
        return;
    }
    // Done ahead of the choice of view, because two of the paths below return early and the panel
    // must follow the root's size on those too.
    if (mButtonPanel) mButtonPanel->setFrame(PanelBand(*mRootLayer));
    const kv::gfx::Rect base = ToGfxRect(GetBaseRect());
    Linef("BaseRect: (%d,%d)", int(base.width), int(base.height));
    if (mRemoteLayers.empty()) {
        LayoutSingle(base);
        return;
    }
    if (!IsInConference()) {
        LayoutOneToOne(base);
    } else {
        Line("OpenGLLayerRenderImpl::UpdateChannelRenders Conference");
        const std::vector<int> mixIds = MixRenderIds();
        // One member is no conference picture yet: the layout stays as it was.
        if (mixIds.size() == 1) return;
        LayoutConference(base, mixIds);
    }
    // The task may run after the render has changed, so it looks at the root layer again.
    PostToMain([](OpenGLLayerRenderImpl& render) {
        if (render.mRootLayer) render.mRootLayer->setNeedsDisplay();
    });
}

void OpenGLLayerRenderImpl::LayoutSingle(const kv::gfx::Rect& base) {
    mLocalRenderLayer->setNeedsDisplayOnBoundsChange(false);
    mLocalRenderLayer->setFrame(base);
    mLocalRenderLayer->setAutoresizingMask(kSizable);
    // Undoes the border that the one-to-one view draws round the inset.
    mLocalRenderLayer->setBorderWidth(0);
    // The one-to-one view hides the camera while the peer sends its own conference picture; with
    // the peer gone the camera shows again.
    mLocalRenderLayer->setHidden(false);
}

void OpenGLLayerRenderImpl::LayoutOneToOne(const kv::gfx::Rect& base) {
    Line("OpenGLLayerRenderImpl::UpdateChannelRenders No conference");
    // The map is ordered by id, so with several remote layers outside a conference the one with
    // the highest id is shown: of 3 and 7, it is 7.
    if (const std::shared_ptr<OpenGLRenderLayer> remote = mRemoteLayers.rbegin()->second) {
        remote->setNeedsDisplayOnBoundsChange(false);
        remote->setFrame(base);
        remote->setAutoresizingMask(kSizable);
        // A conference layout takes out of the tree the layers that are not in the mix, so the
        // layer may have to go back in, below the camera so that the inset stays visible.
        if (!remote->superlayer()) {
            mRootLayer->insertSublayerBelow(remote, mLocalRenderLayer.get());
            // The compositor forgets the picture of a layer outside the tree; draw it again rather
            // than wait for the stream's next frame.
            remote->setNeedsDisplay();
        }
        // Reverses the hideTimer(true) of the conference view.
        remote->hideTimer(false);
        remote->updateTimerFrame();
    }
    const auto [width, height] = GetSizeForResolution(GetVideoSize());
    const float ratio = height > 0 ? float(width) / float(height) : kDefaultRatio;
    const double insetWidth = kInsetShare * base.width;
    mLocalRenderLayer->setNeedsDisplayOnBoundsChange(false);
    // The height follows the camera's own proportions: a base 640 wide gives an inset 192 wide,
    // and 144 high at 4:3.
    mLocalRenderLayer->setFrame({kInsetMargin, kInsetMargin, insetWidth, insetWidth / ratio});
    mLocalRenderLayer->setAutoresizingMask(kSizable);
    mLocalRenderLayer->setBorderWidth(1);
    mLocalRenderLayer->setHidden(IsRemoteConference());
    RemoveConferenceClock();
}

void OpenGLLayerRenderImpl::LayoutConference(const kv::gfx::Rect& base, const std::vector<int>& mixIds) {
    Linef("Renders count=%zu", mRemoteLayers.size());
    // Every remote layer leaves the tree first and only the mixed ones return below, so a stream
    // that left the mix disappears while mRemoteLayers still keeps its layer.
    for (auto& entry : mRemoteLayers) {
        if (entry.second) entry.second->removeFromSuperlayer();
        mRootLayer->setNeedsDisplay();
    }
    const int count = int(mixIds.size());
    Linef("numMixRemoteRenders=%d", count);
    int position = 0;
    for (int id : mixIds) {
        const std::shared_ptr<OpenGLRenderLayer> layer = RemoteLayer(id);
        // An id without a layer takes no position, so the pictures that are there fill the places
        // from the left without a gap.
        if (!layer) continue;
        Linef("Insert sublayer with id=%d", id);
        mRootLayer->insertSublayerBelow(layer, mLocalRenderLayer.get());
        const kv::gfx::Rect rect = GetCurvedLayerRectWithConferencePosition(position, count);
        Linef("Conference render id=%d rect=(%d,%d,%d,%d)", id, int(rect.x), int(rect.y), int(rect.width),
              int(rect.height));
        layer->setFrame(rect);
        layer->setDrawMode(OpenGLRenderLayer::GetDrawModeWithConfParams(unsigned(position), unsigned(count)));
        layer->hideTimer(true);
        layer->setHidden(false);
        layer->setNeedsDisplay();
        mRootLayer->setNeedsDisplay();
        ++position;
    }
    // Once each mixed id has had its layer placed, position equals count, which selects the
    // camera's rectangle.
    mLocalRenderLayer->setFrame(GetCurvedLayerRectWithConferencePosition(position, count));
    mLocalRenderLayer->setHidden(false);
    // The clock is made and started once per conference; later layouts only move it, so a change
    // of members does not restart it.
    if (!mConferenceTimer) {
        mConferenceTimer = std::make_shared<ConferenceTimer>();
        mConferenceTimer->init();
        mConferenceTimer->setAutoresizingMask(kSizable);
        mRootLayer->addSublayer(mConferenceTimer);
        mConferenceTimer->startTimer();
    }
    mConferenceTimer->setFrame({base.x + (base.width - kConferenceClockWidth) * 0.5, base.y,
                                kConferenceClockWidth, kConferenceClockHeight});
}

// The one-to-one layout calls this each time, with or without a clock. Clearing the pointer is
// what makes the next conference layout create and start a new one.
void OpenGLLayerRenderImpl::RemoveConferenceClock() {
    if (!mConferenceTimer) return;
    mConferenceTimer->stopTimer();
    mConferenceTimer->removeFromSuperlayer();
    mConferenceTimer.reset();
}

}  // namespace quorvant::avcore
