// The window system of a machine without a display: windows are records of what was asked of them,
// and tests stand in for the user by injecting events and choosing menu items.
#pragma once

#include <optional>

#include "WindowSystem.h"

namespace kv::gfx {

class HeadlessWindowSystem : public WindowSystem {
  public:
    struct WindowRecord {
        Rect content;
        unsigned style = 0;
        std::string title;
        int level = 0;
        bool visible = false;
        bool fullScreen = false;
        int presentations = 0;
        Image lastImage;
    };
    struct ShownMenu {
        std::vector<std::string> titles;
        Point at;
    };

    explicit HeadlessWindowSystem(const Rect& screen = {0, 0, 1920, 1080});

    std::string name() const override { return "headless"; }
    Rect mainScreenFrame() override { return m_screen; }

    // What the window system holds for a window; nothing once it has gone.
    std::optional<WindowRecord> record(WindowId id) const;
    std::size_t windowCount() const { return m_records.size(); }

    // Events as the user would make them; locations in the window's content, bottom-left origin.
    void inject(WindowId id, const Event& event);
    // A key released anywhere on the desktop (another application's window).
    void injectGlobalKeyUp(unsigned short keyCode);
    // The menu shown last, if it has not been closed.
    std::optional<ShownMenu> shownMenu() const;
    // Chooses the item at the index of the shown menu (or none, for an index out of range) and
    // closes the menu.
    void chooseShownMenuItem(int index);

  protected:
    WindowId createWindow(const Rect& content, unsigned style, const std::string& title) override;
    void destroyWindow(WindowId id) override;
    void setContentRect(WindowId id, const Rect& content) override;
    void setTitle(WindowId id, const std::string& title) override;
    void setStyleMask(WindowId id, unsigned style) override;
    void setLevel(WindowId id, int level) override;
    void setVisible(WindowId id, bool visible) override;
    void setFullScreen(WindowId id, bool on) override;
    void present(WindowId id, const Image& image) override;
    void popUpMenu(const std::vector<std::shared_ptr<MenuItem>>& items, Point screenPoint) override;

  private:
    Rect m_screen;
    WindowId m_nextId = 1;
    std::map<WindowId, WindowRecord> m_records;
    std::optional<ShownMenu> m_menu;
    std::vector<std::weak_ptr<MenuItem>> m_menuItems;
};

}  // namespace kv::gfx
