#pragma once

// The user actions that the render reports to the page, each as three texts (name, first value,
// second value).

namespace quorvant::avcore {

inline constexpr const char* END_CALL_EVENT = "EndCallButton";
inline constexpr const char* HOLD_EVENT = "HoldButton";
inline constexpr const char* MUTE_EVENT = "MuteButton";
inline constexpr const char* TRANSMIT_VIDEO_EVENT = "TransmitVideoButton";
inline constexpr const char* GROUP_CHAT_EVENT = "GroupChatButton";
inline constexpr const char* RECORD_EVENT = "SwitchRecordButton";
inline constexpr const char* FULLSCREEN_EVENT = "FullScreenButton";
inline constexpr const char* VOLUME_EVENT = "VolumeRuler";
inline constexpr const char* ADD_PEER_EVENT = "AddParticipantButton";
inline constexpr const char* WINDOW_SIZE_ADJUSTED = "WindowSizeAdjusted";
inline constexpr const char* MENU_ITEM = "MenuItem";

}  // namespace quorvant::avcore
