// The process's EGL display on Mesa's surfaceless platform: opened by the first context and never
// terminated. Terminating it would unload Mesa's driver, whose remaining allocations then have no
// owner, and opening it again costs a tenth of a second. Our holder of it goes with the code that
// holds it (the process, or a plug-in module being unloaded). Private to the display layer.
#pragma once

#include <EGL/egl.h>

#include <memory>
#include <string>

namespace kv::gfx {

class EglDisplay {
  public:
    // Any thread. Throws std::runtime_error when EGL has no surfaceless display (and tries again at
    // the next call).
    static std::shared_ptr<EglDisplay> acquire();

    EGLDisplay handle() const { return m_display; }
    static std::string errorText(EGLint code);

  private:
    EglDisplay() = default;
    EGLDisplay m_display = EGL_NO_DISPLAY;
};

}  // namespace kv::gfx
