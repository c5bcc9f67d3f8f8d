// An OpenGL compatibility-profile context on EGL without any surface (Mesa's surfaceless platform),
// so that pictures are drawn with OpenGL on a machine with no display at all. It draws into frame
// buffer objects only.
//
// Threads: a context is current on at most one thread at a time; the compositor uses its contexts on
// the main thread. The EGL display behind all contexts is opened by the first context and closed
// with the last.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::gfx {

class EglDisplay;
struct GlContextState;

struct GlContextState {
    std::mutex lock;
    void* context = nullptr;  // EGLContext; null once the context has gone
    std::vector<unsigned> texturesToDelete;
};

class GlContext {
  public:
    // Throws std::runtime_error with EGL's reason when no context can be made.
    GlContext();
    ~GlContext();
    GlContext(const GlContext&) = delete;
    GlContext& operator=(const GlContext&) = delete;

    // Makes the context current on the calling thread (without a surface); throws on failure.
    void makeCurrent();
    // Leaves no context current on the calling thread.
    void doneCurrent();
    bool isCurrent() const;

    // "renderer / version" as OpenGL reports them, for logs and benchmarks.
    std::string describe();

    // For objects that outlive their moment on the drawing thread (textures released by a layer that
    // goes on another thread): the name is deleted at once when this context is current on the
    // calling thread, else at the next makeCurrent. Harmless after the context has gone.
    std::shared_ptr<GlContextState> state() const { return m_state; }
    static void releaseTexture(const std::shared_ptr<GlContextState>& state, unsigned name);

  private:
    void deletePending();

    std::shared_ptr<EglDisplay> m_display;
    void* m_context = nullptr;  // EGLContext
    std::shared_ptr<GlContextState> m_state;
};

}  // namespace kv::gfx
