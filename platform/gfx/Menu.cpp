/*
 * Keeps an ordered list of shared menu items and hands it to a window system to be shown, the
 * shared one unless the caller names another. Null items are dropped on the way in, so code
 * walking the list need not test for them.
 */
#include "Menu.h"

#include <algorithm>

#include "WindowSystem.h"

namespace kv::gfx {

void MenuItem::perform() {
    if (m_action) m_action(*this);
}

std::shared_ptr<MenuItem> Menu::itemAt(std::size_t index) const {
    return index < m_items.size() ? m_items[index] : nullptr;
}

int Menu::indexOfItem(const MenuItem* item) const {
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].get() == item) return int(i);
    return -1;
}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
    if (item) m_items.push_back(std::move(item));
}

void Menu::insertItem(std::shared_ptr<MenuItem> item, int index) {
    if (!item) return;
    // The sign is tested before the cast, which would turn -1 into a huge number and append the
    // item.
    std::size_t at = index < 0 ? 0 : std::min(std::size_t(index), m_items.size());
    m_items.insert(m_items.begin() + std::ptrdiff_t(at), std::move(item));
}

void Menu::removeItem(const MenuItem* item) {
    m_items.erase(std::remove_if(m_items.begin(), m_items.end(), [item](auto& i) { return i.get() == item; }),
                  m_items.end());
}

bool Menu::popUp(Point screenPoint) {
    return popUp(screenPoint, WindowSystem::shared());
}

bool Menu::popUp(Point screenPoint, WindowSystem& system) {
    if (m_items.empty()) return false;
    system.popUpMenu(m_items, screenPoint);
    return true;
}

}  // namespace kv::gfx
