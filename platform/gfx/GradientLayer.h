// A layer whose background is a vertical gradient: the first colour along its bottom edge, the last
// along its top edge, drawn above the background colour and within the rounded corners. Threads as
// for Layer.
#pragma once

#include <vector>

#include "Layer.h"

namespace kv::gfx {

class GradientLayer : public Layer {
  public:
    const std::vector<Color>& colors() const { return m_colors; }
    // An empty list draws no gradient.
    void setColors(std::vector<Color> colors);
    bool isPlainBox() const override { return m_colors.empty() && Layer::isPlainBox(); }

  protected:
    void drawBackground(Canvas& canvas) override;

  private:
    std::vector<Color> m_colors;
};

}  // namespace kv::gfx
