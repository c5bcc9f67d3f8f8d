/*
 * Answers a page's script calls on the plug-in object. The browser enters through the static
 * functions in the NPClass table, which forward to virtual methods. Invoke turns the identifier
 * into a row number, checks the arguments against that row of the method table, looks up the leg
 * if the row asks for one, and only then runs the operation. A malformed call returns false and is
 * logged, while an operation that fails returns true with the error text as its result. The enum,
 * the method table and the identifier array share one row order.
 */
#include "ScriptablePluginObject.h"

#include "AudioDevice.h"
#include "AudioDevices.h"
#include "CPlugin.h"
#include "MediaClient.h"
#include "NPNBrowser.h"
#include "ZBData.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr NPVariantType B = NPVariantType_Bool;
constexpr NPVariantType I = NPVariantType_Int32;
constexpr NPVariantType S = NPVariantType_String;

// Each value is an index into both methodDescrs and the identifier array, so a new operation needs
// its entry at the same position in the enum and the table, and a larger kMethodCount. For
// example, kSetHold is 11, and row 11 of the table is "SetHold".
enum Row {
    kCreateLeg,
    kDestroyLeg,
    kActivate,
    kDeactivate,
    kGetLocalSDP,
    kSetRemoteSDP,
    kSetOutputVolume,
    kSetInputVolume,
    kSendDTMF,
    kPlayToLocal,
    kPlayToRemote,
    kSetHold,
    kGetInputLevel,
    kSetLocalIP,
    kSetLocalPorts,
    kListDevices,
    kSetLogLevel,
    kGetVersion
};

constexpr char const* kSdpFormat = "sdp";

// A device that could not start is most often one the environment names wrongly (KV_AUDIO_INPUT,
// KV_AUDIO_OUTPUT): the answer and standard error name the setting, its value and what is wrong,
// which the registered text alone cannot.
std::string withDeviceSettings(ZTString const* error) {
    std::string message = error->getText();
    // Errors are recognised by the address of the registered object, not by their text.
    bool const startFailed = error == AudioInpDeviceCreateError.get() ||
                             error == AudioInpBufferCreateError.get() ||
                             error == AudioOutDeviceCreateError.get() ||
                             error == AudioOutBufferCreateError.get() || error == BufferPlayError.get();
    if (!startFailed) return message;
    for (std::string const& problem : kv::audiodev::settingProblems()) message += "; " + problem;
    ZTLog(ZTLogError, "MediaPlugin: %s", message.c_str());
    return message;
}

// An NPString is counted and need not end in a zero byte, so the copy goes by length. A null
// pointer gives an empty string.
std::string text(NPVariant const& value) {
    NPString const& s = value.value.stringValue;
    return s.UTF8Characters ? std::string(s.UTF8Characters, s.UTF8Length) : std::string();
}

// The length must match exactly before the characters are compared without regard to case: "SDP"
// passes, "sdp " does not. Callers pass the negated answer on, so any other format text selects
// the alternative form.
bool isSdpText(NPVariant const& format) {
    NPString const& s = format.value.stringValue;
    return s.UTF8Length == std::strlen(kSdpFormat) && s.UTF8Characters &&
           ::strncasecmp(s.UTF8Characters, kSdpFormat, s.UTF8Length) == 0;
}

// Higher bits are dropped and bit 15 becomes the sign: 40000 gives -25536 and 65537 gives 1.
short low16(NPVariant const& value) {
    return static_cast<short>(static_cast<uint16_t>(static_cast<uint32_t>(IntArgument(value))));
}

// A volume is the low 16 bits of the number as a signed value; a number beyond that range would
// come out as some other volume (65536 as 0, which stops the speaker): it is refused instead.
ZTString const* setVolume(MediaClient* leg, NPVariant const& volume, bool output) {
    int32_t const n = IntArgument(volume);
    // The check sees the saturated number, so a Double of 1e12 arrives as INT32_MAX and is refused
    // too. Within the range low16 changes nothing.
    if (n < SHRT_MIN || n > SHRT_MAX) return MediaClient::BadVolumeError;
    return output ? leg->setOutVolume(low16(volume)) : leg->setInpVolume(low16(volume));
}

