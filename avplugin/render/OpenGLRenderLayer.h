#pragma once

// The layer that shows one video stream. Its stream's external renderer (CallbackChannelRenderImpl)
// converts every frame into the layer's frame buffer on an engine thread; at each composition the
// layer turns the buffer into a texture and draws it over its whole area, the buffer's first row at
// the top. Made without a renderer the layer is a container (the root, full screen, the separate
// window): it never draws video and shows only its background.
//
// Buffer: 32-bit pixels, bytes A, R, G, B, rows from the top, width x 4 bytes per row. It is
// allocated at the first frame (containers never allocate one) and only ever grows, up to
// kMaxFramePixels; larger frames are refused, and so are frames whose I420 data is short.
//
// No-video check: every second (on the main run loop's clock) a layer whose last drawing lies more
// than a second back blanks its picture, so that a stopped stream does not freeze on its last frame.
// With a timeout picture from the page it shows that instead, where the stream's picture stood: the
// picture as large as the stream's frame holds it, centred on black, with the page's text below.
//
// Threads: made and released on any thread (the main thread as a rule). setFrameSize and
// deliverI420 run on the engine's render thread; drawing, the timer and the pointer on the main
// thread. The recursive buffer lock guards the buffer and the frame size.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ButtonLayer.h"
#include "IRenderClickHandlers.h"
#include "Image.h"
#include "MainRunLoop.h"
#include "OpenGLLayer.h"
#include "TextLayer.h"
#include "TextureCache.h"

namespace quorvant::avcore {

class CallbackChannelRenderImpl;

class OpenGLRenderLayer : public kv::gfx::OpenGLLayer {
  public:
    // 16 MiB of pixels: 2048 x 2048, well above the largest size the system sends (1920 x 1080).
    static constexpr std::size_t kMaxFramePixels = 4194304;

    // A stream layer for `render`, or a container layer for null. The no-video check starts at once.
    static std::shared_ptr<OpenGLRenderLayer> create(CallbackChannelRenderImpl* render);
    ~OpenGLRenderLayer() override;

    void setRender(CallbackChannelRenderImpl* render);
    CallbackChannelRenderImpl* getRender() const { return m_render; }

    // The stream's frame size; the same size again changes nothing. Engine thread.
    void setFrameSize(int width, int height);
    std::pair<int, int> getVideoSize() const;

    // Converts one I420 frame of width x height into the buffer. Answers false, leaving the buffer
    // as it was, when the size is zero or above kMaxFramePixels or when `size` bytes hold less than
    // the frame. Engine thread.
    bool deliverI420(const std::uint8_t* frame, std::size_t size, int width, int height);

    // Runs `reader` with the buffer (null before the first frame) and its size in bytes, under the
    // buffer lock.
    void readBuffer(const std::function<void(const std::uint8_t*, std::size_t)>& reader) const;
    std::size_t bufferCapacity() const;

    // 0 draws the frame over the whole layer; 1 to 5 mark conference tiles (they also show the
    // hover outline).
    void setDrawMode(int mode) { m_drawMode.store(mode); }
    int getDrawMode() const { return m_drawMode.load(); }
    static int GetDrawModeWithConfParams(unsigned position, unsigned numMixRemoteRenders);

    void setShowTimeoutImage(bool on) { m_showNoVideo.store(on); }
    bool showsTimeoutImage() const { return m_showNoVideo.load(); }
    // The page's picture for a stream without video: PNG only, at most 2048 x 2048 pixels.
    static constexpr int kMaxTimeoutImageSide = 2048;
    // The picture decoded whole, or nothing, with `why` saying what is wrong with it. Any thread.
    static std::optional<kv::gfx::Image> decodeTimeoutImage(std::span<const std::uint8_t> png,
                                                            std::string& why);
    // Decodes and keeps the picture; answers false (logged) for anything decodeTimeoutImage refuses,
    // which leaves the picture stored before. Main thread.
    bool setTimeoutImage(std::span<const std::uint8_t> png);
    // The picture and text shown once the stream stops. Main thread.
    void setTimeoutPicture(kv::gfx::Image image, std::string text);
    void clearTimeoutImage() { m_noVideoImg.reset(); }
    const std::optional<kv::gfx::Image>& timeoutImage() const { return m_noVideoImg; }
    const std::string& timeoutText() const { return m_noVideoText; }

    void setMouseEntered(bool on) { m_mouseEnter.store(on); }

