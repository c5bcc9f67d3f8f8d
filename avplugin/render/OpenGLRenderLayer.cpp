/*
 * Shows one video stream as an OpenGL layer, with control buttons, a clock and a no-video picture
 * on top of or in place of it. deliverI420 converts a frame into an ARGB buffer,
 * canDrawInGLContext makes a texture of it, and drawInGLContext paints that texture over the whole
 * layer. A repeating timer watches the time of the last draw and paints the no-video picture into
 * the same buffer. Frame size, buffer and texture are shared under one recursive lock. The layer
 * must be owned by a shared_ptr, since timers and buttons reach it through weak references.
 */
#include "OpenGLRenderLayer.h"

#include <GL/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "CallbackChannelRenderImpl.h"
#include "Canvas.h"
#include "GraphicsHelper.h"
#include "I420Converter.h"
#include "IceLog.h"
#include "PixelBuffer.h"
#include "PngCodec.h"

namespace quorvant::avcore {

namespace {
const char* const kTag = "plugin";
// The check runs once a second, so the picture comes one to two seconds after the last draw: drawn
// at 0.1 s, the check at 1 s sees 0.9 and passes, the one at 2 s sees 1.9 and reacts.
constexpr auto kNoVideoAfter = std::chrono::seconds(1);
}  // namespace

// The timer is set up here and not in the constructor because its weak reference needs a shared
// owner, which exists only once construction is over.
std::shared_ptr<OpenGLRenderLayer> OpenGLRenderLayer::create(CallbackChannelRenderImpl* render) {
    std::shared_ptr<OpenGLRenderLayer> layer(new OpenGLRenderLayer());
    layer->setRender(render);
    layer->setNeedsDisplayOnBoundsChange(false);
    layer->setAutoresizingMask(kv::gfx::kLayerWidthSizable | kv::gfx::kLayerHeightSizable);
    // The timer holds no claim on the layer: a layer that goes stops its check.
    std::weak_ptr<OpenGLRenderLayer> weak = layer;
    layer->m_noVideoTimer =
        kv::appkit::MainRunLoop::main().addTimer(std::chrono::milliseconds(1000), true, [weak] {
            if (auto self = weak.lock()) self->OnShowNoVideoTimerCallback();
        });
    return layer;
}

OpenGLRenderLayer::~OpenGLRenderLayer() {
    IceLog::Instance().I(kTag, "OpenGLRenderLayer dealloc");
    kv::appkit::MainRunLoop::main().invalidateTimer(m_clockTimer);
    // Both timers are removed from the run loop, which would otherwise keep calling their closures
    // although the layer is gone.
    kv::appkit::MainRunLoop::main().invalidateTimer(m_noVideoTimer);
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_texture.reset();
        // Swapping with an empty vector gives the memory back at once; clear() would keep the
        // capacity.
        std::vector<std::uint8_t>().swap(m_buffer);
    }
    // The sublayers go with the layer itself; nothing here may reach the half-destroyed tree.
    m_mouseEnteredControl = nullptr;
    m_controls.clear();
}

// Safe to repeat: a button that exists is neither built nor added again. Each button is held
// twice, by its own member and by m_controls, the list that hit testing walks.
void OpenGLRenderLayer::createControls() {
    IceLog::Instance().I(kTag, "CREATE CONTROLS !!!!!!");
    std::weak_ptr<OpenGLRenderLayer> weak = std::static_pointer_cast<OpenGLRenderLayer>(shared_from_this());
    std::optional<GradientColors> grey;
    auto c5 = GraphicsHelper::color(kColorButtonGrey), c6 = GraphicsHelper::color(kColorButtonGreyLight);
    // The gradient needs both colours; if either is missing, the buttons receive an empty value.
    if (c5 && c6) grey = GradientColors{*c5, *c6};
    auto make = [&](std::shared_ptr<ButtonLayer>& button, double x, const char* image,
                    void (OpenGLRenderLayer::*click)()) {
        // False tells the caller to skip the set-up and the adding, so the list never holds a
        // button twice.
        if (button) return false;
        button = std::make_shared<ButtonLayer>();
        button->initWithParams({x, 10, 27, 27}, image, "");
        // Half of the 27 side, which makes the button a circle. The x values 10, 47 and 84 leave
        // gaps of 10 between neighbours.
        button->updateCornerRadius(13.5);
        // The layer owns the button, so a strong reference here would form a cycle and neither
        // would be freed.
        button->setDelegate([weak, click](std::optional<bool>) {
            if (auto self = weak.lock()) ((*self).*click)();
        });
        return true;
    };
    if (make(m_closeBtn, 10, "end-call.png", &OpenGLRenderLayer::onEndClick)) {
        addSublayer(m_closeBtn);
        m_controls.push_back(m_closeBtn);
    }
    if (make(m_muteBtn, 47, "mic-tool.png", &OpenGLRenderLayer::onMuteClick)) {
        m_muteBtn->setGradientColors(grey);
        m_muteBtn->set3StateStyle();
        m_muteBtn->setPushImage("mic_tool_off.png");
        addSublayer(m_muteBtn);
        m_controls.push_back(m_muteBtn);
    }
    if (make(m_chatBtn, 84, "group-chat.png", &OpenGLRenderLayer::onChatClick)) {
        m_chatBtn->setGradientColors(grey);
        addSublayer(m_chatBtn);
        m_controls.push_back(m_chatBtn);
    }
    setNeedsDisplay();
}

