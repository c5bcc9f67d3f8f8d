#include "EglDisplay.h"

#include <EGL/eglext.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace kv::gfx {
namespace {

std::mutex g_lock;
std::shared_ptr<EglDisplay>* g_display = nullptr;  // owned; see the header for why it lives so long

// The holder goes with the code that made it: at the process's end, and when a plug-in module that
// drew with this layer is unloaded, after which nothing could reach it any more. The display stays
// initialised (see the header); contexts still alive keep their own share of it.
struct HolderRelease {
    ~HolderRelease() {
        std::lock_guard<std::mutex> guard(g_lock);
        delete g_display;
        g_display = nullptr;
    }
} g_holderRelease;

}  // namespace

std::string EglDisplay::errorText(EGLint code) {
    switch (code) {
        case EGL_SUCCESS:
            return "EGL_SUCCESS";
        case EGL_NOT_INITIALIZED:
            return "EGL_NOT_INITIALIZED";
        case EGL_BAD_ACCESS:
            return "EGL_BAD_ACCESS";
        case EGL_BAD_ALLOC:
            return "EGL_BAD_ALLOC";
        case EGL_BAD_ATTRIBUTE:
            return "EGL_BAD_ATTRIBUTE";
        case EGL_BAD_CONFIG:
            return "EGL_BAD_CONFIG";
        case EGL_BAD_CONTEXT:
            return "EGL_BAD_CONTEXT";
        case EGL_BAD_DISPLAY:
            return "EGL_BAD_DISPLAY";
        case EGL_BAD_MATCH:
            return "EGL_BAD_MATCH";
        case EGL_BAD_PARAMETER:
            return "EGL_BAD_PARAMETER";
        case EGL_BAD_SURFACE:
            return "EGL_BAD_SURFACE";
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "EGL error 0x%x", unsigned(code));
            return text;
        }
    }
}

std::shared_ptr<EglDisplay> EglDisplay::acquire() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_display) return *g_display;
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) throw std::runtime_error("EGL has no eglGetPlatformDisplayEXT");
    EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY)
        throw std::runtime_error("no surfaceless EGL display: " + errorText(eglGetError()));
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor))
        throw std::runtime_error("cannot initialise EGL: " + errorText(eglGetError()));
    std::shared_ptr<EglDisplay> shared(new EglDisplay());
    shared->m_display = display;
    g_display = new std::shared_ptr<EglDisplay>(shared);
    return shared;
}

}  // namespace kv::gfx
