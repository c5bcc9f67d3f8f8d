/*
 * Keeps the gradient's colours, reports each new list through changed(), and paints them across
 * the layer's bounds.
 */
#include "GradientLayer.h"

namespace kv::gfx {

void GradientLayer::setColors(std::vector<Color> colors) {
    m_colors = std::move(colors);
    changed();
}

void GradientLayer::drawBackground(Canvas& canvas) {
    if (!m_colors.empty()) canvas.fillVerticalGradient(bounds(), cornerRadius(), m_colors);
}

}  // namespace kv::gfx