// A sound given in base64; an empty text means no sound.
ZTString const* playSound(MediaClient* leg, NPVariant const& sound, NPVariant const& loop, bool local) {
    NPString const& s = sound.value.stringValue;
    // The loop argument is ignored here, and the decoder never sees an empty text.
    if (s.UTF8Length == 0)
        return local ? leg->playSoundToLocal(nullptr, 0) : leg->playSoundToRemote(nullptr, 0);
    ZBMutableData bytes;
    bytes.setDecodedBase64Bytes(s.UTF8Characters, s.UTF8Length);
    int const loopMs = IntArgument(loop);
    return local ? leg->playSoundToLocal(&bytes, loopMs) : leg->playSoundToRemote(&bytes, loopMs);
}

}  // namespace

// clang-format off
MethodDescr const methodDescrs[kMethodCount] = {
    {"CreateLeg", 3, false, {S, S, S}},
    {"DestroyLeg", 1, false, {S}},
    {"Activate", 1, true, {S}},
    {"Deactivate", 1, true, {S}},
    {"GetLocalSDP", 2, true, {S, S}},
    {"SetRemoteSDP", 3, true, {S, S, S}},
    {"SetOutputVolume", 2, true, {S, I}},
    {"SetInputVolume", 2, true, {S, I}},
    {"SendDTMF", 2, true, {S, S}},
    {"PlayToLocal", 3, true, {S, S, I}},
    {"PlayToRemote", 3, true, {S, S, I}},
    {"SetHold", 2, true, {S, B}},
    {"GetInputLevel", 1, true, {S}},
    {"SetLocalIP", 1, false, {S}},
    {"SetLocalPorts", 3, false, {I, I, B}},
    {"ListDevices", 1, false, {S}},
    {"SetLogLevel", 1, false, {I}},
    {"GetVersion", 0, false, {}},
};
// clang-format on

int32_t IntArgument(NPVariant const& value) {
    if (value.type == NPVariantType_Int32) return value.value.intValue;
    // Anything that is not an Int32 is read as a double, so callers must have checked the type
    // first, as Invoke does for its number slots.
    double const d = value.value.doubleValue;
    // A plain cast of NaN or of a value beyond the Int32 range is undefined.
    if (std::isnan(d)) return 0;
    // Both limits are exact as doubles, so whatever passes the two tests fits the cast: 3e9 gives
    // 2147483647. NaN would fail both comparisons and reach the cast, hence the earlier test.
    if (d >= double(INT32_MAX)) return INT32_MAX;
    if (d <= double(INT32_MIN)) return INT32_MIN;
    // The fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int32_t>(d);
}

bool SetStringResult(char const* bytes, uint32_t length, NPVariant* result) {
    // The browser releases string results itself, so the bytes must come from its own allocator
    // and not from new or malloc. No terminating zero is added.
    auto* copy = static_cast<NPUTF8*>(NPN_MemAlloc(length));
    // A null block is a failure only when bytes were wanted; for length 0 it becomes an empty
    // string.
    if (!copy && length > 0) {
        ZTLog(ZTLogError, "MediaPlugin: no browser memory for a result of %d bytes", int(length));
        return false;
    }
    if (copy) std::memcpy(copy, bytes, length);
    STRINGN_TO_NPVARIANT(copy, length, *result);
    return true;
}

// --- the NPClass entries ---

void ScriptablePluginObjectBase::_Deallocate(NPObject* object) {
    // Matches the new in AllocateScriptablePluginObject. The virtual destructor makes the delete
    // through the base class free the derived object's identifier array as well.
    delete static_cast<ScriptablePluginObjectBase*>(object);
}

void ScriptablePluginObjectBase::_Invalidate(NPObject* object) {
    static_cast<ScriptablePluginObjectBase*>(object)->Invalidate();
}

bool ScriptablePluginObjectBase::_HasMethod(NPObject* object, NPIdentifier name) {
    return static_cast<ScriptablePluginObjectBase*>(object)->HasMethod(name);
}

bool ScriptablePluginObjectBase::_Invoke(NPObject* object, NPIdentifier name, const NPVariant* args,
                                         uint32_t count, NPVariant* result) {
    return static_cast<ScriptablePluginObjectBase*>(object)->Invoke(name, args, count, result);
}

