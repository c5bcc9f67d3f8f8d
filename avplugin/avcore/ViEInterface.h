#pragma once

#include "GIPSVideoEngine.h"

namespace quorvant::avcore {

// Holds a video engine sub-interface. Video interfaces stay valid until the engine is deleted and
// are never released one by one, so the holder owns nothing and copies freely; it exists so that
// an empty interface (no video engine) is an explicit state rather than a stray null.
template <class Interface>
class vie_interface_auto_ptr {
  public:
    vie_interface_auto_ptr() = default;
    vie_interface_auto_ptr(Interface* interface) : m_interface(interface) {}
    explicit vie_interface_auto_ptr(GIPSVideoEngine* engine)
        : m_interface(engine ? Interface::GIPSViE_GetInterface(engine) : nullptr) {}

    Interface* get() const { return m_interface; }
    Interface* operator->() const { return m_interface; }
    Interface& operator*() const { return *m_interface; }
    explicit operator bool() const { return m_interface != nullptr; }

  private:
    Interface* m_interface = nullptr;
};

}  // namespace quorvant::avcore
