// The object itself: its table, its binding to the facade, its properties and the calls it makes
// into the page. The methods live by family in GIPSAVScriptable*.cpp.
#include "GIPSAVScriptable.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "AvLog.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "MainRunLoop.h"

using quorvant::avcore::LogInfo;

// Joins the names a page may use to the member functions that serve them, and carries calls the
// other way, from the plug-in into page functions. The name table is built once from the four
// families' bindings and shared by all objects, while each object keeps its own facade pointer and
// two retained page functions. Init has to come before the properties are used, because the
// getters and setters go straight to the facade. Calls into the page that start on another thread
// are posted to the main thread and matched there by address and serial number. InstanceEnded
// closes both directions.
const char* const GIPSAVScriptable::GENERAL_ERROR = "Error!";
const char* const GIPSAVScriptable::INSTANCE_ENDED = "The plug-in instance has ended";

namespace {

// Every name of the scripting interface in table order, with its minimum argument count; the
// last seven are the properties.
struct TableName {
    const char* name;
    // The shown methods index args up to this count without looking at argc, so lowering a value
    // here lets a method read past the arguments the page passed. Arguments beyond it are optional
    // and the method must test argc itself, as CreateLeg does.
    uint16_t minArgs;
};
// Rows are joined to the families' bindings by exact spelling, so a name changed here must be
// changed in its binding too, or the row drops out of the table without an error.
const TableName kNames[] = {
    {"GetVersion", 0},
    {"SetLocalIP", 0},
    {"SetLocalPorts", 2},
    {"ListDevices", 1},
    {"SetLogLevel", 1},
    {"CreateLeg", 1},
    {"DestroyLeg", 1},
    {"Activate", 1},
    {"Deactivate", 1},
    {"GetLocalSDP", 2},
    {"SetRemoteSDP", 3},
    {"SetHold", 2},
    {"SendDTMF", 2},
    {"SetInputVolume", 2},
    {"GetInputVolume", 0},
    {"SetOutputVolume", 2},
    {"GetOutputVolume", 0},
    {"GetInputLevel", 1},
    {"PlayToLocal", 3},
    {"PlayToRemote", 3},
    {"AttachToMixer", 1},
    {"AttachToMixerCSRC", 2},
    {"DetachFromMixer", 1},
    {"SetMute", 2},
    {"IsMute", 1},
    {"SetMuteRemote", 2},
    {"IsMuteRemote", 1},
    {"GetMuteRemote", 1},
    {"SetUseVideo", 1},
    {"GetUseVideo", 0},
    {"SetTransmitVideo", 2},
    {"GetTransmitVideo", 1},
    {"IsVideoCall", 1},
    {"SetCodecOrder", 2},
    {"SetVideoLayout", 1},
    {"GetVideoLayout", 0},
    {"SetVideoQuality", 1},
    {"GetVideoQuality", 0},
    {"SetResolution", 1},
    {"GetResolution", 0},
    {"SetVideoDevice", 1},
    {"GetVideoDevices", 0},
    {"SetBackgroundColor", 1},
    {"GetBackgroundColor", 0},
    {"GetVideoStatistics", 1},
    {"SetFullScreen", 1},
    {"GetFullScreen", 0},
    {"SetRenderingMode", 1},
    {"GetRenderingMode", 0},
    {"GetAvailableResolutions", 0},
    {"SetButtonsVisible", 1},
    {"GetButtonsVisible", 0},
    {"SetWindowFrame", 1},
    {"GetWindowFrame", 0},
    {"SetSizePos", 4},
    {"GetSizePos", 0},
    {"GetCursorPos", 0},
    {"AddMenuItem", 1},
    {"DelMenuItem", 1},
    {"StartLegStatistics", 1},
    {"StopLegStatistics", 1},
    {"GetLegStatistics", 1},
    {"SetAECMode", 3},
    {"GetAECMode", 0},
    {"SetUseStun", 2},
    {"GetUseStun", 0},
    {"SetStunServer", 1},
    {"GetStunServer", 0},
    {"SetStunPort", 1},
    {"GetStunPort", 0},
    {"SetIceCallback", 1},
    {"GetNATType", 0},
    {"GetAEC", 0},
    {"SetAEC", 1},
    {"GetNoiseSuppression", 0},
    {"SetNoiseSuppression", 1},
    {"GetAGC", 0},
    {"SetAGC", 1},
    {"GetAudioQuality", 0},
    {"SetAudioQuality", 1},
    {"StartRecording", 2},
    {"StopRecording", 0},
    {"GetVolumeAmplification", 0},
    {"SetVolumeAmplification", 1},
    {"SetAvailableControls", 1},
    {"GetAvailableControls", 0},
    {"SetVideoTimeoutImage", 3},
    {"GetStatus", 0},
    {"StartVideoCapture", 1},
    {"StopVideoCapture", 0},
    {"SetPerformanceControlOptions", 3},
    {"GetPerformanceControlOptions", 0},
    {"ForcePerfomanceAdaptation", 2},
    {"EnableSRTP", 1},
    {"DisableSRTP", 1},
    // Properties.
    {"version", 0},
    {"availableCodecs", 0},
    {"UseAEC", 0},
    {"UseNS", 0},
    {"UseAGC", 0},
    {"AudioQuality", 0},
    {"onUserAction", 0},
};
// Catches a row added or lost by accident at build time. It counts names only and does not prove
// that a family binds them.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 102, "95 methods and 7 properties");

// Objects alive now, each with a serial number: a page call handed to the main thread finds out
// there whether its object still exists (an address may be reused by a later object).
std::mutex g_liveLock;
// Guarded by g_liveLock, as is the counter below.
std::map<const GIPSAVScriptable*, uint64_t> g_live;
// Serials are not reused. If an object with serial 1 dies and a new one at the same address gets
// 2, a call posted for serial 1 finds 2 in the map and is dropped.
uint64_t g_nextSerial = 1;

// Compares the pointer only as a key and does not follow it, so it may be asked about an object
// that is already gone. The lock ends with the call, so the caller must act on the answer before
// the object can be destroyed.
bool isAlive(const GIPSAVScriptable* object, uint64_t serial) {
    std::lock_guard<std::mutex> guard(g_liveLock);
    auto it = g_live.find(object);
    return it != g_live.end() && it->second == serial;
}

}  // namespace