bool ScriptablePluginObjectBase::_InvokeDefault(NPObject* object, const NPVariant* args, uint32_t count,
                                                NPVariant* result) {
    return static_cast<ScriptablePluginObjectBase*>(object)->InvokeDefault(args, count, result);
}

// ScriptablePluginObject overrides only HasMethod and Invoke, so the property entries and
// InvokeDefault end in the base class and answer false: a page sees methods and no properties.
bool ScriptablePluginObjectBase::_HasProperty(NPObject* object, NPIdentifier name) {
    return static_cast<ScriptablePluginObjectBase*>(object)->HasProperty(name);
}

bool ScriptablePluginObjectBase::_GetProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
    return static_cast<ScriptablePluginObjectBase*>(object)->GetProperty(name, result);
}

bool ScriptablePluginObjectBase::_SetProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
    return static_cast<ScriptablePluginObjectBase*>(object)->SetProperty(name, value);
}

bool ScriptablePluginObjectBase::_RemoveProperty(NPObject* object, NPIdentifier name) {
    return static_cast<ScriptablePluginObjectBase*>(object)->RemoveProperty(name);
}

// Called by the browser while it creates the object; the browser fills in the class pointer and
// reference count afterwards, so the class argument is not needed here.
NPObject* AllocateScriptablePluginObject(NPP npp, NPClass*) {
    return static_cast<NPObject*>(new ScriptablePluginObject(npp));
}

// The entries are positional and must follow the order of NPClass. The two null ones at the end
// are enumerate and construct, which this object does not offer.
NPClass sScriptablePluginObject_NPClass = {
    1,
    AllocateScriptablePluginObject,
    ScriptablePluginObjectBase::_Deallocate,
    ScriptablePluginObjectBase::_Invalidate,
    ScriptablePluginObjectBase::_HasMethod,
    ScriptablePluginObjectBase::_Invoke,
    ScriptablePluginObjectBase::_InvokeDefault,
    ScriptablePluginObjectBase::_HasProperty,
    ScriptablePluginObjectBase::_GetProperty,
    ScriptablePluginObjectBase::_SetProperty,
    ScriptablePluginObjectBase::_RemoveProperty,
    nullptr,
    nullptr,
};

// --- the scriptable object ---

ScriptablePluginObject::ScriptablePluginObject(NPP npp)
    : ScriptablePluginObjectBase(npp), identifiers(new NPIdentifier[kMethodCount]) {
    // The browser gives the same identifier for the same name each time, so later lookups compare
    // identifiers instead of strings.
    for (unsigned i = 0; i < kMethodCount; ++i)
        identifiers[i] = NPN_GetStringIdentifier(methodDescrs[i].name);
}

ScriptablePluginObject::~ScriptablePluginObject() {
    // Only the array is ours; the identifiers in it belong to the browser.
    delete[] identifiers;
}

bool ScriptablePluginObject::HasMethod(NPIdentifier name) {
    for (unsigned i = 0; i < kMethodCount; ++i)
        if (identifiers[i] == name) return true;
    return false;
}

