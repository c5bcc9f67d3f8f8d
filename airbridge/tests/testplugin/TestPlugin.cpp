// A small NPAPI plug-in that the bridge's tests load in place of the real bundles. It keeps a
// journal of the calls it receives (file named by KV_TESTPLUGIN_JOURNAL) and answers a handful of
// scripting methods the way the real plug-ins do. Build variants: TP_NO_SHUTDOWN (an entry point
// missing), TP_FAIL_NEW (NPP_New fails), TP_AUDIO_ONLY (no onUserAction, SetIceCallback, GetStatus).
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "npfunctions.h"

#ifndef TP_VERSION
// GetVersion answers with this text; a build may define another.
#define TP_VERSION "1.0.0.1"
#endif

namespace {

NPNetscapeFuncs* g_browser = nullptr;  // the host's table, kept as real plug-ins do
// Held while a line is written, so that entries from different threads do not mix.
std::mutex g_journalLock;

// On Linux the main thread's id equals the process id, which is what this compares.
bool onMainThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

// The path is looked up and the file opened and closed for each line. That lets each test point
// the journal at its own folder, and read or delete it between calls while the plug-in stays
// loaded. Without a path nothing is recorded.
void journal(const std::string& line) {
    const char* path = std::getenv("KV_TESTPLUGIN_JOURNAL");
    if (!path || !*path) return;
    std::lock_guard<std::mutex> guard(g_journalLock);
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Used only to ask the host for identifiers in NP_GetEntryPoints. It does not limit what the
// script object accepts: objHasMethod and invokeMethod decide that.
const char* const kMethods[] = {"GetVersion",
                                "CreateLeg",
                                "DestroyLeg",
                                "Activate",
                                "Deactivate",
                                "IsMute",
                                "SetMute",
                                "IsVideoCall",
                                "GetLocalSDP",
                                "SetRemoteSDP",
                                "PlayToLocal",
                                "GetLegStatistics",
                                "GetVideoLayout",
                                "GetInputLevel",
                                "GetOutputVolume",
                                "SetOutputVolume",
                                "GetAEC",
                                "SetAEC",
                                "GetVolumeAmplification",
                                "SetVolumeAmplification",
                                "SendDTMF",
                                "StartLegStatistics",
                                "EnableSRTP",
                                "SetLogLevel",
                                "GetNATType",
                                "GetStatus",
                                "SetIceCallback",
                                "GetUseVideo",
                                "ListDevices",
                                "onUserAction",
                                "ToggleFrames",
                                "SetUseVideo",
                                "SetFullScreen",
                                "IsMuteRemote",
                                "GetVideoQuality",
                                "GetSizePos"};

struct Instance;

// objAllocate hands out the address of the header and the other callbacks cast it back to a
// ScriptObject, which holds only while the header sits at offset zero.
struct ScriptObject {
    NPObject header;  // first: the host sees an NPObject
    Instance* instance;
};

// State of one plug-in instance: made in nppNew, reached through npp->pdata and freed in
// nppDestroy. The plain fields have no lock, so worker threads must keep to npp and the atomic
// callbacks.
struct Instance {
    NPP npp = nullptr;
    ScriptObject* object = nullptr;
    // Atomic because fire() reads it on worker threads while objSetProperty may be storing it. The
    // reference held here is given back in nppDestroy.
    std::atomic<NPObject*> userAction{nullptr};
    std::atomic<NPObject*> iceCallback{nullptr};
    std::map<std::string, bool> legs;  // leg -> muted
    int outputVolume = 50;
    double amplification = 1.0;
    bool aec = false;
    // Guards the list of workers, which spawn() extends and nppDestroy empties.
    std::mutex workersLock;
    std::vector<std::thread> workers;
};

// Goes by the stated length, as NPAPI strings need no terminating NUL and may contain one.
// Anything but a string gives an empty text.
std::string text(const NPVariant& v) {
    if (!NPVARIANT_IS_STRING(v) || !v.value.stringValue.UTF8Characters) return std::string();
    return std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
}

// A script number may arrive as an integer or as a double, so both are taken; 2.9 becomes 2. Other
// types count as 0.
int number(const NPVariant& v) {
    if (NPVARIANT_IS_INT32(v)) return v.value.intValue;
    if (NPVARIANT_IS_DOUBLE(v)) return static_cast<int>(v.value.doubleValue);
    return 0;
}

// The characters come from the host's allocator because whoever receives the variant frees them
// through the host. No terminator is added; the length travels in the variant.
void answer(const std::string& s, NPVariant* result) {
    auto* chars = static_cast<NPUTF8*>(g_browser->memalloc(static_cast<uint32_t>(s.size())));
    if (!s.empty()) std::memcpy(chars, s.data(), s.size());
    STRINGN_TO_NPVARIANT(chars, static_cast<uint32_t>(s.size()), *result);
}

// Calls the script's callback on the current thread, which may be a worker. The variants borrow
// the characters of a, b and c, so these are valid during the call and are not to be freed by the
// receiver. Without a callback the event is dropped.
void fire(Instance* inst, const std::string& a, const std::string& b, const std::string& c) {
    NPObject* target = inst->userAction.load();
    if (!target) return;
    NPVariant args[3];
    STRINGN_TO_NPVARIANT(a.c_str(), static_cast<uint32_t>(a.size()), args[0]);
    STRINGN_TO_NPVARIANT(b.c_str(), static_cast<uint32_t>(b.size()), args[1]);
    STRINGN_TO_NPVARIANT(c.c_str(), static_cast<uint32_t>(c.size()), args[2]);
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    g_browser->invokeDefault(inst->npp, target, args, 3, &result);
}

// The thread is already running when it gets here; storing it is what lets nppDestroy wait for it.
void spawn(Instance* inst, std::thread worker) {
    std::lock_guard<std::mutex> guard(inst->workersLock);
    inst->workers.push_back(std::move(worker));
}

// Carries the leg by value, since the EnableSRTP call and its worker may both have ended when the
// main thread gets to it.
struct SrtpCall {
    Instance* inst;
    std::string leg;
};

// Takes over the SrtpCall allocated by the worker and deletes it after use. The journal line shows
// on which thread the host really ran the call.
void srtpOnMain(void* data) {
    auto* call = static_cast<SrtpCall*>(data);
    journal(std::string("async call on ") + (onMainThread() ? "main" : "other") + " thread");
    fire(call->inst, "SRTP_ESTABLISHED", call->leg, "");
    delete call;
}

// Built-in behaviour of the methods. True means the call itself worked, and refusals such as "No
// leg found" are then ordinary string results; false means the call failed. For many methods an
// empty string stands for success.
bool invokeMethod(Instance* inst, const std::string& name, const NPVariant* args, uint32_t argc,
                  NPVariant* result) {
    auto leg = [&]() { return argc > 0 ? text(args[0]) : std::string(); };
    if (name == "GetVersion") return answer(TP_VERSION, result), true;
    if (name == "CreateLeg") {
        if (argc < 1) return false;
        // A second CreateLeg for the same name is refused and leaves the existing leg and its mute
        // flag alone.
        if (inst->legs.count(leg())) return answer("Leg already created", result), true;
        inst->legs[leg()] = false;
        return answer("", result), true;
    }
    // Activate and Deactivate merely check that the leg exists; no active state is kept.
    if (name == "DestroyLeg" || name == "Activate" || name == "Deactivate") {
        auto it = inst->legs.find(leg());
        if (it == inst->legs.end()) return answer("No leg found", result), true;
        if (name == "DestroyLeg") inst->legs.erase(it);
        return answer("", result), true;
    }
    if (name == "IsMute" || name == "SetMute") {
        auto it = inst->legs.find(leg());
        if (it == inst->legs.end()) return answer("No leg found", result), true;
        if (name == "SetMute") {
            // A missing or non-boolean second argument counts as false and so unmutes the leg.
            it->second = argc > 1 && NPVARIANT_IS_BOOLEAN(args[1]) && args[1].value.boolValue;
            return answer("", result), true;
        }
        BOOLEAN_TO_NPVARIANT(it->second, *result);
        return true;
    }
    if (name == "IsVideoCall") {
        if (!inst->legs.count(leg())) return answer("No leg found", result), true;
        BOOLEAN_TO_NPVARIANT(false, *result);
        return true;
    }
    if (name == "GetLocalSDP") {
        // Here an unknown leg gives null, where the other leg methods give a text.
        if (!inst->legs.count(leg())) return NULL_TO_NPVARIANT(*result), true;
        return answer("<sdp leg=\"" + leg() + "\" format=\"" + (argc > 1 ? text(args[1]) : "") + "\"/>",
                      result),
               true;
    }
    if (name == "SetRemoteSDP" || name == "PlayToLocal") {
        std::string entry = name;
        // Records the arguments as they arrived, each in brackets: a string "a" and a number 5
        // give "SetRemoteSDP [a] [5]". Values that are neither strings nor numbers show as 0.
        for (uint32_t i = 0; i < argc; ++i) {
            entry +=
                " [" + (NPVARIANT_IS_STRING(args[i]) ? text(args[i]) : std::to_string(number(args[i]))) + "]";
        }
        journal(entry);
        return answer("", result), true;
    }
    // The text deliberately mixes line breaks, quotes and a final backslash, characters that need
    // escaping when a string is written out on one line.
    if (name == "GetLegStatistics") return answer("rx 1\r\ntx \"2\" \\", result), true;
    if (name == "GetVideoLayout") return INT32_TO_NPVARIANT(2, *result), true;
    if (name == "GetInputLevel") return INT32_TO_NPVARIANT(-1, *result), true;
    if (name == "GetOutputVolume") return INT32_TO_NPVARIANT(inst->outputVolume, *result), true;
    if (name == "SetOutputVolume") {
        // The level is the second argument. If it is missing or not a number it becomes 0, which
        // the range check below refuses, keeping the old volume.
        int volume = argc > 1 ? number(args[1]) : 0;
        if (volume < 1 || volume > 100) return answer("Invalid volume level", result), true;
        inst->outputVolume = volume;
        return answer("", result), true;
    }
    if (name == "GetAEC") {
        // The failing path with a message: the exception is reported to the host before the method
        // returns false.
        g_browser->setexception(&inst->object->header, "AEC unavailable");
        return false;
    }
    if (name == "SetAEC") {
        inst->aec = argc > 0 && NPVARIANT_IS_BOOLEAN(args[0]) && args[0].value.boolValue;
        return true;  // leaves the result untouched
    }
    if (name == "SetVolumeAmplification") {
        // Only a double is accepted; an integer 2 is stored as -1. With the journal line below,
        // "SetVolumeAmplification 1.500000" or "-1.000000", a test can tell which type the
        // argument arrived as.
        inst->amplification = argc > 0 && NPVARIANT_IS_DOUBLE(args[0]) ? args[0].value.doubleValue : -1;
        journal("SetVolumeAmplification " + std::to_string(inst->amplification));
        return answer("", result), true;
    }
    if (name == "GetVolumeAmplification") {
        // The setter accepts 13 and the failure shows up on reading it back. The exact comparison
        // works because 13.0 has an exact double form.
        if (inst->amplification == 13.0) return false;  // an unlucky value makes the method fail
        return DOUBLE_TO_NPVARIANT(inst->amplification, *result), true;
    }
    if (name == "SendDTMF") {
        std::string digits = argc > 1 ? text(args[1]) : std::string();
        // The events fire inside the call, one per digit and before the answer: "12" gives DTMF
        // with "1", then DTMF with "2".
        for (char d : digits) fire(inst, "DTMF", leg(), std::string(1, d));
        return answer("", result), true;
    }
    if (name == "StartLegStatistics") {
        std::string l = leg();
        // Sends ticks "0" to "19" from a thread other than the caller's, possibly before this
        // method has returned. The leg is copied because the arguments belong to the caller.
        spawn(inst, std::thread([inst, l] {
                  for (int i = 0; i < 20; ++i) fire(inst, "TICK", l, std::to_string(i));
              }));
        return answer("", result), true;
    }
    if (name == "EnableSRTP") {
        std::string l = leg();
        // The worker just queues srtpOnMain through the host, which exercises the one NPAPI
        // function meant to be called from other threads.
        spawn(inst, std::thread([inst, l] {
                  g_browser->pluginthreadasynccall(inst->npp, srtpOnMain, new SrtpCall{inst, l});
              }));
        return answer("", result), true;
    }
    if (name == "SetLogLevel") {
        int level = argc > 0 ? number(args[0]) : 0;
        // Levels from 100 up make the call slow, for tests of the bridge's time limit.
        if (level >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(level));
        return answer("", result), true;
    }
    if (name == "GetNATType") {
        // The callback receives the type first and the same "Open" is then the answer. The lengths
        // 8 and 4 leave out the terminating NUL of the literals.
        if (NPObject* ice = inst->iceCallback.load()) {
            NPVariant cb[2];
            STRINGN_TO_NPVARIANT("NAT_TYPE", 8, cb[0]);
            STRINGN_TO_NPVARIANT("Open", 4, cb[1]);
            NPVariant ignored;
            VOID_TO_NPVARIANT(ignored);
            g_browser->invokeDefault(inst->npp, ice, cb, 2, &ignored);
        }
        return answer("Open", result), true;
    }
    if (name == "GetUseVideo") return BOOLEAN_TO_NPVARIANT(true, *result), true;
    if (name == "ListDevices") return answer("\"Mic\";", result), true;
#ifndef TP_AUDIO_ONLY
    if (name == "GetStatus") return answer("Not implemented", result), true;
    if (name == "SetIceCallback") {
        if (argc < 1 || !NPVARIANT_IS_OBJECT(args[0])) return false;
        // The argument is the caller's, so it is retained to stay alive after this call;
        // nppDestroy releases it. The result stays as the caller set it.
        inst->iceCallback = g_browser->retainobject(args[0].value.objectValue);
        return true;
    }
#endif
    return false;
}

// Answers a test has scripted: lines "<method> <true|false> <void|null|bool|int|double|string> [payload]"
// in the file named by KV_TESTPLUGIN_ANSWERS; "\\0" in a payload stands for a NUL character.
bool scriptedAnswer(const std::string& name, NPVariant* result, bool& ok) {
    // Returns whether a line for this method was found; whether the method is to succeed goes into
    // ok. "GetAEC false string busy" thus returns true with ok false and the result "busy".
    const char* path = std::getenv("KV_TESTPLUGIN_ANSWERS");
    if (!path || !*path) return false;
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char buffer[1024];
    bool found = false;
    // The first matching line wins. A script line has to fit in the buffer, since fgets would hand
    // over the remainder as a line of its own.
    while (!found && std::fgets(buffer, sizeof(buffer), f)) {
        std::string line(buffer);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        // The space is part of the comparison, so a line for "IsMuteRemote" does not answer
        // "IsMute".
        if (line.compare(0, name.size() + 1, name + " ") != 0) continue;
        found = true;
        std::string rest = line.substr(name.size() + 1);
        auto space = rest.find(' ');
        // Without a further space the whole rest is the flag: "SetAEC true" gives ok true, an
        // empty type and an untouched result.
        ok = rest.substr(0, space) == "true";
        rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
        space = rest.find(' ');
        std::string type = rest.substr(0, space);
        std::string payload = space == std::string::npos ? std::string() : rest.substr(space + 1);
        // Two characters, a backslash and a zero, shrink to one NUL. It survives because answer()
        // passes the length along.
        for (auto at = payload.find("\\0"); at != std::string::npos; at = payload.find("\\0")) {
            payload.replace(at, 2, std::string(1, '\0'));
        }
        // "void" and unknown types match no branch and leave the result as the caller prepared it.
        if (type == "null")
            NULL_TO_NPVARIANT(*result);
        else if (type == "bool")
            BOOLEAN_TO_NPVARIANT(payload == "true", *result);
        else if (type == "int")
            INT32_TO_NPVARIANT(std::atoi(payload.c_str()), *result);
        else if (type == "double")
            DOUBLE_TO_NPVARIANT(std::atof(payload.c_str()), *result);
        else if (type == "string")
            answer(payload, result);
    }
    std::fclose(f);
    return found;
}

// The host returns a copy that has to be freed with its own memfree. An identifier without a name
// gives an empty string, which objHasMethod turns down.
std::string nameOf(NPIdentifier id) {
    NPUTF8* utf8 = g_browser->utf8fromidentifier(id);
    if (!utf8) return std::string();
    std::string name(utf8);
    g_browser->memfree(utf8);
    return name;
}

// Runs inside createobject in nppNew and reads npp->pdata, which must therefore be set beforehand.
NPObject* objAllocate(NPP npp, NPClass*) {
    auto* object = new ScriptObject();
    object->instance = static_cast<Instance*>(npp->pdata);
    return &object->header;
}

// Called by the host when the last reference goes, so the journal shows whether the object was
// really let go.
void objDeallocate(NPObject* object) {
    journal("deallocate");
    delete reinterpret_cast<ScriptObject*>(object);
}

// Claims any named method, even one invokeMethod does not know; such a call then fails in the
// invocation itself.
bool objHasMethod(NPObject*, NPIdentifier id) {
    const std::string name = nameOf(id);
#ifdef TP_AUDIO_ONLY
    if (name == "GetStatus" || name == "SetIceCallback") return false;
#endif
    return !name.empty();
}

// The call is journaled before anything else, so failing and scripted calls show up too. A
// scripted answer replaces the built-in method altogether, including its side effects: a scripted
// CreateLeg creates no leg.
bool objInvoke(NPObject* object, NPIdentifier id, const NPVariant* args, uint32_t argc, NPVariant* result) {
    std::string name = nameOf(id);
    journal("invoke " + (name.empty() ? std::string("?") : name));
    bool ok = false;
    if (scriptedAnswer(name, result, ok)) return ok;
    return invokeMethod(reinterpret_cast<ScriptObject*>(object)->instance, name, args, argc, result);
}

bool objSetProperty(NPObject* object, NPIdentifier id, const NPVariant* value) {
    std::string name = nameOf(id);
    journal("setProperty " + name);
#ifdef TP_AUDIO_ONLY
    (void)object;
    (void)value;
    return false;
#else
    // The event callback comes in as a property, not through a method call. It is retained here
    // because the value belongs to the caller.
    if (name != "onUserAction" || !NPVARIANT_IS_OBJECT(*value)) return false;
    reinterpret_cast<ScriptObject*>(object)->instance->userAction =
        g_browser->retainobject(value->value.objectValue);
    return true;
#endif
}

// The null slots are optional NPClass callbacks this object does not offer. The table is unused
// when TP_FAIL_NEW removes the body of nppNew, hence the attribute.
[[maybe_unused]] NPClass g_class = {NP_CLASS_STRUCT_VERSION,
                                    objAllocate,
                                    objDeallocate,
                                    nullptr,
                                    objHasMethod,
                                    objInvoke,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    objSetProperty,
                                    nullptr,
                                    nullptr,
                                    nullptr};

NPError nppNew(NPMIMEType mime, NPP npp, uint16_t mode, int16_t, char**, char**, NPSavedData*) {
    journal(std::string("NPP_New ") + mime + " mode " + std::to_string(mode) +
            (onMainThread() ? " main" : " other"));
#ifdef TP_FAIL_NEW
    (void)npp;
    return NPERR_GENERIC_ERROR;
#else
    if (!npp) return NPERR_INVALID_INSTANCE_ERROR;
    NPBool coreAnimation = 0;
    // A host without Core Animation is turned away before anything is allocated, so there is
    // nothing to undo.
    if (g_browser->getvalue(npp, NPNVsupportsCoreAnimationBool, &coreAnimation) != NPERR_NO_ERROR ||
        !coreAnimation) {
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    }
    g_browser->setvalue(npp, NPPVpluginDrawingModel, reinterpret_cast<void*>(NPDrawingModelCoreAnimation));
    g_browser->setvalue(npp, NPPVpluginEventModel, reinterpret_cast<void*>(NPEventModelCocoa));
    auto* inst = new Instance();
    inst->npp = npp;
    // Has to come before createobject, whose objAllocate copies this pointer into the script
    // object.
    npp->pdata = inst;
    inst->object = reinterpret_cast<ScriptObject*>(g_browser->createobject(npp, &g_class));
    return NPERR_NO_ERROR;
#endif
}

// Undoes nppNew. The workers are joined first because they use the instance and its callbacks; the
// callbacks and the script object are released after that, and the instance goes last.
NPError nppDestroy(NPP npp, NPSavedData**) {
    journal("NPP_Destroy");
    auto* inst = static_cast<Instance*>(npp->pdata);
    if (!inst) return NPERR_NO_ERROR;
    std::vector<std::thread> workers;
    {
        // The list is moved out under the lock and joined without it, so the lock is not held
        // during the wait.
        std::lock_guard<std::mutex> guard(inst->workersLock);
        workers.swap(inst->workers);
    }
    for (auto& w : workers) w.join();
    if (NPObject* o = inst->userAction.exchange(nullptr)) g_browser->releaseobject(o);
    if (NPObject* o = inst->iceCallback.exchange(nullptr)) g_browser->releaseobject(o);
    // Gives up the reference from createobject. The object is deallocated only once references
    // handed out by nppGetValue are released too.
    g_browser->releaseobject(&inst->object->header);
    delete inst;
    npp->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError nppSetWindow(NPP, NPWindow* window) {
    journal("NPP_SetWindow " + std::to_string(window->width) + "x" + std::to_string(window->height) +
            " type " + std::to_string(window->type));
    return NPERR_NO_ERROR;
}

int16_t nppHandleEvent(NPP, void* event) {
    // Positions are cut to whole numbers for the journal, so 10.7 shows as 10. The return value 1
    // tells the host that the event was handled.
    auto* e = static_cast<NPCocoaEvent*>(event);
    journal("NPP_HandleEvent " + std::to_string(e->type) + " button " +
            std::to_string(e->data.mouse.buttonNumber) + " at " +
            std::to_string(static_cast<int>(e->data.mouse.pluginX)) + "," +
            std::to_string(static_cast<int>(e->data.mouse.pluginY)));
    return 1;
}

// The object is retained for the caller, who has to release it, as NPAPI asks for this variable.
NPError nppGetValue(NPP npp, NPPVariable variable, void* value) {
    journal("NPP_GetValue " + std::to_string(variable));
    auto* inst = static_cast<Instance*>(npp->pdata);
    if (variable != NPPVpluginScriptableNPObject || !inst) return NPERR_GENERIC_ERROR;
    *static_cast<NPObject**>(value) = g_browser->retainobject(&inst->object->header);
    return NPERR_NO_ERROR;
}

}  // namespace

// Must run before the other entry points that use g_browser. The journal also notes whether the
// host's table is at least as large as the one this plug-in was built with.
NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* browser) {
    if (!browser) return NPERR_INVALID_FUNCTABLE_ERROR;
    g_browser = browser;
    journal(std::string("NP_Initialize") +
            (browser->size >= sizeof(NPNetscapeFuncs) ? " full table" : " short table"));
#ifdef TP_FAIL_INIT
    return NPERR_GENERIC_ERROR;
#else
    return NPERR_NO_ERROR;
#endif
}

// Relies on the table stored by NP_Initialize, since it looks up identifiers through it.
NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs* funcs) {
    journal("NP_GetEntryPoints");
    funcs->newp = nppNew;
    funcs->destroy = nppDestroy;
    funcs->setwindow = nppSetWindow;
    funcs->event = nppHandleEvent;
    funcs->getvalue = nppGetValue;
    // Names the host will call us by; it answers them from the same identifier table.
    for (const char* name : kMethods) g_browser->getstringidentifier(name);
    return NPERR_NO_ERROR;
}

#ifndef TP_NO_SHUTDOWN
NP_EXPORT(NPError) NP_Shutdown() {
    // The usual entry stays short; a shutdown on another thread gives a different line, so a test
    // comparing the journal notices.
    journal(onMainThread() ? "NP_Shutdown" : "NP_Shutdown off the main thread");
    return NPERR_NO_ERROR;
}
#endif

NP_EXPORT(const char*) NP_GetMIMEDescription() {
    return "application/x-kv-test-plugin::Test";
}
