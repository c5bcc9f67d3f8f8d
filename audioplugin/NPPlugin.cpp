// The library and instance entry points of the audio-only plug-in, and its instances' leg tables.
#include "CPlugin.h"
#include "MediaClient.h"
#include "NPNBrowser.h"
#include "OSThread.h"
#include "ScriptablePluginObject.h"
#include "VLog.h"
#include "ZTDate.h"

#include <algorithm>
#include <cstdarg>
#include <string>
#include <vector>

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

ZTErrorConst const CPlugin::DuplicatedLegNameError{"duplicated media leg name"};
ZTErrorConst const CPlugin::UnknownLegNameError{"unknown media leg name"};
static ZTErrorRegistrar const pluginErrors{&CPlugin::DuplicatedLegNameError, &CPlugin::UnknownLegNameError};

namespace {

constexpr char const* kMimeDescription = "application/npkestrelvaneav-plugin::Kestrelvane Media Plugin";
constexpr char const* kPluginName = "npKestrelvaneAV";
constexpr char const* kPluginDescription = "Kestrelvane Media Plugin";
// Pause after the coarse clock starts, so that its first reading is in before the media layer reads it.
constexpr int kClockSettleMs = 200;

// True from load until NP_Shutdown: the library starts at most once per load of the bundle.
bool dllInited = true;
// Whether NP_Initialize started the library, so that NP_Shutdown retires only what was started.
bool libraryStarted = false;
// Instances alive, so that a shutdown with instances left closes their legs before the media layer
// goes (host's thread only).
std::vector<CPlugin*> livePlugins;

std::string terminated(NPString const& s) {
    return s.UTF8Characters ? std::string(s.UTF8Characters, s.UTF8Length) : std::string();
}

}  // namespace

void DLLLog(int level, char const* format, ...) {
    if (level > globalLogLevel.load(std::memory_order_relaxed)) return;
    va_list arguments;
    va_start(arguments, format);
    VLog::mainLogV("MAIN", nullptr, nullptr, level, format, arguments);
    va_end(arguments);
}

// --- CPlugin ---

CPlugin::CPlugin(NPP npp) : instance(npp) {
    NPN_SetValue(instance, NPPVpluginKeepLibraryInMemory, reinterpret_cast<void*>(true));
    NPN_SetValue(instance, NPPVpluginWindowBool, reinterpret_cast<void*>(true));
    livePlugins.push_back(this);
}

CPlugin::~CPlugin() {
    livePlugins.erase(std::remove(livePlugins.begin(), livePlugins.end(), this), livePlugins.end());
    if (scriptableObject) NPN_ReleaseObject(scriptableObject);
    scriptableObject = nullptr;
    // Each leg's thread holds the leg until it ends: a leg released without being closed would
    // never end.
    closeAllLegs();
}

NPObject* CPlugin::GetScriptableObject() {
    if (!scriptableObject) scriptableObject = NPN_CreateObject(instance, &sScriptablePluginObject_NPClass);
    if (scriptableObject) NPN_RetainObject(scriptableObject);
    return scriptableObject;
}

MediaClient* CPlugin::findLeg(NPString name) const {
    int const i = legs.findKeyWithLength(name.UTF8Characters ? name.UTF8Characters : "", name.UTF8Length);
    return i < 0 ? nullptr : static_cast<MediaClient*>(legs.objectAtIndex(unsigned(i)));
}

ZTString const* CPlugin::CreateLeg(NPString name, NPString inputDevice, NPString outputDevice) {
    if (name.UTF8Length == 0) return nullptr;
    if (findLeg(name)) return DuplicatedLegNameError;
    std::string const legName = terminated(name);
    ZTString const* error = nullptr;
    MediaClient* client = MediaClient::createClient(legName.c_str(), terminated(inputDevice).c_str(),
                                                    terminated(outputDevice).c_str(), error);
    if (!client) return error;
    ZTString const* key = ZTString::newText(name.UTF8Characters, name.UTF8Length);
    legs.setObjectForKeyNoRetain(client, key);
    key->release();
    return nullptr;
}

ZTString const* CPlugin::DestroyLeg(NPString name) {
    int const i = legs.findKeyWithLength(name.UTF8Characters ? name.UTF8Characters : "", name.UTF8Length);
    if (i < 0) return UnknownLegNameError;
    auto* client = static_cast<MediaClient*>(legs.passObjectAtIndex(unsigned(i)));
    client->close();
    client->release();
    return nullptr;
}

void CPlugin::closeAllLegs() {
    while (legs.count() > 0) {
        auto* client = static_cast<MediaClient*>(legs.passObjectAtIndex(legs.count() - 1));
        client->close();
        client->release();
    }
}

// --- instance entry points ---

static NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t, char**, char**, NPSavedData*) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    instance->pdata = new CPlugin(instance);
    return NPERR_NO_ERROR;
}

static NPError NPP_Destroy(NPP instance, NPSavedData**) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    auto* plugin = static_cast<CPlugin*>(instance->pdata);
    // A scriptable object that outlives its instance finds no plug-in here and answers false.
    instance->pdata = nullptr;
    delete plugin;
    return NPERR_NO_ERROR;
}

static NPError NPP_SetWindow(NPP, NPWindow*) {
    return NPERR_NO_ERROR;
}

static NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
    return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

static NPError NPP_DestroyStream(NPP instance, NPStream*, NPReason) {
    return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

static void NPP_StreamAsFile(NPP, NPStream*, const char*) {}

static int32_t NPP_WriteReady(NPP instance, NPStream*) {
    return instance ? 0 : NPERR_INVALID_INSTANCE_ERROR;
}

static int32_t NPP_Write(NPP instance, NPStream*, int32_t, int32_t, void*) {
    return instance ? 0 : NPERR_INVALID_INSTANCE_ERROR;
}

static void NPP_Print(NPP, NPPrint*) {}

static int16_t NPP_HandleEvent(NPP, void*) {
    return 0;
}

static void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

static NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    switch (variable) {
        case NPPVpluginNameString:
            *static_cast<char const**>(value) = kPluginName;
            return NPERR_NO_ERROR;
        case NPPVpluginDescriptionString:
            *static_cast<char const**>(value) = kPluginDescription;
            return NPERR_NO_ERROR;
        case NPPVpluginScriptableNPObject: {
            auto* plugin = instance ? static_cast<CPlugin*>(instance->pdata) : nullptr;
            if (!plugin) return NPERR_INVALID_INSTANCE_ERROR;
            *static_cast<NPObject**>(value) = plugin->GetScriptableObject();
            return NPERR_NO_ERROR;
        }
        default:
            return NPERR_GENERIC_ERROR;
    }
}

static NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
    return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

// --- library entry points ---

KV_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browserFuncs) {
    if (!browserFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
    if ((browserFuncs->version >> 8) != 0) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // A table that does not reach every entry the plug-in calls would have those calls read past it.
    if (browserFuncs->size < kBrowserTableNeeded) return NPERR_INVALID_FUNCTABLE_ERROR;
    NPNKeepTable(browserFuncs);
    if (!dllInited) return NPERR_MODULE_LOAD_FAILED_ERROR;
    if (libraryStarted) return NPERR_NO_ERROR;
    OSProcess::initLibrary();
    ZTInitNonExactTime();
    OSThread::delayInMilliseconds(kClockSettleMs);
    MediaClient::init();
    libraryStarted = true;
    DLLLog(2, "attached");
    return NPERR_NO_ERROR;
}

KV_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pluginFuncs) {
    if (!pluginFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
    pluginFuncs->size =
        static_cast<uint16_t>(offsetof(NPPluginFuncs, setvalue) + sizeof(pluginFuncs->setvalue));
    pluginFuncs->version = 16;
    pluginFuncs->newp = NPP_New;
    pluginFuncs->destroy = NPP_Destroy;
    pluginFuncs->setwindow = NPP_SetWindow;
    pluginFuncs->newstream = NPP_NewStream;
    pluginFuncs->destroystream = NPP_DestroyStream;
    pluginFuncs->asfile = NPP_StreamAsFile;
    pluginFuncs->writeready = NPP_WriteReady;
    pluginFuncs->write = NPP_Write;
    pluginFuncs->print = NPP_Print;
    pluginFuncs->event = NPP_HandleEvent;
    pluginFuncs->urlnotify = NPP_URLNotify;
    pluginFuncs->getvalue = NPP_GetValue;
    pluginFuncs->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

KV_EXPORT NPError NP_Shutdown() {
    dllInited = false;
    if (!libraryStarted) return NPERR_NO_ERROR;
    DLLLog(2, "detached");
    // Legs of instances the host never destroyed still run channel and processor threads on the
    // port pool and locks that the media layer's stop frees.
    for (CPlugin* plugin : std::vector<CPlugin*>(livePlugins)) plugin->closeAllLegs();
    MediaClient::retire();
    ZTRetireNonExactTime();
    OSProcess::retireLibrary();
    libraryStarted = false;
    return NPERR_NO_ERROR;
}

KV_EXPORT const char* NP_GetMIMEDescription() {
    return kMimeDescription;
}

KV_EXPORT NPError NP_GetValue(void* instance, NPPVariable variable, void* value) {
    return NPP_GetValue(static_cast<NPP>(instance), variable, value);
}

const char* NPP_GetMIMEDescription() {
    return kMimeDescription;
}
