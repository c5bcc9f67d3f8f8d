#pragma once

#include <array>

namespace quorvant::avcore {

// Codec names as the engines spell them; compared case-sensitively.
extern const char* const CODEC_NAME_AMRWB;
extern const char* const CODEC_NAME_ISAC;
extern const char* const CODEC_NAME_G722;
extern const char* const CODEC_NAME_PCMU;
extern const char* const CODEC_NAME_PCMA;
extern const char* const CODEC_NAME_G729;
extern const char* const CODEC_NAME_TELEPHONE_EVENT;
extern const char* const CODEC_NAME_IPCMWB;
extern const char* const CODEC_NAME_ISACLC;
extern const char* const CODEC_NAME_EG711U;
extern const char* const CODEC_NAME_EG711A;
extern const char* const CODEC_NAME_ILBC;
extern const char* const CODEC_NAME_RED;
extern const char* const CODEC_NAME_CN;
extern const char* const VIDEO_CODEC_NAME_LSVX;
extern const char* const VIDEO_CODEC_NAME_H264;
extern const char* const VIDEO_CODEC_NAME_H263_1998;
extern const char* const VIDEO_CODEC_NAME_H263;
extern const char* const VIDEO_CODEC_NAME_I420;
extern const char* const VIDEO_CODEC_NAME_H261;

// Audio preference orders by quality.
extern const std::array<const char*, 13> QUALITY_ORDER_HIGH;
extern const std::array<const char*, 13> QUALITY_ORDER_NORMAL;
extern const std::array<const char*, 13> QUALITY_ORDER_LOW;
// Video preference orders by quality.
extern const std::array<const char*, 5> VQUALITY_ORDER_BEST;
extern const std::array<const char*, 5> VQUALITY_ORDER_HIGHT;
extern const std::array<const char*, 5> VQUALITY_ORDER_NORMAL;
extern const std::array<const char*, 5> VQUALITY_ORDER_LOW;
// The audio codecs that may be offered, in offer order.
extern const std::array<const char*, 7> INITIAL_CODECS;
// Events offered with telephone-event.
extern const char* const TELEPHONE_EVENT_FORMAT;

}  // namespace quorvant::avcore
