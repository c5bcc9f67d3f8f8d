#pragma once

// A layer render as the plug-in builds it (a 640 x 480 black root layer, Init with a real engine
// facade), held by the video home with a recording page callback, on a headless window system.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CVideoHome.h"
#include "GIPSAV.h"
#include "HeadlessWindowSystem.h"
#include "IUserActionSink.h"
#include "MainRunLoop.h"
#include "OpenGLLayerRenderImpl.h"
#include "OpenGLRenderLayer.h"

namespace quorvant::avcore::test {

// What the page is told, one text per user action: "Name|first|second".
class RecordingSink : public IUserActionSink {
  public:
    std::vector<std::string> actions;
    void CallUserAction(const std::string& action, const std::string& first,
                        const std::string& second) override {
        actions.push_back(action + "|" + first + "|" + second);
    }
    std::vector<std::string> take() { return std::exchange(actions, {}); }
};

class RenderFixture {
  public:
    explicit RenderFixture(bool withFacade = true) {
        auto system = std::make_unique<kv::gfx::HeadlessWindowSystem>(kv::gfx::Rect{0, 0, 1920, 1080});
        headless = system.get();
        kv::gfx::WindowSystem::setShared(std::move(system));
        if (withFacade) av = std::make_unique<GIPSAV>();
        root = OpenGLRenderLayer::create(nullptr);
        root->setFrame({0, 0, 640, 480});
        root->setBackgroundColor(kv::gfx::Color{0, 0, 0, 1});
        render = new OpenGLLayerRenderImpl(root);
        render->Init(av.get());
        CVideoHome::GetInstance()->Init(av.get(), &sink);
        CVideoHome::GetInstance()->SetRender(render);
        render->SetContextRect({0, 0, 640, 480});
    }
    ~RenderFixture() {
        // The video home frees the render, which may still hand windows to the run loop.
        CVideoHome::Destroy();
        settle();
        av.reset();
        kv::gfx::WindowSystem::setShared(nullptr);
    }
    RenderFixture(const RenderFixture&) = delete;
    RenderFixture& operator=(const RenderFixture&) = delete;

    // Serves everything queued on the main run loop. The bound is for a starved, sanitized run:
    // checks made after it gave up would see work not done yet.
    void settle() {
        loop.runUntil([&] { return loop.pendingTasks() == 0; }, std::chrono::milliseconds(30000));
    }
    ButtonPanelLayer& panel() { return *render->ButtonPanel(); }

    kv::appkit::MainRunLoop& loop = kv::appkit::MainRunLoop::main();
    kv::gfx::HeadlessWindowSystem* headless = nullptr;
    std::unique_ptr<GIPSAV> av;
    std::shared_ptr<OpenGLRenderLayer> root;
    OpenGLLayerRenderImpl* render = nullptr;  // the video home's
    RecordingSink sink;
};

}  // namespace quorvant::avcore::test