void OpenGLRenderLayer::showControls(bool on) {
    for (auto* button : {m_closeBtn.get(), m_muteBtn.get(), m_chatBtn.get()})
        if (button) button->setHidden(!on);
}

// The list still owns the buttons after the members are reset, so they can be taken out of the
// tree before clear() lets them go. The remembered control is a bare pointer and has to be
// forgotten first.
void OpenGLRenderLayer::releaseControls() {
    m_closeBtn.reset();
    m_muteBtn.reset();
    m_chatBtn.reset();
    m_mouseEnteredControl = nullptr;
    for (auto& control : m_controls) control->removeFromSuperlayer();
    m_controls.clear();
}

// Where controls overlap, the one added first wins. The pointer returned is owned by m_controls
// and lasts no longer than its entry there.
ButtonLayer* OpenGLRenderLayer::hitControl(kv::gfx::Point point) const {
    for (const auto& control : m_controls)
        if (control->containsPoint(control->convertPointFromLayer(point, this))) return control.get();
    return nullptr;
}

namespace {
kv::gfx::Point in(const kv::gfx::Layer& control, kv::gfx::Point point, const kv::gfx::Layer* from) {
    return control.convertPointFromLayer(point, from);
}
// The remembered control is held by its event interface, but converting points needs the layer
// side of the same object. The reference cast throws if the object is not a layer.
kv::gfx::Layer& asLayer(ControlLayer* control) {
    return dynamic_cast<kv::gfx::Layer&>(*control);
}
}  // namespace

void OpenGLRenderLayer::onMouseEntered(kv::gfx::Point point) {
    // Atomic because the drawing code reads it to decide on the outline.
    m_mouseEnter.store(true);
    showControls(true);
    if (auto* hit = hitControl(point)) {
        hit->onMouseEntered(in(*hit, point, this));
        m_mouseEnteredControl = hit;
    }
}

void OpenGLRenderLayer::onMouseExited(kv::gfx::Point point) {
    m_mouseEnter.store(false);
    showControls(false);
    if (auto* remembered = m_mouseEnteredControl) {
        // Forgotten before the call, so that a reaction which comes back into this layer does not
        // find the old control again.
        m_mouseEnteredControl = nullptr;
        remembered->onMouseExited(in(asLayer(remembered), point, this));
    }
}

// Turns plain movement into enter and exit events for the controls. Going from the mute button
// straight to the chat button gives an exit on mute, then an enter and a move on chat.
void OpenGLRenderLayer::onMouseMoved(kv::gfx::Point point) {
    auto* hit = hitControl(point);
    if (!hit) {
        if (auto* remembered = m_mouseEnteredControl) {
            m_mouseEnteredControl = nullptr;
            remembered->onMouseExited(in(asLayer(remembered), point, this));
        }
        return;
    }
    if (m_mouseEnteredControl != hit) {
        if (m_mouseEnteredControl)
            m_mouseEnteredControl->onMouseExited(in(asLayer(m_mouseEnteredControl), point, this));
        hit->onMouseEntered(in(*hit, point, this));
    }
    m_mouseEnteredControl = hit;
    hit->onMouseMoved(in(*hit, point, this));
}

void OpenGLRenderLayer::onMouseDown(kv::gfx::Point point) {
    auto controls = m_controls;  // a control's reaction may change the list
    for (const auto& control : controls) {
        auto local = in(*control, point, this);
        // Every control under the point gets the press, unlike hitControl, which stops at the
        // first.
        if (control->containsPoint(local)) control->onMouseDown(local);
    }
}

