// The browser side of NPAPI for one plug-in bundle, and one member per scripting method.
#pragma once

#include <Poco/SharedLibrary.h>
#include <Poco/Util/Application.h>

#include <array>
#include <atomic>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "MediaPluginMethods.h"
#include "npfunctions.h"

namespace quorvant::airplugin {
class AIROutput;
}

namespace quorvant::media {

enum LibraryType { LibraryType_KVS = 0, LibraryType_GIPS = 1 };

// Where bundles are looked for, in this order.
enum LibraryLoadingPlace {
    LibraryLoadingPlace_ExecutableFolder = 1,
    LibraryLoadingPlace_UserPlugins = 2,
    LibraryLoadingPlace_SystemPlugins = 3
};

extern const char* const LibraryType_KVS_Str;   // "KVS"
extern const char* const LibraryType_GIPS_Str;  // "GIPS"
extern const char* const INVALID_EXPORT_MSG;    // "Library doesn't export %s function"
extern const char* const ASYNC_PREFIX;          // "ASYNC "

// The loaded plug-in's functions; null while no plug-in is loaded.
extern NP_InitializeFunc NP_Initialize;
extern NP_GetEntryPointsFunc NP_GetEntryPoints;
extern NP_ShutdownFunc NP_Shutdown;
extern NPP_NewProcPtr NPP_NewProc;
extern NPP_DestroyProcPtr NPP_DestroyProc;
extern NPP_SetWindowProcPtr NPP_SetWindowProc;
extern NPP_NewStreamProcPtr NPP_NewStreamProc;
extern NPP_DestroyStreamProcPtr NPP_DestroyStreamProc;
extern NPP_StreamAsFileProcPtr NPP_StreamAsFileProc;
extern NPP_WriteReadyProcPtr NPP_WriteReadyProc;
extern NPP_WriteProcPtr NPP_WriteProc;
extern NPP_PrintProcPtr NPP_PrintProc;
extern NPP_HandleEventProcPtr NPP_HandleEventProc;
extern ::NPP_URLNotifyProcPtr NPP_URLNotifyProcPtr;
extern NPP_GetValueProcPtr NPP_GetValueProc;
extern NPP_SetValueProcPtr NPP_SetValueProc;

class CMediaPlugin {
  public:
    static CMediaPlugin* Instance();
    static void Release();

    virtual ~CMediaPlugin();

    void setApplication(Poco::Util::Application* application);
    // Where event lines go; none: they are dropped.
    void setOutput(airplugin::AIROutput* output);
    // Folders of the three loading places, each ending in '/'; an empty folder skips its place.
    void setLibraryFolder(LibraryLoadingPlace place, const std::string& folder);
    std::string libraryFolder(LibraryLoadingPlace place) const;
    // The plug-in's executable inside a loading place's folder.
    static std::string bundlePath(LibraryType type);
    // The plug-in a name given to the bridge or to Reinit stands for: "KVS" or "GIPS" exactly, the
    // empty name being the audio/video plug-in; empty for any other name, which must not load the
    // plug-in it was perhaps meant for, nor the other one.
    static std::optional<LibraryType> libraryTypeNamed(const std::string& name);
    // Why such a name is refused, wherever it was given.
    static std::string unknownLibraryText(const std::string& name);
    void setQuit();
    bool isQuit() const;
    LibraryType type() const { return m_type; }

    // Loading.
    void LoadPlugin(LibraryType type);
    void LoadPlugin();
    void LoadLibrary();
    std::string getLibraryPath(LibraryLoadingPlace place) const;
    void CheckEntryPoints();
    void InitNPAPIInterface();
    void InitMethodIdentifiers();
    void ClearMethodIdentifiers();
    void setOnUserAction();
    void setIceCallbackAction();
    void Clear();
    void ClearNPAPIInterface();
    // Throws std::invalid_argument for a name libraryTypeNamed does not know, with nothing unloaded.
    bool reinit(const std::string& type);
    bool isLoaded() const { return m_library.isLoaded(); }

    // Events and callbacks.
    void SendCocoaEvent(void* event);
    void OnUserAction(const std::string& a0, const std::string& a1, const std::string& a2);
    void OnIceAction(const std::string& a0, const std::string& a1);

    // Identifier maps; any thread.
    void AppendIdForString(void* id, const std::string& name);
    void AppendIdForInt(void* id, int value);
    bool IsIdIsString(void* id) const;
    bool IsIdIsInt(void* id) const;
    char* getStringForId(void* id) const;
    bool getIntForId(void* id, int& value) const;

