#include "BundleImages.h"

#include <dlfcn.h>
#include <unistd.h>

#include "Desktop.h"

namespace kv::gfx {

std::string BundleImages::resourceFolder() {
    // The module that holds this function is the bundle's executable (or a test program).
    Dl_info info{};
    std::string modulePath;
    if (dladdr(reinterpret_cast<void*>(&BundleImages::resourceFolder), &info) && info.dli_fname)
        modulePath = info.dli_fname;
    return appkit::Desktop::bundleResourceFolder(modulePath);
}

std::optional<Image> BundleImages::load(const std::string& name, const ImageLimits& limits) {
    std::string folder = resourceFolder();
    if (folder.empty() || name.empty()) return std::nullopt;
    std::string path = folder + name;
    if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
    return PngCodec::load(path, limits);
}

}  // namespace kv::gfx
