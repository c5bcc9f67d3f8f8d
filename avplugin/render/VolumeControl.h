#pragma once

// The speaker-volume slider of the button panel: a speaker at the left, a louder speaker at the
// right, a bar between them and a knob on the bar. It holds a volume from 0 to 100, moves the knob by
// dragging or in steps of 10 by a press beside the knob, and reports every change of the volume's
// whole-number part to its delegate. A drag lasts from a press on the knob until a release or until
// the pointer leaves the control.
//
// Threads: the main thread. Make it with std::make_shared, then initWithParams.

#include "ControlCanvas.h"
#include "ControlImages.h"
#include "ControlLayer.h"
#include "Layer.h"

namespace quorvant::avcore {

// Told on the main thread, as the last thing the control does for the event.
class VolumeControlDelegate {
  public:
    virtual ~VolumeControlDelegate() = default;
    virtual void onVolumeChange(float volume) = 0;
};

class VolumeControl : public kv::gfx::Layer, public ControlLayer {
  public:
    static constexpr float kStep = 10;

    void initWithParams(const kv::gfx::Rect& frame);
    // 0 to 100 inclusive; anything else is ignored. The delegate is not told.
    void setVolume(float volume);
    float getVolume() const { return m_volume; }
    void setDelegate(VolumeControlDelegate* delegate) { m_delegate = delegate; }  // borrowed
    void setDisable(bool disable);
    bool isDisabled() const { return m_disable; }
    bool isDragging() const { return m_knobMouseDown; }
    // Where the knob is drawn; empty at (0, 0) without the bar or the knob picture.
    kv::gfx::Rect getKnobRect() const;

    const ControlImage& speakerImage() const { return m_speakerImage; }
    const ControlImage& speakerLoudImage() const { return m_speakerLoudImage; }
    const ControlImage& volumeBarImage() const { return m_volumeBarImage; }
    const ControlImage& volumeKnobImage() const { return m_volumeKnobImage; }

    void onMouseExited(kv::gfx::Point point) override;
    void onMouseEntered(kv::gfx::Point point) override;
    void onMouseMoved(kv::gfx::Point point) override;
    void onMouseUp(kv::gfx::Point point) override;
    void onMouseDown(kv::gfx::Point point) override;

    void draw(ControlCanvas& canvas);
    void drawInContext(kv::gfx::Canvas& canvas) override;

  private:
    // Where the bar starts when it is centred with half a knob's room at either end.
    double barStart() const;
    void changeVolume(float volume);

    ControlImage m_speakerImage;
    ControlImage m_speakerLoudImage;
    ControlImage m_volumeBarImage;
    ControlImage m_volumeKnobImage;
    bool m_knobMouseDown = false;
    float m_delta = 0;
    float m_volume = 0;
    bool m_disable = false;
    VolumeControlDelegate* m_delegate = nullptr;
};

}  // namespace quorvant::avcore
