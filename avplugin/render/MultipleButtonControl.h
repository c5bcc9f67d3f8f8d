#pragma once

// The group control: a row of image cells (hold, microphone, camera) that acts as one control. Cells
// are 27 wide with 1 between them, so the control is 27, 55 or 83 wide for one, two or three cells;
// the gaps show the separators drawn on the control itself.
//
// Each press on a cell toggles it and reports the cell once, with its new state. The release reports
// nothing: the state changes on the press, and a page that acts on every report must see one report
// per click.
//
// Threads: the main thread. Make it with std::make_shared, then initWithParams.

#include <memory>
#include <string>
#include <vector>

#include "ControlCanvas.h"
#include "ControlLayer.h"
#include "GradientLayer.h"
#include "SimpleLayer.h"

namespace quorvant::avcore {

class MultipleButtonControl;

// Told of a press on a cell, on the main thread, as the last thing the control does for the press.
// `sender` is valid during the call.
class MultipleButtonControlDelegate {
  public:
    virtual ~MultipleButtonControlDelegate() = default;
    virtual void onButtonClick(MultipleButtonControl& sender, unsigned index, bool pressed) = 0;
};

class MultipleButtonControl : public kv::gfx::GradientLayer, public ControlLayer {
  public:
    static constexpr double kCellWidth = 27;
    static constexpr double kCellStep = 28;

    // One cell per name; "mic-tool.png" and "cam.png" get their crossed-out pictures for the pressed
    // state.
    void initWithParams(const kv::gfx::Rect& frame, const std::vector<std::string>& imageNames);
    // Appends a cell (empty `imagePush`: none) and widens the control to fit, keeping its origin.
    void addButton(const std::string& image, const std::string& imagePush);
    // Every cell released, without a report.
    void resetButtons();
    void setDisable(bool disable);
    bool isDisabled() const { return m_disable; }
    void setDelegate(MultipleButtonControlDelegate* delegate) { m_delegate = delegate; }  // borrowed

    const std::vector<std::shared_ptr<SimpleLayer>>& buttons() const { return m_buttons; }

    void onMouseExited(kv::gfx::Point point) override;
    void onMouseEntered(kv::gfx::Point point) override;
    void onMouseMoved(kv::gfx::Point point) override;
    void onMouseUp(kv::gfx::Point point) override;
    void onMouseDown(kv::gfx::Point point) override;

    // The separators between the cells.
    void draw(ControlCanvas& canvas);
    void drawInContext(kv::gfx::Canvas& canvas) override;

  private:
    std::vector<std::shared_ptr<SimpleLayer>> m_buttons;
    std::vector<kv::gfx::Color> m_gradientColors;
    bool m_disable = false;
    MultipleButtonControlDelegate* m_delegate = nullptr;
};

}  // namespace quorvant::avcore
