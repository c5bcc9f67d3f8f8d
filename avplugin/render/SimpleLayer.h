#pragma once

// One image cell of a group control: a grey gradient box with a picture that toggles on every press
// and shows its pressed picture (when it has one) while pushed. It reports nothing itself: the group
// control reports for it.
//
// Threads: the main thread. Make it with std::make_shared, then initWithParams.

#include <string>
#include <vector>

#include "ControlCanvas.h"
#include "ControlImages.h"
#include "ControlLayer.h"
#include "GradientLayer.h"

namespace quorvant::avcore {

class SimpleLayer : public kv::gfx::GradientLayer, public ControlLayer {
  public:
    void initWithParams(const kv::gfx::Rect& frame, const std::string& imageName);
    // An empty name changes nothing.
    void setPushImage(const std::string& imageName);
    void setPressed(bool pressed);
    bool isPressed() const { return m_push; }

    const ControlImage& image() const { return m_image; }
    const ControlImage& pushImage() const { return m_imagePush; }
    const std::vector<kv::gfx::Color>& normalColors() const { return m_gradientColors; }
    const std::vector<kv::gfx::Color>& mouseDownColors() const { return m_mouseDownGradientColors; }

    // Only a press does anything: it toggles the cell.
    void onMouseExited(kv::gfx::Point point) override;
    void onMouseEntered(kv::gfx::Point point) override;
    void onMouseMoved(kv::gfx::Point point) override;
    void onMouseUp(kv::gfx::Point point) override;
    void onMouseDown(kv::gfx::Point point) override;

    void draw(ControlCanvas& canvas);
    void drawInContext(kv::gfx::Canvas& canvas) override;

  private:
    ControlImage m_image;
    ControlImage m_imagePush;
    std::vector<kv::gfx::Color> m_gradientColors;
    std::vector<kv::gfx::Color> m_mouseDownGradientColors;
    bool m_push = false;
};

}  // namespace quorvant::avcore
