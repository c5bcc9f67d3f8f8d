#pragma once

// The ten colours the in-window controls are drawn with, made once and handed out by type number.
//
// Threads: instance and destroy run under one lock, so the table is made once; the controls ask for
// colours on the main thread. Ownership: the render asks for the instance when it is made (so the
// colours exist before the first control needs them) and destroys it with itself; a control that
// asks afterwards gets a new table with the same colours.

#include <array>
#include <memory>
#include <optional>

#include "Color.h"

namespace quorvant::avcore {

enum ControlColorType : int {
    kColorPanelBackground = 0,
    kColorButtonBorder = 1,
    kColorButtonShadow = 2,
    kColorButtonRed = 3,
    kColorButtonRedLight = 4,
    kColorButtonGrey = 5,
    kColorButtonGreyLight = 6,
    kColorBlack = 7,
    kColorWhite = 8,
    kColorTimerPanel = 9,
};

class GraphicsHelper {
  public:
    static constexpr int kColorCount = 10;

    static std::shared_ptr<GraphicsHelper> instance();
    // The next instance() makes a new table; holders of the old one keep it until they let go.
    static void destroy();

    // Nothing for a type outside 0..9.
    std::optional<kv::gfx::Color> getColorWithType(int type) const;
    // The same through the shared instance.
    static std::optional<kv::gfx::Color> color(int type) { return instance()->getColorWithType(type); }

    GraphicsHelper();
    ~GraphicsHelper();

  private:
    void initResources();
    void releaseResources();

    std::array<std::optional<kv::gfx::Color>, kColorCount> m_colors;
};

}  // namespace quorvant::avcore
