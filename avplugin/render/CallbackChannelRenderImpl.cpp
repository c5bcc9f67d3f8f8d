/*
 * Feeds one render id's picture from the engine to the layer that shows it. A size change is
 * stored, then handed to the layer and the render; each frame is converted at the stored size, and
 * a converted frame leads to a redraw task on the main loop. The size, the weak layer pointer and
 * the refusal state are shared under one lock.
 */
#include "CallbackChannelRenderImpl.h"

#include <cstdio>
#include <limits>

#include "IVideoRender.h"
#include "IceLog.h"
#include "MainRunLoop.h"
#include "OpenGLRenderLayer.h"
#include "WindowSystem.h"

namespace quorvant::avcore {

namespace {
const char* const kTag = "plugin";

template <typename... Args>
void logf(const char* format, Args... args) {
    // A longer message is cut at 199 characters; snprintf still ends it with a null.
    char line[200];
    std::snprintf(line, sizeof line, format, args...);
    IceLog::Instance().I(kTag, line);
}
// Sizes come from the peer's stream: a side an int cannot hold gives the layer no picture (and its
// frames are refused).
int LayerSide(unsigned side) {
    // With a 32-bit int, a side of 3000000000 exceeds 2147483647 and becomes 0, which DeliverFrame
    // counts as a refusal.
    return side > unsigned(std::numeric_limits<int>::max()) ? 0 : int(side);
}
}  // namespace

CallbackChannelRenderImpl::CallbackChannelRenderImpl(int renderId, IVideoRender* render)
    : mRenderId(renderId), mRender(render) {
    IceLog::Instance().I(kTag, "CallbackChannelRenderImpl::CallbackChannelRenderImpl");
}

CallbackChannelRenderImpl::~CallbackChannelRenderImpl() {
    IceLog::Instance().I(kTag, "CallbackChannelRenderImpl::~CallbackChannelRenderImpl");
}

void CallbackChannelRenderImpl::SetOpenGLLayer(const std::shared_ptr<OpenGLRenderLayer>& layer) {
    std::lock_guard<std::recursive_mutex> guard(mSizeLock);
    mLayer = layer;
    // A layer set after the size is known must get it here: the engine repeating the same size
    // returns early from FrameSizeChange and would not reach it.
    if (layer) layer->setFrameSize(int(mFrameWidth), int(mFrameHeight));
}

std::shared_ptr<OpenGLRenderLayer> CallbackChannelRenderImpl::GetOpenGLLayer() {
    std::lock_guard<std::recursive_mutex> guard(mSizeLock);
    return mLayer.lock();
}

int CallbackChannelRenderImpl::FrameSizeChange(unsigned int width, unsigned int height, unsigned int) {
    logf("CallbackChannelRenderImpl::FrameSizeChange: renderId=%d width=%u height=%u", mRenderId, width,
         height);
    std::lock_guard<std::recursive_mutex> guard(mSizeLock);
    if (width == mFrameWidth && height == mFrameHeight) return 0;
    IceLog::Instance().I(kTag, "CallbackChannelRenderImpl::FrameSizeChange: change");
    mFrameWidth = width;
    mFrameHeight = height;
    // Lets the new size log its own first refusal; the count in mRefused runs on.
    mRefusalLogged = false;
    if (auto layer = mLayer.lock()) layer->setFrameSize(LayerSide(width), LayerSide(height));
    if (mRender) mRender->FrameSizeChange(mRenderId, width, height);
    return 0;
}

int CallbackChannelRenderImpl::DeliverFrame(unsigned char* buffer, int bufferSize) {
    std::shared_ptr<OpenGLRenderLayer> layer;
    unsigned width, height;
    {
        // Only the copying is locked, so a size change need not wait for a conversion. The shared
        // pointer keeps the layer alive until this call ends.
        std::lock_guard<std::recursive_mutex> guard(mSizeLock);
        layer = mLayer.lock();
        width = mFrameWidth;
        height = mFrameHeight;
    }
    if (!layer) return 0;
    if (width && height) {
        // A negative length becomes 0 rather than a huge unsigned size.
        std::size_t size = bufferSize > 0 ? std::size_t(bufferSize) : 0;
        if (!LayerSide(width) || !LayerSide(height) ||
            !layer->deliverI420(buffer, size, int(width), int(height))) {
            bool first;
            {
                std::lock_guard<std::recursive_mutex> guard(mSizeLock);
                ++mRefused;
                first = !mRefusalLogged;
                mRefusalLogged = true;
            }
            // One line per refused size, not one per frame.
            if (first)
                logf("CallbackChannelRenderImpl::DeliverFrame: renderId=%d frame %ux%u of %d bytes refused",
                     mRenderId, width, height, bufferSize);
            return 0;
        }
    }
    layer->setShowTimeoutImage(false);
    if (layer->claimRedrawRequest()) {
        std::weak_ptr<OpenGLRenderLayer> weak = layer;
        kv::appkit::MainRunLoop::main().post(
            [weak] {
                if (auto target = weak.lock()) {
                    // The claim is given back first, so a frame arriving from here on can post its
                    // own redraw.
                    target->redrawRequestDone();
                    target->setNeedsDisplay();
                }
            },
            kv::gfx::WindowSystem::taskOwner());
    }
    return 0;
}

unsigned CallbackChannelRenderImpl::RefusedFrames() const {
    std::lock_guard<std::recursive_mutex> guard(mSizeLock);
    return mRefused;
}

}  // namespace quorvant::avcore