    NPP npp() const { return m_npp; }
    NPIdentifier methodId(PluginMethod method) const { return m_methodIds[method]; }
    NPIdentifier onUserActionId() const { return m_onUserActionId; }
    NPObject* scriptObject() const { return m_object; }
    Poco::Logger& logger() const;
    // Why the last plug-in that was loaded did not start, in its own words; empty when it said none
    // or when a plug-in runs.
    std::string startFailure() const;

    // Action calls.
    void createLeg(const std::string& leg, const std::string& input, const std::string& output);
    void destroyLeg(const std::string& leg);
    void activate(const std::string& leg);
    void deactivate(const std::string& leg);
    void setRemoteSdp(const std::string& leg, const std::string& sdp);
    void setHold(const std::string& leg, bool hold);
    void sendDTMF(const std::string& leg, const std::string& digits);
    void setInputVolume(const std::string& leg, int volume);
    void setOutputVolume(const std::string& leg, int volume);
    void setMute(const std::string& leg, bool mute);
    void setMuteRemote(const std::string& leg, bool mute);
    void playToLocal(const std::string& leg, const std::string& sound, int number);
    void playToRemote(const std::string& leg, const std::string& sound, int number);
    void attachToMixer(const std::string& leg);
    void attachToMixerCSRC(const std::string& leg, bool flag);
    void detachFromMixer(const std::string& leg);
    void setTransmitVideo(const std::string& leg, const bool& transmit);
    void StartLegStatistics(const std::string& leg);
    void StopLegStatistics(const std::string& leg);
    void EnableSRTP(const std::string& leg);
    void DisableSRTP(const std::string& leg);
    void setLocalIP(const std::string& address);
    void setLocalPorts(int first, int last, bool flag);
    void setLogLevel(int level);
    void setCodecOrder(int order);
    void SetStunServer(const std::string& server);
    void SetUseStun(bool use, const std::string& server);
    void SetAECMode(const std::string& mode, const std::string& text, int number);
    void setVideoLayout(const std::string& layout);
    void setVideoQuality(int quality);
    void setResolution(const std::string& resolution);
    void setVideoDevice(const std::string& device);
    void setBackgroundColor(const std::string& colour);
    void setRenderingMode(const std::string& mode);
    void setButtonsVisible(bool visible);
    void setWindowFrame(bool frame);
    void setSizePos(int x, int y, int width, int height);
    void setAvailableControls(const std::string& controls);
    void setVideoTimeoutImage(const std::string& a, const std::string& b, const std::string& c);
    void StartVideoCapture(const std::string& device);
    void delMenuItem(const std::string& item);
    void enableVolumeIndication(bool enable);
    void setPerformanceControlOptions(const std::string& text, int a, int b);
    void forcePerfomanceAdaptation(bool a, bool b);

    // Status-backed and bare actions.
    void setFullScreen(const bool& fullScreen);
    void toggleFrames();
    void StopVideoCapture();
    void setUseAEC(const bool& use);
    void setUseNS(const bool& use);
    void setUseAGC(const bool& use);
    void setUseVideo(const bool& use);

    // Flag queries.
    bool isMute(const std::string& leg);
    bool isMuteRemote(const std::string& leg);
    bool isVideoCall(const std::string& leg);
    bool getTransmitVideo(const std::string& leg);
    bool getUseVideo();
    bool getButtonsVisible();
    bool getWindowFrame();
    bool GetUseStun();
    bool getUseAEC();
    bool getUseNS();
    bool getUseAGC();

    // Number queries.
    int getInputLevel(const std::string& leg);
    int getInputVolume();
    int getOutputVolume();
    int getVideoQuality();

    // Text queries.
    std::string getVersion();
    std::string listDevices(const std::string& kind);
    std::string GetLegStatistics(const std::string& leg);
    std::string getVideoStatistics(const std::string& leg);
    std::string getRemoteEnergy(const std::string& leg);
    std::string addMenuItem(const std::string& caption, int index);
    std::string GetNATType(const std::string& server, bool now);
    std::string GetStunServer();
    std::string GetAECMode();
    std::string GetCursorPos();
    std::string getPerformanceControlOptions();
    std::string getAvailableControls();
    std::string getSizePos();
    std::string getAvailableResolutions();
    std::string getBackgroundColor();
    std::string getRenderingMode();
    std::string getVideoDevices();
    std::string getResolution();
    std::string getVideoLayout();

    // The four that differ.
    std::string GetStatus();
    std::string getLocalSDP(const std::string& leg);
    std::string SetVolumeAmplification(std::string& value);
    std::string GetVolumeAmplification();