void OpenGLRenderLayer::onMouseUp(kv::gfx::Point point) {
    // Keep the layer and its controls alive: a click may release either.
    auto self = shared_from_this();
    auto controls = m_controls;
    auto* hit = hitControl(point);
    auto* remembered = m_mouseEnteredControl;
    if (hit) {
        // The pointer was last known over another control, which also gets the release so that it
        // is not left in its pressed state.
        if (remembered && remembered != hit) {
            m_mouseEnteredControl = nullptr;
            remembered->onMouseUp(in(asLayer(remembered), point, this));
        }
        hit->onMouseUp(in(*hit, point, this));
    } else if (remembered) {
        // Released outside all controls: the remembered one gets the release and then the exit, as
        // the pointer is no longer over it.
        m_mouseEnteredControl = nullptr;
        auto local = in(asLayer(remembered), point, this);
        remembered->onMouseUp(local);
        remembered->onMouseExited(local);
    }
}

void OpenGLRenderLayer::onEndClick() {
    // The stored id is used instead of the renderer, which may be gone by the time of the click.
    if (m_clickHandlers) m_clickHandlers->onEndCallClick(m_renderId);
}

void OpenGLRenderLayer::onMuteClick() {
    if (m_clickHandlers && m_muteBtn) m_clickHandlers->onMuteClick(m_muteBtn->isPressed(), m_renderId);
}

void OpenGLRenderLayer::onChatClick() {
    if (m_clickHandlers) m_clickHandlers->onGroupChatClick(m_renderId);
}

void OpenGLRenderLayer::setRender(CallbackChannelRenderImpl* render) {
    m_render = render;
    // Kept by value: the renderer may be freed before its layer.
    m_renderId = render ? render->GetRenderId() : -1;
}

// Only the numbers change here; the buffer grows later, when a frame is delivered or drawn. A
// negative side is stored as 0, which canDrawInGLContext takes as nothing to draw.
void OpenGLRenderLayer::setFrameSize(int width, int height) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (width == m_width && height == m_height) return;
    m_width = std::max(width, 0);
    m_height = std::max(height, 0);
}

std::pair<int, int> OpenGLRenderLayer::getVideoSize() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return {m_width, m_height};
}

// Call with m_lock held, since growing moves the bytes that readers and the texture code use. The
// limit is tested before the multiplication by 4, the bytes in an ARGB pixel.
bool OpenGLRenderLayer::reserve(std::size_t pixels) {
    if (pixels == 0 || pixels > kMaxFramePixels) return false;
    // Grow-only: a stream that shrinks and grows again never reallocates.
    if (m_buffer.size() < pixels * 4) m_buffer.resize(pixels * 4, 0);
    return true;
}

bool OpenGLRenderLayer::deliverI420(const std::uint8_t* frame, std::size_t size, int width, int height) {
    if (!frame || width <= 0 || height <= 0) return false;
    // Widened before multiplying, so that two large sides cannot overflow an int. A 640 x 480
    // frame is 307200 pixels: 460800 bytes of I420 in, 1228800 bytes of ARGB out.
    std::size_t pixels = std::size_t(width) * std::size_t(height);
    if (pixels > kMaxFramePixels || size < kv::gfx::I420Converter::frameSize(width, height)) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!reserve(pixels)) return false;
    // Converted under the lock, so a draw never sees half a frame. The layer's frame size is not
    // touched: the caller sets it through setFrameSize.
    return kv::gfx::I420Converter::toArgb(frame, size, width, height, m_buffer.data(), m_buffer.size());
}

void OpenGLRenderLayer::readBuffer(
    const std::function<void(const std::uint8_t*, std::size_t)>& reader) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The reader runs under the lock and must not keep the pointer, because a later frame may
    // reallocate the buffer. The size passed is that of the whole buffer, which can exceed the
    // current frame.
    reader(m_buffer.empty() ? nullptr : m_buffer.data(), m_buffer.size());
}

std::size_t OpenGLRenderLayer::bufferCapacity() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_buffer.size();
}

// Gives each place in a mix its own number: with two renders, places 0 and 1 give 1 and 2; with
// three, places 0 to 2 give 3 to 5. Anything else is 0, for which no outline is drawn.
int OpenGLRenderLayer::GetDrawModeWithConfParams(unsigned position, unsigned numMixRemoteRenders) {
    if (numMixRemoteRenders == 2 && position < 2) return int(position) + 1;
    if (numMixRemoteRenders == 3 && position < 3) return int(position) + 3;
    return 0;
}