// The reference is mutable because InitializeIdents fills in the identifiers later. The rows are
// built on first use and none is added or removed afterwards.
std::vector<NPScriptableEntry>& GIPSAVScriptable::table() {
    static std::vector<NPScriptableEntry> entries = [] {
        // emplace keeps the first binding of a name, so if two families bound the same one, the
        // earlier family in the loop would win.
        std::map<std::string, Binding> bound;
        for (auto family : {objectBindings, callBindings, settingsBindings, videoBindings}) {
            for (const Binding& b : family()) bound.emplace(b.name, b);
        }
        std::vector<NPScriptableEntry> rows;
        // Walking the fixed list, not the map, gives the table its order. It also means a bound
        // name that is missing from kNames is left out.
        for (const TableName& n : kNames) {
            auto it = bound.find(n.name);
            if (it == bound.end()) continue;
            NPScriptableEntry e;
            e.name = n.name;
            e.method = it->second.method;
            e.minArgs = n.minArgs;
            e.getter = it->second.getter;
            e.setter = it->second.setter;
            e.remover = it->second.remover;
            rows.push_back(e);
        }
        return rows;
    }();
    return entries;
}

const NPScriptableEntry* GIPSAVScriptable::getPropTable() const {
    // The pointer stays good for the life of the process's table, since the vector does not grow
    // after it is built.
    return table().data();
}

uint32_t GIPSAVScriptable::getPropTableSize() const {
    return static_cast<uint32_t>(table().size());
}

void GIPSAVScriptable::InitializeIdents() {
    for (NPScriptableEntry& e : table()) e.init();
}

GIPSAVScriptable::GIPSAVScriptable(NPP npp) : NPScriptable(npp) {
    LogInfo("GIPSAVScriptable::GIPSAVScriptable\n");
    std::lock_guard<std::mutex> guard(g_liveLock);
    // The number is taken and the object entered under one lock, so two objects made at once
    // cannot share a serial.
    m_serial = g_nextSerial++;
    g_live[this] = m_serial;
}

