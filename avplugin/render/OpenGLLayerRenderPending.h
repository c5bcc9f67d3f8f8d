#pragma once

// The render's window, view, menu and clock classes as far as the render core uses them. Their own
// headers (RenderWindow.h, PluginMenu.h, ConferenceTimer.h) take over as they arrive; until then
// the minimal stand-ins below let the render build and lay out. Private to the render's sources.

#include <string>
#include <utility>

#include "Geometry.h"
#include "IVideoRender.h"
#include "Menu.h"
#include "TextLayer.h"
#include "View.h"
#include "Window.h"

#if __has_include("RenderWindow.h")
#include "RenderWindow.h"
#else
namespace quorvant::avcore {
class RenderWindow : public kv::gfx::Window {
  public:
    RenderWindow(const kv::gfx::Rect& contentRect, unsigned styleMask) : kv::gfx::Window(contentRect, styleMask) {}
    void setFullScreen(bool) {}
};
class RenderView : public kv::gfx::View {
  public:
    explicit RenderView(const kv::gfx::Rect& frame) : kv::gfx::View(frame) {}
    void initVideoRender(IVideoRender* render) { mRender = render; }

  private:
    IVideoRender* mRender = nullptr;
};
class OpenGLFullScreenView : public kv::gfx::View {
  public:
    using kv::gfx::View::View;
};
}  // namespace quorvant::avcore
#endif

#if __has_include("PluginMenu.h")
#include "PluginMenu.h"
#else
namespace quorvant::avcore {
class OpenGLLayerRenderImpl;
class PluginMenu : public kv::gfx::Menu {
  public:
    explicit PluginMenu(std::string title) : kv::gfx::Menu(std::move(title)) {}
    void setRender(OpenGLLayerRenderImpl* render) { mRender = render; }

  private:
    OpenGLLayerRenderImpl* mRender = nullptr;
};
}  // namespace quorvant::avcore
#endif

#if __has_include("ConferenceTimer.h")
#include "ConferenceTimer.h"
#else
namespace quorvant::avcore {
class ConferenceTimer : public kv::gfx::TextLayer {
  public:
    void init()
    {
        setFontSize(14.0);
        setString("0:00");
        setAlignment(kv::gfx::TextAlignment::Center);
    }
    void startTimer() {}
    void stopTimer() {}
};
}  // namespace quorvant::avcore
#endif
