/*
 * Draws a layer tree into an off-screen OpenGL frame buffer and reads the result back into an
 * image. compose makes the context current, starts a new pass, walks the tree with parents painted
 * before their children, and then drops cached textures the walk did not touch. Plain boxes become
 * coloured quads, OpenGL layers draw into targets of their own, and other layers are painted by a
 * Canvas into a bitmap that is kept as a texture until it goes stale. Both caches are keyed by
 * layer id, and colours are blended premultiplied.
 */
#include "Compositor.h"

// Must come before the GL headers, which declare the frame buffer functions when it is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "Canvas.h"
#include "GfxLog.h"
#include "OpenGLLayer.h"

namespace kv::gfx {
namespace {

// Bitmaps larger than this on either side are not drawn: no layer of ours comes near it, and a
// runaway frame must not take the machine's memory.
constexpr int kMaxSide = 8192;

// Rounds up but forgives an excess below a millionth: 100.0000001 gives 100, while 100.2 gives
// 101. Negative extents give 0 and large ones stop at kMaxSide.
int pixels(double extent) {
    return std::clamp(int(std::ceil(extent - 1e-6)), 0, kMaxSide);
}

// The OpenGL objects are freed by release, which needs the context to be current; the owner calls
// it before dropping a Target.
struct Target {
    GLuint fbo = 0;
    GLuint texture = 0;
    int width = 0;
    int height = 0;

    // Keeps the contents when the size is unchanged, otherwise makes a new, cleared texture. A new
    // one is left with its frame buffer bound and the clear colour changed, so callers bind the
    // frame buffer they need afterwards.
    void resize(int w, int h) {
        if (w == width && h == height && fbo) return;
        release();
        width = w;
        height = h;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            throw std::runtime_error("OpenGL frame buffer incomplete");
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    void release() {
        if (fbo) glDeleteFramebuffers(1, &fbo);
        if (texture) glDeleteTextures(1, &texture);
        fbo = texture = 0;
        width = height = 0;
    }
};

struct CachedBitmap {
    std::uint64_t version = 0;
    GLuint texture = 0;
    int width = 0;
    int height = 0;
    // The number of the last pass that used this entry; forgetUnseen removes entries whose number
    // is not the current one.
    std::uint64_t seen = 0;
};

struct GlLayerContent {
    Target target;
    bool drawn = false;
    std::uint64_t seen = 0;
};

void setCompositionState(int width, int height) {
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // One unit is one pixel and y grows upward, so layer coordinates can be used as they are.
    glOrtho(0, width, 0, height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_LINE_SMOOTH);
    glDisable(GL_TEXTURE_RECTANGLE);
    glEnable(GL_BLEND);
    // Every colour here is premultiplied by its alpha.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
}

// The state an OpenGL layer's hooks start from.
void setLayerHookState(int width, int height) {
    glViewport(0, 0, width, height);
    for (GLenum m : {GL_PROJECTION, GL_MODELVIEW, GL_TEXTURE}) {
        glMatrixMode(m);
        glLoadIdentity();
    }
    glMatrixMode(GL_MODELVIEW);
    glDisable(GL_BLEND);
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_TEXTURE_RECTANGLE);
    glBindTexture(GL_TEXTURE_2D, 0);
    glClearColor(0, 0, 0, 0);
    glColor4f(1, 1, 1, 1);
    glLineWidth(1);
}

// flipT is for textures whose first row is the top one, such as uploaded images. A texture drawn
// through a frame buffer has its bottom row first and needs no flip.
void quad(const Rect& r, bool textured, bool flipT) {
    double t0 = flipT ? 1 : 0, t1 = flipT ? 0 : 1;
    glBegin(GL_QUADS);
    if (textured) glTexCoord2d(0, t0);
    glVertex2d(r.minX(), r.minY());
    if (textured) glTexCoord2d(1, t0);
    glVertex2d(r.maxX(), r.minY());
    if (textured) glTexCoord2d(1, t1);
    glVertex2d(r.maxX(), r.maxY());
    if (textured) glTexCoord2d(0, t1);
    glVertex2d(r.minX(), r.maxY());
    glEnd();
}

void solid(const Rect& r, const Color& c, double opacity) {
    double a = c.alpha * opacity;
    glColor4d(c.red * a, c.green * a, c.blue * a, a);
    quad(r, false, false);
}

void textured(const Rect& r, GLuint texture, double opacity, bool rowsFromTop) {
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The texels are premultiplied already, so opacity has to scale colour and alpha alike.
    glColor4d(opacity, opacity, opacity, opacity);
    quad(r, true, rowsFromTop);
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
}

}  // namespace

struct Compositor::Impl {
    GlContext context;
    Target frame;
    std::unordered_map<std::uint64_t, CachedBitmap> bitmaps;
    std::unordered_map<std::uint64_t, GlLayerContent> glContents;
    std::uint64_t pass = 0;
    Stats stats;
    Image scratch;
    std::vector<std::uint8_t> rowSwap;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    ~Impl() {
        try {
            // The textures and frame buffers belong to this context, which must be current while
            // they are deleted. An exception leaving a destructor would end the program, so it is
            // logged instead.
            context.makeCurrent();
            frame.release();
            for (auto& [id, b] : bitmaps) glDeleteTextures(1, &b.texture);
            for (auto& [id, g] : glContents) g.target.release();
            context.doneCurrent();
        } catch (const std::exception& e) {
            GfxLog::error(std::string("compositor teardown: ") + e.what());
        }
    }

