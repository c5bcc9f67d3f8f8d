// The pictures in the resources of the bundle this code is linked into: the plug-in's own bundle
// when the display layer is part of the plug-in module (Contents/Resources beside Contents/MacOS),
// or the folder named by KV_BUNDLE_RESOURCES (see appkit::Desktop::bundleResourceFolder).
#pragma once

#include <optional>
#include <string>

#include "Image.h"
#include "PngCodec.h"

namespace kv::gfx {

class BundleImages {
  public:
    // Ends with "/"; empty when the module's path cannot be found. Any thread.
    static std::string resourceFolder();
    // The PNG picture "<resource folder><name>". A missing file gives nothing without a message (a
    // control simply has no picture); a file that is no PNG or passes the limits is logged. Any thread.
    static std::optional<Image> load(const std::string& name, const ImageLimits& limits = {});
};

}  // namespace kv::gfx
