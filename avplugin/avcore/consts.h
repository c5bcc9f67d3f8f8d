#pragma once

// Every message, XML name, protocol, direction and event name that the shell, the facade and the
// call model share is spelled here once.

namespace quorvant::avcore {

// Error texts.
extern const char* const ERR_INVALID_CHANNEL_STATE;
extern const char* const ERR_INVALID_ARGUMENT;
extern const char* const ERR_AUDIO_CHANNEL_CREATION_FAILED;
extern const char* const ERR_VIDEO_CHANNEL_CREATION_FAILED;
extern const char* const ERR_INVALID_INITIALIZE_VIDEO_ENGINE;
extern const char* const ERR_INVALID_AUDIO_CHANNEL;
extern const char* const ERR_MEMORY;
extern const char* const ERR_NO_VIDEO_CAPTURE_DEVICE_FOUND;
extern const char* const ERR_FAILED_SET_CAPTURE_DEVICE;
extern const char* const ERR_VIDEO_DOES_NOT_INIT_YET;
extern const char* const ERR_FAILED_NUMBER_VIDEO_CODECS;
extern const char* const ERR_INVALID_ELEMENT_EXTRA;
extern const char* const ERR_INVALID_EXTRA_NAME;
extern const char* const ERR_INVALID_EXTRA_NAME_VALUE;
extern const char* const ERR_NO_LEG_FOUND;
// The shell's files know the same text under this name; both point at one string.
extern const char* const ERR_LEG_NOT_FOUND;
extern const char* const ERR_MEDIA_INVALID_TYPE;
extern const char* const ERR_MEDIA_ILLEGAL_DIRECTION;

// Names of the XML form of session descriptions.
extern const char* const ELEMENT_NAME_SDP;
extern const char* const ATTRIBUTE_NAME_MEDIA;
extern const char* const ELEMENT_NAME_CODEC;
extern const char* const ATTRIBUTE_NAME_ATTR;
extern const char* const ATTRIBUTE_NAME_NAME;
extern const char* const ATTRIBUTE_NAME_IP;
extern const char* const ATTRIBUTE_NAME_PROTOCOL;
extern const char* const ATTRIBUTE_NAME_DIRECTION;
extern const char* const ATTRIBUTR_NAME_ORIGIP;
extern const char* const ATTRIBUTR_NAME_SESSION_ID;
extern const char* const ATTRIBUTR_NAME_SESSION_VERSION;
extern const char* const ATTRIBUTR_NAME_RTCPPING;
extern const char* const ATTRIBUTR_NAME_ID;
extern const char* const ATTRIBUTR_NAME_FORMAT;
extern const char* const ATTR_PTIME;

// Media names and protocols.
extern const char* const MEDIA_NAME_AUDIO;
extern const char* const MEDIA_NAME_VIDEO;
extern const char* const MEDIA_PROTOCOL;
extern const char* const MEDIA_SRTP_PROTOCOL;

// Directions.
extern const char* const MEDIA_DIRECTION_SENDRECV_STR;
extern const char* const MEDIA_DIRECTION_RECVONLY_STR;
extern const char* const MEDIA_DIRECTION_SENDONLY_STR;
extern const char* const MEDIA_DIRECTION_INACTIVE_STR;

// ICE results reported to the page.
extern const char* const ICE_ESTABLISHED_STATUS;
extern const char* const ICE_FALLBACK_STATUS;
extern const char* const ICE_FAIL_STATUS;
extern const char* const ICE_LOCAL_STATUS;

// The leg id that stands for the whole conference mix.
extern const char* const CONF_MIX_ID;
// Where a leg without any configured address asks the routing table for its source address.
extern const char* const REMOTE_IP_DEFAULT;
// Engine video codec names may carry a suffix after this character; lookups compare the part
// before it. The name is historical: the character is a forward slash.
extern const char* const BACK_SLASH;

}  // namespace quorvant::avcore
