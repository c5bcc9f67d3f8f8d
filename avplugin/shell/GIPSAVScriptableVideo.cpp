// Scripting methods for video and display, and the performance options.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "AvLog.h"
#include "CVideoHome.h"
#include "Desktop.h"
#include "GIPSAV.h"
#include "GIPSAVScriptable.h"
#include "GIPSAVScriptableGuards.h"
#include "QvtVideoHelper.h"

using gipsav_script::ActionOrText;
using gipsav_script::ExceptionOrFixed;
using gipsav_script::FixedOnFailure;
using gipsav_script::TextOnFailure;
using gipsav_script::ThrownOnFailure;
using quorvant::avcore::CVideoHome;
using quorvant::avcore::LogInfo;
using quorvant::avcore::RenderingMode;

namespace {

// Carries page calls about video, the display window, menu items and performance options to the
// object that holds the setting. Most go to the shared CVideoHome instance returned by Home(),
// while layout, video quality and performance options go to m_facade. A method usually reads its
// arguments, logs the call and does the work inside a guard, which decides whether a failure
// becomes text or a script exception. The small helpers above the methods turn page values into
// ints and layouts, and videoBindings ties the script names to the methods.
const char* const kError = "Error";

void LogCall(const std::string& text) {
    LogInfo("GIPSAVScriptable::" + text + "\n");
}

// Mostly called inside the guarded lambdas, so an exception from GetInstance follows the same
// convention as the work itself. SetFullScreen and its unguarded call are the exception.
CVideoHome* Home() {
    return CVideoHome::GetInstance();
}

// A number within the range of an int, or nothing.
std::optional<int> WholeNumber(double value) {
    // Converting a double that does not fit an int is undefined behaviour, so the range is tested
    // first. The negated form also catches NaN, for which both comparisons are false. The upper
    // bound is exclusive because 2147483648 is one above the largest int. What passes is cut
    // toward zero: 3.9 gives 3 and -0.5 gives 0.
    if (!(value >= -2147483648.0 && value < 2147483648.0)) return std::nullopt;
    return static_cast<int>(value);
}

// The video quality as a page may give it: a number or a decimal text; any other type is the
// framework's "Number expected".
std::optional<int> QualityArgument(const NPVariantExt& arg) {
    // An empty return means the number does not fit an int, while a wrong type throws at the end.
    // The caller depends on that difference: the first becomes an error text, the second an
    // exception.
    if (NPVARIANT_IS_INT32(arg)) return arg.value.intValue;
    if (NPVARIANT_IS_DOUBLE(arg)) return WholeNumber(arg.value.doubleValue);
    if (NPVARIANT_IS_STRING(arg)) {
        const std::string text = arg.getString();
        // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
        // earlier call would otherwise make a good number look too large.
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        // Both tests are needed because the width of long varies. With a 64-bit long, 3000000000
        // parses without an error and the comparison refuses it; with a 32-bit long the comparison
        // can never be true and ERANGE does the work.
        if (errno == ERANGE || value < -2147483648L || value > 2147483647L) return std::nullopt;
        return static_cast<int>(value);
    }
    // SetVideoQuality calls this function before its guard, so the exception leaves the method and
    // does not turn into the "Error" text.
    throw NPVariantExt::cast_exception_Number();
}

// Names are matched exactly, case included. Anything else gives VIDEO_LAYOUT_NONE and no error, so
// "PIP" selects no layout where "pip" selects picture in picture.
VideoLayout LayoutFromName(const std::string& name) {
    if (name == "single") return VIDEO_LAYOUT_SINGLE;
    if (name == "pip") return VIDEO_LAYOUT_PIP;
    if (name == "side-by-side") return VIDEO_LAYOUT_SIDE_BY_SIDE;
    return VIDEO_LAYOUT_NONE;
}

}  // namespace

bool GIPSAVScriptable::SetUseVideo(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const bool use = args[0].getBool();
    LogCall(std::string("SetUseVideo use=") + (use ? "1" : "0"));
    // The home is given the facade along with the switch, since SetUseVideo is a call on the
    // shared instance and not on this object's facade.
    return ActionOrText(result, kError, [&] { Home()->SetUseVideo(use, m_facade); });
}

bool GIPSAVScriptable::GetUseVideo(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetUseVideo");
    return TextOnFailure(result, kError, [&] { result.setBool(Home()->IsUseVideo()); });
}

bool GIPSAVScriptable::SetVideoLayout(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string layout = args[0].getString();
    LogCall("SetVideoLayout " + layout);
    return ActionOrText(result, GENERAL_ERROR, [&] { m_facade->SetVideoLayout(LayoutFromName(layout)); });
}

