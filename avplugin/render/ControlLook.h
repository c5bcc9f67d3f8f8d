#pragma once

// The looks the buttons, cells and group controls share. Private to the controls.

#include <vector>

#include "ControlCanvas.h"
#include "ControlImages.h"
#include "GraphicsHelper.h"
#include "Layer.h"

namespace quorvant::avcore::look {

constexpr double kRestOpacity = 0.8;
constexpr double kHoverOpacity = 1.0;
constexpr double kDisabledOpacity = 0.3;
constexpr double kCornerRadius = 4.0;

// The two colours of the table as a gradient; empty (no gradient) when either type has no colour.
inline std::vector<kv::gfx::Color> colorPair(int first, int second) {
    auto a = GraphicsHelper::color(first);
    auto b = GraphicsHelper::color(second);
    if (!a || !b) return {};
    return {*a, *b};
}

inline std::vector<kv::gfx::Color> reversed(std::vector<kv::gfx::Color> colors) {
    return {colors.rbegin(), colors.rend()};
}

// An unknown colour type leaves the property as it was.
inline void setBorderColor(kv::gfx::Layer& layer, int type) {
    if (auto c = GraphicsHelper::color(type)) layer.setBorderColor(*c);
}

inline void setShadowColor(kv::gfx::Layer& layer, int type) {
    if (auto c = GraphicsHelper::color(type)) layer.setShadowColor(*c);
}

// Border and shadow of a button or group control at rest. The shadow opacity is above 1 on purpose:
// it is what the controls have always been given.
inline void applyFrameLook(kv::gfx::Layer& layer) {
    layer.setOpacity(kRestOpacity);
    layer.setCornerRadius(kCornerRadius);
    setBorderColor(layer, kColorButtonBorder);
    layer.setBorderWidth(1.0);
    layer.setShadowOffset({0, 2.0});
    layer.setShadowOpacity(1.5);
    setShadowColor(layer, kColorButtonShadow);
    layer.setShadowRadius(1.5);
}

// The pointer over a control lifts it and darkens its shadow.
inline void showHover(kv::gfx::Layer& layer, bool hovered) {
    layer.setOpacity(hovered ? kHoverOpacity : kRestOpacity);
    setShadowColor(layer, hovered ? kColorBlack : kColorButtonShadow);
}

// The picture at its own size, centred in `bounds`.
inline void drawCentred(ControlCanvas& canvas, const kv::gfx::Image* image, kv::gfx::Size bounds) {
    if (!image) return;
    canvas.save();
    canvas.drawImage(*image, {(bounds.width - image->width()) / 2, (bounds.height - image->height()) / 2});
    canvas.restore();
}

}  // namespace quorvant::avcore::look
