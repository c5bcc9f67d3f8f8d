#include "ControlImages.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "Desktop.h"
#include "PngCodec.h"

namespace quorvant::avcore {

namespace {

// The pictures are a few dozen pixels across; anything larger is not one of ours.
constexpr int kMaxImageSide = 512;

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string ControlImages::resourceFolder() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&ControlImages::resourceFolder), &info) || !info.dli_fname)
        return kv::appkit::Desktop::bundleResourceFolder(std::string());
    return kv::appkit::Desktop::bundleResourceFolder(info.dli_fname);
}

ControlImage ControlImages::load(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return nullptr;
    std::string folder = resourceFolder();
    if (folder.empty()) return nullptr;
    std::string path = folder + name;
    // A missing picture is not worth a message (the control simply has none); only a damaged file
    // is logged by the reader.
    if (!isRegularFile(path)) return nullptr;
    kv::gfx::ImageLimits limits;
    limits.maxWidth = kMaxImageSide;
    limits.maxHeight = kMaxImageSide;
    limits.maxBytes = std::size_t(kMaxImageSide) * kMaxImageSide * 4;
    auto image = kv::gfx::PngCodec::load(path, limits);
    if (!image || image->isEmpty()) return nullptr;
    return std::make_shared<const kv::gfx::Image>(std::move(*image));
}

}  // namespace quorvant::avcore
