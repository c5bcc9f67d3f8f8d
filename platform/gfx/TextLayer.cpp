/*
 * Measures and draws one line of text. The setters store a value and mark the layer for redraw;
 * drawing then takes its start from textOrigin, which measures the string afresh, so no stored
 * width can go stale.
 */
#include "TextLayer.h"

namespace kv::gfx {
namespace {

// Measuring needs a canvas but no room to draw, so a throwaway image of one pixel is enough.
Canvas::TextMetrics measure(const std::string& text, const Font& font) {
    Image scratch(1, 1);
    Canvas canvas(scratch);
    return canvas.measureText(text, font);
}

}  // namespace

TextLayer::TextLayer() {
    setNeedsDisplay();
}

void TextLayer::setString(std::string text) {
    if (text == m_text) return;
    m_text = std::move(text);
    setNeedsDisplay();
}

void TextLayer::setFontName(std::string name) {
    m_font.name = std::move(name);
    setNeedsDisplay();
}

void TextLayer::setFontSize(double size) {
    m_font.size = size;
    setNeedsDisplay();
}

void TextLayer::setAlignment(TextAlignment alignment) {
    m_alignment = alignment;
    setNeedsDisplay();
}

void TextLayer::setForegroundColor(const Color& color) {
    m_foreground = color;
    setNeedsDisplay();
}

Size TextLayer::preferredFrameSize() const {
    Canvas::TextMetrics m = measure(m_text, m_font);
    return {m.width, m.ascent + m.descent};
}

Point TextLayer::textOrigin() const {
    Canvas::TextMetrics m = measure(m_text, m_font);
    double width = frame().width;
    double x = 0;
    // In a layer 200 wide, text 120 wide starts at 40 when centred and at 80 when right-aligned.
    // Text wider than the layer gives a negative x.
    if (m_alignment == TextAlignment::Center) x = (width - m.width) / 2;
    if (m_alignment == TextAlignment::Right) x = width - m.width;
    return {x, frame().height - m.ascent};
}

void TextLayer::drawInContext(Canvas& canvas) {
    if (m_text.empty()) return;
    canvas.setFillColor(m_foreground);
    canvas.drawText(m_text, m_font, textOrigin());
}

}  // namespace kv::gfx