GIPSAVScriptable::~GIPSAVScriptable() {
    LogInfo("GIPSAVScriptable::~GIPSAVScriptable\n");
    {
        // The object leaves the map first, so a posted call can no longer find it while it is
        // being torn down. The inner scope frees the lock before the page functions are released:
        // that may run page code, and if such code made or destroyed another object of this class,
        // a lock still held would deadlock.
        std::lock_guard<std::mutex> guard(g_liveLock);
        g_live.erase(this);
    }
    releasePageFunctions();
}

void GIPSAVScriptable::Init(GIPSAV* facade) {
    // The facade is borrowed and must not be null, as it is used on the next line.
    m_facade = facade;
    m_facade->SetCallback(this);
    quorvant::avcore::CVideoHome::GetInstance()->Init(facade, this);
}

void GIPSAVScriptable::InstanceEnded() {
    // The accessors use this pointer without a test, so from here on refusal() is what keeps calls
    // away from it. The flag behind refusal() is set in the next call before page code can run.
    m_facade = nullptr;
    releasePageFunctions();
}

const char* GIPSAVScriptable::refusal() const {
    // Null means the object still accepts calls.
    return m_withdrawn ? INSTANCE_ENDED : nullptr;
}

void GIPSAVScriptable::releasePageFunctions() {
    // Set before anything is released, so page code run by a release cannot store a new function
    // in either slot. The destructor comes here again after InstanceEnded; both slots are null by
    // then, so no reference is given up twice.
    m_withdrawn = true;
    // Cleared before the release: releasing may run page code that calls back into this object.
    NPObject* ice = m_iceCallback;
    NPObject* action = m_userAction;
    m_iceCallback = nullptr;
    m_userAction = nullptr;
    NPN_ReleaseObject(ice);
    NPN_ReleaseObject(action);
}

void GIPSAVScriptable::OnIceEvent(const std::string& subject, const std::string& event) {
    CallICEEvent(subject, event);
}

void GIPSAVScriptable::CallUserAction(const std::string& action, const std::string& first,
                                      const std::string& second) {
    LogInfo("\nGIPSAVScriptable::CallUserAction arg0=" + action + " arg1=" + first + " arg2=" + second);
    // A call made on the main thread goes out at once, so it can reach the page before calls that
    // other threads posted earlier and that have not run yet.
    if (!kv::appkit::MainRunLoop::isMainThread()) {
        handOver(this, npp(), true, {action, first, second});
        return;
    }
    callPage(m_userAction, {action, first, second});
}

// From another thread, true means only that the event was posted. On the main thread it means the
// page function was invoked successfully; false means there is no callback or the invocation
// failed.
bool GIPSAVScriptable::CallICEEvent(const std::string& subject, const std::string& event) {
    if (!kv::appkit::MainRunLoop::isMainThread()) {
        handOver(this, npp(), false, {subject, event});
        return true;
    }
    // No test of m_withdrawn is needed: withdrawing clears this slot, and SetIceCallback refuses
    // to fill it afterwards.
    if (!m_iceCallback) return false;
    NPVariant args[2];
    // The macro stores pointer and length without copying, so both strings must outlive the
    // invocation, and the argument variants are not to be released.
    STRINGN_TO_NPVARIANT(subject.data(), static_cast<uint32_t>(subject.size()), args[0]);
    STRINGN_TO_NPVARIANT(event.data(), static_cast<uint32_t>(event.size()), args[1]);
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    bool ok = NPN_InvokeDefault(npp(), m_iceCallback, args, 2, &result);
    // On success the result belongs to this side and must be released even though its value is not
    // used.
    if (ok) NPN_ReleaseVariantValue(&result);
    return ok;
}

void GIPSAVScriptable::callPage(NPObject* function, std::vector<std::string> args) {
    // A null function just means the page has set no handler.
    if (!function || m_withdrawn) return;
    // The variants borrow the characters held in args, which is why args is taken by value and
    // lives until the call is over.
    std::vector<NPVariant> variants(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        STRINGN_TO_NPVARIANT(args[i].data(), static_cast<uint32_t>(args[i].size()), variants[i]);
    }
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    if (NPN_InvokeDefault(npp(), function, variants.data(), static_cast<uint32_t>(variants.size()), &result))
        NPN_ReleaseVariantValue(&result);
}

