// The pictures of the in-window controls, drawn with the canvas. The build writes them as PNG files
// into the plug-in bundle's resources (tools/MakeButtonImages), where the controls load them by name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Image.h"

namespace kv::gfx {

class ButtonArtwork {
  public:
    // The file names, "end-call.png" to "volume-knob.png".
    static const std::vector<std::string>& names();
    // The picture of one name; nothing for a name not in the list. Any thread.
    static std::optional<Image> draw(const std::string& name);
};

}  // namespace kv::gfx
