/*
 * Turns pointer events into a volume from 0 to 100 and paints the slider from four pictures.
 * Presses and drags go through changeVolume, which stores the value, asks for a redraw and tells
 * the delegate when the whole-number part moves; setVolume stores without telling it. getKnobRect
 * places the knob for hit tests and drawing alike, and onMouseMoved runs the same sum backwards.
 * Call initWithParams first, since it loads the pictures.
 */
#include "VolumeControl.h"

#include <algorithm>
#include <cmath>

#include "ControlLook.h"

namespace quorvant::avcore {

namespace {

// The whole-number part that the page is told about.
long wholePart(float volume) {
    return static_cast<long>(std::trunc(volume));
}

}  // namespace

void VolumeControl::initWithParams(const kv::gfx::Rect& frame) {
    setFrame(frame);
    m_volume = 0;
    m_disable = false;
    m_knobMouseDown = false;
    m_delegate = nullptr;
    m_speakerImage = ControlImages::load("speaker.png");
    m_speakerLoudImage = ControlImages::load("speaker_loud.png");
    m_volumeBarImage = ControlImages::load("volume-bar.png");
    m_volumeKnobImage = ControlImages::load("volume-knob.png");
}

void VolumeControl::setVolume(float volume) {
    // Written so that NaN is refused as well.
    if (!(volume >= 0 && volume <= 100)) return;
    m_volume = volume;
    setNeedsDisplay();
}

void VolumeControl::setDisable(bool disable) {
    m_disable = disable;
    setOpacity(disable ? look::kDisabledOpacity : look::kRestOpacity);
}

double VolumeControl::barStart() const {
    // Reads both pictures without a test, so callers check them first.
    return (frame().width - m_volumeBarImage->width() - m_volumeKnobImage->width()) / 2;
}

kv::gfx::Rect VolumeControl::getKnobRect() const {
    if (!m_volumeBarImage || !m_volumeKnobImage) return {};
    double knobW = m_volumeKnobImage->width();
    double knobH = m_volumeKnobImage->height();
    // With a bar 80 wide, volume 25 puts the knob's left edge 20 past barStart. That start lies
    // half a knob left of the drawn bar, so the knob's centre travels from one end of the bar to
    // the other.
    return {barStart() + m_volumeBarImage->width() * double(m_volume) / 100, (frame().height - knobH) / 2,
            knobW, knobH};
}

void VolumeControl::changeVolume(float volume) {
    long before = wholePart(m_volume);
    m_volume = volume;
    setNeedsDisplay();
    // The delegate may rebuild the panel from inside this call, so nothing touches the control
    // after it.
    if (wholePart(m_volume) != before && m_delegate) m_delegate->onVolumeChange(m_volume);
}

void VolumeControl::onMouseDown(kv::gfx::Point point) {
    if (m_disable) return;
    kv::gfx::Rect knob = getKnobRect();
    if (knob.contains(point)) {
        // Keeps the grip point, so that the knob does not jump under the pointer when the drag
        // starts.
        m_delta = static_cast<float>(point.x - knob.x);
        m_knobMouseDown = true;
        return;
    }
    // Volume 95 steps to 100 and 5 to 0. A press straight above or below the knob matches neither
    // test and changes nothing.
    if (point.x < knob.x)
        changeVolume(std::max(0.0f, m_volume - kStep));
    else if (point.x > knob.maxX())
        changeVolume(std::min(100.0f, m_volume + kStep));
}

void VolumeControl::onMouseMoved(kv::gfx::Point point) {
    if (!m_knobMouseDown || m_disable || !m_volumeBarImage || !m_volumeKnobImage) return;
    double barW = m_volumeBarImage->width();
    // Solves getKnobRect for the volume: 20 past the start of an 80-wide bar gives 20 * 100 / 80 =
    // 25.
    double volume = ((point.x - m_delta) - barStart()) * 100 / barW;
    changeVolume(static_cast<float>(std::clamp(volume, 0.0, 100.0)));
}

void VolumeControl::onMouseUp(kv::gfx::Point) {
    if (!m_disable) m_knobMouseDown = false;
}

void VolumeControl::onMouseExited(kv::gfx::Point) {
    if (!m_disable) m_knobMouseDown = false;
}

void VolumeControl::onMouseEntered(kv::gfx::Point) {}

void VolumeControl::draw(ControlCanvas& canvas) {
    double w = frame().width;
    double h = frame().height;
    canvas.save();
    if (m_speakerImage) canvas.drawImage(*m_speakerImage, {0, (h - m_speakerImage->height()) / 2});
    if (m_speakerLoudImage) {
        // Both speakers sit on the plain speaker's line.
        double lineHeight = m_speakerImage ? m_speakerImage->height() : m_speakerLoudImage->height();
        canvas.drawImage(*m_speakerLoudImage, {w - m_speakerLoudImage->width(), (h - lineHeight) / 2});
    }
    if (m_volumeBarImage)
        canvas.drawImage(*m_volumeBarImage,
                         {(w - m_volumeBarImage->width()) / 2, (h - m_volumeBarImage->height()) / 2});
    if (m_volumeKnobImage) canvas.drawImage(*m_volumeKnobImage, getKnobRect().origin());
    canvas.restore();
}

void VolumeControl::drawInContext(kv::gfx::Canvas& canvas) {
    GfxControlCanvas controlCanvas(canvas);
    draw(controlCanvas);
}

}  // namespace quorvant::avcore
