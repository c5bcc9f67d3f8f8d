/*
 * Supplies the default drawing: the bound frame buffer is cleared.
 */
#include "OpenGLLayer.h"

#include <GL/gl.h>

namespace kv::gfx {

void OpenGLLayer::drawInGLContext(GlContext&, double) {
    glClear(GL_COLOR_BUFFER_BIT);
}

}  // namespace kv::gfx
