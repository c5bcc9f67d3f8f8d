// Textures made from pixel buffers for drawing with OpenGL: each is a rectangle texture
// (GL_TEXTURE_RECTANGLE), addressed in pixels, whose first row is the buffer's first (top) row.
//
// Threads: textures are made while their context is current (the video layers make them in their
// can-draw hook, on the main thread). A texture may be released on any thread; the name is deleted
// when its context is next current.
#pragma once

#include <memory>

#include "GlContext.h"
#include "PixelBuffer.h"

namespace kv::gfx {

class GlTexture {
  public:
    ~GlTexture();
    GlTexture(const GlTexture&) = delete;
    GlTexture& operator=(const GlTexture&) = delete;

    unsigned target() const { return m_target; }  // GL_TEXTURE_RECTANGLE
    unsigned name() const { return m_name; }
    int width() const { return m_width; }
    int height() const { return m_height; }

  private:
    friend class TextureCache;
    GlTexture(std::shared_ptr<GlContextState> state, unsigned name, int width, int height);

    std::shared_ptr<GlContextState> m_state;
    unsigned m_target;
    unsigned m_name;
    int m_width;
    int m_height;
};

class TextureCache {
  public:
    // The context must be current whenever createTexture is called.
    explicit TextureCache(GlContext& context) : m_context(context) {}

    // Uploads the buffer; null (logged) for an invalid buffer or when OpenGL refuses.
    std::shared_ptr<GlTexture> createTexture(const PixelBuffer& buffer);

  private:
    GlContext& m_context;  // borrowed
};

}  // namespace kv::gfx