void OpenGLRenderLayer::OnShowNoVideoTimerCallback() {
    bool blank = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto now = kv::appkit::MainRunLoop::main().now();
        // Nothing counts as missing before the first draw. The time compared is set by
        // canDrawInGLContext, so it is that of the last draw, not of the last delivery.
        if (m_drawnOnce && now - m_lastFrameDate > kNoVideoAfter && !m_showNoVideo.load()) {
            m_showNoVideo.store(true);
            paintNoVideo();
            blank = true;
        } else {
            m_showNoVideo.store(false);
        }
    }
    // The redraw is requested after the lock is released, so the layer system is not entered while
    // holding it.
    if (blank) setNeedsDisplay();
}

// Call with m_lock held: it overwrites the frame in the buffer, and the next draw shows it as if
// it were video.
void OpenGLRenderLayer::paintNoVideo() {
    const std::size_t frame = std::size_t(m_width) * std::size_t(m_height) * 4;
    // Bounded by what the buffer holds: the size may have grown before any frame of it came.
    const std::size_t bytes = std::min(frame, m_buffer.size());
    if (bytes == 0) return;
    // With neither picture nor text the frame is simply zeroed. The same happens when the buffer
    // is shorter than the frame, because the copy at the end writes a full frame and would run
    // past it.
    if ((!m_noVideoImg && m_noVideoText.empty()) || bytes < frame) {
        std::memset(m_buffer.data(), 0, bytes);
        return;
    }
    kv::gfx::Image picture(m_width, m_height);
    picture.fill(kv::gfx::Color{0, 0, 0, 1});
    {
        kv::gfx::Canvas canvas(picture);
        const double width = m_width, height = m_height;
        if (m_noVideoImg && !m_noVideoImg->isEmpty()) {
            // The smaller ratio shows the whole picture, centred: 320 x 240 in a 640 x 360 frame
            // is scaled by 1.5, not 2, to 480 x 360, with 80 pixels free on each side.
            const double scale = std::min(width / m_noVideoImg->width(), height / m_noVideoImg->height());
            const double w = m_noVideoImg->width() * scale, h = m_noVideoImg->height() * scale;
            canvas.drawImage(*m_noVideoImg, kv::gfx::Rect{(width - w) / 2, (height - h) / 2, w, h});
        }
        if (!m_noVideoText.empty()) {
            // One line across the bottom, on a dark band over the picture; a long text gets a smaller
            // font rather than losing its ends.
            kv::gfx::Font font{"Helvetica-Bold", std::max(9.0, std::min(28.0, height / 12))};
            auto metrics = canvas.measureText(m_noVideoText, font);
            // The line may take up to nine tenths of the width. At 640 wide, a text measuring 800
            // in size 28 is set in 28 * 576 / 800 = 20.16 and measured again, since the position
            // below depends on the new width.
            if (metrics.width > width * 0.9 && metrics.width > 0) {
                font.size = std::max(6.0, font.size * width * 0.9 / metrics.width);
                metrics = canvas.measureText(m_noVideoText, font);
            }
            const double band = metrics.ascent + metrics.descent + font.size * 0.6;
            // Over a picture the band sits just above the bottom edge, 19.2 pixels up for a height
            // of 480; without one it is centred.
            const double bottom = m_noVideoImg ? height * 0.04 : (height - band) / 2;
            canvas.setFillColor(kv::gfx::Color{0, 0, 0, 0.6});
            canvas.fillRect({0, bottom, width, band});
            canvas.setFillColor(kv::gfx::Color{1, 1, 1, 1});
            canvas.drawText(m_noVideoText, font,
                            {(width - metrics.width) / 2,
                             bottom + (band - metrics.ascent - metrics.descent) / 2 + metrics.descent});
        }
    }
    // The picture is opaque, so its premultiplied B, G, R, A bytes are its colours: the buffer takes
    // them as A, R, G, B.
    const std::uint8_t* from = picture.data();
    std::uint8_t* to = m_buffer.data();
    // Copied as one run of bytes, which relies on the picture's rows following each other without
    // padding, as the buffer's do.
    for (std::size_t i = 0; i < frame; i += 4) {
        to[i] = from[i + 3];
        to[i + 1] = from[i + 2];
        to[i + 2] = from[i + 1];
        to[i + 3] = from[i];
    }
}

