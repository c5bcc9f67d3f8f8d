#pragma once

// The call clock under the pictures of the conference layout: the time since it was started,
// "0:00", "1:01", "1:00:00", refreshed every half second on the main run loop's clock.
//
// Threads: the main thread only. Make it with std::make_shared; the timer holds the layer weakly
// and stops with it.

#include <memory>
#include <optional>

#include "MainRunLoop.h"
#include "TextLayer.h"

namespace quorvant::avcore {

class ConferenceTimer : public kv::gfx::TextLayer {
  public:
    // Font size 14, "0:00", centred (init); not running.
    ConferenceTimer();
    void init();
    ~ConferenceTimer() override;

    // Counts from now; a running clock starts again.
    void startTimer();
    void stopTimer();
    bool isRunning() const { return mTimer != 0; }
    // Shows the time elapsed; public so that tests can drive it with their own clock.
    void OnTimerCallback();

  private:
    kv::appkit::MainRunLoop::TimerId mTimer = 0;
    std::optional<kv::appkit::MainRunLoop::Clock::time_point> mStartTime;
};

}  // namespace quorvant::avcore
