#pragma once

#include <cctype>
#include <string>

namespace quorvant::avcore {

enum _sdp_media_type { MEDIA_TYPE_AUDIO = 0, MEDIA_TYPE_VIDEO = 1 };

enum _spd_media_direction {
    MEDIA_DIRECTION_INACTIVE = 1,
    MEDIA_DIRECTION_SENDONLY = 2,
    MEDIA_DIRECTION_RECVONLY = 3,
    MEDIA_DIRECTION_SENDRECV = 4,
};

enum _srtp_format {
    SRTP_FORMAT_NONE = -1,
    AES_CM_128_HMAC_SHA1_32 = 0,
    AES_CM_128_HMAC_SHA1_80 = 1,
};

// XML is the only text form of a description.
enum _sdp_format { SDP_FORMAT_XML = 0 };

// 0 means "not set" and leaves codec lists in the order given.
enum AVQuality {
    AV_QUALITY_NOT_SET = 0,
    AV_QUALITY_BEST = 1,
    AV_QUALITY_HIGH = 2,
    AV_QUALITY_NORMAL = 3,
    AV_QUALITY_LOW = 4,
};

// Text compared without regard to case (codec format parameters).
struct ichar_traits : std::char_traits<char> {
    static bool eq(char a, char b) { return lower(a) == lower(b); }
    static bool lt(char a, char b) { return lower(a) < lower(b); }
    static int compare(const char* a, const char* b, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (lower(a[i]) != lower(b[i])) return lower(a[i]) < lower(b[i]) ? -1 : 1;
        }
        return 0;
    }
    static const char* find(const char* s, size_t n, char c) {
        for (size_t i = 0; i < n; ++i) {
            if (eq(s[i], c)) return s + i;
        }
        return nullptr;
    }

  private:
    static char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
};
using istring = std::basic_string<char, ichar_traits>;

const char* format_sdp_media_type(int type);
_sdp_media_type parse_sdp_media_type(const std::string& text);
const char* format_sdp_media_direction(int direction);
_spd_media_direction parse_sdp_media_direction(const std::string& text);

}  // namespace quorvant::avcore
