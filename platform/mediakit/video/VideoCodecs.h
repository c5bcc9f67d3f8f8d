#pragma once
// The engine's video codecs: the codec list, and per channel one encoder that turns pictures
// into RTP payloads and one decoder that turns RTP payloads back into pictures.
//   H.264: openh264, RFC 6184 payloads (single NAL units, FU-A, and STAP-A on receipt).
//   I420: our own raw format for tests; each payload starts with width, height (16 bits each)
//         and the byte offset of the chunk in the picture (32 bits), all big-endian.
#include "GIPSVideoEngine.h"
#include "video/VideoFrame.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::mediakit::video {

constexpr size_t kMaxRtpPayload = 1200;

// The engine's list, in GIPSViE_GetCodec order.
const std::vector<GIPSVideoCodec>& codecList();
// The list entry with the record's name (ignoring case), or null.
const GIPSVideoCodec* findCodec(const char* plName);
// Encoders exist only for these.
inline bool canEncode(GIPSVideoCodecType t) {
    return t == kVideoCodecH264 || t == kVideoCodecI420;
}

struct RtpPayload {
    std::vector<uint8_t> data;
    bool marker = false;
};

class Encoder {
  public:
    virtual ~Encoder() = default;
    // Appends the payloads of one picture; the last carries the marker. False when the encoder
    // failed (the picture is dropped).
    virtual bool encode(const VideoFrame& frame, bool keyFrame, std::vector<RtpPayload>& out) = 0;
    virtual void setRates(unsigned kbps, unsigned fps) = 0;
};

class Decoder {
  public:
    virtual ~Decoder() = default;
    // Feeds one payload; true when a picture is complete in `out`.
    virtual bool addPacket(const uint8_t* payload, size_t len, uint32_t timestamp, uint16_t sequence,
                           bool marker, VideoFrame& out) = 0;
    // True after loss or a decoding error until a key frame came.
    virtual bool wantsKeyFrame() const = 0;
    // True once for each key frame that a loss cut short since the last call.
    virtual bool takeKeyFrameLost() { return false; }
};

// Null for a codec without an encoder, or when the codec library refuses the settings; `error`
// then says why.
std::unique_ptr<Encoder> makeEncoder(const GIPSVideoCodec& codec, unsigned width, unsigned height,
                                     std::string& error);
std::unique_ptr<Decoder> makeDecoder(GIPSVideoCodecType type, std::string& error);

}  // namespace kv::mediakit::video
