// A layer whose content is drawn with OpenGL. At each composition after setNeedsDisplay the
// compositor asks canDrawInGLContext and, when it answers true, calls drawInGLContext with the
// layer's own frame buffer bound: the viewport covers the layer (normalised coordinates -1..1 span
// it, y up), every matrix is the identity, the clear colour is transparent black, blending and
// texturing are off. What was drawn last stays the layer's content until it draws again (stretched
// when the layer changes size); before its first drawing only the background shows. A border, when
// set, is drawn above the content.
//
// Threads: both hooks run on the main thread during composition with the context current; they must
// not change the layer tree. Anything else follows Layer's rules.
#pragma once

#include "GlContext.h"
#include "Layer.h"

namespace kv::gfx {

class OpenGLLayer : public Layer {
  public:
    // layerTime: seconds on the compositor's clock. By default a layer can always draw.
    virtual bool canDrawInGLContext(GlContext& context, double layerTime) { return true; }
    // By default clears the layer to transparent black.
    virtual void drawInGLContext(GlContext& context, double layerTime);

    bool isPlainBox() const override { return false; }
};

}  // namespace kv::gfx
