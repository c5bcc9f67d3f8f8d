#include "VideoRenderFactory.h"

#include <mutex>

#include "OpenGLLayerRenderImpl.h"

namespace quorvant::avcore {

namespace {
// Tests install and remove factories from their own threads; the plug-in only from the main thread.
std::mutex g_lock;
VideoRenderFactory& Factory() {
    // The layer render until someone installs another (tests do).
    static VideoRenderFactory factory = &OpenGLLayerRenderImpl::MakeRender;
    return factory;
}
}  // namespace

void SetVideoRenderFactory(VideoRenderFactory factory) {
    std::lock_guard<std::mutex> guard(g_lock);
    Factory() = std::move(factory);
}

bool HasVideoRenderFactory() {
    std::lock_guard<std::mutex> guard(g_lock);
    return static_cast<bool>(Factory());
}

IVideoRender* MakeVideoRender(void** rootLayer) {
    VideoRenderFactory factory;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        factory = Factory();
    }
    if (rootLayer) *rootLayer = nullptr;
    return factory ? factory(rootLayer) : nullptr;
}

}  // namespace quorvant::avcore
