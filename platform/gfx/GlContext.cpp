/*
 * Creates an OpenGL context that is made current without a surface, and deletes textures on behalf
 * of owners on other threads. Those owners hold the shared state rather than the context:
 * releaseTexture queues a name there, and the next makeCurrent deletes it. The state's mutex
 * guards both the queue and the context handle, whose null value marks the context as gone.
 */
#include "GlContext.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <stdexcept>

#include "EglDisplay.h"

namespace kv::gfx {

GlContext::GlContext() : m_display(EglDisplay::acquire()), m_state(std::make_shared<GlContextState>()) {
    EGLDisplay display = m_display->handle();
    if (!eglBindAPI(EGL_OPENGL_API))
        throw std::runtime_error("EGL cannot bind OpenGL: " + EglDisplay::errorText(eglGetError()));
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE,
                                       EGL_OPENGL_BIT,
                                       EGL_RED_SIZE,
                                       8,
                                       EGL_GREEN_SIZE,
                                       8,
                                       EGL_BLUE_SIZE,
                                       8,
                                       EGL_ALPHA_SIZE,
                                       8,
                                       EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // eglChooseConfig can succeed and still match nothing, so the count is tested as well as the
    // result.
    if (!eglChooseConfig(display, configAttributes, &config, 1, &count) || count == 0) {
        // The surfaceless platform may offer no config at all; contexts work without one.
        config = EGL_NO_CONFIG_KHR;
    }
    // The video layers draw with the fixed-function pipeline (quads, texture environment), which
    // only a compatibility profile keeps.
    const EGLint contextAttributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                        EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
    m_context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
    if (m_context == EGL_NO_CONTEXT)
        throw std::runtime_error("cannot create an OpenGL context: " + EglDisplay::errorText(eglGetError()));
    m_state->context = m_context;
}

GlContext::~GlContext() {
    {
        // From here on releaseTexture finds a null context and returns. The queued names can be
        // dropped because the context shares its objects with no other, so its textures go with
        // it.
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->context = nullptr;
        m_state->texturesToDelete.clear();
    }
    EGLDisplay display = m_display->handle();
    // EGL puts off destroying a context while it is current, so it is unbound first.
    if (eglGetCurrentContext() == m_context)
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, m_context);
}

void GlContext::makeCurrent() {
    // The switch is skipped when the context is already current, but queued textures are deleted
    // either way.
    if (eglGetCurrentContext() != m_context &&
        !eglMakeCurrent(m_display->handle(), EGL_NO_SURFACE, EGL_NO_SURFACE, m_context))
        throw std::runtime_error("cannot make the OpenGL context current: " +
                                 EglDisplay::errorText(eglGetError()));
    deletePending();
}

// Needs this context current, since glDeleteTextures acts on whichever context is current. The
// names are swapped out under the lock and deleted after it, so releasing threads do not wait for
// OpenGL.
void GlContext::deletePending() {
    std::vector<unsigned> names;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        names.swap(m_state->texturesToDelete);
    }
    if (!names.empty()) glDeleteTextures(GLsizei(names.size()), names.data());
}

void GlContext::releaseTexture(const std::shared_ptr<GlContextState>& state, unsigned name) {
    if (!state || name == 0) return;
    std::lock_guard<std::mutex> guard(state->lock);
    if (!state->context) return;
    // A texture name means something only in its own context; deleting it under another could hit
    // an unrelated texture of the same number.
    if (eglGetCurrentContext() == state->context) {
        GLuint n = name;
        glDeleteTextures(1, &n);
    } else {
        state->texturesToDelete.push_back(name);
    }
}

void GlContext::doneCurrent() {
    if (eglGetCurrentContext() == m_context)
        eglMakeCurrent(m_display->handle(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool GlContext::isCurrent() const {
    return eglGetCurrentContext() == m_context;
}

// Leaves the context current on the calling thread, as glGetString needs one; a null string
// becomes "?".
std::string GlContext::describe() {
    makeCurrent();
    auto text = [](GLenum what) {
        const auto* s = reinterpret_cast<const char*>(glGetString(what));
        return std::string(s ? s : "?");
    };
    return text(GL_RENDERER) + " / " + text(GL_VERSION);
}

}  // namespace kv::gfx
