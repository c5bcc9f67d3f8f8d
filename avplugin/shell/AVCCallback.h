#pragma once

#include <string>

// The event sink that the engine facade holds (GIPSAV::SetCallback): the scriptable object of the
// most recently started plug-in instance implements it and forwards each event to the page's ICE
// callback.
//
// Threads: called on the host's main thread only. A call leg's ICE result and the deferred NAT-type
// query reach it there (both are handed to the main thread first). Both strings are valid only
// during the call.
//
// Ownership: the facade only borrows the sink; the object that set itself must withdraw
// (SetCallback(nullptr) or hand over to another instance) before it goes away.
class AVCCallback {
  public:
    virtual ~AVCCallback() = default;
    // subject: a leg id or "NAT_TYPE"; event: "ICE_ESTABLISHED", "ICE_FAIL", "ICE_FALLBACK",
    // "ICE_LOCAL" or the NAT-type text.
    virtual void OnIceEvent(const std::string& subject, const std::string& event) = 0;
};
