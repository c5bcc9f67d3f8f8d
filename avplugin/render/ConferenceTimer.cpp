/*
 * Shows the running time of a call as text. Starting notes the loop's current time and sets a
 * repeating timer, whose ticks turn the time since then into clock text.
 */
#include "ConferenceTimer.h"

#include <chrono>

#include "OpenGLRenderLayer.h"

namespace quorvant::avcore {

ConferenceTimer::ConferenceTimer() {
    init();
}

void ConferenceTimer::init() {
    setFontSize(14.0);
    setString("0:00");
    setAlignment(kv::gfx::TextAlignment::Center);
}

ConferenceTimer::~ConferenceTimer() {
    stopTimer();
}

void ConferenceTimer::startTimer() {
    // Must come first, as it clears the start time set below.
    stopTimer();
    auto& loop = kv::appkit::MainRunLoop::main();
    mStartTime = loop.now();
    std::weak_ptr<kv::gfx::Layer> weak = weak_from_this();
    mTimer = loop.addTimer(std::chrono::milliseconds(500), true, [weak] {
        if (auto self = weak.lock()) static_cast<ConferenceTimer&>(*self).OnTimerCallback();
    });
}

void ConferenceTimer::stopTimer() {
    if (!mTimer) return;
    kv::appkit::MainRunLoop::main().invalidateTimer(mTimer);
    mTimer = 0;
    mStartTime.reset();
}

void ConferenceTimer::OnTimerCallback() {
    if (!mStartTime) return;
    auto elapsed = kv::appkit::MainRunLoop::main().now() - *mStartTime;
    auto text =
        OpenGLRenderLayer::ClockText(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    // Whole seconds are cut, not rounded: 61.9 s shows "1:01", so about every second tick changes
    // nothing.
    if (text != string()) setString(text);
}

}  // namespace quorvant::avcore
