// The button panel fed a control list from the page, then clicked along its row. A report of the
// end-call button rebuilds the panel from inside the click with the rest of the input, as a page
// that answers the report synchronously would.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ButtonPanelLayer.h"
#include "ControlsTestSupport.h"

using namespace quorvant::avcore;

namespace {

class RebuildingDelegate : public test::RecordingPanelDelegate {
  public:
    ButtonPanelLayer* panel = nullptr;
    std::string next;
    void onEndCallClick() override {
        if (!next.empty()) panel->setControls(std::exchange(next, std::string()));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The pictures play no part in parsing; leaving them out keeps each run short.
    static const bool noPictures = [] {
        ::setenv("KV_BUNDLE_RESOURCES", "/nonexistent-kv-fuzz-controls/", 1);
        return true;
    }();
    (void)noPictures;

    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t split = text.find('|');
    test::StubRender render;
    render.remote = true;
    RebuildingDelegate delegate;
    auto panel = std::make_shared<ButtonPanelLayer>();
    panel->setFrame({0, 0, 640, ButtonPanelLayer::kHeight});
    panel->initWithRender(&render);
    panel->setDelegate(&delegate);
    delegate.panel = panel.get();
    if (split != std::string::npos) delegate.next = text.substr(split + 1);
    panel->setControls(text.substr(0, split));
    if (panel->controls().size() > ButtonPanelLayer::kMaxControls) std::abort();
    for (double x = 0; x < 640; x += 4) {
        panel->onMouseMoved({x, 21});
        panel->onMouseDown({x, 21});
        panel->onMouseUp({x + 2, 21});
    }
    panel->onMouseExited({0, 0});
    return 0;
}
