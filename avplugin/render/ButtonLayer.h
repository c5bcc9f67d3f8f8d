#pragma once

// A push button of the in-window controls: a gradient box with a picture (and optionally a text),
// plain or three-state. A plain button has no lasting state; a three-state button toggles on every
// press and keeps its state until the next press or setPressed. Either acts on release: a release
// over the button triggers its action even when the press happened elsewhere; the press never does,
// and neither does a release outside the button (the point given to onMouseUp).
//
// Threads: the main thread. Make it with std::make_shared, then one of the initWithParams forms.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlCanvas.h"
#include "ControlImages.h"
#include "ControlLayer.h"
#include "GradientLayer.h"
#include "TextLayer.h"

namespace quorvant::avcore {

// A gradient as (first, second) colours; the pressed look shows them reversed.
struct GradientColors {
    kv::gfx::Color first;
    kv::gfx::Color second;
};

class ButtonLayer : public kv::gfx::GradientLayer, public ControlLayer {
  public:
    // Called on release with the pressed state for a three-state button, nothing for a plain one.
    // It is the last thing the button does, so the action may drop the button.
    using Action = std::function<void(std::optional<bool> pressed)>;

    // Default room around the picture when a text is placed beside it.
    static constexpr double gPadding = 8;

    void initWithParams(const kv::gfx::Rect& frame, const std::string& imageName);
    void initWithParams(const kv::gfx::Rect& frame, const std::string& imageName, const std::string& text);
    void initWithParams(const kv::gfx::Rect& frame, const std::string& imageName, const std::string& text,
                        double imagePadding);
    void initWithParams(const kv::gfx::Rect& frame, const std::string& imageName, const std::string& text,
                        const std::optional<GradientColors>& colors);

    // A pair becomes the normal look and its reverse the pressed look; either way the normal look shows.
    void setGradientColors(const std::optional<GradientColors>& colors);
    // An empty name changes nothing.
    void setPushImage(const std::string& imageName);
    // Only for a button made with a text.
    void setTextColor(const kv::gfx::Color& color);
    void updateCornerRadius(double radius);
    void set3StateStyle();
    // Three-state only; a plain button ignores it.
    void setPressed(bool pressed);
    bool isPressed() const { return m_pressed; }
    bool is3StateStyle() const { return m_3StateStyle; }
    // A disabled button ignores the pointer and shows faded.
    void setDisable(bool disable);
    bool isDisabled() const { return m_disable; }
    void setDelegate(Action action) { m_action = std::move(action); }

    const ControlImage& image() const { return m_image; }
    const ControlImage& pushImage() const { return m_imagePush; }
    const std::shared_ptr<kv::gfx::TextLayer>& textLayer() const { return m_text; }
    double imagePadding() const { return m_imgPadding; }
    const std::vector<kv::gfx::Color>& normalColors() const { return m_gradientColors; }
    const std::vector<kv::gfx::Color>& mouseDownColors() const { return m_mouseDownGradientColors; }

    void onMouseExited(kv::gfx::Point point) override;
    void onMouseEntered(kv::gfx::Point point) override;
    void onMouseMoved(kv::gfx::Point point) override;
    void onMouseUp(kv::gfx::Point point) override;
    void onMouseDown(kv::gfx::Point point) override;

    // The picture for the present state, centred at its own size.
    void draw(ControlCanvas& canvas);
    void drawInContext(kv::gfx::Canvas& canvas) override;

  private:
    void addText(const std::string& text, double padding);

    ControlImage m_image;
    ControlImage m_imagePush;
    std::shared_ptr<kv::gfx::TextLayer> m_text;
    std::vector<kv::gfx::Color> m_gradientColors;
    std::vector<kv::gfx::Color> m_mouseDownGradientColors;
    bool m_disable = false;
    Action m_action;
    bool m_pressed = false;
    bool m_3StateStyle = false;
    double m_imgPadding = gPadding;
};

}  // namespace quorvant::avcore
