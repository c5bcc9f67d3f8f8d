// Scripting methods for audio, network and engine settings.
#include <list>
#include <stdexcept>
#include <string>

#include "AvLog.h"
#include "CMediaLeg.h"
#include "GIPSAV.h"
#include "GIPSAVScriptable.h"
#include "GIPSAVScriptableGuards.h"

using gipsav_script::ActionOrText;
using gipsav_script::FixedOnFailure;
using gipsav_script::TextOnFailure;
using gipsav_script::ThrownOnFailure;
using quorvant::avcore::CMediaLegList;
using quorvant::avcore::CMediaLegPtr;
using quorvant::avcore::LogInfo;

namespace {

// Carries page calls about version, audio, codecs, echo cancellation, NAT and STUN to m_facade and
// turns what comes back into a script value. The usual path is to read the arguments, log the
// call, call the facade and fill result. Arguments are read before any guard or try block, so an
// exception thrown there leaves the method, while a failure in the facade call follows the guard
// that method chose. The settings themselves live behind m_facade, so these methods keep no state
// between calls. settingsBindings ties the script names to the methods and takes in the STUN rows
// from stunBindings.
void LogCall(const std::string& text) {
    LogInfo("GIPSAVScriptable::" + text + "\n");
}

// A method that reads more arguments than its minimum refuses a call that brings fewer, as the
// framework refuses one below the minimum.
void RequireArgs(uint32_t argc, uint32_t needed) {
    // Has to run before the first read of args. SetLocalPorts called with two arguments throws "3
    // parameters expected, got 2" here, before args[2] is touched. The callers invoke it outside
    // their guards, so the message leaves as an exception and not as result text.
    if (argc < needed)
        throw std::runtime_error(std::to_string(needed) + " parameters expected, got " +
                                 std::to_string(argc));
}

// Both ends are allowed, so 1 and 100 pass while 0 and 101 are refused. The two volume setters ask
// this before they call the facade, so a refused level changes nothing.
bool ValidVolume(int32_t volume) {
    return volume >= 1 && volume <= 100;
}

}  // namespace

bool GIPSAVScriptable::GetVersion(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetVersion");
    result.setString(m_facade->GetVersion());
    return true;
}

bool GIPSAVScriptable::GetStatus(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetStatus");
    result.setString("Not implemented");
    return true;
}

bool GIPSAVScriptable::SetLocalIP(const NPVariantExt* args, uint32_t argc, NPVariantExt& result) {
    RequireArgs(argc, 1);
    const std::string address = args[0].getString();
    LogCall("SetLocalIP ip=" + address);
    // The facade's reason (an address that does not parse or resolve) is the answer; the fixed
    // text only stands for a failure that carries none.
    return ActionOrText(result, "Failed to set local IP", [&] { m_facade->setLocalIP(address); });
}

// Checks each port on its own and does not compare the two; setPortRange receives them in the
// order the page gave.
bool GIPSAVScriptable::SetLocalPorts(const NPVariantExt* args, uint32_t argc, NPVariantExt& result) {
    RequireArgs(argc, 3);
    const int32_t first = args[0].getNumber();
    const int32_t last = args[1].getNumber();
    const bool rotate = args[2].getBool();
    LogCall("SetLocalPorts min=" + std::to_string(first) + " max=" + std::to_string(last));
    // Cut to 16 bits, 70000 would quietly become port 4464.
    if (first < 1 || first > 65535 || last < 1 || last > 65535) {
        // A refused range is an ordinary text answer and the method still returns true, so the
        // page sees the message and no exception. The facade is not called.
        result.setString("Invalid port range");
        return true;
    }
    // The casts below lose nothing, because the check above has already held both numbers to
    // 1..65535, which fits uint16_t.
    return ActionOrText(result, "Error", [&] {
        m_facade->setPortRange(static_cast<uint16_t>(first), static_cast<uint16_t>(last), rotate);
    });
}

