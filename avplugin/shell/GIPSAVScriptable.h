// The scriptable object of a plug-in instance: the page (or the bridge) drives the whole plug-in
// through its methods and properties, and it carries the facade's events back to the page.
// Every method, accessor and page call runs on the host's main thread; CallUserAction and
// CallICEEvent may be called on any thread and hand the call over to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AVCCallback.h"
#include "IUserActionSink.h"
#include "NPScriptable.h"

class GIPSAV;
namespace quorvant::avcore {
class CMediaLeg;
}

class GIPSAVScriptable : public NPScriptable, public AVCCallback, public IUserActionSink {
  public:
    static const char* const GENERAL_ERROR;  // "Error!"
    // What every method and property answers once the object's instance has ended.
    static const char* const INSTANCE_ENDED;

    explicit GIPSAVScriptable(NPP npp);
    ~GIPSAVScriptable() override;

    // Resolves the identifier of every table entry; called at every instance start.
    static void InitializeIdents();
    // Binds the object to the facade: it becomes the facade's event sink and the video home's
    // scriptable object.
    void Init(GIPSAV* facade);
    GIPSAV* facade() const { return m_facade; }

    const NPScriptableEntry* getPropTable() const override;
    uint32_t getPropTableSize() const override;

    // AVCCallback: an engine event as two strings.
    void OnIceEvent(const std::string& subject, const std::string& event) override;

    // Calls into the page; made at once on the main thread, handed to it in order from others.
    void CallUserAction(const std::string& action, const std::string& first,
                        const std::string& second) override;
    bool CallICEEvent(const std::string& subject, const std::string& event);

    // The instance that made this object ends: both page functions are released now (a host that
    // stores the object as its own user-action function would otherwise keep it alive for ever),
    // nothing more reaches the page through this object, and the facade is forgotten (it goes with
    // the last instance while the host may hold this object for as long as it likes): from now on
    // every method and property fails with INSTANCE_ENDED.
    void InstanceEnded();
    const char* refusal() const override;

    // One row of a family's bindings: a table name and what serves it.
    struct Binding {
        const char* name;
        NPScriptableEntry::Method method = nullptr;
        NPScriptableEntry::Getter getter = nullptr;
        NPScriptableEntry::Setter setter = nullptr;
        NPScriptableEntry::Remover remover = nullptr;
    };

  private:
    // Each family of methods binds its rows in a file of its own; a name nobody binds is not in the
    // table.
    static std::vector<Binding> objectBindings();    // properties and SetIceCallback
    static std::vector<Binding> callBindings();      // calls and legs
    static std::vector<Binding> settingsBindings();  // audio, network and engine settings
    static std::vector<Binding> videoBindings();     // video and display
    static std::vector<NPScriptableEntry>& table();

    // Properties.
    bool get_version(NPVariantExt& result);
    bool get_availableCodecs(NPVariantExt& result);
    bool get_UseAEC(NPVariantExt& result);
    bool set_UseAEC(const NPVariantExt& value);
    bool get_UseNS(NPVariantExt& result);
    bool set_UseNS(const NPVariantExt& value);
    bool get_UseAGC(NPVariantExt& result);
    bool set_UseAGC(const NPVariantExt& value);
    bool get_AudioQuality(NPVariantExt& result);
    bool set_AudioQuality(const NPVariantExt& value);
    bool get_onUserAction(NPVariantExt& result);
    bool set_onUserAction(const NPVariantExt& value);

    // Methods of the object itself.
    bool SetIceCallback(const NPVariantExt* args, uint32_t argc, NPVariantExt& result);

#define KV_SCRIPT_METHOD(name) bool name(const NPVariantExt* args, uint32_t argc, NPVariantExt& result)
    // Calls and legs.
    KV_SCRIPT_METHOD(CreateLeg);
    KV_SCRIPT_METHOD(DestroyLeg);
    KV_SCRIPT_METHOD(Activate);
    KV_SCRIPT_METHOD(Deactivate);
    KV_SCRIPT_METHOD(GetLocalSDP);
    KV_SCRIPT_METHOD(SetRemoteSDP);
    KV_SCRIPT_METHOD(SetHold);
    KV_SCRIPT_METHOD(SendDTMF);
    KV_SCRIPT_METHOD(GetInputLevel);
    KV_SCRIPT_METHOD(PlayToLocal);
    KV_SCRIPT_METHOD(PlayToRemote);
    KV_SCRIPT_METHOD(AttachToMixer);
    KV_SCRIPT_METHOD(AttachToMixerCSRC);
    KV_SCRIPT_METHOD(DetachFromMixer);
    KV_SCRIPT_METHOD(SetMute);
    KV_SCRIPT_METHOD(IsMute);
    KV_SCRIPT_METHOD(SetMuteRemote);
    KV_SCRIPT_METHOD(IsMuteRemote);
    KV_SCRIPT_METHOD(GetMuteRemote);
    KV_SCRIPT_METHOD(SetTransmitVideo);
    KV_SCRIPT_METHOD(GetTransmitVideo);
    KV_SCRIPT_METHOD(IsVideoCall);
    KV_SCRIPT_METHOD(GetVideoStatistics);
    KV_SCRIPT_METHOD(SetVideoTimeoutImage);
    KV_SCRIPT_METHOD(EnableSRTP);
    KV_SCRIPT_METHOD(DisableSRTP);
    KV_SCRIPT_METHOD(StartLegStatistics);
    KV_SCRIPT_METHOD(StopLegStatistics);
    KV_SCRIPT_METHOD(GetLegStatistics);
    KV_SCRIPT_METHOD(StartRecording);
    KV_SCRIPT_METHOD(StopRecording);
    // The leg of that id; when there is none the result is "No leg found" and the answer is empty.
    std::shared_ptr<quorvant::avcore::CMediaLeg> legFor(const std::string& id, NPVariantExt& result);
    // The answer of a GetLocalSDP that failed with `why`: what the description lacked.
    std::string localDescriptionFailure(const std::string& why) const;
    bool playSound(const char* method, bool toRemote, const NPVariantExt* args, NPVariantExt& result);

