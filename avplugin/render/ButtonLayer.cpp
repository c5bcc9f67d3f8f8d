#include "ButtonLayer.h"

#include "ControlLook.h"

namespace quorvant::avcore {

namespace {
constexpr double kTextSize = 12;
}

void ButtonLayer::initWithParams(const kv::gfx::Rect& frame, const std::string& imageName) {
    setFrame(frame);
    m_action = nullptr;
    m_disable = false;
    m_imgPadding = gPadding;
    if (!imageName.empty()) m_image = ControlImages::load(imageName);
    look::applyFrameLook(*this);
    m_gradientColors = look::colorPair(kColorButtonRed, kColorButtonRedLight);
    m_mouseDownGradientColors = look::colorPair(kColorButtonRedLight, kColorButtonRed);
    setColors(m_gradientColors);
    setNeedsDisplay();
}

void ButtonLayer::initWithParams(const kv::gfx::Rect& frame, const std::string& imageName,
                                 const std::string& text) {
    initWithParams(frame, imageName, text, gPadding);
}

void ButtonLayer::initWithParams(const kv::gfx::Rect& frame, const std::string& imageName,
                                 const std::string& text, double imagePadding) {
    initWithParams(frame, imageName);
    addText(text, imagePadding);
}

void ButtonLayer::initWithParams(const kv::gfx::Rect& frame, const std::string& imageName,
                                 const std::string& text, const std::optional<GradientColors>& colors) {
    initWithParams(frame, imageName, text);
    setGradientColors(colors);
}

void ButtonLayer::addText(const std::string& text, double padding) {
    m_text = std::make_shared<kv::gfx::TextLayer>();
    m_text->setFontName("Helvetica-Bold");
    m_text->setFontSize(kTextSize);
    m_imgPadding = padding;
    // The text starts after the picture's width and padding on both sides, although the picture
    // itself is drawn centred: buttons with text are laid out for a picture at their left edge.
    double x = m_image ? m_image->width() + 2 * padding : padding;
    kv::gfx::Rect b = bounds();
    m_text->setFrame({x, (b.height - kTextSize) / 2 - 1, b.width - x, kTextSize});
    m_text->setString(text);
    m_text->setAlignment(kv::gfx::TextAlignment::Left);
    if (auto white = GraphicsHelper::color(kColorWhite)) m_text->setForegroundColor(*white);
    addSublayer(m_text);
    m_text->setNeedsDisplay();
}

void ButtonLayer::setGradientColors(const std::optional<GradientColors>& colors) {
    if (colors) {
        m_gradientColors = {colors->first, colors->second};
        m_mouseDownGradientColors = look::reversed(m_gradientColors);
    }
    setColors(m_gradientColors);
}

void ButtonLayer::setPushImage(const std::string& imageName) {
    if (imageName.empty()) return;
    m_imagePush = ControlImages::load(imageName);
    setNeedsDisplay();
}

void ButtonLayer::setTextColor(const kv::gfx::Color& color) {
    if (m_text) m_text->setForegroundColor(color);
}

void ButtonLayer::updateCornerRadius(double radius) {
    setCornerRadius(radius);
    setNeedsDisplay();
}

void ButtonLayer::set3StateStyle() {
    m_3StateStyle = true;
}

void ButtonLayer::setPressed(bool pressed) {
    if (!m_3StateStyle) return;
    m_pressed = pressed;
    setColors(pressed ? m_mouseDownGradientColors : m_gradientColors);
    setNeedsDisplay();
}

void ButtonLayer::setDisable(bool disable) {
    m_disable = disable;
    setOpacity(disable ? look::kDisabledOpacity : look::kRestOpacity);
}

void ButtonLayer::onMouseEntered(kv::gfx::Point) {
    if (m_disable) return;
    look::showHover(*this, true);
}

void ButtonLayer::onMouseExited(kv::gfx::Point) {
    if (m_disable) return;
    look::showHover(*this, false);
    // A press that leaves a plain button is abandoned, visually at least: the release elsewhere
    // still reaches the button through its owner.
    if (!m_3StateStyle) setColors(m_gradientColors);
}

void ButtonLayer::onMouseMoved(kv::gfx::Point) {}

void ButtonLayer::onMouseDown(kv::gfx::Point) {
    if (m_disable) return;
    if (m_3StateStyle) {
        setColors(m_pressed ? m_gradientColors : m_mouseDownGradientColors);
        m_pressed = !m_pressed;
    } else {
        setColors(m_mouseDownGradientColors);
    }
    setNeedsDisplay();
}

void ButtonLayer::onMouseUp(kv::gfx::Point point) {
    if (m_disable) return;
    if (!m_3StateStyle) setColors(m_gradientColors);
    setNeedsDisplay();
    // Owners hand the release also to the control the pointer was last over; only a release over
    // the button is a click, or one click would act on two buttons.
    if (!m_action || !containsPoint(point)) return;
    // Keep the button alive through its action: the page may rebuild the controls from there.
    auto self = weak_from_this().lock();
    Action action = m_action;
    action(m_3StateStyle ? std::optional<bool>(m_pressed) : std::nullopt);
}

void ButtonLayer::draw(ControlCanvas& canvas) {
    const kv::gfx::Image* picture = (m_imagePush && m_pressed) ? m_imagePush.get() : m_image.get();
    look::drawCentred(canvas, picture, bounds().size());
}

void ButtonLayer::drawInContext(kv::gfx::Canvas& canvas) {
    GfxControlCanvas controlCanvas(canvas);
    draw(controlCanvas);
}

}  // namespace quorvant::avcore