  protected:
    CMediaPlugin();

  private:
    struct Names {
        const char* notDefined;
        const char* failed;
    };

    void loadAt(const std::string& path);
    std::string callStatusFallback(const Names& names, bool raiseOnNoText);
    void actionCall(PluginMethod method, Names names, std::initializer_list<NPVariant> args);
    void statusBackedAction(PluginMethod method, Names names, std::initializer_list<NPVariant> args);
    bool flagQuery(PluginMethod method, Names names, std::initializer_list<NPVariant> args);
    int numberQuery(PluginMethod method, Names names, std::initializer_list<NPVariant> args);
    std::string textQuery(PluginMethod method, Names names, std::initializer_list<NPVariant> args);
    bool invoke(PluginMethod method, std::initializer_list<NPVariant> args, NPVariant& result);
    // Whether the plug-in's object says it has the method; one that cannot say is taken to have it.
    bool objectHasMethod(PluginMethod method) const;
    void requireMethod(PluginMethod method, const Names& names) const;
    void requireObject() const;
    // Raises the plug-in's answer for a leg it does not hold; returns when the leg is there.
    void explainMissingLeg(const std::string& leg);
    void statusAfterFailedSetup(const char* what);

    static CMediaPlugin* s_instance;
    static std::mutex s_lock;

    LibraryType m_type = LibraryType_GIPS;
    Poco::Util::Application* m_application = nullptr;  // borrowed
    airplugin::AIROutput* m_output = nullptr;          // borrowed
    Poco::SharedLibrary m_library;
    NPP m_npp;                     // owned, malloc'd once
    NPSavedData* m_savedData;      // owned, malloc'd once
    NPObject* m_object = nullptr;  // one reference held while set
    bool m_initialized = false;    // NP_Initialize succeeded and NP_Shutdown is still owed
    // The plug-in may keep its pointer to this table for as long as it stays loaded.
    NPNetscapeFuncs m_browserFuncs{};
    mutable std::mutex m_idLock;
    std::unordered_map<std::uint64_t, std::string> m_stringIds;
    std::unordered_map<std::uint64_t, int> m_intIds;
    std::atomic<bool> m_quit{false};
    std::array<NPIdentifier, Method_Count> m_methodIds{};
    NPIdentifier m_onUserActionId = nullptr;
    std::array<std::string, 4> m_folders;  // indexed by LibraryLoadingPlace
    std::string m_startFailure;            // guarded by m_idLock
};

// The browser functions handed to the plug-in.
NPError NPN_GetValueProc(NPP, NPNVariable, void* value);
NPError NPN_SetValueProc(NPP, NPPVariable, void* value);
NPIdentifier NPN_GetStringIdentifierProc(const NPUTF8* name);
void NPN_GetStringIdentifiersProc(const NPUTF8** names, int32_t count, NPIdentifier* identifiers);
NPIdentifier NPN_GetIntIdentifierProc(int32_t intid);
bool NPN_IdentifierIsStringProc(NPIdentifier identifier);
NPUTF8* NPN_UTF8FromIdentifierProc(NPIdentifier identifier);
int32_t NPN_IntFromIdentifierProc(NPIdentifier identifier);
NPObject* NPN_CreateObjectProc(NPP npp, NPClass* aClass);
NPObject* NPN_RetainObjectProc(NPObject* object);
void NPN_ReleaseObjectProc(NPObject* object);
bool NPN_InvokeProc(NPP, NPObject*, NPIdentifier, const NPVariant* args, uint32_t count, NPVariant* result);
bool NPN_InvokeDefaultProc(NPP, NPObject*, const NPVariant* args, uint32_t count, NPVariant* result);
bool NPN_HasMethodProc(NPP, NPObject*, NPIdentifier);
void NPN_ReleaseVariantValueProc(NPVariant* variant);
void* NPN_MemAllocProc(uint32_t size);
void NPN_MemFreeProc(void* ptr);
void NPN_PluginThreadAsyncCallProc(NPP npp, void (*func)(void*), void* userData);
void FillBrowserFuncs(NPNetscapeFuncs& table);
// What the plug-in last handed to NPN_SetException (the reason a scripting call failed) and to
// NPN_Status (the reason its start failed) on this thread; each is empty once taken.
std::string TakeScriptException();
std::string TakeStatusMessage();

// Identifier of a name and of an integer, as the host computes them.
NPIdentifier StringIdentifier(const std::string& name);
NPIdentifier IntIdentifier(int32_t value);

}  // namespace quorvant::media
