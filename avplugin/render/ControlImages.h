#pragma once

// The pictures of the in-window controls: PNG files in the plug-in bundle's resource folder, loaded by
// file name ("end-call.png"). The bundle is the one holding this code; KV_BUNDLE_RESOURCES names
// another resource folder (tests point it at the build's pictures).
//
// Threads: any. A missing folder or an unreadable file gives no picture and no message: the control
// is then drawn without it.

#include <memory>
#include <string>

#include "Image.h"

namespace quorvant::avcore {

using ControlImage = std::shared_ptr<const kv::gfx::Image>;

class ControlImages {
  public:
    // Null when there is no such picture. Names with a folder part are refused: the names are ours.
    static ControlImage load(const std::string& name);
    // The folder the pictures come from, ending in "/"; empty when the bundle cannot be found.
    static std::string resourceFolder();
};

}  // namespace quorvant::avcore