// Answers with the numeric value of the layout, although SetVideoLayout takes a name, so a page
// cannot feed this answer back to the setter.
bool GIPSAVScriptable::GetVideoLayout(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetVideoLayout");
    result.setInt(static_cast<int32_t>(m_facade->GetVideoLayout()));
    return true;
}

bool GIPSAVScriptable::SetVideoQuality(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::optional<int> quality = QualityArgument(args[0]);
    // The order matters: the optional is tested before it is dereferenced. Values 0 to 4 go on to
    // the enum cast below. The text "2" gives 2 and the double 4.9 is cut to 4, so both pass,
    // while 5 and -1 answer "Error".
    if (!quality || *quality < 0 || *quality > 4) {
        result.setString(kError);
        return true;
    }
    // Logged after the check, since there may be no number to print before it. A refused quality
    // therefore leaves no line in the log.
    LogCall("SetVideoQuality " + std::to_string(*quality));
    return ExceptionOrFixed(result, kError, [&] {
        auto value = static_cast<quorvant::avcore::AVQuality>(*quality);
        m_facade->SetVideoQuality(value);
        result.setString({});
    });
}

bool GIPSAVScriptable::GetVideoQuality(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetVideoQuality");
    result.setInt(static_cast<int32_t>(m_facade->GetVideoQuality()));
    return true;
}

bool GIPSAVScriptable::SetResolution(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string name = args[0].getString();
    LogCall("SetResolution " + name);
    return ExceptionOrFixed(result, kError, [&] {
        // If the name cannot be turned into a size and this call throws, SetVideoSize is not
        // reached and the current size stays as it was.
        GIPSVideoSize size = quorvant::avcore::StringToVideoSize(name);
        Home()->SetVideoSize(size);
        result.setString({});
    });
}

bool GIPSAVScriptable::GetResolution(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetResolution");
    return ThrownOnFailure(kError, [&] {
        quorvant::avcore::IVideoRender* render = Home()->GetRender();
        // Thrown as a std::exception so that the guard passes it on unchanged: the page sees
        // "Render is NULL" and not the general "Error". The size is asked of the render, so there
        // is no answer while none exists.
        if (!render) throw std::runtime_error("Render is NULL");
        result.setString(quorvant::avcore::VideoSizeToString(render->GetVideoSize()));
    });
}

bool GIPSAVScriptable::SetVideoDevice(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string name = args[0].getString();
    LogCall("SetVideoDevice " + name);
    return ExceptionOrFixed(result, kError, [&] {
        Home()->SetDevice(name);
        result.setString({});
    });
}

bool GIPSAVScriptable::GetVideoDevices(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetVideoDevices");
    // The device list is a text, so a failure is thrown; returned as text it would read as the
    // name of a camera.
    return ThrownOnFailure(kError, [&] { result.setString(Home()->GetVideoDevices()); });
}

bool GIPSAVScriptable::SetBackgroundColor(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string colour = args[0].getString();
    LogCall("SetBackgroundColor " + colour);
    return ExceptionOrFixed(result, kError, [&] {
        Home()->SetBackgroundColor(colour);
        result.setString({});
    });
}

bool GIPSAVScriptable::GetBackgroundColor(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetBackgroundColor");
    return ThrownOnFailure(kError, [&] { result.setString(Home()->GetBackgroundColor()); });
}

bool GIPSAVScriptable::SetFullScreen(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const bool on = args[0].getBool();
    LogCall(std::string("SetFullScreen on=") + (on ? "1" : "0"));
    // Runs without a guard, so an exception from the home leaves the method as it is and the empty
    // text is not set.
    Home()->SetFullScreen(on);
    result.setString({});
    return true;
}

bool GIPSAVScriptable::GetFullScreen(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetFullScreen");
    result.setString({});
    return true;
}