// The call is made later on the main thread, after everything handed over before it; the caller
// does not wait. The strings are copies, the object is looked up again when the call runs.
void GIPSAVScriptable::handOver(GIPSAVScriptable* self, NPP npp, bool userAction,
                                std::vector<std::string> args) {
    // Read now, while the object is known to exist; the posted task may run after it is gone.
    uint64_t serial = self->m_serial;
    kv::appkit::MainRunLoop::main().post(
        [self, serial, userAction, args = std::move(args)]() mutable {
            // Must come before self is used in any way.
            if (!isAlive(self, serial)) return;
            if (userAction) {
                // The slot is read when the task runs, so a handler replaced after posting is the
                // one that gets the call.
                self->callPage(self->m_userAction, std::move(args));
            } else {
                // This is now the main thread, so the call takes its direct branch and is not
                // posted again.
                self->CallICEEvent(args[0], args[1]);
            }
        },
        npp);
}

// Properties.

bool GIPSAVScriptable::storeFunction(NPObject*& slot, const NPVariantExt& value) {
    NPObject* function = nullptr;
    if (!value.isNullOrVoid()) function = value.getObject();
    NPObject* previous = slot;
    // The new function is retained before the old one is released. If the page sets the same
    // function again, its count goes from 1 to 2 and back to 1; the other order would pass through
    // 0 and free it. A null or void value empties the slot.
    slot = NPN_RetainObject(function);
    NPN_ReleaseObject(previous);
    return true;
}

bool GIPSAVScriptable::get_onUserAction(NPVariantExt&) {
    return false;
}

bool GIPSAVScriptable::set_onUserAction(const NPVariantExt& value) {
    if (m_withdrawn) return false;
    return storeFunction(m_userAction, value);
}

bool GIPSAVScriptable::SetIceCallback(const NPVariantExt* args, uint32_t, NPVariantExt&) {
    LogInfo("GIPSAVScriptable::SetIceCallback\n");
    if (m_withdrawn) return false;
    return storeFunction(m_iceCallback, args[0]);
}

bool GIPSAVScriptable::get_version(NPVariantExt& result) {
    result.setString(m_facade->GetVersion());
    return true;
}

namespace {

// Hands the codec interface back on every way out.
struct CodecInterface {
    explicit CodecInterface(GIPSVoiceEngine* engine) : codec(GIPSVECodec::GIPSVE_GetInterface(engine)) {}
    ~CodecInterface() {
        if (codec) codec->GIPSVE_Release();
    }
    // A copy would release the same interface a second time.
    CodecInterface(const CodecInterface&) = delete;
    CodecInterface& operator=(const CodecInterface&) = delete;
    GIPSVECodec* codec;
};

// The value is only lent for the call; whoever filled it still has to keep its characters alive
// and release what it owns.
bool setField(NPP npp, NPObject* object, const char* name, const NPVariant& value) {
    return NPN_SetProperty(npp, object, NPN_GetStringIdentifier(name), &value);
}

}  // namespace

bool GIPSAVScriptable::get_availableCodecs(NPVariantExt& result) {
    NPVariantExt array;
    if (!newJSArray(array)) return false;
    CodecInterface codecs(m_facade->GetVoiceEngine());
    // Without a codec interface the page gets an empty array, not a failure.
    int count = codecs.codec ? codecs.codec->GIPSVE_NumOfCodecs() : 0;
    for (int i = 0; i < count; ++i) {
        GIPS_CodecInst inst{};
        // A codec that cannot be read is skipped but its index is not reused: if codec 1 of 0 to 2
        // fails, elements 0 and 2 are set and 1 stays undefined.
        if (codecs.codec->GIPSVE_GetCodec(i, inst) != 0) continue;
        // The length is bounded because a name that fills the whole field need not end in a zero.
        std::string name(inst.plname, ::strnlen(inst.plname, sizeof(inst.plname)));
        // For instance, name PCMU with frequency 8000 gives PCMU/8000.
        std::string id = name + "/" + std::to_string(inst.plfreq);
        NPVariantExt element;
        if (!newJSObject(element)) {
            // The array has not been handed to result yet, so its reference must be dropped here.
            NPN_ReleaseVariantValue(&array);
            return false;
        }
        NPObject* object = element.value.objectValue;
        NPVariant field;
        INT32_TO_NPVARIANT(inst.pltype, field);
        setField(npp(), object, "type", field);
        STRINGN_TO_NPVARIANT(name.data(), static_cast<uint32_t>(name.size()), field);
        setField(npp(), object, "name", field);
        INT32_TO_NPVARIANT(inst.plfreq, field);
        setField(npp(), object, "freq", field);
        STRINGN_TO_NPVARIANT(id.data(), static_cast<uint32_t>(id.size()), field);
        setField(npp(), object, "id", field);
        // The array takes its own reference to the element, so the one held here is released right
        // after.
        NPN_SetProperty(npp(), array.value.objectValue, NPN_GetIntIdentifier(i), &element);
        NPN_ReleaseVariantValue(&element);
    }
    // The reference to the array passes to the caller with result, so it is not released here.
    result = array;
    return true;
}

