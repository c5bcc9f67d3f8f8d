#pragma once

// How the plug-in instance and the video home make the process's render without naming the render
// classes: the render library (or a test) installs a factory, the two callers ask for a render
// through it. The layer render (OpenGLLayerRenderImpl) is installed from the start; without a
// factory (one removed) no render is made and video shows nowhere.
//
// Threads: main thread. Ownership: the caller owns the returned render (the video home deletes it);
// the root layer belongs to the render and stays valid while the render lives.

#include <functional>

#include "IVideoRender.h"

namespace quorvant::avcore {

// Makes a render on a new root layer (640 x 480, opaque black). When `rootLayer` is not null it
// receives the layer, which the plug-in instance hands to the browser; a null `rootLayer` asks for
// a detached layer that no page shows (video then shows only in the window mode).
using VideoRenderFactory = std::function<IVideoRender*(void** rootLayer)>;

// Replaces the factory; an empty function removes it.
void SetVideoRenderFactory(VideoRenderFactory factory);
bool HasVideoRenderFactory();
// Null when no factory is installed or the factory made none; the factory's exceptions propagate.
IVideoRender* MakeVideoRender(void** rootLayer);

}  // namespace quorvant::avcore
