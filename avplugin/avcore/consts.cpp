/*
 * Defines the strings that consts.h declares, as constant pointers to literals, so they are ready
 * before any dynamic initializer runs. The include is also what gives them external linkage: a
 * const pointer at namespace scope is otherwise local to its file, and other files would fail to
 * link. Compare them by content, not with ==, which compares addresses.
 */
#include "consts.h"

namespace quorvant::avcore {

namespace {
// A named array guarantees that both leg errors hold the same address; two equal literals need
// not.
constexpr char kNoLegFound[] = "No leg found";
}

// AudioChannelTest matches this text literally, so a new wording must be changed there too.
const char* const ERR_INVALID_CHANNEL_STATE = "Invalid channel state";
const char* const ERR_INVALID_ARGUMENT = "Invalid argument";
const char* const ERR_AUDIO_CHANNEL_CREATION_FAILED = "Audio channel doesn't created";
const char* const ERR_VIDEO_CHANNEL_CREATION_FAILED = "Video channel doesn't created";
const char* const ERR_INVALID_INITIALIZE_VIDEO_ENGINE =
    "Incorrect voice engine for video engine initialization";
const char* const ERR_INVALID_AUDIO_CHANNEL = "Invalid audio channel for video channel";
const char* const ERR_MEMORY = "Not enough memory";
const char* const ERR_NO_VIDEO_CAPTURE_DEVICE_FOUND = "No video capture devices found";
const char* const ERR_FAILED_SET_CAPTURE_DEVICE = "Failed to initialize video capture device";
const char* const ERR_VIDEO_DOES_NOT_INIT_YET = "Video subsystem doesn't initialized yet";
const char* const ERR_FAILED_NUMBER_VIDEO_CODECS = "Failed to get number of video codecs";
const char* const ERR_INVALID_ELEMENT_EXTRA = "Invalid element for the extra media attribute";
const char* const ERR_INVALID_EXTRA_NAME = "The extra attribute should have a name";
const char* const ERR_INVALID_EXTRA_NAME_VALUE = "Invalid name or value for the extra media attribute";
const char* const ERR_NO_LEG_FOUND = kNoLegFound;
const char* const ERR_LEG_NOT_FOUND = kNoLegFound;
const char* const ERR_MEDIA_INVALID_TYPE = "Invalid media type";
const char* const ERR_MEDIA_ILLEGAL_DIRECTION = "Illegal direction";

// XML names are case-sensitive, so "origIP" and "origip" are different attributes.
const char* const ELEMENT_NAME_SDP = "sdp";
const char* const ATTRIBUTE_NAME_MEDIA = "media";
const char* const ELEMENT_NAME_CODEC = "codec";
const char* const ATTRIBUTE_NAME_ATTR = "attr";
const char* const ATTRIBUTE_NAME_NAME = "name";
const char* const ATTRIBUTE_NAME_IP = "ip";
const char* const ATTRIBUTE_NAME_PROTOCOL = "protocol";
const char* const ATTRIBUTE_NAME_DIRECTION = "direction";
const char* const ATTRIBUTR_NAME_ORIGIP = "origIP";
const char* const ATTRIBUTR_NAME_SESSION_ID = "sessionID";
const char* const ATTRIBUTR_NAME_SESSION_VERSION = "sessionVersion";
const char* const ATTRIBUTR_NAME_RTCPPING = "rtcpping";
const char* const ATTRIBUTR_NAME_ID = "id";
const char* const ATTRIBUTR_NAME_FORMAT = "format";
// Packet time in milliseconds, as text: "20" means 160 samples at 8 kHz, 320 at 16 kHz.
const char* const ATTR_PTIME = "ptime";

const char* const MEDIA_NAME_AUDIO = "audio";
const char* const MEDIA_NAME_VIDEO = "video";
const char* const MEDIA_PROTOCOL = "RTP/AVP";
// The secure RTP profile; the one above is plain RTP.
const char* const MEDIA_SRTP_PROTOCOL = "RTP/SAVP";

// Seen from the side that describes itself: a channel on hold says "sendonly", and a peer that
// reads "sendonly" becomes receive-only.
const char* const MEDIA_DIRECTION_SENDRECV_STR = "sendrecv";
const char* const MEDIA_DIRECTION_RECVONLY_STR = "recvonly";
const char* const MEDIA_DIRECTION_SENDONLY_STR = "sendonly";
const char* const MEDIA_DIRECTION_INACTIVE_STR = "inactive";

const char* const ICE_ESTABLISHED_STATUS = "ICE_ESTABLISHED";
const char* const ICE_FALLBACK_STATUS = "ICE_FALLBACK";
const char* const ICE_FAIL_STATUS = "ICE_FAIL";
const char* const ICE_LOCAL_STATUS = "ICE_LOCAL";

const char* const CONF_MIX_ID = "CONF_MIX";
// A public address, so that a route lookup normally picks the default route's interface rather
// than loopback.
const char* const REMOTE_IP_DEFAULT = "8.8.8.8";
// A string of one character, not a char, so it cannot be passed where a char is expected.
const char* const BACK_SLASH = "/";

}  // namespace quorvant::avcore
