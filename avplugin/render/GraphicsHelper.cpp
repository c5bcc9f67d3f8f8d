/*
 * Keeps one shared colour table, built on first request and looked up by type number. The
 * constructor fills the slots from a fixed list, and lookups return copies of the colours.
 */
#include "GraphicsHelper.h"

#include <mutex>

namespace quorvant::avcore {

namespace {

std::mutex g_lock;
std::shared_ptr<GraphicsHelper> sGraphicsHelperInstance;

struct ColorDef {
    int type;
    kv::gfx::Color color;
};

// In the order the table is made.
const ColorDef kColors[] = {
    {kColorPanelBackground, kv::gfx::Color::rgb255(230, 230, 230, 0.95)},
    {kColorButtonBorder, kv::gfx::Color::rgb255(90, 90, 90)},
    {kColorButtonShadow, {0, 0, 0, 0.6}},
    {kColorButtonRed, kv::gfx::Color::rgb255(165, 5, 0)},
    {kColorButtonRedLight, kv::gfx::Color::rgb255(215, 113, 113)},
    {kColorBlack, {0, 0, 0, 1}},
    {kColorWhite, {1, 1, 1, 1}},
    {kColorButtonGrey, kv::gfx::Color::rgb255(150, 150, 150)},
    {kColorButtonGreyLight, {0.9047059, 0.9047059, 0.9047059, 1}},
    {kColorTimerPanel, {0, 0, 0, 0.6}},
};

}  // namespace

GraphicsHelper::GraphicsHelper() {
    initResources();
}

GraphicsHelper::~GraphicsHelper() {
    releaseResources();
}

std::shared_ptr<GraphicsHelper> GraphicsHelper::instance() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!sGraphicsHelperInstance) sGraphicsHelperInstance = std::make_shared<GraphicsHelper>();
    return sGraphicsHelperInstance;
}

void GraphicsHelper::destroy() {
    // Declared outside the locked block, so that if this was the last holder the table is freed
    // after the lock is released.
    std::shared_ptr<GraphicsHelper> old;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        old.swap(sGraphicsHelperInstance);
    }
}

std::optional<kv::gfx::Color> GraphicsHelper::getColorWithType(int type) const {
    // Keeps the index inside the array: 9 is the last valid type, 10 and -1 give nothing.
    if (type < 0 || type >= kColorCount) return std::nullopt;
    return m_colors[static_cast<std::size_t>(type)];
}

void GraphicsHelper::initResources() {
    for (const ColorDef& def : kColors) {
        // The slot comes from the type, not the position in the list: kColorButtonGrey is the
        // eighth entry but fills slot 5. If a type were listed twice, the first entry would win.
        auto& slot = m_colors[static_cast<std::size_t>(def.type)];
        if (!slot) slot = def.color;
    }
}

void GraphicsHelper::releaseResources() {
    for (auto& slot : m_colors) slot.reset();
}

}  // namespace quorvant::avcore
