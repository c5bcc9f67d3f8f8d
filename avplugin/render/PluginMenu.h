#pragma once

// The context menu of the video area. The page adds and removes items (AddMenuItem, DelMenuItem);
// each item gets a decimal text id ("0", "1", ...) that is never handed out twice in the menu's
// life, also not after a deletion. Choosing an item tells the menu's target, which reports the
// "MenuItem" user action with the id.
//
// Failures are std::runtime_error with the texts the page sees; a failed operation leaves the menu
// as it was (and hands out no id).
//
// Threads: the main thread only. Ownership: the render owns the menu and hears of its choices; the
// menu owns its items.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Geometry.h"
#include "Menu.h"

namespace quorvant::avcore {

class OpenGLLayerRenderImpl;

class PluginMenu : public kv::gfx::Menu {
  public:
    static constexpr const char* kTitle = "KVaneAVPluginGIPS menu";

    explicit PluginMenu(const std::string& title = kTitle);
    ~PluginMenu();
    PluginMenu(const PluginMenu&) = delete;
    PluginMenu& operator=(const PluginMenu&) = delete;

    // Who hears of a chosen item, with its id; main thread. None: choices are dropped.
    using ItemHandler = std::function<void(const char* itemId)>;
    void setItemHandler(ItemHandler handler) { mRender = std::move(handler); }
    // The render as the item handler (its onItemClick); null for none. Defined with the render.
    void setRender(OpenGLLayerRenderImpl* render);
    // The id for the next item; the counter moves on.
    std::string getNextItemId();
    // A null caption stands for text that could not be read (not UTF-8): "Item caption is NULL".
    // Index -1 appends, 0 to the number of items inserts there; any other index fails with
    // "Invalid menu item index".
    std::string addItem(const char* caption, int index);
    // Null: "ItemId is NULL"; an id the menu does not hold: NSMenuItem with itemId="<id>" not found.
    void delItem(const char* itemId);
    // What choosing an item does.
    void onItemClick(const kv::gfx::MenuItem& sender);
    // Shows the menu at a point of the screen (bottom-left origin); false when it has no items.
    bool popUpAt(kv::gfx::Point screenPoint);

    bool hasItem(const std::string& itemId) const { return mItemsMap.count(itemId) != 0; }

  private:
    ItemHandler mRender;
    std::map<std::string, std::shared_ptr<kv::gfx::MenuItem>> mItemsMap;
    unsigned mItemId = 0;
    // A choice comes later through the run loop: the items' actions hold this weakly.
    std::shared_ptr<PluginMenu*> mSelf;
};

}  // namespace quorvant::avcore
