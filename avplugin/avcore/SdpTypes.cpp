#include "SdpTypes.h"

#include <stdexcept>

#include "consts.h"

namespace quorvant::avcore {

const char* format_sdp_media_type(int type) {
    switch (type) {
        case MEDIA_TYPE_AUDIO:
            return MEDIA_NAME_AUDIO;
        case MEDIA_TYPE_VIDEO:
            return MEDIA_NAME_VIDEO;
        default:
            throw std::invalid_argument(ERR_MEDIA_INVALID_TYPE);
    }
}

_sdp_media_type parse_sdp_media_type(const std::string& text) {
    if (text == MEDIA_NAME_AUDIO) return MEDIA_TYPE_AUDIO;
    if (text == MEDIA_NAME_VIDEO) return MEDIA_TYPE_VIDEO;
    throw std::invalid_argument(ERR_MEDIA_INVALID_TYPE);
}

const char* format_sdp_media_direction(int direction) {
    switch (direction) {
        case MEDIA_DIRECTION_INACTIVE:
            return MEDIA_DIRECTION_INACTIVE_STR;
        case MEDIA_DIRECTION_SENDONLY:
            return MEDIA_DIRECTION_SENDONLY_STR;
        case MEDIA_DIRECTION_RECVONLY:
            return MEDIA_DIRECTION_RECVONLY_STR;
        case MEDIA_DIRECTION_SENDRECV:
            return MEDIA_DIRECTION_SENDRECV_STR;
        default:
            throw std::invalid_argument(ERR_MEDIA_ILLEGAL_DIRECTION);
    }
}

_spd_media_direction parse_sdp_media_direction(const std::string& text) {
    if (text == MEDIA_DIRECTION_SENDRECV_STR) return MEDIA_DIRECTION_SENDRECV;
    if (text == MEDIA_DIRECTION_SENDONLY_STR) return MEDIA_DIRECTION_SENDONLY;
    if (text == MEDIA_DIRECTION_RECVONLY_STR) return MEDIA_DIRECTION_RECVONLY;
    if (text == MEDIA_DIRECTION_INACTIVE_STR) return MEDIA_DIRECTION_INACTIVE;
    throw std::invalid_argument(ERR_MEDIA_ILLEGAL_DIRECTION);
}

}  // namespace quorvant::avcore
