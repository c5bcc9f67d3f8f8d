// The video home's display settings: the rendering mode, the separate window's place and frame,
// buttons, controls, the menu and the background colour. Settings that the page makes before a
// render exists wait here and reach the render when the rendering mode becomes "window".
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "AvLog.h"
#include "CVideoHome.h"
#include "Desktop.h"
#include "VideoRenderImpl.h"

namespace quorvant::avcore {

namespace {

// The main screen's frame: the page speaks of the window from the screen's top left, the window
// system from its bottom left.
kv::appkit::Rect Screen() {
    return kv::appkit::Desktop::mainScreenFrame();
}

// Only the video render has a window to bring forward.
void ChangeZOrderToTop(IVideoRender* render) {
    if (auto* impl = dynamic_cast<VideoRenderImpl*>(render)) impl->ChangeZOrderToTop();
}

std::string FormatNumbers(const float (&values)[4]) {
    std::ostringstream out;
    for (int i = 0; i < 4; ++i) {
        if (i) out << ", ";
        out << values[i];
    }
    return out.str();
}

// A colour part: two hexadecimal digits already checked.
float ColourPart(const std::string& text, std::size_t at) {
    return static_cast<float>(std::strtoul(text.substr(at, 2).c_str(), nullptr, 16)) / 255.0f;
}

// How much of a refused colour text its answer repeats.
constexpr std::size_t kEchoedColourText = 32;

}  // namespace

void CVideoHome::SetRenderingMode(RenderingMode& mode) {
    LogInfoF("CVideoHome::SetRenderingMode %d", static_cast<int>(mode));
    if (mode == m_renderingMode) {
        if (mode == RENDERING_MODE_WINDOW) {
            LogInfo("Change z-order");
            if (m_render) ChangeZOrderToTop(m_render);
        }
        return;
    }
    m_renderingMode = mode;
    if (!m_render) CreateRender();
    if (!m_render) {
        // No render can be made here (no render library): the settings keep waiting.
        LogInfo("Render is NULL");
        return;
    }
    const bool window = mode == RENDERING_MODE_WINDOW;
    if (window) {
        if (m_bSizePosPending) {
            const float H = static_cast<float>(Screen().height);
            m_render->UpdateSetSizePos(
                {m_sizePos[0], H - m_sizePos[1] - m_sizePos[3], m_sizePos[2], m_sizePos[3]});
        }
        if (m_bWindowFramePending) {
            m_bWindowFramePending = false;
            LogInfo("Update window frame");
            m_render->SetWindowFrame(m_bWindowFrame);
        }
    }
    m_render->SetRenderingMode(mode);
    if (window) {
        if (m_bButtonsVisiblePending) {
            m_bButtonsVisiblePending = false;
            LogInfo("Update buttons visible");
            m_render->SetButtonsVisible(m_bButtonsVisible);
        }
        if (m_bSizePosPending) {
            m_bSizePosPending = false;
            LogInfo("Update size pos");
            SetSizePos(static_cast<int>(m_sizePos[0]), static_cast<int>(m_sizePos[1]),
                       static_cast<int>(m_sizePos[2]), static_cast<int>(m_sizePos[3]));
        }
        if (m_bVideoSizePending) {
            m_bVideoSizePending = false;
            LogInfo("Update video size");
            GIPSVideoSize size = m_pendingVideoSize;
            SetVideoSize(size);
        }
    }
}

void CVideoHome::SetFullScreen(bool on) {
    LogInfoF("CVideoHome::SetFullScreen %d", on ? 1 : 0);
    if (m_render) m_render->SetFullScreen(on);
}

void CVideoHome::SetButtonsVisible(bool visible) {
    LogInfo("CVideoHome::SetButtonsVisible");
    if (m_render) {
        m_render->SetButtonsVisible(visible);
        return;
    }
    m_bButtonsVisible = visible;
    m_bButtonsVisiblePending = true;
}

bool CVideoHome::GetButtonsVisible() {
    LogInfo("CVideoHome::GetButtonsVisible");
    return m_render ? m_render->GetButtonsVisible() : false;
}

void CVideoHome::SetWindowFrame(bool on) {
    LogInfo("CVideoHome::SetWindowFrame");
    if (m_render) {
        m_render->SetWindowFrame(on);
        return;
    }
    m_bWindowFrame = on;
    m_bWindowFramePending = true;
}

bool CVideoHome::GetWindowFrame() {
    LogInfo("CVideoHome::GetWindowFrame");
    return m_render ? m_render->GetWindowFrame() : false;
}

void CVideoHome::SetSizePos(int x, int y, int width, int height) {
    LogInfoF("CVideoHome::SetSizePos x=%d y=%d width=%d height=%d", x, y, width, height);
    // The numbers come from the page and size a window and its read-back buffers: the window stays
    // on the main screen.
    const kv::appkit::Rect screen = Screen();
    const int W = static_cast<int>(screen.width);
    const int H = static_cast<int>(screen.height);
    width = std::clamp(width, 0, W);
    height = std::clamp(height, 0, H);
    x = std::clamp(x, 0, W - width);
    y = std::clamp(y, 0, H - height);
    if (m_render && m_renderingMode == RENDERING_MODE_WINDOW) {
        m_render->SetSizePos({static_cast<float>(x), static_cast<float>(H - y - height),
                              static_cast<float>(width), static_cast<float>(height)});
    } else {
        LogInfo("Render is NULL. Set need update size pos flag");
        m_bSizePosPending = true;
    }
    m_sizePos[0] = static_cast<float>(x);
    m_sizePos[1] = static_cast<float>(y);
    m_sizePos[2] = static_cast<float>(width);
    m_sizePos[3] = static_cast<float>(height);
}

std::string CVideoHome::GetSizePos() {
    LogInfo("CVideoHome::GetSizePos");
    if (m_render && m_renderingMode != RENDERING_MODE_PLUGIN) {
        const RenderRect r = m_render->GetSizePos();
        const float H = static_cast<float>(Screen().height);
        const float values[4] = {r.x, H - r.y - r.height, r.width, r.height};
        return FormatNumbers(values);
    }
    return FormatNumbers(m_sizePos);
}

void CVideoHome::UpdateSizePos() {
    LogInfo("CVideoHome::UpdateSizePos");
    if (!m_render) return;
    const RenderRect r = m_render->GetSizePos();
    const float H = static_cast<float>(Screen().height);
    m_sizePos[0] = r.x;
    m_sizePos[1] = H - r.y - r.height;
    m_sizePos[2] = r.width;
    m_sizePos[3] = r.height;
}

void CVideoHome::SetAvailableControls(std::string controls) {
    LogInfo("CVideoHome::SetAvailableControls");
    if (m_render) {
        m_render->SetAvailableControls(std::move(controls));
        return;
    }
    m_controls = std::move(controls);
    m_bControlsPending = true;
}

std::string CVideoHome::GetAvailableControls() {
    LogInfo("CVideoHome::GetAvailableControls");
    if (!m_render) throw std::runtime_error("render is null");
    return m_render->GetAvailableControls();
}

std::string CVideoHome::AddMenuItem(std::string caption, int index) {
    LogInfo("CVideoHome::AddMenuItem");
    if (!m_render) throw std::runtime_error("Render is NULL");
    return m_render->AddMenuItem(std::move(caption), index);
}

void CVideoHome::DelMenuItem(std::string itemId) {
    LogInfo("CVideoHome::DelMenuItem");
    if (!m_render) throw std::runtime_error("Render is NULL");
    m_render->DelMenuItem(std::move(itemId));
}

void CVideoHome::SetBackgroundColor(std::string text) {
    LogInfo("CVideoHome::SetBackgroundColor " + text);
    // "RRGGBB", as GetBackgroundColor answers, so that a colour read can be given back, or
    // "#RRGGBB". Anything else is refused rather than read as some other colour (a name, "0x...",
    // seven digits).
    const std::size_t first = !text.empty() && text[0] == '#' ? 1 : 0;
    const bool hex =
        text.size() == first + 6 && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(first), text.end(),
                                                [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!hex) {
        const std::string shown =
            text.size() > kEchoedColourText ? text.substr(0, kEchoedColourText) + "..." : text;
        throw std::invalid_argument("Invalid background color, " + shown + ", should be RRGGBB or #RRGGBB");
    }
    m_backgroundColor[0] = ColourPart(text, first);
    m_backgroundColor[1] = ColourPart(text, first + 2);
    m_backgroundColor[2] = ColourPart(text, first + 4);
}

std::string CVideoHome::GetBackgroundColor() {
    LogInfo("CVideoHome::GetBackgroundColor");
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X",
                  static_cast<unsigned>(std::lround(m_backgroundColor[0] * 255)),
                  static_cast<unsigned>(std::lround(m_backgroundColor[1] * 255)),
                  static_cast<unsigned>(std::lround(m_backgroundColor[2] * 255)));
    return text;
}

}  // namespace quorvant::avcore
