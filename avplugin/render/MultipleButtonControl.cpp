/*
 * Lays out a row of toggle cells, hands pointer events to the cell under the pointer and draws the
 * lines between cells. initWithParams has to come first, because addButton takes the cell height
 * from the control's frame. On a press the cell changes its own state first, and the delegate is
 * then told the result. Setting the control disabled makes the press, release and hover handlers
 * do nothing, while adding and resetting cells still work.
 */
#include "MultipleButtonControl.h"

#include "ControlLook.h"

namespace quorvant::avcore {

namespace {

// An image with no pressed-state picture gives an empty string, which addButton hands on
// unchanged.
std::string pushImageFor(const std::string& image) {
    if (image == "mic-tool.png") return "mic_tool_off.png";
    if (image == "cam.png") return "cam_off.png";
    return {};
}

}  // namespace

void MultipleButtonControl::initWithParams(const kv::gfx::Rect& frame,
                                           const std::vector<std::string>& imageNames) {
    setFrame(frame);
    m_delegate = nullptr;
    m_buttons.clear();
    for (const std::string& name : imageNames) addButton(name, pushImageFor(name));
    look::applyFrameLook(*this);
    m_gradientColors = look::colorPair(kColorButtonGrey, kColorButtonGreyLight);
    setColors(m_gradientColors);
    setNeedsDisplay();
}

void MultipleButtonControl::addButton(const std::string& image, const std::string& imagePush) {
    double height = frame().height;
    auto button = std::make_shared<SimpleLayer>();
    button->initWithParams({kCellStep * double(m_buttons.size()), 0, kCellWidth, height}, image);
    button->setPushImage(imagePush);
    m_buttons.push_back(button);
    addSublayer(button);
    // Every cell is placed again from its index, using the height read before the control is
    // resized. The third cell, for example, starts at 2 * 28 = 56.
    for (std::size_t i = 0; i < m_buttons.size(); ++i) {
        m_buttons[i]->setFrame({kCellStep * double(i), 0, kCellWidth, height});
        m_buttons[i]->setNeedsDisplay();
    }
    // There are m cells and m - 1 gaps of one unit. Three cells give 81 + 2 = 83, which is also
    // where the last cell ends: 56 + 27.
    double m = double(m_buttons.size());
    kv::gfx::Rect f = frame();
    setFrame({f.x, f.y, kCellWidth * m + (m - 1), f.height});
    setNeedsDisplay();
}

void MultipleButtonControl::resetButtons() {
    for (auto& button : m_buttons) button->setPressed(false);
}

void MultipleButtonControl::setDisable(bool disable) {
    m_disable = disable;
    setOpacity(disable ? look::kDisabledOpacity : look::kRestOpacity);
}

void MultipleButtonControl::onMouseEntered(kv::gfx::Point) {
    if (!m_disable) look::showHover(*this, true);
}

void MultipleButtonControl::onMouseExited(kv::gfx::Point) {
    if (!m_disable) look::showHover(*this, false);
}

void MultipleButtonControl::onMouseMoved(kv::gfx::Point) {}

void MultipleButtonControl::onMouseDown(kv::gfx::Point point) {
    if (m_disable) return;
    // The delegate may answer by rebuilding the panel; hold what is walked.
    auto self = weak_from_this().lock();
    auto buttons = m_buttons;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        kv::gfx::Point inButton = buttons[i]->convertPointFromLayer(point, this);
        if (!buttons[i]->containsPoint(inButton)) continue;
        buttons[i]->onMouseDown(inButton);
        // The state is read after the cell has handled the press, so the delegate gets the new
        // one. The index follows the order in which the cells were added.
        if (m_delegate) m_delegate->onButtonClick(*this, static_cast<unsigned>(i), buttons[i]->isPressed());
    }
}

void MultipleButtonControl::onMouseUp(kv::gfx::Point point) {
    if (m_disable) return;
    for (auto& button : m_buttons) {
        kv::gfx::Point inButton = button->convertPointFromLayer(point, this);
        if (button->containsPoint(inButton)) button->onMouseUp(inButton);
    }
}

void MultipleButtonControl::draw(ControlCanvas& canvas) {
    std::size_t m = m_buttons.size();
    auto border = GraphicsHelper::color(kColorButtonBorder);
    if (m < 2 || !border) return;
    kv::gfx::Rect b = bounds();
    // Equal shares of the width put each line inside a gap. With three cells the step is 83 / 3,
    // about 27.67, so the lines fall at 27.67 and 55.33, within the gaps 27 to 28 and 55 to 56.
    double step = b.width / double(m);
    for (std::size_t i = 1; i < m; ++i)
        canvas.strokeLine({double(i) * step, 0}, {double(i) * step, b.height}, *border, 1);
}

void MultipleButtonControl::drawInContext(kv::gfx::Canvas& canvas) {
    GfxControlCanvas controlCanvas(canvas);
    draw(controlCanvas);
}

}  // namespace quorvant::avcore
