// The scripting-method names whose identifiers the host computes when it sets a plug-in up.
#pragma once

// clang-format off
#define KV_PLUGIN_METHODS(X) \
    X(GetVersion) X(CreateLeg) X(DestroyLeg) X(Activate) X(Deactivate) X(GetLocalSDP) \
    X(SetRemoteSDP) X(SetHold) X(AttachToMixer) X(DetachFromMixer) X(AttachToMixerCSRC) \
    X(SetLogLevel) X(SetLocalPorts) X(SendDTMF) X(SetInputVolume) X(SetOutputVolume) \
    X(GetInputVolume) X(GetOutputVolume) X(GetInputLevel) X(SetMute) X(IsMute) X(PlayToLocal) \
    X(PlayToRemote) X(SetLocalIP) X(ListDevices) X(IsMuteRemote) X(SetMuteRemote) X(SetCodecOrder) \
    X(SetAEC) X(GetAEC) X(SetNoiseSuppression) X(GetNoiseSuppression) X(SetAGC) X(GetAGC) \
    X(SetUseVideo) X(GetUseVideo) X(SetVideoLayout) X(GetVideoLayout) X(SetVideoQuality) \
    X(GetVideoQuality) X(SetTransmitVideo) X(GetTransmitVideo) X(IsVideoCall) X(SetResolution) \
    X(GetResolution) X(SetVideoDevice) X(GetVideoDevices) X(SetFullScreen) X(SetRenderingMode) \
    X(GetRenderingMode) X(GetVideoStatistics) X(GetBackgroundColor) X(SetBackgroundColor) \
    X(ToggleFrames) X(GetAvailableResolutions) X(SetSizePos) X(GetSizePos) X(SetButtonsVisible) \
    X(GetButtonsVisible) X(SetWindowFrame) X(GetWindowFrame) X(SetAvailableControls) \
    X(GetAvailableControls) X(SetVideoTimeoutImage) X(StartVideoCapture) X(StopVideoCapture) \
    X(AddMenuItem) X(DelMenuItem) X(GetCursorPos) X(GetRemoteEnergy) X(EnableVolumeIndication) \
    X(SetPerformanceControlOptions) X(GetPerformanceControlOptions) X(ForcePerfomanceAdaptation) \
    X(StartLegStatistics) X(StopLegStatistics) X(GetLegStatistics) X(GetAECMode) X(SetAECMode) \
    X(SetVolumeAmplification) X(GetVolumeAmplification) X(EnableSRTP) X(DisableSRTP) X(SetUseStun) \
    X(GetUseStun) X(SetStunServer) X(GetStunServer) X(GetNATType) X(SetIceCallback) X(GetStatus)
// clang-format on

namespace quorvant::media {

// The values follow the order of KV_PLUGIN_METHODS from 0: Method_GetVersion is 0 and
// Method_CreateLeg is 1. Inserting a name in the middle shifts every later value, so use the
// constants and not their numbers. Method_Count comes last and equals the number of entries, so
// the valid values run from 0 to Method_Count - 1.
enum PluginMethod : int {
// Turns X(SetHold) into "Method_SetHold,". The comma after each name is what lets Method_Count
// follow the last entry.
#define KV_PLUGIN_METHOD_ENUM(name) Method_##name,
    // A method is added or removed in the list alone. A name listed twice, or a constant still
    // used after its entry is gone, stops the build.
    KV_PLUGIN_METHODS(KV_PLUGIN_METHOD_ENUM)
#undef KV_PLUGIN_METHOD_ENUM
        Method_Count
};

}  // namespace quorvant::media
