/*
 * Stands in for a real window system by keeping one record per window in a map. The overridden
 * window calls write to those records, and record() hands out copies for inspection. Input goes
 * the other way: injected events and menu choices are passed on through deliver,
 * deliverGlobalKeyUp and chooseItem.
 */
#include "HeadlessWindowSystem.h"

#include "Menu.h"

namespace kv::gfx {

HeadlessWindowSystem::HeadlessWindowSystem(const Rect& screen) : m_screen(screen) {}

std::optional<HeadlessWindowSystem::WindowRecord> HeadlessWindowSystem::record(WindowId id) const {
    auto it = m_records.find(id);
    if (it == m_records.end()) return std::nullopt;
    return it->second;
}

void HeadlessWindowSystem::inject(WindowId id, const Event& event) {
    deliver(id, event);
}

void HeadlessWindowSystem::injectGlobalKeyUp(unsigned short keyCode) {
    // windowNumber keeps its default of 0, which marks an event of no window of ours.
    Event e;
    e.type = Event::Type::KeyUp;
    e.keyCode = keyCode;
    deliverGlobalKeyUp(e);
}

std::optional<HeadlessWindowSystem::ShownMenu> HeadlessWindowSystem::shownMenu() const {
    return m_menu;
}

void HeadlessWindowSystem::chooseShownMenuItem(int index) {
    if (!m_menu) return;
    // An index such as -1 chooses nothing, yet the menu below still closes.
    if (index >= 0 && std::size_t(index) < m_menuItems.size()) chooseItem(m_menuItems[std::size_t(index)]);
    m_menu.reset();
    m_menuItems.clear();
}

WindowSystem::WindowId HeadlessWindowSystem::createWindow(const Rect& content, unsigned style,
                                                          const std::string& title) {
    // Ids count up from 1 and are not reused after destroyWindow, so 0 never names a window.
    WindowId id = m_nextId++;
    WindowRecord& r = m_records[id];
    r.content = content;
    r.style = style;
    r.title = title;
    return id;
}

void HeadlessWindowSystem::destroyWindow(WindowId id) {
    m_records.erase(id);
}

// Like the setters below, expects an id from createWindow that is not yet destroyed: indexing the
// map with an unknown id would add a record.
void HeadlessWindowSystem::setContentRect(WindowId id, const Rect& content) {
    m_records[id].content = content;
}
void HeadlessWindowSystem::setTitle(WindowId id, const std::string& title) {
    m_records[id].title = title;
}
void HeadlessWindowSystem::setStyleMask(WindowId id, unsigned style) {
    m_records[id].style = style;
}
void HeadlessWindowSystem::setLevel(WindowId id, int level) {
    m_records[id].level = level;
}
void HeadlessWindowSystem::setVisible(WindowId id, bool visible) {
    m_records[id].visible = visible;
}
void HeadlessWindowSystem::setFullScreen(WindowId id, bool on) {
    m_records[id].fullScreen = on;
}

void HeadlessWindowSystem::present(WindowId id, const Image& image) {
    WindowRecord& r = m_records[id];
    r.lastImage = image;
    ++r.presentations;
}

void HeadlessWindowSystem::popUpMenu(const std::vector<std::shared_ptr<MenuItem>>& items, Point screenPoint) {
    ShownMenu shown;
    shown.at = screenPoint;
    m_menuItems.clear();
    // Titles are copied but items are held weakly, so an open menu does not keep its items alive.
    for (const auto& item : items) {
        shown.titles.push_back(item->title());
        m_menuItems.push_back(item);
    }
    m_menu = shown;
}

}  // namespace kv::gfx
