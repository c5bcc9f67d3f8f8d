// One member per scripting method of the loaded plug-in: arguments to variants, invoke, answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "MediaPlugin.h"

namespace quorvant::media {
namespace {

// The variant borrows the buffer of s and copies nothing, so s has to stay alive and unchanged
// until invoke has returned. The call sites meet this by passing their own parameters or static
// strings. A string holding "ab", a NUL and "cd" is sent with length 2.
NPVariant S(const std::string& s) {
    NPVariant v;
    // The plug-in sees the text up to its first NUL, as a C caller would have passed it.
    STRINGN_TO_NPVARIANT(s.data(), static_cast<uint32_t>(::strnlen(s.data(), s.size())), v);
    return v;
}
// Numbers and truth values sit inside the variant itself, so I, B and D have no lifetime rule like
// the one for S.
NPVariant I(int i) {
    NPVariant v;
    INT32_TO_NPVARIANT(i, v);
    return v;
}
NPVariant B(bool b) {
    NPVariant v;
    BOOLEAN_TO_NPVARIANT(b, v);
    return v;
}
NPVariant D(double d) {
    NPVariant v;
    DOUBLE_TO_NPVARIANT(d, v);
    return v;
}

// Both readers free the plug-in's text: the answer belongs to us once invoke has returned.
std::string takeCounted(NPVariant& v) {
    // This is a reference into v, so the text must be copied and its memory freed before
    // VOID_TO_NPVARIANT overwrites the pointer.
    const NPString& s = v.value.stringValue;
    // The plug-in's length is taken as it is: five bytes with a NUL in the middle stay five
    // characters here, while takeCut would keep only those before the NUL. A null pointer gives an
    // empty string.
    std::string text = s.UTF8Characters ? std::string(s.UTF8Characters, s.UTF8Length) : std::string();
    NPN_MemFreeProc(const_cast<NPUTF8*>(s.UTF8Characters));
    // Marking the variant void means a later NPVARIANT_IS_STRING test fails, so the same text
    // cannot be freed twice.
    VOID_TO_NPVARIANT(v);
    return text;
}

std::string takeCut(NPVariant& v) {
    const NPString& s = v.value.stringValue;
    // The search for a NUL is bounded by the stated length, because the text of an NPString need
    // not be terminated.
    std::string text = s.UTF8Characters
                           ? std::string(s.UTF8Characters, ::strnlen(s.UTF8Characters, s.UTF8Length))
                           : std::string();
    NPN_MemFreeProc(const_cast<NPUTF8*>(s.UTF8Characters));
    VOID_TO_NPVARIANT(v);
    return text;
}

// Answers shorter than two characters carry no message.
std::string twoChars(std::string text) {
    // "0" becomes empty, while "OK" is kept. Where a caller raises any text that is left, even a
    // plain "OK" counts as an error message.
    return text.size() < 2 ? std::string() : text;
}

// Every error of these calls leaves as a std::runtime_error. The noreturn mark lets functions with
// a return value, such as getLocalSDP, end in a raise without a return statement after it.
[[noreturn]] void raise(const std::string& text) {
    throw std::runtime_error(text);
}

// For "setHold" this gives "Failed to invoke setHold method".
std::string failedInvoke(const char* name) {
    return std::string("Failed to invoke ") + name + " method";
}

// A failed call's own reason, as the plug-in handed it to NPN_SetException ("No leg found"), says
// more than any text the host can put in its place.
std::string thrownOr(const std::string& fallback) {
    // A reason of one character counts as none, so the fallback is used for it too. Call this
    // before any further invoke, because invoke takes the pending reason itself and drops it.
    std::string thrown = twoChars(TakeScriptException());
    return thrown.empty() ? fallback : thrown;
}

std::string formatDouble(double value) {
    char buffer[64];
    // "%f" writes six decimals, so 1.5 becomes "1.500000". A number too long for the buffer is cut
    // at 63 characters.
    std::snprintf(buffer, sizeof(buffer), "%f", value);
    return buffer;
}

}  // namespace

// Every plug-in call goes through here. It returns false both when the plug-in reports a failure
// and when there is nothing to call, and result may hold a text in either outcome of a real call.
// The caller has to free that text with takeCounted or takeCut.
bool CMediaPlugin::invoke(PluginMethod method, std::initializer_list<NPVariant> args, NPVariant& result) {
    // The result is made void before the first return, so callers can test its type even when the
    // plug-in was never reached.
    VOID_TO_NPVARIANT(result);
    // A reason left by an earlier call is dropped here, so that it is not reported as the reason
    // of this one.
    TakeScriptException();
    if (!m_object || !m_object->_class || !m_object->_class->invoke) return false;
    std::vector<NPVariant> list(args);
    // A call without arguments passes a null pointer and a count of 0. The vector holds copies of
    // the variants, but their texts still point at the strings given to S.
    return m_object->_class->invoke(m_object, methodId(method), list.empty() ? nullptr : list.data(),
                                    static_cast<uint32_t>(list.size()), &result);
}

bool CMediaPlugin::objectHasMethod(PluginMethod method) const {
    if (!m_object || !m_object->_class) return false;
    // A class without a hasMethod function cannot be asked. The answer is then true, and the
    // invoke that follows decides.
    if (!m_object->_class->hasMethod) return true;
    return m_object->_class->hasMethod(m_object, methodId(method));
}

// Adds the reason from startFailure when there is one, so that the caller learns why no object
// exists and not just that a call failed.
void CMediaPlugin::requireObject() const {
    if (m_object) return;
    const std::string why = startFailure();
    raise(why.empty() ? std::string("Plugin object is failed") : "Plugin object is failed: " + why);
}

void CMediaPlugin::requireMethod(PluginMethod method, const Names& names) const {
    // An identifier of zero means that the method is not available, so the call ends here with its
    // own message and never reaches invoke.
    if (!methodId(method)) raise(std::string(names.notDefined) + " method is not defined");
}

// Turns a failed call into the best message at hand: first the reason the plug-in threw, then the
// text of GetStatus, then the fixed text. With raiseOnNoText set it always throws. It returns,
// with an empty string, only when the flag is false, GetStatus succeeds and its answer is not a
// text.
std::string CMediaPlugin::callStatusFallback(const Names& names, bool raiseOnNoText) {
    // This must come before the GetStatus call below, whose invoke would drop the reason of the
    // call that failed.
    std::string thrown = thrownOr(std::string());
    if (!thrown.empty()) raise(thrown);
    NPVariant result;
    if (!invoke(Method_GetStatus, {}, result)) raise("Failed to invoke GetStatus method");
    if (NPVARIANT_IS_STRING(result)) {
        std::string text = twoChars(takeCounted(result));
        auto semi = text.find(';');
        // Only the part after the first semicolon is the message: in "12;No leg found" the
        // semicolon is at 2, so the text from 3 on, "No leg found", is raised. A status without a
        // semicolon is raised whole.
        if (semi != std::string::npos) text = text.substr(semi + 1);
        raise(text);
    }
    // The call failed and the status has nothing to say: still a failure, never a default value.
    if (raiseOnNoText) raise(failedInvoke(names.failed));
    return std::string();
}

// Runs a call that has no answer to give. A text of two characters or more is an error even when
// invoke succeeded. After a failed invoke the returned text comes first, then the thrown reason,
// then the fixed message; GetStatus is not asked, unlike in statusBackedAction.
void CMediaPlugin::actionCall(PluginMethod method, Names names, std::initializer_list<NPVariant> args) {
    // The object is checked before the method, so a plug-in that did not start is reported with
    // its start failure and not as an undefined method.
    requireObject();
    requireMethod(method, names);
    NPVariant result;
    if (invoke(method, args, result)) {
        if (NPVARIANT_IS_STRING(result)) {
            std::string text = twoChars(takeCut(result));
            if (!text.empty()) raise(text);
        }
        return;
    }
    if (NPVARIANT_IS_STRING(result)) raise(twoChars(takeCounted(result)));
    raise(thrownOr(failedInvoke(names.failed)));
}

// Differs from actionCall in two ways: it does not call requireObject, and after a failed invoke
// it lets callStatusFallback find the message.
void CMediaPlugin::statusBackedAction(PluginMethod method, Names names,
                                      std::initializer_list<NPVariant> args) {
    requireMethod(method, names);
    NPVariant result;
    if (invoke(method, args, result)) {
        if (NPVARIANT_IS_STRING(result)) {
            std::string text = twoChars(takeCounted(result));
            if (!text.empty()) raise(text);
        }
        return;
    }
    // The text of the failed call is only freed, not reported. The message comes from the thrown
    // reason or from GetStatus.
    if (NPVARIANT_IS_STRING(result)) takeCounted(result);
    callStatusFallback(names, true);
}

// Returns the plug-in's truth value and raises a text answer. With no object, invoke returns false
// and callStatusFallback raises, so a missing plug-in is never reported as false.
bool CMediaPlugin::flagQuery(PluginMethod method, Names names, std::initializer_list<NPVariant> args) {
    requireMethod(method, names);
    NPVariant result;
    if (invoke(method, args, result)) {
        if (NPVARIANT_IS_BOOLEAN(result)) return result.value.boolValue;
        if (NPVARIANT_IS_STRING(result)) {
            // A text where a truth value was due is the plug-in's error ("No leg found"), not false.
            std::string text = twoChars(takeCounted(result));
            if (!text.empty()) raise(text);
        }
        // Reached for an answer that is neither a boolean nor a text of at least two characters:
        // void, a number or a text such as "0" all count as false.
        return false;
    }
    if (NPVARIANT_IS_STRING(result)) takeCounted(result);
    callStatusFallback(names, true);
    // Never reached, since callStatusFallback throws whenever its flag is true. It can return when
    // the flag is false, so it is not marked noreturn and the compiler wants a value here.
    return false;
}

int CMediaPlugin::numberQuery(PluginMethod method, Names names, std::initializer_list<NPVariant> args) {
    requireMethod(method, names);
    NPVariant result;
    if (invoke(method, args, result)) {
        // Only a 32-bit integer is taken as the number. A double is not converted and ends at the
        // return of 0 below, as void does.
        if (NPVARIANT_IS_INT32(result)) return result.value.intValue;
        if (NPVARIANT_IS_STRING(result)) {
            std::string text = twoChars(takeCounted(result));
            if (!text.empty()) raise(text);
        }
        return 0;
    }
    if (NPVARIANT_IS_STRING(result)) takeCounted(result);
    callStatusFallback(names, true);
    return 0;
}

// Returns a text answer exactly as given, short ones included, and raises nothing after a
// successful invoke. A plug-in that puts an error text in place of the answer therefore passes
// through, and a caller that must tell the two apart checks the text itself, as getVideoStatistics
// does.
std::string CMediaPlugin::textQuery(PluginMethod method, Names names, std::initializer_list<NPVariant> args) {
    requireObject();
    requireMethod(method, names);
    NPVariant result;
    if (invoke(method, args, result)) {
        if (NPVARIANT_IS_STRING(result)) return takeCounted(result);
        // Numbers are answered as text: the integer 5 gives "5" and the double 0.5 gives
        // "0.500000". Void and booleans give an empty string.
        if (NPVARIANT_IS_INT32(result)) return std::to_string(result.value.intValue);
        if (NPVARIANT_IS_DOUBLE(result)) return formatDouble(result.value.doubleValue);
        return std::string();
    }
    if (NPVARIANT_IS_STRING(result)) takeCounted(result);
    return callStatusFallback(names, true);
}

// Fills both message names with the same text. Calls whose two messages differ in spelling write
// out their Names or pass their own text to raise.
#define KV_NAMES(n) \
    Names {         \
        n, n        \
    }

// Action calls.
void CMediaPlugin::createLeg(const std::string& leg, const std::string& input, const std::string& output) {
    actionCall(Method_CreateLeg, KV_NAMES("createLeg"), {S(leg), S(input), S(output)});
}
void CMediaPlugin::destroyLeg(const std::string& leg) {
    actionCall(Method_DestroyLeg, KV_NAMES("destroyLeg"), {S(leg)});
}
void CMediaPlugin::activate(const std::string& leg) {
    actionCall(Method_Activate, KV_NAMES("activate"), {S(leg)});
}
void CMediaPlugin::deactivate(const std::string& leg) {
    actionCall(Method_Deactivate, KV_NAMES("deactivate"), {S(leg)});
}
void CMediaPlugin::setRemoteSdp(const std::string& leg, const std::string& sdp) {
    // S keeps only a pointer, so the text needs a string object that outlives the call; a static
    // one is built once. It is sent in capitals here, but in small letters by getLocalSDP.
    static const std::string xml = "XML";
    actionCall(Method_SetRemoteSDP, KV_NAMES("setRemoteSdp"), {S(leg), S(sdp), S(xml)});
}
void CMediaPlugin::setHold(const std::string& leg, bool hold) {
    actionCall(Method_SetHold, KV_NAMES("setHold"), {S(leg), B(hold)});
}
void CMediaPlugin::sendDTMF(const std::string& leg, const std::string& digits) {
    actionCall(Method_SendDTMF, KV_NAMES("sendDTMF"), {S(leg), S(digits)});
}
// The number is passed on unchanged, with no range check on this side. The same holds for the
// other integer setters.
void CMediaPlugin::setInputVolume(const std::string& leg, int volume) {
    actionCall(Method_SetInputVolume, KV_NAMES("setInputVolume"), {S(leg), I(volume)});
}
void CMediaPlugin::setOutputVolume(const std::string& leg, int volume) {
    actionCall(Method_SetOutputVolume, KV_NAMES("setOutputVolume"), {S(leg), I(volume)});
}
void CMediaPlugin::setMute(const std::string& leg, bool mute) {
    actionCall(Method_SetMute, KV_NAMES("setMute"), {S(leg), B(mute)});
}
void CMediaPlugin::setMuteRemote(const std::string& leg, bool mute) {
    actionCall(Method_SetMuteRemote, KV_NAMES("setMuteRemote"), {S(leg), B(mute)});
}
void CMediaPlugin::playToLocal(const std::string& leg, const std::string& sound, int number) {
    actionCall(Method_PlayToLocal, KV_NAMES("playToLocal"), {S(leg), S(sound), I(number)});
}
void CMediaPlugin::playToRemote(const std::string& leg, const std::string& sound, int number) {
    actionCall(Method_PlayToRemote, KV_NAMES("playToRemote"), {S(leg), S(sound), I(number)});
}
void CMediaPlugin::attachToMixer(const std::string& leg) {
    actionCall(Method_AttachToMixer, KV_NAMES("attachToMixer"), {S(leg)});
}
void CMediaPlugin::attachToMixerCSRC(const std::string& leg, bool flag) {
    actionCall(Method_AttachToMixerCSRC, KV_NAMES("attachToMixerCSRC"), {S(leg), B(flag)});
}
void CMediaPlugin::detachFromMixer(const std::string& leg) {
    actionCall(Method_DetachFromMixer, KV_NAMES("detachFromMixer"), {S(leg)});
}
void CMediaPlugin::setTransmitVideo(const std::string& leg, const bool& transmit) {
    actionCall(Method_SetTransmitVideo, KV_NAMES("setTransmitVideo"), {S(leg), B(transmit)});
}
void CMediaPlugin::StartLegStatistics(const std::string& leg) {
    actionCall(Method_StartLegStatistics, KV_NAMES("StartLegStatistics"), {S(leg)});
}
void CMediaPlugin::StopLegStatistics(const std::string& leg) {
    actionCall(Method_StopLegStatistics, KV_NAMES("StopLegStatistics"), {S(leg)});
}
void CMediaPlugin::EnableSRTP(const std::string& leg) {
    actionCall(Method_EnableSRTP, KV_NAMES("EnableSRTP"), {S(leg)});
}
void CMediaPlugin::DisableSRTP(const std::string& leg) {
    actionCall(Method_DisableSRTP, KV_NAMES("DisableSRTP"), {S(leg)});
}
void CMediaPlugin::setLocalIP(const std::string& address) {
    actionCall(Method_SetLocalIP, KV_NAMES("setLocalIP"), {S(address)});
}
void CMediaPlugin::setLocalPorts(int first, int last, bool flag) {
    actionCall(Method_SetLocalPorts, KV_NAMES("setLocalPorts"), {I(first), I(last), B(flag)});
}
void CMediaPlugin::setLogLevel(int level) {
    actionCall(Method_SetLogLevel, KV_NAMES("setLogLevel"), {I(level)});
}
void CMediaPlugin::setCodecOrder(int order) {
    actionCall(Method_SetCodecOrder, KV_NAMES("setCodecOrder"), {I(order)});
}
void CMediaPlugin::SetStunServer(const std::string& server) {
    actionCall(Method_SetStunServer, KV_NAMES("SetStunServer"), {S(server)});
}
// The flag goes first and the server second. The server is sent even when use is false.
void CMediaPlugin::SetUseStun(bool use, const std::string& server) {
    actionCall(Method_SetUseStun, KV_NAMES("SetUseStun"), {B(use), S(server)});
}
void CMediaPlugin::SetAECMode(const std::string& mode, const std::string& text, int number) {
    actionCall(Method_SetAECMode, KV_NAMES("SetAECMode"), {S(mode), S(text), I(number)});
}
void CMediaPlugin::setVideoLayout(const std::string& layout) {
    actionCall(Method_SetVideoLayout, KV_NAMES("setVideoLayout"), {S(layout)});
}
void CMediaPlugin::setVideoQuality(int quality) {
    actionCall(Method_SetVideoQuality, KV_NAMES("setVideoQuality"), {I(quality)});
}
void CMediaPlugin::setResolution(const std::string& resolution) {
    actionCall(Method_SetResolution, KV_NAMES("setResolution"), {S(resolution)});
}
void CMediaPlugin::setVideoDevice(const std::string& device) {
    actionCall(Method_SetVideoDevice, KV_NAMES("setVideoDevice"), {S(device)});
}
void CMediaPlugin::setBackgroundColor(const std::string& colour) {
    actionCall(Method_SetBackgroundColor, KV_NAMES("setBackgroundColor"), {S(colour)});
}
void CMediaPlugin::setRenderingMode(const std::string& mode) {
    actionCall(Method_SetRenderingMode, KV_NAMES("setRenderingMode"), {S(mode)});
}
void CMediaPlugin::setButtonsVisible(bool visible) {
    actionCall(Method_SetButtonsVisible, KV_NAMES("setButtonsVisible"), {B(visible)});
}
void CMediaPlugin::setWindowFrame(bool frame) {
    actionCall(Method_SetWindowFrame, KV_NAMES("setWindowFrame"), {B(frame)});
}
void CMediaPlugin::setSizePos(int x, int y, int width, int height) {
    actionCall(Method_SetSizePos, KV_NAMES("setSizePos"), {I(x), I(y), I(width), I(height)});
}
void CMediaPlugin::setAvailableControls(const std::string& controls) {
    actionCall(Method_SetAvailableControls, KV_NAMES("setAvailableControls"), {S(controls)});
}
void CMediaPlugin::setVideoTimeoutImage(const std::string& a, const std::string& b, const std::string& c) {
    actionCall(Method_SetVideoTimeoutImage, KV_NAMES("setVideoTimeoutImage"), {S(a), S(b), S(c)});
}
void CMediaPlugin::StartVideoCapture(const std::string& device) {
    actionCall(Method_StartVideoCapture, KV_NAMES("StartVideoCapture"), {S(device)});
}
void CMediaPlugin::delMenuItem(const std::string& item) {
    actionCall(Method_DelMenuItem, KV_NAMES("delMenuItem"), {S(item)});
}
void CMediaPlugin::enableVolumeIndication(bool enable) {
    actionCall(Method_EnableVolumeIndication, KV_NAMES("enableVolumeIndication"), {B(enable)});
}
void CMediaPlugin::setPerformanceControlOptions(const std::string& text, int a, int b) {
    actionCall(Method_SetPerformanceControlOptions, KV_NAMES("setPerformanceControlOptions"),
               {S(text), I(a), I(b)});
}
// The spelling must match the entry in KV_PLUGIN_METHODS, from which the Method_ constant is made.
// Changing it in one place alone does not compile.
void CMediaPlugin::forcePerfomanceAdaptation(bool a, bool b) {
    actionCall(Method_ForcePerfomanceAdaptation, KV_NAMES("forcePerfomanceAdaptation"), {B(a), B(b)});
}

// Status-backed and bare actions.
void CMediaPlugin::setFullScreen(const bool& fullScreen) {
    statusBackedAction(Method_SetFullScreen, KV_NAMES("SetFullScreen"), {B(fullScreen)});
}
void CMediaPlugin::toggleFrames() {
    statusBackedAction(Method_ToggleFrames, KV_NAMES("ToggleFrames"), {});
}
void CMediaPlugin::StopVideoCapture() {
    statusBackedAction(Method_StopVideoCapture, KV_NAMES("StopVideoCapture"), {});
}
// The plug-in's method is SetAEC, while error messages carry the name setUseAEC.
void CMediaPlugin::setUseAEC(const bool& use) {
    statusBackedAction(Method_SetAEC, KV_NAMES("setUseAEC"), {B(use)});
}
// Calls SetNoiseSuppression but reports as SetNS, for example "SetNS method is not defined". A
// search for a logged message has to allow for such differences.
void CMediaPlugin::setUseNS(const bool& use) {
    statusBackedAction(Method_SetNoiseSuppression, KV_NAMES("SetNS"), {B(use)});
}
void CMediaPlugin::setUseAGC(const bool& use) {
    statusBackedAction(Method_SetAGC, KV_NAMES("SetAGC"), {B(use)});
}

// Follows statusBackedAction on success, but a failed invoke raises the returned text or the
// thrown reason directly and never asks GetStatus. The two names differ only in their first
// letter, so KV_NAMES does not fit.
void CMediaPlugin::setUseVideo(const bool& use) {
    Names names{"SetUseVideo", "setUseVideo"};
    requireMethod(Method_SetUseVideo, names);
    NPVariant result;
    if (invoke(Method_SetUseVideo, {B(use)}, result)) {
        if (NPVARIANT_IS_STRING(result)) {
            std::string text = twoChars(takeCounted(result));
            if (!text.empty()) raise(text);
        }
        return;
    }
    // The returned text has priority over the thrown reason here, as in actionCall.
    if (NPVARIANT_IS_STRING(result)) raise(twoChars(takeCounted(result)));
    raise(thrownOr(failedInvoke(names.failed)));
}

// Flag queries.
bool CMediaPlugin::isMute(const std::string& leg) {
    return flagQuery(Method_IsMute, KV_NAMES("isMute"), {S(leg)});
}
bool CMediaPlugin::isMuteRemote(const std::string& leg) {
    return flagQuery(Method_IsMuteRemote, KV_NAMES("isMuteRemote"), {S(leg)});
}
bool CMediaPlugin::isVideoCall(const std::string& leg) {
    return flagQuery(Method_IsVideoCall, KV_NAMES("IsVideoCall"), {S(leg)});
}
bool CMediaPlugin::getTransmitVideo(const std::string& leg) {
    return flagQuery(Method_GetTransmitVideo, KV_NAMES("GetTransmitVideo"), {S(leg)});
}
bool CMediaPlugin::getUseVideo() {
    return flagQuery(Method_GetUseVideo, KV_NAMES("GetUseVideo"), {});
}
bool CMediaPlugin::getButtonsVisible() {
    return flagQuery(Method_GetButtonsVisible, KV_NAMES("GetButtonsVisible"), {});
}
bool CMediaPlugin::getWindowFrame() {
    return flagQuery(Method_GetWindowFrame, KV_NAMES("GetWindowFrame"), {});
}
bool CMediaPlugin::GetUseStun() {
    return flagQuery(Method_GetUseStun, KV_NAMES("GetUseStun"), {});
}
bool CMediaPlugin::getUseAEC() {
    return flagQuery(Method_GetAEC, KV_NAMES("GetAEC"), {});
}
bool CMediaPlugin::getUseNS() {
    return flagQuery(Method_GetNoiseSuppression, KV_NAMES("GetNS"), {});
}
bool CMediaPlugin::getUseAGC() {
    return flagQuery(Method_GetAGC, KV_NAMES("GetAGC"), {});
}

// Number queries.
int CMediaPlugin::getInputLevel(const std::string& leg) {
    return numberQuery(Method_GetInputLevel, KV_NAMES("getInputLevel"), {S(leg)});
}
// Takes no leg, although setInputVolume does; getOutputVolume and setOutputVolume differ in the
// same way.
int CMediaPlugin::getInputVolume() {
    return numberQuery(Method_GetInputVolume, KV_NAMES("getInputVolume"), {});
}
int CMediaPlugin::getOutputVolume() {
    return numberQuery(Method_GetOutputVolume, KV_NAMES("getOutputVolume"), {});
}
int CMediaPlugin::getVideoQuality() {
    return numberQuery(Method_GetVideoQuality, KV_NAMES("GetVideoQuality"), {});
}

// Text queries.
std::string CMediaPlugin::getVersion() {
    return textQuery(Method_GetVersion, KV_NAMES("getVersion"), {});
}
std::string CMediaPlugin::listDevices(const std::string& kind) {
    return textQuery(Method_ListDevices, KV_NAMES("listDevices"), {S(kind)});
}
std::string CMediaPlugin::GetLegStatistics(const std::string& leg) {
    return textQuery(Method_GetLegStatistics, KV_NAMES("GetLegStatistics"), {S(leg)});
}
std::string CMediaPlugin::getVideoStatistics(const std::string& leg) {
    // textQuery hands over failure texts like any other text, so the check has to be made here. An
    // empty answer is returned as it is.
    std::string text = textQuery(Method_GetVideoStatistics, KV_NAMES("getVideoStatistics"), {S(leg)});
    // The statistics are lines that each end in a line feed (none at all for a leg without video);
    // the plug-in answers its failure ("No leg found", "Error") as a text in their place, and a
    // client must not read that as statistics.
    if (!text.empty() && text.back() != '\n') raise(text);
    return text;
}
std::string CMediaPlugin::getRemoteEnergy(const std::string& leg) {
    return textQuery(Method_GetRemoteEnergy, KV_NAMES("getRemoteEnergy"), {S(leg)});
}
std::string CMediaPlugin::addMenuItem(const std::string& caption, int index) {
    return textQuery(Method_AddMenuItem, KV_NAMES("addMenuItem"), {S(caption), I(index)});
}
// The plug-in is given the integer 1 or 0 for now, not a boolean variant.
std::string CMediaPlugin::GetNATType(const std::string& server, bool now) {
    return textQuery(Method_GetNATType, KV_NAMES("GetNATType"), {S(server), I(now ? 1 : 0)});
}
std::string CMediaPlugin::GetStunServer() {
    return textQuery(Method_GetStunServer, KV_NAMES("GetStunServer"), {});
}
std::string CMediaPlugin::GetAECMode() {
    return textQuery(Method_GetAECMode, KV_NAMES("GetAECMode"), {});
}
std::string CMediaPlugin::GetCursorPos() {
    return textQuery(Method_GetCursorPos, KV_NAMES("GetCursorPos"), {});
}
std::string CMediaPlugin::getPerformanceControlOptions() {
    return textQuery(Method_GetPerformanceControlOptions, KV_NAMES("getPerformanceControlOptions"), {});
}
std::string CMediaPlugin::getAvailableControls() {
    return textQuery(Method_GetAvailableControls, KV_NAMES("getAvailableControls"), {});
}
std::string CMediaPlugin::getSizePos() {
    return textQuery(Method_GetSizePos, KV_NAMES("getSizePos"), {});
}
std::string CMediaPlugin::getAvailableResolutions() {
    return textQuery(Method_GetAvailableResolutions, KV_NAMES("getAvailableResolutions"), {});
}
std::string CMediaPlugin::getBackgroundColor() {
    return textQuery(Method_GetBackgroundColor, KV_NAMES("getBackgroundColor"), {});
}
std::string CMediaPlugin::getRenderingMode() {
    return textQuery(Method_GetRenderingMode, KV_NAMES("getRenderingMode"), {});
}
std::string CMediaPlugin::getVideoDevices() {
    return textQuery(Method_GetVideoDevices, KV_NAMES("getVideoDevices"), {});
}
std::string CMediaPlugin::getResolution() {
    return textQuery(Method_GetResolution, KV_NAMES("getResolution"), {});
}
std::string CMediaPlugin::getVideoLayout() {
    return textQuery(Method_GetVideoLayout, KV_NAMES("getVideoLayout"), {});
}

// The audio/video plug-in answers a description it cannot give with Null, whether the leg is unknown
// or its description could not be built. Asking the leg something that has no effect tells the two
// apart, so that a misspelt leg is answered as every other leg request answers it.
void CMediaPlugin::explainMissingLeg(const std::string& leg) {
    if (!objectHasMethod(Method_IsVideoCall)) return;
    NPVariant result;
    if (!invoke(Method_IsVideoCall, {S(leg)}, result)) {
        // A failed question must not replace the outcome of the call that led here, so its thrown
        // reason and its text are both dropped.
        TakeScriptException();
        if (NPVARIANT_IS_STRING(result)) takeCounted(result);
        return;
    }
    // An answer that is not a text, such as true or false, gives no reason to doubt the leg.
    if (!NPVARIANT_IS_STRING(result)) return;
    std::string text = twoChars(takeCounted(result));
    if (!text.empty()) raise(text);
}

// The four that differ.
std::string CMediaPlugin::GetStatus() {
    Names names = KV_NAMES("GetStatus");
    requireMethod(Method_GetStatus, names);
    NPVariant result;
    if (invoke(Method_GetStatus, {}, result))
        return NPVARIANT_IS_STRING(result) ? takeCut(result) : std::string();
    if (NPVARIANT_IS_STRING(result)) takeCounted(result);
    // This asks GetStatus a second time. With the flag false, a successful answer that is not a
    // text gives an empty string and not an error.
    return callStatusFallback(names, false);
}

std::string CMediaPlugin::getLocalSDP(const std::string& leg) {
    static const std::string xml = "xml";
    requireMethod(Method_GetLocalSDP, KV_NAMES("GetLocalSDP"));
    NPVariant result;
    if (invoke(Method_GetLocalSDP, {S(leg), S(xml)}, result)) {
        // An answer that is not a text or is shorter than two characters counts as no description,
        // which leads to the question about the leg.
        std::string description = NPVARIANT_IS_STRING(result) ? twoChars(takeCounted(result)) : std::string();
        if (description.empty()) explainMissingLeg(leg);
        return description;
    }
    if (NPVARIANT_IS_STRING(result)) raise(twoChars(takeCounted(result)));
    raise(thrownOr("Failed to invoke getLocalSDP method"));
}

std::string CMediaPlugin::SetVolumeAmplification(std::string& value) {
    requireMethod(Method_SetVolumeAmplification, KV_NAMES("SetVolumeAmplification"));
    // strtod reads as far as it can: "1.5x" gives 1.5, and "abc" or an empty string gives 0.0,
    // which is sent like any other value.
    double amplification = std::strtod(value.c_str(), nullptr);
    NPVariant result;
    if (invoke(Method_SetVolumeAmplification, {D(amplification)}, result)) {
        // Unlike in the action calls, a text after a successful invoke is returned to the caller
        // and not raised.
        return NPVARIANT_IS_STRING(result) ? twoChars(takeCounted(result)) : std::string();
    }
    if (NPVARIANT_IS_STRING(result)) takeCounted(result);
    raise(thrownOr("Failed while invoke SetVolumeAmplification method"));
}

std::string CMediaPlugin::GetVolumeAmplification() {
    Names names = KV_NAMES("GetVolumeAmplification");
    requireMethod(Method_GetVolumeAmplification, names);
    NPVariant result;
    if (!invoke(Method_GetVolumeAmplification, {}, result)) {
        if (NPVARIANT_IS_STRING(result)) takeCounted(result);
        raise(thrownOr(failedInvoke(names.failed)));
    }
    if (NPVARIANT_IS_DOUBLE(result)) return formatDouble(result.value.doubleValue);
    // Some plug-in answers may be whole numbers; they get the same form as doubles, so 2 becomes
    // "2.000000".
    if (NPVARIANT_IS_INT32(result)) return formatDouble(result.value.intValue);
    if (NPVARIANT_IS_STRING(result)) {
        // The plug-in answers its failures as text ("Error!"); they are not an amplification of 0.
        std::string text = twoChars(takeCounted(result));
        if (!text.empty()) raise(text);
    }
    // Void, a boolean or a text of fewer than two characters ends here and is answered as
    // "0.000000".
    return formatDouble(0.0);
}

#undef KV_NAMES

}  // namespace quorvant::media
