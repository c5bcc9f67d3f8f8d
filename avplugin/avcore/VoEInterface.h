#pragma once

#include "GIPSVoiceEngine.h"

namespace quorvant::avcore {

// One voice-engine sub-interface for the length of one operation: obtained on construction and
// handed back when the holder goes out of scope, also when the operation throws. The engine's
// Delete refuses while any interface is held, so one missed release would leave its threads
// running after the plug-in unloads. Empty (false) when there is no engine or the engine refuses
// the interface.
template <class Interface>
class ve_interface_ptr {
  public:
    explicit ve_interface_ptr(GIPSVoiceEngine* engine)
        : m_interface(engine ? Interface::GIPSVE_GetInterface(engine) : nullptr) {}
    ~ve_interface_ptr() {
        if (m_interface) m_interface->GIPSVE_Release();
    }
    ve_interface_ptr(const ve_interface_ptr&) = delete;
    ve_interface_ptr& operator=(const ve_interface_ptr&) = delete;

    Interface* get() const { return m_interface; }
    Interface* operator->() const { return m_interface; }
    explicit operator bool() const { return m_interface != nullptr; }

  private:
    Interface* m_interface;
};

}  // namespace quorvant::avcore
