/*
 * Keeps two mirrored grey gradients and one pushed flag for an image cell. A press or setPressed
 * changes the flag and the applied gradient together, and drawing picks the picture from the same
 * flag. initWithParams has to run first, because presses apply the colour lists it fills.
 */
#include "SimpleLayer.h"

#include "ControlLook.h"

namespace quorvant::avcore {

void SimpleLayer::initWithParams(const kv::gfx::Rect& frame, const std::string& imageName) {
    setFrame(frame);
    if (!imageName.empty()) m_image = ControlImages::load(imageName);
    setCornerRadius(look::kCornerRadius);
    m_gradientColors = look::colorPair(kColorButtonGrey, kColorButtonGreyLight);
    m_mouseDownGradientColors = look::colorPair(kColorButtonGreyLight, kColorButtonGrey);
    setColors(m_gradientColors);
    setNeedsDisplay();
}

void SimpleLayer::setPushImage(const std::string& imageName) {
    if (imageName.empty()) return;
    m_imagePush = ControlImages::load(imageName);
    setNeedsDisplay();
}

void SimpleLayer::setPressed(bool pressed) {
    m_push = pressed;
    setColors(pressed ? m_mouseDownGradientColors : m_gradientColors);
    setNeedsDisplay();
}

void SimpleLayer::onMouseExited(kv::gfx::Point) {}
void SimpleLayer::onMouseEntered(kv::gfx::Point) {}
void SimpleLayer::onMouseMoved(kv::gfx::Point) {}
void SimpleLayer::onMouseUp(kv::gfx::Point) {}

void SimpleLayer::onMouseDown(kv::gfx::Point) {
    // m_push still holds the old state here: false takes the mouse-down colours and becomes true.
    setColors(m_push ? m_gradientColors : m_mouseDownGradientColors);
    m_push = !m_push;
    setNeedsDisplay();
}

void SimpleLayer::draw(ControlCanvas& canvas) {
    // Without a pushed picture the normal one stays, and only the gradient shows the press.
    const kv::gfx::Image* picture = (m_imagePush && m_push) ? m_imagePush.get() : m_image.get();
    look::drawCentred(canvas, picture, bounds().size());
}

void SimpleLayer::drawInContext(kv::gfx::Canvas& canvas) {
    GfxControlCanvas controlCanvas(canvas);
    draw(controlCanvas);
}

}  // namespace quorvant::avcore
