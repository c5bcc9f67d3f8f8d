// A pop-up menu: items with a title, a tag and a text id, inserted at an index or appended, removed,
// and popped up at a point of the screen. Choosing an item calls its action on the main thread; a
// pop-up that ends without a choice calls nothing.
//
// Popping up does not wait for the choice: the menu shows and the call returns; the choice comes
// later through the main run loop.
//
// Threads: main thread only. Items are shared: an item removed while its menu is shown is no longer
// chosen.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Geometry.h"

namespace kv::gfx {

class WindowSystem;

class MenuItem {
  public:
    using Action = std::function<void(MenuItem&)>;

    MenuItem(std::string title, Action action) : m_title(std::move(title)), m_action(std::move(action)) {}

    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }
    const std::string& representedObject() const { return m_represented; }
    void setRepresentedObject(std::string id) { m_represented = std::move(id); }
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    // Runs the action (what a choice does).
    void perform();

  private:
    std::string m_title;
    Action m_action;
    std::string m_represented;
    int m_tag = 0;
    bool m_enabled = true;
};

class Menu {
  public:
    explicit Menu(std::string title) : m_title(std::move(title)) {}

    const std::string& title() const { return m_title; }
    void setAutoenablesItems(bool on) { m_autoenables = on; }
    bool autoenablesItems() const { return m_autoenables; }

    std::size_t numberOfItems() const { return m_items.size(); }
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return m_items; }
    std::shared_ptr<MenuItem> itemAt(std::size_t index) const;
    // -1 when the item is not in this menu.
    int indexOfItem(const MenuItem* item) const;
    void addItem(std::shared_ptr<MenuItem> item);
    // An index past the end appends; a negative index puts the item first.
    void insertItem(std::shared_ptr<MenuItem> item, int index);
    void removeItem(const MenuItem* item);
    void removeAllItems() { m_items.clear(); }

    // Shows the menu with its top-left corner at `screenPoint` (bottom-left screen coordinates).
    // Answers false when there is nothing to show.
    bool popUp(Point screenPoint);
    bool popUp(Point screenPoint, WindowSystem& system);

  private:
    std::string m_title;
    bool m_autoenables = true;
    std::vector<std::shared_ptr<MenuItem>> m_items;
};

}  // namespace kv::gfx
