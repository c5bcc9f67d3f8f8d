// Every command name the bridge knows, in one list so that the name strings, the codes and the
// dispatch cannot drift apart.
#pragma once

// clang-format off
#define KV_AIR_COMMANDS(X) \
    X(CreateLeg) X(DestroyLeg) X(Activate) X(Deactivate) X(AttachToMixer) X(DetachFromMixer) \
    X(StartLegStatistics) X(StopLegStatistics) X(EnableSRTP) X(DisableSRTP) X(GetLocalSDP) \
    X(SetRemoteSDP) X(SetOutputVolume) X(SetInputVolume) X(GetOutputVolume) X(GetInputVolume) \
    X(SendDTMF) X(PlayToLocal) X(PlayToRemote) X(SetHold) X(SetMute) X(AttachToMixerCSRC) \
    X(SetMuteRemote) X(SetTransmitVideo) X(GetInputLevel) X(IsMute) X(IsMuteRemote) X(GetMuteRemote) \
    X(GetTransmitVideo) X(IsVideoCall) X(GetVideoStatistics) X(GetLegStatistics) X(GetRemoteEnergy) \
    X(SetLocalIP) X(SetVideoLayout) X(SetResolution) X(SetVideoDevice) X(SetRenderingMode) \
    X(SetBackgroundColor) X(DelMenuItem) X(SetAvailableControls) X(SetStunServer) X(SetLocalPorts) \
    X(ListDevices) X(SetLogLevel) X(SetVideoQuality) X(GetVersion) X(GetUseAEC) X(GetAEC) \
    X(GetUseNS) X(GetNoiseSuppression) X(GetUseAGC) X(GetAGC) X(SetUseAEC) X(SetAEC) X(SetUseNS) \
    X(SetNoiseSuppression) X(SetUseAGC) X(SetAGC) X(SetUseVideo) X(SetFullScreen) \
    X(SetButtonsVisible) X(SetWindowFrame) X(EnableVolumeIndication) X(GetUseVideo) \
    X(GetButtonsVisible) X(GetWindowFrame) X(GetUseStun) X(GetVideoQuality) X(GetVideoLayout) \
    X(GetResolution) X(GetVideoDevices) X(GetRenderingMode) X(GetBackgroundColor) \
    X(GetAvailableResolutions) X(GetSizePos) X(GetAvailableControls) X(GetAECMode) X(GetStunServer) \
    X(GetStatus) X(GetCursorPos) X(GetPerformanceControlOptions) X(GetVolumeAmplification) \
    X(ToggleFrames) X(StopVideoCapture) X(SetSizePos) X(SetVideoTimeoutImage) X(StartVideoCapture) \
    X(AddMenuItem) X(SetAECMode) X(SetUseStun) X(GetNATType) X(SetVolumeAmplification) \
    X(SetPerformanceControlOptions) X(ForcePerfomanceAdaptation) X(Reinit) X(SetCodecOrder)
// clang-format on

namespace quorvant::airplugin {

// Internal command codes; they never appear on a line.
enum AIRCommandCode : int {
    // Fixed at -1 so that it lies outside the range of real codes: the enumerator after it
    // continues from there, which gives the first name in the list 0.
    AIRCommandCode_Unknown = -1,
// Turns CreateLeg into "AIRCommandCode_CreateLeg,". The comma has to come from here, since the
// list puts nothing but spaces between its entries, and the last one also parts the final name
// from AIRCommandCode_Count. A name listed twice would declare the same enumerator twice and fail
// to compile.
#define KV_AIR_CODE(name) AIRCommandCode_##name,
    // Codes follow list order: CreateLeg is 0, DestroyLeg 1, Activate 2. Inserting or moving a
    // name therefore renumbers those after it, so a table indexed by code must be built from the
    // same list. AIRCommandCode_Count equals the number of names only while it stays last.
    KV_AIR_COMMANDS(KV_AIR_CODE)
#undef KV_AIR_CODE
        AIRCommandCode_Count
};

}  // namespace quorvant::airplugin