bool GIPSAVScriptable::ListDevices(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string kind = args[0].getString();
    LogCall("ListDevices devType=" + kind);
    std::list<std::string> names;
    // Each direction has two accepted spellings, compared exactly. Any other kind leaves names
    // empty, so the page gets an empty text, the same answer as for a machine with no such device.
    if (kind == "audioInp" || kind == "audioInput")
        names = m_facade->GetRecordingDeviceNames();
    else if (kind == "audioOut" || kind == "audioOutput")
        names = m_facade->GetPlayoutDeviceNames();
    std::string text;
    // Every name is quoted and followed by a semicolon, the last one too: devices Mic and Line
    // give "Mic";"Line"; and a page that splits on the semicolon finds an empty last piece.
    for (const std::string& name : names) text += "\"" + name + "\";";
    result.setString(text);
    return true;
}

bool GIPSAVScriptable::SetLogLevel(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const int32_t level = args[0].getNumber();
    LogCall("SetLogLevel level=" + std::to_string(level));
    // The level goes on as given, with no range check here and no guard, so an exception from the
    // facade would leave the method.
    m_facade->setLogLevel(level);
    result.setString({});
    return true;
}

bool GIPSAVScriptable::SetInputVolume(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string leg = args[0].getString();
    const int32_t volume = args[1].getNumber();
    LogCall("SetInputVolume leg=" + leg + " vol=" + std::to_string(volume));
    if (!ValidVolume(volume)) {
        result.setString("Invalid volume level");
        return true;
    }
    // A level the engine refuses is this call's answer, not a silent success.
    try {
        // The empty text is set only if this call returns normally. The handler takes
        // PluginEngineException alone; an exception of another type is not turned into text and
        // leaves the method.
        m_facade->SetInputVolume(volume);
        result.setString({});
    } catch (const PluginEngineException& e) {
        result.setString(e.what());
    }
    return true;
}

bool GIPSAVScriptable::GetInputVolume(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetInputVolume");
    try {
        // The answer is an int on success and a text when the engine fails, so the page tells the
        // two apart by type.
        result.setInt(m_facade->GetInputVolume());
    } catch (const PluginEngineException& e) {
        result.setString(e.what());
    }
    return true;
}

bool GIPSAVScriptable::SetOutputVolume(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string leg = args[0].getString();
    const int32_t volume = args[1].getNumber();
    LogCall("SetOutputVolume leg=" + leg + " vol=" + std::to_string(volume));
    if (!ValidVolume(volume)) {
        result.setString("Invalid volume level");
        return true;
    }
    try {
        m_facade->SetOutputVolume(volume);
        result.setString({});
    } catch (const PluginEngineException& e) {
        result.setString(e.what());
    }
    return true;
}

bool GIPSAVScriptable::GetOutputVolume(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetOutputVolume");
    // No value is a normal outcome here and becomes the empty text, which keeps it distinct from a
    // volume of 0. Unlike GetInputVolume, nothing is caught.
    std::optional<int> volume = m_facade->GetOutputVolume();
    if (volume)
        result.setInt(*volume);
    else
        result.setString({});
    return true;
}

bool GIPSAVScriptable::SetVolumeAmplification(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    // A double is taken straight from the variant, so a factor such as 1.5 keeps its fraction
    // whatever getNumber would do with it. Other types go through getNumber.
    double factor = 0;
    if (NPVARIANT_IS_DOUBLE(args[0]))
        factor = args[0].value.doubleValue;
    else
        factor = args[0].getNumber();
    LogCall("SetVolumeAmplification factor=" + std::to_string(factor));
    m_facade->SetVolumeAmplification(factor);
    // Legs that already exist are told to rescale, using the current output volume.
    // UpdateVolumeScaling is handed the volume and not the factor, so keep the facade call above
    // this step. With no output volume to hand on, the legs are left alone.
    if (std::optional<int> volume = m_facade->GetOutputVolume()) {
        CMediaLegList legs;
        m_facade->getLegs(legs);
        for (const CMediaLegPtr& leg : legs) leg->UpdateVolumeScaling(*volume);
    }
    result.setString({});
    return true;
}

bool GIPSAVScriptable::GetVolumeAmplification(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetVolumeAmplification");
    // The value passes through float, so a factor of 1.1 comes back as about 1.10000002; a page
    // should not compare it for equality with what it set. Any failure shows as GENERAL_ERROR,
    // without its own text.
    return FixedOnFailure(result, GENERAL_ERROR,
                          [&] { result.setDouble(static_cast<float>(m_facade->GetVolumeAmplification())); });
}