std::optional<kv::gfx::Image> OpenGLRenderLayer::decodeTimeoutImage(std::span<const std::uint8_t> png,
                                                                    std::string& why) {
    // The size first, from the header, to say so: the decoder refuses a picture past its limits
    // before it allocates, but not why.
    static const std::uint8_t kHeader[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                           0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    // 24 bytes hold the 8-byte signature, the length and name of the first chunk, and the width
    // and height at offsets 16 and 20. Data that is shorter or starts differently goes on to the
    // decoder, which has the last word.
    if (png.size() >= 24 && std::equal(std::begin(kHeader), std::end(kHeader), png.begin())) {
        auto number = [&](std::size_t at) {
            // PNG stores numbers with the high byte first: 0, 0, 8, 0 reads as 2048.
            return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 |
                   std::uint32_t(png[at + 2]) << 8 | png[at + 3];
        };
        if (number(16) > std::uint32_t(kMaxTimeoutImageSide) ||
            number(20) > std::uint32_t(kMaxTimeoutImageSide)) {
            why = "Video timeout image is larger than 2048 x 2048 pixels";
            return std::nullopt;
        }
    }
    kv::gfx::ImageLimits limits;
    limits.maxWidth = kMaxTimeoutImageSide;
    limits.maxHeight = kMaxTimeoutImageSide;
    limits.maxBytes = kMaxFramePixels * 4;
    auto image = kv::gfx::PngCodec::decode(png, limits, "video timeout image");
    if (!image || image->isEmpty()) {
        why = "Video timeout image is not a PNG picture in Base64";
        return std::nullopt;
    }
    return image;
}

bool OpenGLRenderLayer::setTimeoutImage(std::span<const std::uint8_t> png) {
    std::string why;
    auto image = decodeTimeoutImage(png, why);
    if (!image) {
        // The picture stored before stays: a bad one from the page changes nothing.
        IceLog::Instance().E(kTag, "OpenGLRenderLayer::setTimeoutImage: " + why);
        return false;
    }
    m_noVideoImg = std::move(image);
    return true;
}

// Takes a picture that is already decoded and replaces the text with it, whereas setTimeoutImage
// leaves the text as it was.
void OpenGLRenderLayer::setTimeoutPicture(kv::gfx::Image image, std::string text) {
    m_noVideoImg = std::move(image);
    m_noVideoText = std::move(text);
}

// Hours appear only when needed, and the leading number is not padded: 59 gives "0:59", 75 gives
// "1:15", 3675 gives "1:01:15". A negative time shows as "0:00".
std::string OpenGLRenderLayer::ClockText(long long seconds) {
    if (seconds < 0) seconds = 0;
    long long h = seconds / 3600, m = (seconds % 3600) / 60, sec = seconds % 60;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", h, m, sec);
    else if (seconds >= 60)
        std::snprintf(text, sizeof text, "%lld:%02lld", m, sec);
    else
        std::snprintf(text, sizeof text, "0:%02lld", sec);
    return text;
}

void OpenGLRenderLayer::initTimerLayer() {
    // A second call must not add another panel or start another timer, whose handle would replace
    // the first.
    if (m_timerInit || m_timerPanel || m_timerText) return;
    m_timerPanel = std::make_shared<kv::gfx::Layer>();
    m_timerPanel->setCornerRadius(4.0);
    m_timerPanel->setBackgroundColor(GraphicsHelper::color(kColorTimerPanel));
    addSublayer(m_timerPanel);
    m_timerText = std::make_shared<kv::gfx::TextLayer>();
    m_timerText->setFontSize(14.0);
    m_timerText->setString("0:00");
    m_timerText->setAlignment(kv::gfx::TextAlignment::Center);
    m_timerPanel->addSublayer(m_timerText);
    updateTimerFrame();
    // A start time that is already set is kept, so the clock counts from then and not from when it
    // is first shown.
    if (!m_startTime) m_startTime = kv::appkit::MainRunLoop::main().now();
    std::weak_ptr<OpenGLRenderLayer> weak = std::static_pointer_cast<OpenGLRenderLayer>(shared_from_this());
    // Ticking twice a second lets a new second appear at most about half a second late.
    m_clockTimer = kv::appkit::MainRunLoop::main().addTimer(std::chrono::milliseconds(500), true, [weak] {
        if (auto self = weak.lock()) self->OnTimerCallback();
    });
    m_timerInit = true;
}

void OpenGLRenderLayer::updateTimerFrame() {
    if (!m_timerPanel || !m_timerText) return;
    // The lower rounded corners lie below the layer's bottom edge.
    double width = bounds().width, radius = m_timerPanel->cornerRadius();
    // Centred at the bottom: in a layer 640 wide with a radius of 4, x is 275 and y is -4, so 31
    // of the 35 units of height are visible.
    m_timerPanel->setFrame({(width - 90) * 0.5, -radius, 90, 35});
    double font = m_timerText->fontSize();
    m_timerText->setFrame({0, (35 - radius - font) * 0.5, 90, font});
}

// Only the display is switched; the start time and the ticking go on, so the clock is right when
// it shows again.
void OpenGLRenderLayer::hideTimer(bool hidden) {
    if (m_timerPanel && m_timerText) m_timerPanel->setHidden(hidden);
}

void OpenGLRenderLayer::OnTimerCallback() {
    if (!m_timerText || !m_startTime) return;
    auto elapsed = kv::appkit::MainRunLoop::main().now() - *m_startTime;
    auto text = ClockText(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    // Every other tick falls in the same second, and setting the same text again would be needless
    // work.
    if (text != m_timerText->string()) m_timerText->setString(text);
}

bool OpenGLRenderLayer::canDrawInGLContext(kv::gfx::GlContext& context, double) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Returns before the draw is recorded, so a layer without a frame size never starts the
    // no-video check.
    if (m_width == 0 || m_height == 0) return false;
    m_drawnOnce = true;
    m_lastFrameDate = kv::appkit::MainRunLoop::main().now();
    // The size may have grown since the last delivery; without this the texture would be read from
    // beyond the end of the buffer.
    if (!reserve(std::size_t(m_width) * std::size_t(m_height))) return false;
    // The old texture is released before the new one is made, so the layer does not hold two at
    // once.
    m_texture.reset();
    kv::gfx::TextureCache cache(context);
    m_texture = cache.createTexture(
        kv::gfx::PixelBuffer(m_buffer.data(), m_width, m_height, m_width * 4, kv::gfx::PixelFormat::ARGB32));
    return m_texture != nullptr;
}

void OpenGLRenderLayer::drawInGLContext(kv::gfx::GlContext&, double) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    glClear(GL_COLOR_BUFFER_BIT);
    // Without a texture the layer shows just the cleared background.
    if (!m_texture) return;
    // The texture's colours are taken as they are, whatever colour an earlier outline left
    // current.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glMatrixMode(GL_TEXTURE);
    // An identity matrix leaves the pixel coordinates below unscaled.
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glEnable(m_texture->target());
    glBindTexture(m_texture->target(), m_texture->name());
    // Texture coordinates in pixels; the buffer's first row goes to the top of the layer.
    float w = float(m_texture->width()), h = float(m_texture->height());
    glBegin(GL_QUADS);
    glTexCoord2f(0, h);
    glVertex2f(-1, -1);
    glTexCoord2f(0, 0);
    glVertex2f(-1, 1);
    glTexCoord2f(w, 0);
    glVertex2f(1, 1);
    glTexCoord2f(w, h);
    glVertex2f(1, -1);
    glEnd();
    // Switched off before the outline, whose lines would otherwise take their colour from the
    // texture instead of glColor4ub.
    glDisable(m_texture->target());

    // The outline marks the stream under the pointer, and only when its draw mode is not 0.
    if (m_drawMode.load() != 0 && m_mouseEnter.load()) {
        glColor4ub(0, 0, 255, 255);
        glLineWidth(3.0f);
        glEnable(GL_LINE_SMOOTH);
        glHint(GL_LINE_SMOOTH_HINT, GL_FASTEST);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        // Slightly inside the edge so that the line is not cut: in a layer 640 pixels wide the
        // inset is 1.6 pixels, just over half the line's width of 3.
        constexpr float e = 0.995f;
        // GL_LINES takes the points in pairs, one pair per side, so each corner is given twice.
        glBegin(GL_LINES);
        glVertex2f(-e, -e);
        glVertex2f(e, -e);
        glVertex2f(e, -e);
        glVertex2f(e, e);
        glVertex2f(e, e);
        glVertex2f(-e, e);
        glVertex2f(-e, e);
        glVertex2f(-e, -e);
        glEnd();
        glDisable(GL_LINE_SMOOTH);
        // Blending is turned off again so that the next frame's quad replaces what is below it
        // instead of mixing by alpha.
        glDisable(GL_BLEND);
    }
}

}  // namespace quorvant::avcore
