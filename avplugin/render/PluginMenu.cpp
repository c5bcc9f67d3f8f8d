#include "PluginMenu.h"

#include <stdexcept>

namespace quorvant::avcore {

PluginMenu::PluginMenu(const std::string& title)
    : kv::gfx::Menu(title), mSelf(std::make_shared<PluginMenu*>(this)) {
    setAutoenablesItems(true);
}

PluginMenu::~PluginMenu() {
    mSelf.reset();
    removeAllItems();
    mItemsMap.clear();
}

std::string PluginMenu::getNextItemId() {
    return std::to_string(mItemId++);
}

std::string PluginMenu::addItem(const char* caption, int index) {
    if (!caption) throw std::runtime_error("Item caption is NULL");
    // The index comes from the page; the menu would otherwise place the item somewhere the page did
    // not ask for.
    if (index < -1 || index > static_cast<long long>(numberOfItems()))
        throw std::runtime_error("Invalid menu item index");
    std::string id = getNextItemId();
    std::weak_ptr<PluginMenu*> self = mSelf;
    auto item = std::make_shared<kv::gfx::MenuItem>(caption, [self](kv::gfx::MenuItem& chosen) {
        if (auto menu = self.lock()) (*menu)->onItemClick(chosen);
    });
    item->setRepresentedObject(id);
    if (index == -1)
        kv::gfx::Menu::addItem(item);
    else
        insertItem(item, index);
    mItemsMap.emplace(id, std::move(item));
    return id;
}

void PluginMenu::delItem(const char* itemId) {
    if (!itemId) throw std::runtime_error("ItemId is NULL");
    auto it = mItemsMap.find(itemId);
    if (it == mItemsMap.end())
        throw std::runtime_error(std::string("NSMenuItem with itemId=\"") + itemId + "\" not found");
    removeItem(it->second.get());
    mItemsMap.erase(it);
}

void PluginMenu::onItemClick(const kv::gfx::MenuItem& sender) {
    if (!mRender || sender.representedObject().empty()) return;
    // The target may report to the page, which may change this menu; the id is copied first.
    std::string id = sender.representedObject();
    ItemHandler handler = mRender;
    handler(id.c_str());
}

bool PluginMenu::popUpAt(kv::gfx::Point screenPoint) {
    return popUp(screenPoint);
}

}  // namespace quorvant::avcore
