/*
 * Sets up the surroundings the controls' tests run in: the picture folder, read from an
 * environment variable, and a panel wired to a stub render and a recording delegate. The variable
 * is set during static initialization, before any test body runs, and an override replaces it for
 * one scope.
 */
#include "ControlsTestSupport.h"

#include <cstdlib>

namespace quorvant::avcore::test {

namespace {

// Every test finds the controls' pictures where the build drew them.
const bool g_resourcesSet = [] {
    ::setenv("KV_BUNDLE_RESOURCES", KV_GFX_BUTTON_IMAGES_DIR, 1);
    return true;
}();

}  // namespace

std::string imagesFolder() {
    return KV_GFX_BUTTON_IMAGES_DIR;
}

// Overrides nest when destroyed in reverse order, since each puts back the value it found.
ResourceFolderOverride::ResourceFolderOverride(const std::string& folder) {
    if (const char* previous = std::getenv("KV_BUNDLE_RESOURCES")) m_previous = previous;
    ::setenv("KV_BUNDLE_RESOURCES", folder.c_str(), 1);
}

ResourceFolderOverride::~ResourceFolderOverride() {
    ::setenv("KV_BUNDLE_RESOURCES", m_previous.c_str(), 1);
}

// The copies still hold plain pointers to the drawn images, which must outlive them.
std::vector<DrawOp> RecordingCanvas::images() const {
    std::vector<DrawOp> out;
    for (const DrawOp& op : ops) {
        if (op.kind == DrawOp::Image) out.push_back(op);
    }
    return out;
}

std::vector<DrawOp> RecordingCanvas::lines() const {
    std::vector<DrawOp> out;
    for (const DrawOp& op : ops) {
        if (op.kind == DrawOp::Line) out.push_back(op);
    }
    return out;
}

PanelFixture::PanelFixture(bool remote, const std::string& controls) {
    (void)g_resourcesSet;
    // Set before the panel is given the render, so the panel cannot see the default first.
    render.remote = remote;
    panel = std::make_shared<ButtonPanelLayer>();
    panel->setFrame({0, 438, 640, ButtonPanelLayer::kHeight});
    panel->initWithRender(&render);
    panel->setDelegate(&delegate);
    if (!controls.empty()) panel->setControls(controls);
}

// A frame of {28, 0, 27, 22} gives {41.5, 11}, in the coordinates of the layer's parent.
kv::gfx::Point PanelFixture::centreOf(const kv::gfx::Layer& layer) {
    kv::gfx::Rect f = layer.frame();
    return {f.x + f.width / 2, f.y + f.height / 2};
}

void PanelFixture::click(kv::gfx::Point point) {
    panel->onMouseDown(point);
    panel->onMouseUp(point);
}

}  // namespace quorvant::avcore::test