    // Audio, network and engine settings.
    KV_SCRIPT_METHOD(GetVersion);
    KV_SCRIPT_METHOD(GetStatus);
    KV_SCRIPT_METHOD(SetLocalIP);
    KV_SCRIPT_METHOD(SetLocalPorts);
    KV_SCRIPT_METHOD(ListDevices);
    KV_SCRIPT_METHOD(SetLogLevel);
    KV_SCRIPT_METHOD(SetInputVolume);
    KV_SCRIPT_METHOD(GetInputVolume);
    KV_SCRIPT_METHOD(SetOutputVolume);
    KV_SCRIPT_METHOD(GetOutputVolume);
    KV_SCRIPT_METHOD(SetVolumeAmplification);
    KV_SCRIPT_METHOD(GetVolumeAmplification);
    KV_SCRIPT_METHOD(SetCodecOrder);
    KV_SCRIPT_METHOD(SetAECMode);
    KV_SCRIPT_METHOD(GetAECMode);
    KV_SCRIPT_METHOD(GetAEC);
    KV_SCRIPT_METHOD(SetAEC);
    KV_SCRIPT_METHOD(GetNoiseSuppression);
    KV_SCRIPT_METHOD(SetNoiseSuppression);
    KV_SCRIPT_METHOD(GetAGC);
    KV_SCRIPT_METHOD(SetAGC);
    KV_SCRIPT_METHOD(GetAudioQuality);
    KV_SCRIPT_METHOD(SetAudioQuality);
    KV_SCRIPT_METHOD(GetNATType);
    KV_SCRIPT_METHOD(SetUseStun);
    KV_SCRIPT_METHOD(GetUseStun);
    KV_SCRIPT_METHOD(SetStunServer);
    KV_SCRIPT_METHOD(GetStunServer);
    KV_SCRIPT_METHOD(SetStunPort);
    KV_SCRIPT_METHOD(GetStunPort);
    // The STUN settings' rows.
    static std::vector<Binding> stunBindings();

    // Video and display; performance options.
    KV_SCRIPT_METHOD(SetUseVideo);
    KV_SCRIPT_METHOD(GetUseVideo);
    KV_SCRIPT_METHOD(SetVideoLayout);
    KV_SCRIPT_METHOD(GetVideoLayout);
    KV_SCRIPT_METHOD(SetVideoQuality);
    KV_SCRIPT_METHOD(GetVideoQuality);
    KV_SCRIPT_METHOD(SetResolution);
    KV_SCRIPT_METHOD(GetResolution);
    KV_SCRIPT_METHOD(SetVideoDevice);
    KV_SCRIPT_METHOD(GetVideoDevices);
    KV_SCRIPT_METHOD(SetBackgroundColor);
    KV_SCRIPT_METHOD(GetBackgroundColor);
    KV_SCRIPT_METHOD(SetFullScreen);
    KV_SCRIPT_METHOD(GetFullScreen);
    KV_SCRIPT_METHOD(SetRenderingMode);
    KV_SCRIPT_METHOD(GetRenderingMode);
    KV_SCRIPT_METHOD(GetAvailableResolutions);
    KV_SCRIPT_METHOD(SetButtonsVisible);
    KV_SCRIPT_METHOD(GetButtonsVisible);
    KV_SCRIPT_METHOD(SetWindowFrame);
    KV_SCRIPT_METHOD(GetWindowFrame);
    KV_SCRIPT_METHOD(SetSizePos);
    KV_SCRIPT_METHOD(GetSizePos);
    KV_SCRIPT_METHOD(GetCursorPos);
    KV_SCRIPT_METHOD(AddMenuItem);
    KV_SCRIPT_METHOD(DelMenuItem);
    KV_SCRIPT_METHOD(SetAvailableControls);
    KV_SCRIPT_METHOD(GetAvailableControls);
    KV_SCRIPT_METHOD(StartVideoCapture);
    KV_SCRIPT_METHOD(StopVideoCapture);
    KV_SCRIPT_METHOD(SetPerformanceControlOptions);
    KV_SCRIPT_METHOD(GetPerformanceControlOptions);
    KV_SCRIPT_METHOD(ForcePerfomanceAdaptation);
#undef KV_SCRIPT_METHOD

    static bool storeFunction(NPObject*& slot, const NPVariantExt& value);
    void callPage(NPObject* function, std::vector<std::string> args);
    static void handOver(GIPSAVScriptable* self, NPP npp, bool userAction, std::vector<std::string> args);
    void releasePageFunctions();

    GIPSAV* m_facade = nullptr;         // borrowed until the instance ends, then null
    NPObject* m_iceCallback = nullptr;  // one reference held while set
    NPObject* m_userAction = nullptr;   // one reference held while set
    bool m_withdrawn = false;
    uint64_t m_serial;
};
