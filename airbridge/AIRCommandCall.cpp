// The command set: parameters, the plug-in host's member each command calls, and its reply.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <variant>
#include <vector>

#include "AIRCommand.h"
#include "AIRNumbers.h"
#include "EBadRequest.h"
#include "MediaPlugin.h"

namespace quorvant::airplugin {
namespace {

// The text is built on first use, so it does not depend on the order in which static objects are
// initialised.
const std::string& badParameters() {
    static const std::string text = "bad parameters";
    return text;
}

// Sent with code 400 when a command outside the shared set meets a plug-in of another type.
const std::string& gipsOnly() {
    static const std::string text = "GIPS plugin only";
    return text;
}

// Gives a request's parameters by index and converts them for the host. Tag and name are not
// counted: in "7 SetHold leg1 false", index 0 is "leg1" and index 1 is "false". A parameter that
// is missing or does not convert is reported by an exception, which `call` turns into the reply.
class Params {
  public:
    explicit Params(const std::list<std::string>& list) : m_list(list.begin(), list.end()) {}

    std::size_t size() const { return m_list.size(); }
    // Only the lower bound is checked; surplus parameters are accepted and, unless a row looks at
    // size(), ignored.
    void atLeast(std::size_t n) const {
        if (m_list.size() < n) throw EBadRequest(badParameters(), 400);
    }
    // Used for rows marked kNone, where even one parameter is refused.
    void none() const {
        if (!m_list.empty()) throw EBadRequest(badParameters(), 400);
    }
    // An index past the end throws std::out_of_range, which `call` answers with 500 and not 400. A
    // row's minimum must therefore cover each index it reads unconditionally through text, lower,
    // flag or number.
    const std::string& text(std::size_t i) const { return m_list.at(i); }
    // An optional text: empty when the request stops before it.
    std::string optional(std::size_t i) const { return i < m_list.size() ? m_list[i] : std::string(); }
    // std::tolower is defined only for values of unsigned char and EOF, so the cast is needed for
    // bytes from 0x80 up where char is signed.
    std::string lower(std::size_t i) const {
        std::string s = m_list.at(i);
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    // Only "0" and "false", in whatever case, mean false. Everything else is true, including "no"
    // and an empty parameter.
    bool flag(std::size_t i) const {
        std::string s = lower(i);
        return !(s == FALSE_STR || s == "0");
    }
    // The conversion happens while the arguments of the host's member are being evaluated, so a
    // bad number is refused before the host is called.
    int number(std::size_t i) const {
        int value = 0;
        if (!ParseInt(m_list.at(i), value)) throw EBadRequest(badParameters(), 400);
        return value;
    }

  private:
    std::vector<std::string> m_list;
};

// Lenient, unlike Params::number: an empty or out-of-range text falls back to 28 and nothing is
// refused. strtol reads the leading digits only, so "12x" gives 12, and a text without leading
// digits gives 0, not 28.
int aecNumber(const std::string& text) {
    if (text.empty()) return 28;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would be
    // mistaken for a failure. Where long is as wide as int, this is the check that catches
    // overflow; the comparisons with INT_MAX and INT_MIN serve the wider long.
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return 28;
    return static_cast<int>(value);
}

using Host = media::CMediaPlugin;

// How a command replies: OK; true or false; a decimal number; the member's text; a data block.
enum class Shape { Ok, Flag, Number, Text, Data };

using Args = const Params&;
using Does = void (*)(Host&, Args);
using Tells = bool (*)(Host&, Args);
using Counts = int (*)(Host&, Args);
using Says = std::string (*)(Host&, Args);

// The parameter count a row asks for: at least `minimum`, with kAny taking any count and kNone
// refusing every parameter.
constexpr int kAny = 0;
// Negative, so `call` has to test for it before the minimum is cast to std::size_t; the cast would
// turn it into a count that no request can reach.
constexpr int kNone = -1;

// Ties a command's code to its parameter check, its host call and its reply format. The lambdas
// capture nothing and so convert to plain function pointers, which lets the table be a
// compile-time constant. The lambda's return type decides which alternative of the variant it
// fills, and that must suit `shape`.
struct Row {
    int code;
    int minimum;
    Shape shape;
    std::variant<Does, Tells, Counts, Says> call;
};

// One row per command whose parameters are converted, passed to one member and answered by shape.
// The commands that carry a data block or check the member's answer are written out in `call`.
// clang-format off
constexpr Row kRows[] = {
    {AIRCommandCode_CreateLeg, 1, Shape::Ok, [](Host& h, Args p) {
        // Only the first parameter is required; the other two reach the host as empty strings when
        // the request leaves them out.
        h.createLeg(p.text(0), p.optional(1), p.optional(2)); }},
    {AIRCommandCode_DestroyLeg, 1, Shape::Ok, [](Host& h, Args p) { h.destroyLeg(p.text(0)); }},
    {AIRCommandCode_Activate, 1, Shape::Ok, [](Host& h, Args p) { h.activate(p.text(0)); }},
    {AIRCommandCode_Deactivate, 1, Shape::Ok, [](Host& h, Args p) { h.deactivate(p.text(0)); }},
    {AIRCommandCode_AttachToMixer, 1, Shape::Ok, [](Host& h, Args p) { h.attachToMixer(p.text(0)); }},
    {AIRCommandCode_DetachFromMixer, 1, Shape::Ok, [](Host& h, Args p) { h.detachFromMixer(p.text(0)); }},
    {AIRCommandCode_StartLegStatistics, 1, Shape::Ok,
        [](Host& h, Args p) { h.StartLegStatistics(p.text(0)); }},
    {AIRCommandCode_StopLegStatistics, 1, Shape::Ok, [](Host& h, Args p) { h.StopLegStatistics(p.text(0)); }},
    {AIRCommandCode_EnableSRTP, 1, Shape::Ok, [](Host& h, Args p) { h.EnableSRTP(p.text(0)); }},
    {AIRCommandCode_DisableSRTP, 1, Shape::Ok, [](Host& h, Args p) { h.DisableSRTP(p.text(0)); }},
    {AIRCommandCode_SetOutputVolume, 2, Shape::Ok,
        [](Host& h, Args p) { h.setOutputVolume(p.text(0), p.number(1)); }},
    {AIRCommandCode_SetInputVolume, 2, Shape::Ok,
        [](Host& h, Args p) { h.setInputVolume(p.text(0), p.number(1)); }},
    {AIRCommandCode_GetOutputVolume, kAny, Shape::Number, [](Host& h, Args) { return h.getOutputVolume(); }},
    {AIRCommandCode_GetInputVolume, kAny, Shape::Number, [](Host& h, Args) { return h.getInputVolume(); }},
    {AIRCommandCode_SendDTMF, 2, Shape::Ok, [](Host& h, Args p) { h.sendDTMF(p.text(0), p.text(1)); }},
    {AIRCommandCode_SetHold, 2, Shape::Ok, [](Host& h, Args p) { h.setHold(p.text(0), p.flag(1)); }},
    {AIRCommandCode_SetMute, 2, Shape::Ok, [](Host& h, Args p) { h.setMute(p.text(0), p.flag(1)); }},
    {AIRCommandCode_AttachToMixerCSRC, 2, Shape::Ok,
        [](Host& h, Args p) { h.attachToMixerCSRC(p.text(0), p.flag(1)); }},
    {AIRCommandCode_SetMuteRemote, 2, Shape::Ok,
        [](Host& h, Args p) { h.setMuteRemote(p.text(0), p.flag(1)); }},
    {AIRCommandCode_SetTransmitVideo, 2, Shape::Ok,
        [](Host& h, Args p) { h.setTransmitVideo(p.text(0), p.flag(1)); }},
    {AIRCommandCode_GetInputLevel, 1, Shape::Number,
        [](Host& h, Args p) { return h.getInputLevel(p.text(0)); }},
    {AIRCommandCode_IsMute, 1, Shape::Flag, [](Host& h, Args p) { return h.isMute(p.text(0)); }},
    {AIRCommandCode_IsMuteRemote, 1, Shape::Flag, [](Host& h, Args p) { return h.isMuteRemote(p.text(0)); }},
    {AIRCommandCode_GetMuteRemote, 1, Shape::Flag, [](Host& h, Args p) { return h.isMuteRemote(p.text(0)); }},
    {AIRCommandCode_GetTransmitVideo, 1, Shape::Flag,
        [](Host& h, Args p) { return h.getTransmitVideo(p.text(0)); }},
    {AIRCommandCode_IsVideoCall, 1, Shape::Flag, [](Host& h, Args p) { return h.isVideoCall(p.text(0)); }},
    {AIRCommandCode_GetVideoStatistics, 1, Shape::Text,
        [](Host& h, Args p) { return h.getVideoStatistics(p.text(0)); }},
    {AIRCommandCode_GetLegStatistics, 1, Shape::Text,
        [](Host& h, Args p) { return h.GetLegStatistics(p.text(0)); }},
    {AIRCommandCode_GetRemoteEnergy, 1, Shape::Text,
        [](Host& h, Args p) { return h.getRemoteEnergy(p.lower(0)); }},
    {AIRCommandCode_SetLocalIP, 1, Shape::Ok, [](Host& h, Args p) { h.setLocalIP(p.text(0)); }},
    {AIRCommandCode_SetVideoLayout, 1, Shape::Ok, [](Host& h, Args p) { h.setVideoLayout(p.text(0)); }},
    {AIRCommandCode_SetResolution, 1, Shape::Ok, [](Host& h, Args p) { h.setResolution(p.text(0)); }},
    {AIRCommandCode_SetVideoDevice, 1, Shape::Ok, [](Host& h, Args p) { h.setVideoDevice(p.text(0)); }},
    {AIRCommandCode_SetRenderingMode, 1, Shape::Ok, [](Host& h, Args p) { h.setRenderingMode(p.text(0)); }},
    {AIRCommandCode_SetBackgroundColor, 1, Shape::Ok,
        [](Host& h, Args p) { h.setBackgroundColor(p.text(0)); }},
    {AIRCommandCode_DelMenuItem, 1, Shape::Ok, [](Host& h, Args p) { h.delMenuItem(p.text(0)); }},
    {AIRCommandCode_SetAvailableControls, 1, Shape::Ok,
        [](Host& h, Args p) { h.setAvailableControls(p.lower(0)); }},
    {AIRCommandCode_SetStunServer, 1, Shape::Ok, [](Host& h, Args p) { h.SetStunServer(p.lower(0)); }},
    {AIRCommandCode_SetLocalPorts, 3, Shape::Ok,
        [](Host& h, Args p) { h.setLocalPorts(p.number(0), p.number(1), p.flag(2)); }},
    {AIRCommandCode_ListDevices, 1, Shape::Text, [](Host& h, Args p) { return h.listDevices(p.text(0)); }},
    {AIRCommandCode_SetLogLevel, 1, Shape::Ok, [](Host& h, Args p) { h.setLogLevel(p.number(0)); }},
    {AIRCommandCode_SetVideoQuality, 1, Shape::Ok, [](Host& h, Args p) { h.setVideoQuality(p.number(0)); }},
    {AIRCommandCode_GetVersion, kAny, Shape::Data, [](Host& h, Args) { return h.getVersion(); }},
    {AIRCommandCode_GetUseAEC, kAny, Shape::Flag, [](Host& h, Args) { return h.getUseAEC(); }},
    {AIRCommandCode_GetAEC, kAny, Shape::Flag, [](Host& h, Args) { return h.getUseAEC(); }},
    {AIRCommandCode_GetUseNS, kAny, Shape::Flag, [](Host& h, Args) { return h.getUseNS(); }},
    {AIRCommandCode_GetNoiseSuppression, kAny, Shape::Flag, [](Host& h, Args) { return h.getUseNS(); }},
    {AIRCommandCode_GetUseAGC, kAny, Shape::Flag, [](Host& h, Args) { return h.getUseAGC(); }},
    {AIRCommandCode_GetAGC, kAny, Shape::Flag, [](Host& h, Args) { return h.getUseAGC(); }},
    {AIRCommandCode_SetUseAEC, 1, Shape::Ok, [](Host& h, Args p) { h.setUseAEC(p.flag(0)); }},
    {AIRCommandCode_SetAEC, 1, Shape::Ok, [](Host& h, Args p) { h.setUseAEC(p.flag(0)); }},
    {AIRCommandCode_SetUseNS, 1, Shape::Ok, [](Host& h, Args p) { h.setUseNS(p.flag(0)); }},
    {AIRCommandCode_SetNoiseSuppression, 1, Shape::Ok, [](Host& h, Args p) { h.setUseNS(p.flag(0)); }},
    {AIRCommandCode_SetUseAGC, 1, Shape::Ok, [](Host& h, Args p) { h.setUseAGC(p.flag(0)); }},
    {AIRCommandCode_SetAGC, 1, Shape::Ok, [](Host& h, Args p) { h.setUseAGC(p.flag(0)); }},
    {AIRCommandCode_SetUseVideo, 1, Shape::Ok, [](Host& h, Args p) { h.setUseVideo(p.flag(0)); }},
    {AIRCommandCode_SetFullScreen, 1, Shape::Ok, [](Host& h, Args p) { h.setFullScreen(p.flag(0)); }},
    {AIRCommandCode_SetButtonsVisible, 1, Shape::Ok, [](Host& h, Args p) { h.setButtonsVisible(p.flag(0)); }},
    {AIRCommandCode_SetWindowFrame, 1, Shape::Ok, [](Host& h, Args p) { h.setWindowFrame(p.flag(0)); }},
    {AIRCommandCode_EnableVolumeIndication, 1, Shape::Ok,
        [](Host& h, Args p) { h.enableVolumeIndication(p.flag(0)); }},
    {AIRCommandCode_GetUseVideo, kNone, Shape::Flag, [](Host& h, Args) { return h.getUseVideo(); }},
    {AIRCommandCode_GetButtonsVisible, kNone, Shape::Flag,
        [](Host& h, Args) { return h.getButtonsVisible(); }},
    {AIRCommandCode_GetWindowFrame, kNone, Shape::Flag, [](Host& h, Args) { return h.getWindowFrame(); }},
    {AIRCommandCode_GetUseStun, kNone, Shape::Flag, [](Host& h, Args) { return h.GetUseStun(); }},
    {AIRCommandCode_GetVideoQuality, kNone, Shape::Number, [](Host& h, Args) { return h.getVideoQuality(); }},
    {AIRCommandCode_GetVideoLayout, kNone, Shape::Text, [](Host& h, Args) { return h.getVideoLayout(); }},
    {AIRCommandCode_GetResolution, kNone, Shape::Text, [](Host& h, Args) { return h.getResolution(); }},
    {AIRCommandCode_GetVideoDevices, kNone, Shape::Text, [](Host& h, Args) { return h.getVideoDevices(); }},
    {AIRCommandCode_GetRenderingMode, kNone, Shape::Text, [](Host& h, Args) { return h.getRenderingMode(); }},
    {AIRCommandCode_GetBackgroundColor, kNone, Shape::Text,
        [](Host& h, Args) { return h.getBackgroundColor(); }},
    {AIRCommandCode_GetAvailableResolutions, kNone, Shape::Text,
        [](Host& h, Args) { return h.getAvailableResolutions(); }},
    {AIRCommandCode_GetSizePos, kNone, Shape::Text, [](Host& h, Args) { return h.getSizePos(); }},
    {AIRCommandCode_GetAvailableControls, kNone, Shape::Text,
        [](Host& h, Args) { return h.getAvailableControls(); }},
    {AIRCommandCode_GetAECMode, kNone, Shape::Text, [](Host& h, Args) { return h.GetAECMode(); }},
    {AIRCommandCode_GetStunServer, kNone, Shape::Text, [](Host& h, Args) { return h.GetStunServer(); }},
    {AIRCommandCode_GetStatus, kNone, Shape::Text, [](Host& h, Args) { return h.GetStatus(); }},
    {AIRCommandCode_GetCursorPos, kNone, Shape::Text, [](Host& h, Args) { return h.GetCursorPos(); }},
    {AIRCommandCode_GetPerformanceControlOptions, kNone, Shape::Text,
        [](Host& h, Args) { return h.getPerformanceControlOptions(); }},
    {AIRCommandCode_GetVolumeAmplification, kNone, Shape::Text,
        [](Host& h, Args) { return h.GetVolumeAmplification(); }},
    {AIRCommandCode_ToggleFrames, kNone, Shape::Ok, [](Host& h, Args) { h.toggleFrames(); }},
    {AIRCommandCode_StopVideoCapture, kNone, Shape::Ok, [](Host& h, Args) { h.StopVideoCapture(); }},
    {AIRCommandCode_SetSizePos, 4, Shape::Ok, [](Host& h, Args p) {
        // All four parameters must convert before the member runs, so a request with one bad
        // number changes nothing.
        h.setSizePos(p.number(0), p.number(1), p.number(2), p.number(3)); }},
    {AIRCommandCode_SetVideoTimeoutImage, 3, Shape::Ok, [](Host& h, Args p) {
        h.setVideoTimeoutImage(p.text(0), p.text(1), p.text(2)); }},
    {AIRCommandCode_StartVideoCapture, kAny, Shape::Ok, [](Host& h, Args p) {
        // The row takes any count, so the parameter is read with optional: a bare
        // StartVideoCapture passes an empty string.
        h.StartVideoCapture(p.optional(0)); }},
    {AIRCommandCode_AddMenuItem, 1, Shape::Text, [](Host& h, Args p) {
        // The index counts only when there are exactly two parameters. "AddMenuItem Help 2" passes
        // 2; with one parameter, or with three and more, the host gets -1.
        int index = p.size() == 2 ? p.number(1) : -1;
        return h.addMenuItem(p.text(0), index); }},
    {AIRCommandCode_SetAECMode, 1, Shape::Ok, [](Host& h, Args p) {
        // The third parameter may be missing or unreadable without the request being refused;
        // aecNumber then supplies a value. The second one is passed as an empty string when
        // absent.
        h.SetAECMode(p.text(0), p.optional(1), p.size() > 2 ? aecNumber(p.text(2)) : 28); }},
    {AIRCommandCode_SetUseStun, 1, Shape::Ok, [](Host& h, Args p) {
        // The second parameter is used, in lower case, only when the request has exactly two;
        // otherwise the host gets an empty string.
        h.SetUseStun(p.flag(0), p.size() == 2 ? p.lower(1) : std::string()); }},
    {AIRCommandCode_GetNATType, 2, Shape::Text,
        [](Host& h, Args p) { return h.GetNATType(p.text(0), p.flag(1)); }},
    {AIRCommandCode_SetVolumeAmplification, 1, Shape::Text, [](Host& h, Args p) {
        // The host is given the text and not the converted number. strtod serves only as a filter
        // here, and since it reads a text without a leading number as 0, such a text passes on to
        // the host.
        std::string value = p.lower(0);
        // "nan", "inf" and "1e999" read as numbers that no gain can be; the plug-in is not asked
        // to apply them.
        if (!std::isfinite(std::strtod(value.c_str(), nullptr))) throw EBadRequest(badParameters(), 400);
        // The answer to this setter is the host's own text, which is why the row has the Text
        // shape and not Ok.
        return h.SetVolumeAmplification(value); }},
    {AIRCommandCode_SetPerformanceControlOptions, 3, Shape::Ok, [](Host& h, Args p) {
        h.setPerformanceControlOptions(p.text(0), p.number(1), p.number(2)); }},
    {AIRCommandCode_ForcePerfomanceAdaptation, 2, Shape::Ok, [](Host& h, Args p) {
        h.forcePerfomanceAdaptation(p.flag(0), p.flag(1)); }},
    {AIRCommandCode_Reinit, kAny, Shape::Ok, [](Host& h, Args p) {
        // Refused before anything is unloaded: the plug-in that serves goes on serving.
        if (!Host::libraryTypeNamed(p.optional(0))) throw EBadRequest(Host::unknownLibraryText(p.text(0)), 400);
        h.reinit(p.optional(0)); }},
};
// clang-format on

// A row whose call cannot give the answer its shape replies with would fail every request of it.
constexpr bool rowsAgree() {
    // Evaluated by the compiler through the static_assert below, so a row with the wrong kind of
    // lambda stops the build. This is what lets `call` use std::get without handling a mismatch. A
    // new Shape value needs a case here as well as in `call`, since one without a case would pass
    // unchecked.
    for (const Row& row : kRows) {
        switch (row.shape) {
            case Shape::Ok:
                if (!std::holds_alternative<Does>(row.call)) return false;
                break;
            case Shape::Flag:
                if (!std::holds_alternative<Tells>(row.call)) return false;
                break;
            case Shape::Number:
                if (!std::holds_alternative<Counts>(row.call)) return false;
                break;
            // Both shapes take a string from the host and differ only in how `call` sends it:
            // inside the reply line, or as a block after its length.
            case Shape::Text:
            case Shape::Data:
                if (!std::holds_alternative<Says>(row.call)) return false;
                break;
        }
    }
    return true;
}
static_assert(rowsAgree());

// The first matching row wins, so a second row for the same code would never be reached. The
// result is null for an unknown name and for commands that have no row; the pointer refers to the
// static table and stays valid.
const Row* findRow(int code) {
    for (const Row& row : kRows) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

}  // namespace

// Checks the plug-in, then its type, then the parameters, and calls the host last. Commands with a
// data block or a checked answer are handled in the first switch and return there; the others go
// through their row in kRows. Refusals and failures become reply lines too, so the result is true
// on each path that returns.
bool AIRCommand::call(media::CMediaPlugin* plugin, std::list<std::string>& replies) {
    // Must come first, because the type check below already uses the plug-in.
    if (!plugin) {
        assemblingResponse(500, "media plugin is not initialized", replies);
        return true;
    }
    // An unknown name is not refused here. It is in neither the plug-in check's list nor the first
    // switch nor the table, and so ends as 501.
    const int code = commandToInt(m_name);
    try {
        // Done before the parameters are looked at, so a caller with the wrong plug-in gets this
        // answer even when the parameters are wrong as well.
        if (plugin->type() != media::LibraryType_GIPS && isGipsOnly(code)) throw EBadRequest(gipsOnly(), 400);
        Params p(m_params);

        switch (code) {
            case AIRCommandCode_GetLocalSDP: {
                p.atLeast(1);
                std::string sdp = plugin->getLocalSDP(p.text(0));
                // An empty answer would otherwise go out as a bare OK without any block.
                if (sdp.empty()) throw EBadRequest(500);
                // An answer that does not begin with "<sdp" is taken as the host's error text and
                // returned in the 500 reply. A string shorter than four characters simply compares
                // unequal.
                if (sdp.compare(0, 4, "<sdp") != 0) throw EBadRequest(sdp, 500);
                assemblingDataResponse(sdp, replies);
                return true;
            }
            case AIRCommandCode_SetRemoteSDP:
                p.atLeast(1);
                // The block is collected after the line was parsed, so the line alone does not
                // prove that it arrived. The length announced in the last parameter is not
                // compared again here.
                if (m_data.empty()) throw EBadRequest(badParameters(), 400);
                plugin->setRemoteSdp(p.text(0), m_data);
                assemblingOkResponse(replies);
                return true;
            case AIRCommandCode_PlayToLocal:
            case AIRCommandCode_PlayToRemote: {
                p.atLeast(2);
                // Read before the block is examined, so a bad number is refused first and nothing
                // is played.
                int n = p.number(1);
                if (m_data.empty()) throw EBadRequest(badParameters(), 400);
                // Two quote characters stand for an empty sound: a data block cannot be empty.
                std::string sound = m_data == "\"\"" ? std::string() : m_data;
                // Both commands share the checks above and differ only in the member that gets the
                // sound.
                if (code == AIRCommandCode_PlayToLocal) {
                    plugin->playToLocal(p.text(0), sound, n);
                } else {
                    plugin->playToRemote(p.text(0), sound, n);
                }
                assemblingOkResponse(replies);
                return true;
            }
            // Every other code goes on to the table lookup below.
            default:
                break;
        }

        const Row* row = findRow(code);
        if (!row) throw EBadRequest(501);
        // kNone is split off before the cast below, which suits only counts of zero and up. With
        // kAny the minimum is 0 and atLeast passes for every request.
        if (row->minimum == kNone) {
            p.none();
        } else {
            p.atLeast(static_cast<std::size_t>(row->minimum));
        }
        // Each case calls the host first and appends replies afterwards, so a host that throws
        // leaves just the error line and no OK ahead of it.
        switch (row->shape) {
            case Shape::Ok:
                // std::get selects by function type and would throw on a mismatch; rowsAgree has
                // ruled that out at compile time.
                std::get<Does>(row->call)(*plugin, p);
                assemblingOkResponse(replies);
                break;
            case Shape::Flag:
                // Both words are plain, so they go out without quotes, as in "7 200 true".
                assemblingResponse(200, std::get<Tells>(row->call)(*plugin, p) ? TRUE_STR : FALSE_STR,
                                   replies);
                break;
            case Shape::Number:
                // A minus sign is not part of a plain word: 55 is sent bare, while -1 goes out in
                // quotes.
                assemblingResponse(200, std::to_string(std::get<Counts>(row->call)(*plugin, p)), replies);
                break;
            case Shape::Text:
                // An empty answer from the host is replaced by the standard text, so the client
                // reads "7 200 OK" and not an empty pair of quotes.
                assemblingResponse(200, std::get<Says>(row->call)(*plugin, p), replies);
                break;
            case Shape::Data: {
                std::string data = std::get<Says>(row->call)(*plugin, p);
                // Without this check assemblingDataResponse would send only the OK line, and the
                // client would wait for a block that was never announced.
                if (data.empty()) throw EBadRequest(500);
                assemblingDataResponse(data, replies);
                break;
            }
        }
    } catch (const EBadRequest& e) {
        // Keeps the code chosen where the request was refused. This handler stands before the
        // general one, which would answer 500 whatever the cause.
        assemblingResponse(e.code(), e.what(), replies);
    } catch (const std::exception& e) {
        // Covers standard exceptions from the host and from Params, such as an index out of range.
        // Line breaks in the message are escaped by envelopment, so the reply remains one line; an
        // exception not derived from std::exception passes on to the caller.
        assemblingResponse(500, e.what(), replies);
    }
    return true;
}

}  // namespace quorvant::airplugin