    double layerTime() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    void drawTree(Layer& layer, Point origin, double parentOpacity);
    void drawBitmap(Layer& layer, const Rect& at, double opacity);
    void drawGlLayer(OpenGLLayer& layer, const Rect& at, double opacity);
    void drawBorder(Layer& layer, const Rect& at, double opacity);
    void forgetUnseen();
};

// origin is the layer's bottom-left corner in the frame, and a child's frame is relative to its
// parent. Opacities multiply down the tree: 0.5 inside 0.5 gives 0.25.
void Compositor::Impl::drawTree(Layer& layer, Point origin, double parentOpacity) {
    // Returning early skips the children too. Their bitmaps go unseen in this pass, are dropped by
    // forgetUnseen and are rendered again when the layers reappear.
    if (layer.isHidden()) return;
    double opacity = parentOpacity * layer.opacity();
    if (opacity <= 0) return;
    Rect at{origin.x, origin.y, layer.frame().width, layer.frame().height};
    if (auto* gl = dynamic_cast<OpenGLLayer*>(&layer)) {
        drawGlLayer(*gl, at, opacity);
    } else if (layer.isPlainBox()) {
        if (layer.backgroundColor() && !at.isEmpty()) {
            solid(at, *layer.backgroundColor(), opacity);
            ++stats.layersDrawn;
        }
    } else {
        drawBitmap(layer, at, opacity);
    }
    layer.clearNeedsDisplay();
    // A copy: the list is not to change while it is walked, whatever a hook does.
    auto subs = layer.sublayers();
    for (auto& sub : subs) drawTree(*sub, {origin.x + sub->frame().x, origin.y + sub->frame().y}, opacity);
}

void Compositor::Impl::drawBitmap(Layer& layer, const Rect& at, double opacity) {
    int w = pixels(at.width), h = pixels(at.height);
    if (w == 0 || h == 0) return;
    // A new entry has size 0, so the comparison below fails for a layer met for the first time and
    // its bitmap is rendered.
    CachedBitmap& cached = bitmaps[layer.id()];
    cached.seen = pass;
    if (cached.version != layer.appearanceVersion() || cached.width != w || cached.height != h ||
        layer.needsDisplay()) {
        if (scratch.width() != w || scratch.height() != h) scratch = Image(w, h);
        {
            // The inner scope ends the canvas, whose destructor flushes the drawing, before the
            // pixels are uploaded.
            Canvas canvas(scratch);
            // The bitmap covers whole pixels; the layer is drawn at its own size from the bottom.
            layer.renderAppearance(canvas);
        }
        if (!cached.texture) glGenTextures(1, &cached.texture);
        glBindTexture(GL_TEXTURE_2D, cached.texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Set here because an OpenGL layer's hooks may have left other values. Rows are then read
        // as w * 4 bytes without gaps.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, scratch.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        cached.version = layer.appearanceVersion();
        cached.width = w;
        cached.height = h;
        ++stats.bitmapsRendered;
    }
    // The bitmap's whole pixels, anchored at the layer's bottom-left corner.
    Rect quadRect{at.x, at.y, double(w), double(h)};
    textured(quadRect, cached.texture, opacity, true);
    ++stats.layersDrawn;
}

// The background goes into the frame first, then the layer's own picture, then the border on top.
// The hooks run while the layer needs display; in other passes the stored texture is drawn again.
void Compositor::Impl::drawGlLayer(OpenGLLayer& layer, const Rect& at, double opacity) {
    if (layer.backgroundColor() && !at.isEmpty()) solid(at, *layer.backgroundColor(), opacity);
    int w = pixels(at.width), h = pixels(at.height);
    GlLayerContent& content = glContents[layer.id()];
    content.seen = pass;
    if (layer.needsDisplay() && w > 0 && h > 0) {
        content.target.resize(w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, content.target.fbo);
        setLayerHookState(w, h);
        double time = layerTime();
        if (layer.canDrawInGLContext(context, time)) {
            // Set a second time, since canDrawInGLContext may have changed the state.
            setLayerHookState(w, h);
            layer.drawInGLContext(context, time);
            content.drawn = true;
            ++stats.glLayersDrawn;
        }
        // The hooks worked on the layer's own target with their own state. Without the return to
        // the frame and its projection, the rest of the tree would be drawn in the wrong place.
        glBindFramebuffer(GL_FRAMEBUFFER, frame.fbo);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        setCompositionState(frame.width, frame.height);
    }
    if (content.drawn && !at.isEmpty()) textured(at, content.target.texture, opacity, false);
    drawBorder(layer, at, opacity);
    ++stats.layersDrawn;
}

void Compositor::Impl::drawBorder(Layer& layer, const Rect& at, double opacity) {
    double b = layer.borderWidth();
    if (b <= 0 || at.isEmpty()) return;
    Color c = layer.borderColor();
    solid({at.x, at.y, at.width, b}, c, opacity);
    solid({at.x, at.maxY() - b, at.width, b}, c, opacity);
    // The side strips leave out the corners, which a translucent colour would otherwise blend
    // twice. A layer 100 by 50 with a border of 2 gets sides 46 high.
    solid({at.x, at.y + b, b, at.height - 2 * b}, c, opacity);
    solid({at.maxX() - b, at.y + b, b, at.height - 2 * b}, c, opacity);
}

// Has to run after the tree walk, which marks the entries in use, and while the context is
// current.
void Compositor::Impl::forgetUnseen() {
    for (auto it = bitmaps.begin(); it != bitmaps.end();) {
        if (it->second.seen != pass) {
            glDeleteTextures(1, &it->second.texture);
            it = bitmaps.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = glContents.begin(); it != glContents.end();) {
        if (it->second.seen != pass) {
            it->second.target.release();
            it = glContents.erase(it);
        } else {
            ++it;
        }
    }
}

Compositor::Compositor() : m_impl(std::make_unique<Impl>()) {}

Compositor::~Compositor() = default;

GlContext& Compositor::context() {
    return m_impl->context;
}

Compositor::Stats Compositor::lastStats() const {
    return m_impl->stats;
}

Image Compositor::compose(Layer& root) {
    Image image;
    compose(root, image);
    return image;
}

void Compositor::compose(Layer& root, Image& into) {
    Impl& d = *m_impl;
    d.context.makeCurrent();
    // Raised before the walk, so that marks left by earlier passes no longer count as seen.
    ++d.pass;
    d.stats = {};
    // At least 1 by 1, because a frame buffer attachment without size is incomplete.
    int w = std::max(1, pixels(root.frame().width)), h = std::max(1, pixels(root.frame().height));
    d.frame.resize(w, h);
    glBindFramebuffer(GL_FRAMEBUFFER, d.frame.fbo);
    setCompositionState(w, h);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    d.drawTree(root, {0, 0}, 1);
    d.forgetUnseen();
    // An image that already has the right size is reused, which saves an allocation when a caller
    // passes the same one for successive frames.
    if (into.width() != w || into.height() != h) into = Image(w, h);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // OpenGL's rows run from the bottom; the image's from the top.
    glReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, into.data());
    const std::size_t stride = std::size_t(into.stride());
    std::vector<std::uint8_t>& swap = d.rowSwap;
    swap.resize(stride);
    // Swaps rows from the outside in: with 5 rows, 0 and 4 change places, then 1 and 3, and row 2
    // stays.
    for (int top = 0, bottom = h - 1; top < bottom; ++top, --bottom) {
        std::uint8_t* a = into.data() + stride * std::size_t(top);
        std::uint8_t* b = into.data() + stride * std::size_t(bottom);
        std::memcpy(swap.data(), a, stride);
        std::memcpy(a, b, stride);
        std::memcpy(b, swap.data(), stride);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace kv::gfx
