#pragma once

// The video engine's external renderer of one render id (the camera's capture id or a remote
// stream's channel or CSRC render id): it converts every I420 frame into the buffer of the layer that
// shows the picture and asks the main thread to redraw that layer, and passes size changes on to the
// layer and to the render, which refits the layout.
//
// Threads: the engine's render thread calls FrameSizeChange and DeliverFrame; the main thread makes
// the object and sets its layer before registering it. The layer is held weakly: a layer that the
// render has released is never touched, and at most one redraw per layer waits on the main thread.

#include <memory>
#include <mutex>

#include "GIPSVideoEngine.h"

namespace quorvant::avcore {

class IVideoRender;
class OpenGLRenderLayer;

class CallbackChannelRenderImpl : public GIPSViEExternalRenderer {
  public:
    // `render` (borrowed, may be null) is told of size changes; it outlives this object, which it
    // removes from the engine before freeing.
    explicit CallbackChannelRenderImpl(int renderId, IVideoRender* render = nullptr);
    ~CallbackChannelRenderImpl() override;

    int GetRenderId() const { return mRenderId; }
    // Gives the layer the current frame size.
    void SetOpenGLLayer(const std::shared_ptr<OpenGLRenderLayer>& layer);
    std::shared_ptr<OpenGLRenderLayer> GetOpenGLLayer();

    int FrameSizeChange(unsigned int width, unsigned int height, unsigned int numberOfStreams) override;
    int DeliverFrame(unsigned char* buffer, int bufferSize) override;

    // Frames that could not be shown (short data or a size beyond the layer's buffer).
    unsigned RefusedFrames() const;

  private:
    const int mRenderId;
    IVideoRender* const mRender;
    mutable std::recursive_mutex mSizeLock;  // guards everything below
    unsigned int mFrameWidth = 0;
    unsigned int mFrameHeight = 0;
    std::weak_ptr<OpenGLRenderLayer> mLayer;
    unsigned mRefused = 0;
    bool mRefusalLogged = false;
};

}  // namespace quorvant::avcore