bool GIPSAVScriptable::SetRenderingMode(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    std::string mode = args[0].getString();
    LogCall("SetRenderingMode " + mode);
    // The comparison below is with lower case, so "Window" and "WINDOW" work too. The lambda takes
    // unsigned char because tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes. The log line above keeps the page's own spelling.
    std::transform(mode.begin(), mode.end(), mode.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ExceptionOrFixed(result, kError, [&] {
        // Only "window" selects the window mode. Every other text, an empty or misspelt one
        // included, selects the plugin mode without an error.
        RenderingMode value = mode == "window" ? quorvant::avcore::RENDERING_MODE_WINDOW
                                               : quorvant::avcore::RENDERING_MODE_PLUGIN;
        Home()->SetRenderingMode(value);
        result.setString({});
    });
}

bool GIPSAVScriptable::GetRenderingMode(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetRenderingMode");
    return ThrownOnFailure(kError, [&] {
        // Mirrors the setter: any mode other than the window one is reported as "plugin".
        result.setString(Home()->GetRenderingMode() == quorvant::avcore::RENDERING_MODE_WINDOW ? "window"
                                                                                               : "plugin");
    });
}

bool GIPSAVScriptable::GetAvailableResolutions(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetAvailableResolutions");
    // A fixed list, separated by semicolons with none at the end. It is not drawn from the camera
    // or the render, so it does not show what the current device can deliver.
    result.setString("QCIF;CIF;VGA;4CIF;SVGA;HD;WHD");
    return true;
}

bool GIPSAVScriptable::SetButtonsVisible(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const bool visible = args[0].getBool();
    LogCall(std::string("SetButtonsVisible visible=") + (visible ? "1" : "0"));
    return ActionOrText(result, kError, [&] { Home()->SetButtonsVisible(visible); });
}

bool GIPSAVScriptable::GetButtonsVisible(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetButtonsVisible");
    // The answer is a bool, so a failure text cannot be mistaken for it. GetUseVideo and
    // GetWindowFrame follow the same reasoning, while the getters that answer with text throw.
    return TextOnFailure(result, kError, [&] { result.setBool(Home()->GetButtonsVisible()); });
}

bool GIPSAVScriptable::SetWindowFrame(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const bool framed = args[0].getBool();
    LogCall(std::string("SetWindowFrame frame=") + (framed ? "1" : "0"));
    return ActionOrText(result, kError, [&] { Home()->SetWindowFrame(framed); });
}

bool GIPSAVScriptable::GetWindowFrame(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetWindowFrame");
    return TextOnFailure(result, kError, [&] { result.setBool(Home()->GetWindowFrame()); });
}

bool GIPSAVScriptable::SetSizePos(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const int32_t x = args[0].getNumber();
    const int32_t y = args[1].getNumber();
    const int32_t width = args[2].getNumber();
    const int32_t height = args[3].getNumber();
    LogCall("SetSizePos x=" + std::to_string(x) + " y=" + std::to_string(y) +
            " width=" + std::to_string(width) + " height=" + std::to_string(height));
    // The four numbers are passed on unchecked, negative ones included; a std::exception from
    // SetSizePos becomes the answer text.
    return ActionOrText(result, kError, [&] { Home()->SetSizePos(x, y, width, height); });
}

bool GIPSAVScriptable::GetSizePos(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetSizePos");
    return ThrownOnFailure(kError, [&] { result.setString(Home()->GetSizePos()); });
}

bool GIPSAVScriptable::GetCursorPos(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetCursorPos");
    const kv::appkit::Point where = kv::appkit::Desktop::mouseLocation();
    // Large enough for the longest result: two numbers of 11 characters, such as -2147483648, with
    // a comma and a space between them and the closing zero take 25 bytes.
    char text[32];
    // Fractions are cut, so a pointer at 10.7 and 20.2 gives "10, 20". A coordinate that does not
    // fit an int is written as 0, because passing anything but an int for %d would be undefined.
    std::snprintf(text, sizeof text, "%d, %d", WholeNumber(where.x).value_or(0),
                  WholeNumber(where.y).value_or(0));
    result.setString(text);
    return true;
}

bool GIPSAVScriptable::AddMenuItem(const NPVariantExt* args, uint32_t argc, NPVariantExt& result) {
    const std::string caption = args[0].getString();
    // The position is optional. args[1] is read only when argc is exactly 2, otherwise -1 is
    // passed on in its place.
    const int32_t position = argc == 2 ? args[1].getNumber() : -1;
    LogCall("AddMenuItem caption=\"" + caption + "\"");
    return ThrownOnFailure(kError, [&] { result.setString(Home()->AddMenuItem(caption, position)); });
}

bool GIPSAVScriptable::DelMenuItem(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogCall("DelMenuItem " + id);
    try {
        // Has its own handlers because a failure here carries a prefix that no guard adds. A
        // std::exception's text follows "ERR:" with no space, while the fixed text has one, so a
        // page should test for "ERR:" alone. Success is the empty text.
        Home()->DelMenuItem(id);
        result.setString({});
    } catch (const std::exception& e) {
        result.setString(std::string("ERR:") + e.what());
    } catch (...) {
        result.setString("ERR: Error");
    }
    return true;
}

bool GIPSAVScriptable::SetAvailableControls(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string controls = args[0].getString();
    LogCall("SetAvailableControls " + controls);
    return ActionOrText(result, kError, [&] { Home()->SetAvailableControls(controls); });
}

bool GIPSAVScriptable::GetAvailableControls(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetAvailableControls");
    return ThrownOnFailure(kError, [&] { result.setString(Home()->GetAvailableControls()); });
}

bool GIPSAVScriptable::StartVideoCapture(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string camera = args[0].getString();
    LogCall("StartVideoCapture videoCapture=\"" + camera + "\"");
    // A failure to start the camera comes back as text, so a page has to check for an empty answer
    // before it takes the capture as running. StopVideoCapture answers in the same way.
    return ActionOrText(result, kError, [&] { Home()->StartVideoCapture(camera); });
}

bool GIPSAVScriptable::StopVideoCapture(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("StopVideoCapture");
    return ActionOrText(result, kError, [&] { Home()->StopVideoCapture(); });
}

bool GIPSAVScriptable::SetPerformanceControlOptions(const NPVariantExt* args, uint32_t,
                                                    NPVariantExt& result) {
    const std::string resolution = args[0].getString();
    const int32_t maxCpuLoad = args[1].getNumber();
    const int32_t period = args[2].getNumber();
    LogCall("SetPerformanceControlOptions resolution=" + resolution +
            " maxCpuLoad=" + std::to_string(maxCpuLoad) + " period=" + std::to_string(period));
    // Whatever goes wrong, the page sees only GENERAL_ERROR; the reason in the exception is
    // dropped. The getter below throws instead, because its answer is a text.
    return FixedOnFailure(result, GENERAL_ERROR, [&] {
        m_facade->SetPerformanceControlOptions(resolution, maxCpuLoad, period);
        result.setString({});
    });
}

bool GIPSAVScriptable::GetPerformanceControlOptions(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetPerformanceControlOptions");
    return ThrownOnFailure(GENERAL_ERROR,
                           [&] { result.setString(m_facade->GetPerformanceControlOptions()); });
}

bool GIPSAVScriptable::ForcePerfomanceAdaptation(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const bool up = args[0].getBool();
    const bool remote = args[1].getBool();
    // The log line spells the call ForcePerformanceAdaptation, which differs from the name in
    // videoBindings, so search the log for this form.
    LogCall("ForcePerformanceAdaptation");
    return FixedOnFailure(result, GENERAL_ERROR, [&] {
        m_facade->ForcePerformanceAdaptation(up, remote);
        result.setString({});
    });
}

// The strings are the names page scripts call, so they must keep their exact spelling,
// ForcePerfomanceAdaptation included. A new method in this family needs a row here to be reachable
// through the table.
std::vector<GIPSAVScriptable::Binding> GIPSAVScriptable::videoBindings() {
    using S = GIPSAVScriptable;
    // Naming the full signature makes the compiler reject a row whose method takes other
    // parameters.
    auto m = [](bool (S::*f)(const NPVariantExt*, uint32_t, NPVariantExt&)) {
        return static_cast<NPScriptableEntry::Method>(f);
    };
    return {
        {"SetUseVideo", m(&S::SetUseVideo)},
        {"GetUseVideo", m(&S::GetUseVideo)},
        {"SetVideoLayout", m(&S::SetVideoLayout)},
        {"GetVideoLayout", m(&S::GetVideoLayout)},
        {"SetVideoQuality", m(&S::SetVideoQuality)},
        {"GetVideoQuality", m(&S::GetVideoQuality)},
        {"SetResolution", m(&S::SetResolution)},
        {"GetResolution", m(&S::GetResolution)},
        {"SetVideoDevice", m(&S::SetVideoDevice)},
        {"GetVideoDevices", m(&S::GetVideoDevices)},
        {"SetBackgroundColor", m(&S::SetBackgroundColor)},
        {"GetBackgroundColor", m(&S::GetBackgroundColor)},
        {"SetFullScreen", m(&S::SetFullScreen)},
        {"GetFullScreen", m(&S::GetFullScreen)},
        {"SetRenderingMode", m(&S::SetRenderingMode)},
        {"GetRenderingMode", m(&S::GetRenderingMode)},
        {"GetAvailableResolutions", m(&S::GetAvailableResolutions)},
        {"SetButtonsVisible", m(&S::SetButtonsVisible)},
        {"GetButtonsVisible", m(&S::GetButtonsVisible)},
        {"SetWindowFrame", m(&S::SetWindowFrame)},
        {"GetWindowFrame", m(&S::GetWindowFrame)},
        {"SetSizePos", m(&S::SetSizePos)},
        {"GetSizePos", m(&S::GetSizePos)},
        {"GetCursorPos", m(&S::GetCursorPos)},
        {"AddMenuItem", m(&S::AddMenuItem)},
        {"DelMenuItem", m(&S::DelMenuItem)},
        {"SetAvailableControls", m(&S::SetAvailableControls)},
        {"GetAvailableControls", m(&S::GetAvailableControls)},
        {"StartVideoCapture", m(&S::StartVideoCapture)},
        {"StopVideoCapture", m(&S::StopVideoCapture)},
        {"SetPerformanceControlOptions", m(&S::SetPerformanceControlOptions)},
        {"GetPerformanceControlOptions", m(&S::GetPerformanceControlOptions)},
        {"ForcePerfomanceAdaptation", m(&S::ForcePerfomanceAdaptation)},
    };
}
