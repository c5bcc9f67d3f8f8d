// The layer render's context menu: the page's items, the pop-up where the user asks for it, and the
// "MenuItem" user action for a choice.
#include <stdexcept>

#include "AvLog.h"
#include "OpenGLLayerRenderImpl.h"
#include "PluginMenu.h"
#include "RenderHome.h"
#include "VideoRenderConsts.h"

namespace quorvant::avcore {

namespace {

// A page's text that is not UTF-8 cannot become a menu title or an id.
bool isUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        unsigned long code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point are not UTF-8.
        static const unsigned long kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

void PluginMenu::setRender(OpenGLLayerRenderImpl* render) {
    if (!render) {
        setItemHandler(nullptr);
        return;
    }
    setItemHandler([render](const char* itemId) { render->onItemClick(itemId); });
}

std::string OpenGLLayerRenderImpl::AddMenuItem(std::string caption, int index) {
    if (!mContextMenu) throw std::runtime_error("Context menu is NULL");
    return mContextMenu->addItem(isUtf8(caption) ? caption.c_str() : nullptr, index);
}

void OpenGLLayerRenderImpl::DelMenuItem(std::string itemId) {
    if (!mContextMenu) throw std::runtime_error("Context menu is NULL");
    mContextMenu->delItem(isUtf8(itemId) ? itemId.c_str() : nullptr);
}

void OpenGLLayerRenderImpl::onShowMenu(RenderPoint point) {
    render_home::AtEventBoundary("OpenGLLayerRenderImpl::onShowMenu", [&] {
        if (mContextMenu) mContextMenu->popUpAt({point.x, point.y});
    });
}

void OpenGLLayerRenderImpl::onItemClick(const char* itemId) {
    render_home::ReportUserAction(MENU_ITEM, itemId ? itemId : "", "");
}

}  // namespace quorvant::avcore