    // At most one redraw request per layer waits on the main thread: the renderer posts one only
    // when this answers true, and the posted task calls redrawRequestDone before redrawing.
    bool claimRedrawRequest() { return !m_redrawPending.exchange(true); }
    void redrawRequestDone() { m_redrawPending.store(false); }

    // The call clock: a dark panel at the bottom edge with the time since the start moment, ticking
    // every half second on the main run loop's clock. The start moment outlives the layer in the
    // call leg, so that a replaced layer goes on counting; one handed in before initTimerLayer stays.
    using TimePoint = kv::appkit::MainRunLoop::Clock::time_point;
    void setStartTime(std::optional<TimePoint> start) { m_startTime = start; }
    std::optional<TimePoint> getStartTime() const { return m_startTime; }
    void initTimerLayer();
    void updateTimerFrame();
    void hideTimer(bool hidden);
    void OnTimerCallback();
    std::shared_ptr<kv::gfx::TextLayer> timerText() const { return m_timerText; }
    std::shared_ptr<kv::gfx::Layer> timerPanel() const { return m_timerPanel; }
    // "0:07", "1:15", "1:02:05".
    static std::string ClockText(long long seconds);

    // Tile controls (end call, mute, group chat) at the layer's bottom left. Their clicks go to
    // `handlers` (borrowed; the render, which outlives its layers) with this stream's render id.
    void setClickHandlers(IRenderClickHandlers* handlers) { m_clickHandlers = handlers; }
    void createControls();
    void showControls(bool on);
    void releaseControls();
    const std::vector<std::shared_ptr<ButtonLayer>>& controls() const { return m_controls; }
    // Pointer routing to the tile controls; points in this layer's coordinates.
    void onMouseEntered(kv::gfx::Point point);
    void onMouseExited(kv::gfx::Point point);
    void onMouseMoved(kv::gfx::Point point);
    void onMouseDown(kv::gfx::Point point);
    void onMouseUp(kv::gfx::Point point);
    void onEndClick();
    void onMuteClick();
    void onChatClick();

    // The one-second check; public so that tests can drive it with their own clock.
    void OnShowNoVideoTimerCallback();

    bool canDrawInGLContext(kv::gfx::GlContext& context, double layerTime) override;
    void drawInGLContext(kv::gfx::GlContext& context, double layerTime) override;

  private:
    OpenGLRenderLayer() = default;
    using Clock = kv::appkit::MainRunLoop::Clock;

    // With the lock held: room for width x height pixels; false when that exceeds the maximum.
    bool reserve(std::size_t pixels);
    // With the lock held: the buffer's frame made black, or the timeout picture drawn over it.
    void paintNoVideo();

    CallbackChannelRenderImpl* m_render = nullptr;  // borrowed; only its render id is asked
    std::atomic<int> m_drawMode{0};
    std::atomic<bool> m_mouseEnter{false};
    std::atomic<bool> m_showNoVideo{false};
    std::atomic<bool> m_redrawPending{false};

    mutable std::recursive_mutex m_lock;  // guards everything below
    std::vector<std::uint8_t> m_buffer;
    int m_width = 0;
    int m_height = 0;
    // The last texture creation; none before the first, so the check cannot blank before a frame.
    bool m_drawnOnce = false;
    Clock::time_point m_lastFrameDate{};
    std::shared_ptr<kv::gfx::GlTexture> m_texture;

    kv::appkit::MainRunLoop::TimerId m_noVideoTimer = 0;

    // Main thread.
    std::shared_ptr<kv::gfx::Layer> m_timerPanel;
    std::shared_ptr<kv::gfx::TextLayer> m_timerText;
    std::optional<TimePoint> m_startTime;
    kv::appkit::MainRunLoop::TimerId m_clockTimer = 0;
    bool m_timerInit = false;

    std::optional<kv::gfx::Image> m_noVideoImg;
    std::string m_noVideoText;
    int m_renderId = -1;
    IRenderClickHandlers* m_clickHandlers = nullptr;
    std::vector<std::shared_ptr<ButtonLayer>> m_controls;
    std::shared_ptr<ButtonLayer> m_closeBtn, m_muteBtn, m_chatBtn;
    ControlLayer* m_mouseEnteredControl = nullptr;  // one of m_controls
    ButtonLayer* hitControl(kv::gfx::Point point) const;
};

}  // namespace quorvant::avcore