bool GIPSAVScriptable::SetCodecOrder(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string media = args[0].getString();
    const std::string order = args[1].getString();
    LogCall("SetCodecOrder media=" + media + " order=" + order);
    // Only an empty order is refused here. Other complaints about the order or the media name come
    // from setCodecOrder, and a std::exception's text becomes the answer.
    if (order.empty()) {
        result.setString("Can't parse codec order");
        return true;
    }
    return ActionOrText(result, GENERAL_ERROR, [&] { m_facade->setCodecOrder(media, order); });
}

bool GIPSAVScriptable::SetAECMode(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string mode = args[0].getString();
    const std::string parameter = args[1].getString();
    // SetAECMode on the facade is given the attenuation as text, so an int argument of 12 becomes
    // "12". Anything that is not an int32 goes through getString.
    const std::string attenuation =
        NPVARIANT_IS_INT32(args[2]) ? std::to_string(args[2].value.intValue) : args[2].getString();
    LogCall("SetAECMode mode=" + mode);
    m_facade->SetAECMode(mode, parameter, attenuation);
    result.setString({});
    return true;
}

bool GIPSAVScriptable::GetAECMode(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetAECMode");
    result.setString(m_facade->GetAECMode());
    return true;
}

bool GIPSAVScriptable::GetAEC(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetAEC");
    result.setBool(m_facade->getUseAEC());
    return true;
}

// Writes nothing to result, unlike the setters that answer with the empty text, so the page gets
// whatever value result held on entry. SetNoiseSuppression and SetAGC do the same.
bool GIPSAVScriptable::SetAEC(const NPVariantExt* args, uint32_t, NPVariantExt&) {
    const bool on = args[0].getBool();
    LogCall(std::string("SetAEC on=") + (on ? "1" : "0"));
    m_facade->setUseAEC(on);
    return true;
}

bool GIPSAVScriptable::GetNoiseSuppression(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetNoiseSuppression");
    result.setBool(m_facade->getUseNS());
    return true;
}

bool GIPSAVScriptable::SetNoiseSuppression(const NPVariantExt* args, uint32_t, NPVariantExt&) {
    const bool on = args[0].getBool();
    LogCall(std::string("SetNoiseSuppression on=") + (on ? "1" : "0"));
    m_facade->setUseNS(on);
    return true;
}

bool GIPSAVScriptable::GetAGC(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetAGC");
    result.setBool(m_facade->getUseAGC());
    return true;
}

bool GIPSAVScriptable::SetAGC(const NPVariantExt* args, uint32_t, NPVariantExt&) {
    const bool on = args[0].getBool();
    LogCall(std::string("SetAGC on=") + (on ? "1" : "0"));
    m_facade->setUseAGC(on);
    return true;
}

bool GIPSAVScriptable::GetAudioQuality(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetAudioQuality");
    result.setInt(static_cast<int32_t>(m_facade->GetAudioQuality()));
    return true;
}

// Hands the raw variant to set_AudioQuality, which does the conversion, and returns that
// function's own bool, where the other methods here return true.
bool GIPSAVScriptable::SetAudioQuality(const NPVariantExt* args, uint32_t, NPVariantExt&) {
    LogCall("SetAudioQuality");
    return set_AudioQuality(args[0]);
}

bool GIPSAVScriptable::GetNATType(const NPVariantExt* args, uint32_t argc, NPVariantExt& result) {
    RequireArgs(argc, 2);
    const std::string servers = args[0].getString();
    // The second argument is read as a number, and any value but 0 asks for the synchronous form.
    const bool sync = args[1].getNumber() != 0;
    LogCall("GetNATType servers=" + servers + (sync ? " sync" : " deferred"));
    return ThrownOnFailure("Internal error", [&] { result.setString(m_facade->GetNATType(servers, sync)); });
}