bool ScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t count,
                                    NPVariant* result) {
    auto* plugin = instance ? static_cast<CPlugin*>(instance->pdata) : nullptr;
    // Without an instance or its plug-in object there is nothing to act on, and the call is
    // refused before any argument is read.
    if (!plugin) return false;
    unsigned row = 0;
    while (row < kMethodCount && identifiers[row] != name) ++row;
    if (row == kMethodCount) {
        // Named, so that the log says which call a page or host got wrong.
        NPUTF8* text = name && NPN_IdentifierIsString(name) ? NPN_UTF8FromIdentifier(name) : nullptr;
        ZTLog(ZTLogError, "MediaPlugin: unknown operation %s", text ? text : "(not a name)");
        // The browser hands over this text as a copy, to be given back through its own
        // deallocator.
        if (text) NPN_MemFree(text);
        return false;
    }
    MethodDescr const& d = methodDescrs[row];
    // There are no optional arguments. The exact count is what lets the cases below index args
    // without further checks.
    if (count != d.params) {
        ZTLog(ZTLogError, "MediaPlugin: %s(): illegal # of params; %d", d.name, int(d.params));
        return false;
    }
    for (unsigned k = 0; k < count; ++k) {
        NPVariantType const given = args[k].type;
        // Script engines may pass even a whole number as a Double, so number slots take both kinds
        // and IntArgument converts later. Other slots need the exact type.
        if (given == d.types[k] || (d.types[k] == I && given == NPVariantType_Double)) continue;
        // The logged position counts from 0: a wrong second argument is reported as #1.
        ZTLog(ZTLogError, "MediaPlugin: %s(): illegal type of param #%d: %d", d.name, int(k), int(given));
        return false;
    }
    ZTString const* error = nullptr;
    MediaClient* leg = nullptr;
    // Rows marked legFirst have a string as first type, already checked above. For the other rows
    // leg stays null, so their cases must not use it.
    if (d.legFirst && (leg = plugin->findLeg(args[0].value.stringValue)) == nullptr) {
        error = CPlugin::UnknownLegNameError;
    } else {
        switch (Row(row)) {
            case kCreateLeg:
                error = plugin->CreateLeg(args[0].value.stringValue, args[1].value.stringValue,
                                          args[2].value.stringValue);
                break;
            case kDestroyLeg:
                error = plugin->DestroyLeg(args[0].value.stringValue);
                break;
            case kActivate:
                error = leg->activateSession();
                break;
            case kDeactivate:
                leg->deactivateSession();
                break;
            case kGetLocalSDP: {
                if (!result) return false;
                ZBMutableData out;
                leg->getLocalSDP(out, !isSdpText(args[1]), false);
                // The text is copied into browser memory before the local buffer goes away, and
                // the return skips the error handling at the end.
                return SetStringResult(out.chars(), static_cast<uint32_t>(out.length), result);
            }
            case kSetRemoteSDP: {
                // The argument's characters belong to the browser and are only good for this call,
                // so the data object is asked to take a copy.
                ZBData bytes(args[1].value.stringValue.UTF8Characters, args[1].value.stringValue.UTF8Length,
                             doCopy);
                error = leg->setRemoteSDP(bytes, !isSdpText(args[2]));
                break;
            }
            case kSetOutputVolume:
            case kSetInputVolume:
                // Two rows share this case, and the row number tells speaker from microphone.
                error = setVolume(leg, args[1], row == kSetOutputVolume);
                break;
            case kSendDTMF: {
                ZBData digits(args[1].value.stringValue.UTF8Characters, args[1].value.stringValue.UTF8Length,
                              doCopy);
                error = leg->sendDTMF(digits);
                break;
            }
            case kPlayToLocal:
            case kPlayToRemote:
                error = playSound(leg, args[1], args[2], row == kPlayToLocal);
                break;
            case kSetHold:
                error = leg->setHold(args[1].value.boolValue);
                break;
            case kGetInputLevel:
                if (!result) return false;
                // The level is returned as a number, whereas an unknown leg gives a string, so a
                // page can tell the two apart by type.
                INT32_TO_NPVARIANT(leg->getInpLevel(), *result);
                return true;
            case kSetLocalIP:
                error = MediaClient::setLocalIP(text(args[0]).c_str());
                break;
            case kSetLocalPorts:
                error = MediaClient::setLocalPorts(IntArgument(args[0]), IntArgument(args[1]),
                                                   args[2].value.boolValue);
                break;
            case kListDevices: {
                ZBMutableData out;
                // When no list is made the call still counts as handled, and the result is left as
                // the browser passed it.
                if (!MediaClient::listDevices(text(args[0]).c_str(), out) || !result) return true;
                return SetStringResult(out.chars(), static_cast<uint32_t>(out.length), result);
            }
            case kSetLogLevel:
                MediaClient::setLogLevel(low16(args[0]));
                break;
            case kGetVersion: {
                if (!result) return true;
                char const* version = MediaClient::getVersion();
                return SetStringResult(version, static_cast<uint32_t>(std::strlen(version)), result);
            }
        }
    }
    // A failed operation is still a handled call: the page gets the message as a string.
    // Operations that reach this point without an error leave the result untouched.
    if (error && result) {
        std::string const message = withDeviceSettings(error);
        return SetStringResult(message.c_str(), static_cast<uint32_t>(message.size()), result);
    }
    return true;
}