bool GIPSAVScriptable::get_UseAEC(NPVariantExt& result) {
    result.setBool(m_facade->getUseAEC());
    return true;
}

bool GIPSAVScriptable::set_UseAEC(const NPVariantExt& value) {
    m_facade->setUseAEC(value.getBool());
    return true;
}

bool GIPSAVScriptable::get_UseNS(NPVariantExt& result) {
    result.setBool(m_facade->getUseNS());
    return true;
}

bool GIPSAVScriptable::set_UseNS(const NPVariantExt& value) {
    m_facade->setUseNS(value.getBool());
    return true;
}

bool GIPSAVScriptable::get_UseAGC(NPVariantExt& result) {
    result.setBool(m_facade->getUseAGC());
    return true;
}

bool GIPSAVScriptable::set_UseAGC(const NPVariantExt& value) {
    m_facade->setUseAGC(value.getBool());
    return true;
}

bool GIPSAVScriptable::get_AudioQuality(NPVariantExt& result) {
    result.setInt(static_cast<int32_t>(m_facade->GetAudioQuality()));
    return true;
}

bool GIPSAVScriptable::set_AudioQuality(const NPVariantExt& value) {
    long quality = 0;
    if (NPVARIANT_IS_INT32(value)) {
        quality = value.value.intValue;
    } else if (NPVARIANT_IS_STRING(value)) {
        std::string text = value.getString();
        // strtol sets errno on overflow but does not clear it, so an old ERANGE would otherwise
        // look like a failure of this text.
        errno = 0;
        quality = std::strtol(text.c_str(), nullptr, 10);
        if (errno == ERANGE) return false;
    }
    // Checked before the cast, so values such as -1 or 5 make the set fail and leave the facade's
    // quality as it was.
    if (quality < 0 || quality > 4) return false;
    auto q = static_cast<quorvant::avcore::AVQuality>(quality);
    m_facade->SetAudioQuality(q);
    return true;
}

std::vector<GIPSAVScriptable::Binding> GIPSAVScriptable::objectBindings() {
    using S = GIPSAVScriptable;
    // The casts turn members of this class into the base class's member pointers. That is valid
    // because the table is handed out by objects of this class, so the pointers are called on such
    // objects.
    auto get = [](bool (S::*g)(NPVariantExt&)) { return static_cast<NPScriptableEntry::Getter>(g); };
    auto set = [](bool (S::*s)(const NPVariantExt&)) { return static_cast<NPScriptableEntry::Setter>(s); };
    // A property row leaves the method null. A row without a setter, such as version, has no way
    // to be written.
    return {
        {"SetIceCallback", static_cast<NPScriptableEntry::Method>(&S::SetIceCallback)},
        {"version", nullptr, get(&S::get_version)},
        {"availableCodecs", nullptr, get(&S::get_availableCodecs)},
        {"UseAEC", nullptr, get(&S::get_UseAEC), set(&S::set_UseAEC)},
        {"UseNS", nullptr, get(&S::get_UseNS), set(&S::set_UseNS)},
        {"UseAGC", nullptr, get(&S::get_UseAGC), set(&S::set_UseAGC)},
        {"AudioQuality", nullptr, get(&S::get_AudioQuality), set(&S::set_AudioQuality)},
        // Reading onUserAction fails: the stored function is not handed back.
        {"onUserAction", nullptr, get(&S::get_onUserAction), set(&S::set_onUserAction)},
    };
}
