// Draws a layer tree with OpenGL (on its own surfaceless context) and reads the picture back.
//
// The root fills the picture, whatever its frame's origin; the picture is the root's size rounded
// up to whole pixels. Layers are drawn back to front: a layer's background, its content, its border,
// then its sublayers in order; hidden layers and everything under them are left out; opacity
// multiplies down the tree. Sublayers are not clipped to their superlayer. Bitmaps of layers whose
// looks did not change are kept between compositions.
//
// Threads: one thread uses a compositor, the main thread for windows; compose makes its context
// current on that thread.
#pragma once

#include <cstdint>
#include <memory>

#include "GlContext.h"
#include "Image.h"
#include "Layer.h"

namespace kv::gfx {

class Compositor {
  public:
    // Throws std::runtime_error when OpenGL is not available.
    Compositor();
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    Image compose(Layer& root);
    // The same into an existing image (resized when needed), so that a steady stream of frames
    // allocates nothing.
    void compose(Layer& root, Image& into);

    GlContext& context();

    struct Stats {
        int layersDrawn = 0;      // layers whose looks were drawn
        int bitmapsRendered = 0;  // of those, bitmaps drawn anew with the canvas
        int glLayersDrawn = 0;    // OpenGL layers whose hooks drew
    };
    Stats lastStats() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kv::gfx
