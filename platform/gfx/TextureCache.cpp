/*
 * Uploads a pixel buffer into a new rectangle texture and wraps its name in a shared GlTexture.
 * The texture keeps the context's shared state, so its destructor can hand the name back for
 * deletion without the cache. The unpack row length and the texture binding are put back to 0
 * after the upload.
 */
#include "TextureCache.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include "GfxLog.h"

namespace kv::gfx {

GlTexture::GlTexture(std::shared_ptr<GlContextState> state, unsigned name, int width, int height)
    : m_state(std::move(state)),
      m_target(GL_TEXTURE_RECTANGLE),
      m_name(name),
      m_width(width),
      m_height(height) {}

GlTexture::~GlTexture() {
    GlContext::releaseTexture(m_state, m_name);
}

std::shared_ptr<GlTexture> TextureCache::createTexture(const PixelBuffer& buffer) {
    if (!buffer.isValid() || buffer.bytesPerRow() % 4 != 0) {
        GfxLog::error("texture refused: invalid pixel buffer");
        return nullptr;
    }
    if (!m_context.isCurrent()) {
        GfxLog::error("texture refused: its OpenGL context is not current");
        return nullptr;
    }
    // Empties errors left by earlier calls, so that the check after the upload reports this
    // texture's errors alone.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_RECTANGLE, name);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Counted in pixels, not bytes: a buffer 250 wide with 1024 bytes per row gives 256, and the 6
    // padding pixels are skipped. This is why a stride that isn't a multiple of 4 is refused
    // above.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, buffer.bytesPerRow() / 4);
    // Bytes A, R, G, B read as one 32-bit word on this little-endian machine put B in the top byte:
    // that is GL_BGRA with the 8_8_8_8 packing. Bytes B, G, R, A are plain GL_BGRA bytes.
    GLenum type = buffer.format() == PixelFormat::ARGB32 ? GL_UNSIGNED_INT_8_8_8_8 : GL_UNSIGNED_BYTE;
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, buffer.width(), buffer.height(), 0, GL_BGRA, type,
                 buffer.data());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        // No GlTexture owns the name yet, so it must be deleted here or it would leak.
        glDeleteTextures(1, &name);
        GfxLog::error("texture refused by OpenGL: error " + std::to_string(error));
        return nullptr;
    }
    return std::shared_ptr<GlTexture>(
        new GlTexture(m_context.state(), name, buffer.width(), buffer.height()));
}

}  // namespace kv::gfx
