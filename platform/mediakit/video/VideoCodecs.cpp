/*
 * Lists the video codecs by name and payload type, and builds encoders and decoders for them. I420
 * is handled here: the encoder cuts a raw picture into payloads, each led by an 8-byte header of
 * width, height and byte offset, and the decoder uses that header to put the picture together
 * again. H.264 goes to its own factory functions. RED and ULPFEC can be looked up, but both
 * factories answer null for them and set the error text.
 */
#include "video/VideoCodecs.h"
#include "rtp/RtpPacket.h"

#include <strings.h>
#include <cstring>

namespace kv::mediakit::video {
namespace {

GIPSVideoCodec entry(GIPSVideoCodecType type, const char* name, unsigned char pt) {
    GIPSVideoCodec c;
    std::memset(&c, 0, sizeof c);
    c.codecType = type;
    // The copy stops one byte short of the array, and the memset has zeroed that byte, so a long
    // name is cut but still terminated.
    std::strncpy(c.plName, name, sizeof c.plName - 1);
    c.plType = pt;
    c.width = 352;
    c.height = 288;
    c.startBitrate = 0;  // what the picture sent needs (SendRate)
    c.maxBitrate = 0;
    c.minBitrate = 30;
    c.maxFramerate = 30;
    if (type == kVideoCodecH264) {
        c.codecSpecific.H264.packetization = 1;
        c.codecSpecific.H264.level = 31;
    }
    return c;
}

// ---- I420 ----

class I420Encoder final : public Encoder {
  public:
    bool encode(const VideoFrame& f, bool, std::vector<RtpPayload>& out) override {
        const size_t total = f.data.size();
        constexpr size_t chunk = kMaxRtpPayload - 8;
        // With a chunk of 1000, a picture of 2500 bytes goes out at offsets 0, 1000 and 2000; the
        // last payload holds 500 bytes and alone carries the marker. An empty picture yields no
        // payload.
        for (size_t off = 0; off < total; off += chunk) {
            const size_t n = std::min(chunk, total - off);
            RtpPayload p;
            p.data.resize(8 + n);
            rtp::put16(&p.data[0], uint16_t(f.width));
            rtp::put16(&p.data[2], uint16_t(f.height));
            rtp::put32(&p.data[4], uint32_t(off));
            std::memcpy(&p.data[8], f.data.data() + off, n);
            p.marker = off + n >= total;
            out.push_back(std::move(p));
        }
        return true;
    }
    // A raw picture's size follows from its dimensions, so there is no rate to steer.
    void setRates(unsigned, unsigned) override {}
};

class I420Decoder final : public Decoder {
  public:
    // False means either a refused payload or a picture still incomplete; out is written only once
    // the picture is full.
    bool addPacket(const uint8_t* p, size_t len, uint32_t ts, uint16_t, bool, VideoFrame& out) override {
        if (len < 8) return false;
        const unsigned w = rtp::get16(p), h = rtp::get16(p + 2);
        const size_t off = rtp::get32(p + 4), n = len - 8;
        // Width and height come from the packet, so they are bounded before they size the buffer.
        if (w == 0 || h == 0 || w > 4096 || h > 4096) return false;
        // A new timestamp or size abandons the picture in progress and starts another.
        if (!open_ || ts != ts_ || w != frame_.width || h != frame_.height) {
            if (open_ && got_ < frame_.data.size()) lost_ = true;
            frame_.allocate(w, h);
            ts_ = ts;
            got_ = 0;
            open_ = true;
        }
        // Testing off first keeps the subtraction from wrapping: in a 100-byte picture, offset 90
        // leaves 10, so 20 bytes are refused.
        if (off > frame_.data.size() || n > frame_.data.size() - off) return false;
        std::memcpy(frame_.data.data() + off, p + 8, n);
        got_ += n;
        if (got_ < frame_.data.size()) return false;
        open_ = false;
        lost_ = false;
        out.width = frame_.width;
        out.height = frame_.height;
        out.data = frame_.data;
        out.rtpTimestamp = ts;
        return true;
    }
    // Each picture is complete in itself, so a loss never calls for a key picture.
    bool wantsKeyFrame() const override { return false; }

  private:
    VideoFrame frame_;
    uint32_t ts_ = 0;
    size_t got_ = 0;
    bool open_ = false, lost_ = false;
};

}  // namespace

const std::vector<GIPSVideoCodec>& codecList() {
    // H.263 entries are listed for descriptions only: no encoder, so a channel refuses them.
    static const std::vector<GIPSVideoCodec> list = {
        entry(kVideoCodecH264, "H264", 96),
        entry(kVideoCodecI420, "I420", 97),
        entry(kVideoCodecRED, "RED", 116),
        entry(kVideoCodecULPFEC, "ULPFEC", 117),
    };
    return list;
}

// Ignores case, so "h264" finds H264. The result points into the static list and must not be
// freed; name must not be null.
const GIPSVideoCodec* findCodec(const char* name) {
    for (const auto& c : codecList()) {
        if (::strncasecmp(c.plName, name, sizeof c.plName) == 0) return &c;
    }
    return nullptr;
}

std::unique_ptr<Encoder> makeH264Encoder(const GIPSVideoCodec& codec, unsigned w, unsigned h,
                                         std::string& error);
std::unique_ptr<Decoder> makeH264Decoder(std::string& error);

std::unique_ptr<Encoder> makeEncoder(const GIPSVideoCodec& codec, unsigned w, unsigned h,
                                     std::string& error) {
    switch (codec.codecType) {
        case kVideoCodecI420:
            return std::make_unique<I420Encoder>();
        case kVideoCodecH264:
            return makeH264Encoder(codec, w, h, error);
        default:
            error = "no encoder for this codec";
            return nullptr;
    }
}

std::unique_ptr<Decoder> makeDecoder(GIPSVideoCodecType type, std::string& error) {
    switch (type) {
        case kVideoCodecI420:
            return std::make_unique<I420Decoder>();
        case kVideoCodecH264:
            return makeH264Decoder(error);
        default:
            error = "no decoder for this codec";
            return nullptr;
    }
}

}  // namespace kv::mediakit::video