// A method can be reached by name through this table only if it has a row here or in stunBindings.
// The strings are what page scripts use, so changing one breaks the scripts that call it.
std::vector<GIPSAVScriptable::Binding> GIPSAVScriptable::settingsBindings() {
    using S = GIPSAVScriptable;
    // The parameter type spells out the full signature, so a method with different parameters
    // fails to compile at its row before the cast is considered.
    auto m = [](bool (S::*f)(const NPVariantExt*, uint32_t, NPVariantExt&)) {
        return static_cast<NPScriptableEntry::Method>(f);
    };
    std::vector<Binding> rows = {
        {"GetVersion", m(&S::GetVersion)},
        {"GetStatus", m(&S::GetStatus)},
        {"SetLocalIP", m(&S::SetLocalIP)},
        {"SetLocalPorts", m(&S::SetLocalPorts)},
        {"ListDevices", m(&S::ListDevices)},
        {"SetLogLevel", m(&S::SetLogLevel)},
        {"SetInputVolume", m(&S::SetInputVolume)},
        {"GetInputVolume", m(&S::GetInputVolume)},
        {"SetOutputVolume", m(&S::SetOutputVolume)},
        {"GetOutputVolume", m(&S::GetOutputVolume)},
        {"SetVolumeAmplification", m(&S::SetVolumeAmplification)},
        {"GetVolumeAmplification", m(&S::GetVolumeAmplification)},
        {"SetCodecOrder", m(&S::SetCodecOrder)},
        {"SetAECMode", m(&S::SetAECMode)},
        {"GetAECMode", m(&S::GetAECMode)},
        {"GetAEC", m(&S::GetAEC)},
        {"SetAEC", m(&S::SetAEC)},
        {"GetNoiseSuppression", m(&S::GetNoiseSuppression)},
        {"SetNoiseSuppression", m(&S::SetNoiseSuppression)},
        {"GetAGC", m(&S::GetAGC)},
        {"SetAGC", m(&S::SetAGC)},
        {"GetAudioQuality", m(&S::GetAudioQuality)},
        {"SetAudioQuality", m(&S::SetAudioQuality)},
        {"GetNATType", m(&S::GetNATType)},
    };
    // Callers get one table holding both groups, so a STUN row belongs in stunBindings and must
    // not be repeated above.
    for (const Binding& b : stunBindings()) rows.push_back(b);
    return rows;
}

bool GIPSAVScriptable::SetUseStun(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const bool use = args[0].getBool();
    const std::string host = args[1].getString();
    LogCall("SetUseStun host=" + host + " bUseStun=" + (use ? "1" : "0"));
    // The switch and the host travel in one call, and the host is read and passed on even when use
    // is false.
    return ActionOrText(result, GENERAL_ERROR, [&] { m_facade->SetUseStun(use, host); });
}

bool GIPSAVScriptable::GetUseStun(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetUseStun");
    // A failure may come back as text here because the real answer is a bool, so the page can tell
    // them apart by type. GetStunPort relies on the same difference with its int.
    return TextOnFailure(result, "Error", [&] { result.setBool(m_facade->GetUseStun()); });
}

bool GIPSAVScriptable::SetStunServer(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string host = args[0].getString();
    LogCall("SetStunServer host=" + host);
    return ActionOrText(result, GENERAL_ERROR, [&] { m_facade->SetStunServer(host); });
}

bool GIPSAVScriptable::GetStunServer(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetStunServer");
    // The answer is itself a text, so a failure text could be taken for a host name; it is thrown
    // instead.
    return ThrownOnFailure("Error", [&] { result.setString(m_facade->GetStunServer()); });
}

bool GIPSAVScriptable::SetStunPort(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const int32_t port = args[0].getNumber();
    LogCall("SetStunPort port=" + std::to_string(port));
    // The port is passed on as a full int with no check here, so 70000 arrives as 70000, and a
    // std::exception from SetStunPort gives the page its text.
    return ActionOrText(result, GENERAL_ERROR, [&] { m_facade->SetStunPort(port); });
}

bool GIPSAVScriptable::GetStunPort(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogCall("GetStunPort");
    return TextOnFailure(result, "Error", [&] { result.setInt(m_facade->GetStunPort()); });
}

// settingsBindings appends these rows to its own, so they reach its callers without a separate
// request.
std::vector<GIPSAVScriptable::Binding> GIPSAVScriptable::stunBindings() {
    using S = GIPSAVScriptable;
    auto m = [](bool (S::*f)(const NPVariantExt*, uint32_t, NPVariantExt&)) {
        return static_cast<NPScriptableEntry::Method>(f);
    };
    return {
        {"SetUseStun", m(&S::SetUseStun)},       {"GetUseStun", m(&S::GetUseStun)},
        {"SetStunServer", m(&S::SetStunServer)}, {"GetStunServer", m(&S::GetStunServer)},
        {"SetStunPort", m(&S::SetStunPort)},     {"GetStunPort", m(&S::GetStunPort)},
    };
}
