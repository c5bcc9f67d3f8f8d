#pragma once

// What the controls draw with: the few operations of the display layer's canvas that they use, behind
// an interface so that their drawing can be recorded and checked without reading pixels.
//
// Threads: the main thread, during composition.

#include "Canvas.h"

namespace quorvant::avcore {

class ControlCanvas {
  public:
    virtual ~ControlCanvas() = default;
    virtual void save() = 0;
    virtual void restore() = 0;
    // At the image's own size, its bottom-left corner at `origin`.
    virtual void drawImage(const kv::gfx::Image& image, kv::gfx::Point origin) = 0;
    virtual void strokeLine(kv::gfx::Point from, kv::gfx::Point to, const kv::gfx::Color& color,
                            double width) = 0;
};

// Draws on a display-layer canvas, which must outlive it.
class GfxControlCanvas : public ControlCanvas {
  public:
    explicit GfxControlCanvas(kv::gfx::Canvas& canvas) : m_canvas(canvas) {}
    void save() override { m_canvas.save(); }
    void restore() override { m_canvas.restore(); }
    void drawImage(const kv::gfx::Image& image, kv::gfx::Point origin) override {
        m_canvas.drawImage(image, origin);
    }
    void strokeLine(kv::gfx::Point from, kv::gfx::Point to, const kv::gfx::Color& color,
                    double width) override {
        m_canvas.setStrokeColor(color);
        m_canvas.setLineWidth(width);
        m_canvas.strokeLine(from, to);
    }

  private:
    kv::gfx::Canvas& m_canvas;
};

}  // namespace quorvant::avcore
