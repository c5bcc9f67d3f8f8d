// H.264 through openh264, carried as RFC 6184 payloads.
#include "video/H264StreamGuard.h"
#include "video/VideoCodecs.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kv::mediakit::video {
namespace {

constexpr uint8_t kNalFuA = 28;
constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalIdr = 5;
// Far above any picture the engine's sizes produce; a peer that sends the packets of one
// picture without ever ending it must not make us gather them forever.
constexpr size_t kMaxAccessUnit = 8u << 20;

// Cuts one NAL unit (without start code) into RTP payloads: as it is when it fits, else FU-A
// fragments (RFC 6184 section 5.8).
void packetizeNal(const uint8_t* nal, size_t len, std::vector<RtpPayload>& out) {
    if (len == 0) return;
    if (len <= kMaxRtpPayload) {
        RtpPayload p;
        p.data.assign(nal, nal + len);
        out.push_back(std::move(p));
        return;
    }
    const uint8_t header = nal[0];
    const uint8_t indicator = uint8_t((header & 0xE0) | kNalFuA);
    size_t off = 1;
    constexpr size_t chunk = kMaxRtpPayload - 2;
    while (off < len) {
        const size_t n = std::min(chunk, len - off);
        RtpPayload p;
        p.data.resize(2 + n);
        p.data[0] = indicator;
        p.data[1] = uint8_t((header & 0x1F) | (off == 1 ? 0x80 : 0) | (off + n == len ? 0x40 : 0));
        std::memcpy(&p.data[2], nal + off, n);
        out.push_back(std::move(p));
        off += n;
    }
}

// A record's level_idc as openh264 names it; 0 (its own choice) for a value it does not know.
ELevelIdc levelOf(unsigned char idc) {
    static constexpr ELevelIdc known[] = {LEVEL_1_B, LEVEL_1_0, LEVEL_1_1, LEVEL_1_2, LEVEL_1_3, LEVEL_2_0,
                                          LEVEL_2_1, LEVEL_2_2, LEVEL_3_0, LEVEL_3_1, LEVEL_3_2, LEVEL_4_0,
                                          LEVEL_4_1, LEVEL_4_2, LEVEL_5_0, LEVEL_5_1, LEVEL_5_2};
    for (ELevelIdc level : known) {
        if (level == idc) return level;
    }
    return LEVEL_UNKNOWN;
}

class H264Encoder final : public Encoder {
  public:
    ~H264Encoder() override {
        if (enc_) {
            enc_->Uninitialize();
            WelsDestroySVCEncoder(enc_);
        }
    }

    bool init(const GIPSVideoCodec& c, unsigned w, unsigned h, std::string& error) {
        if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) {
            error = "openh264 encoder could not be created";
            return false;
        }
        int quiet = WELS_LOG_QUIET;
        enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
        SEncParamExt p;
        enc_->GetDefaultParams(&p);
        p.iUsageType = CAMERA_VIDEO_REAL_TIME;
        p.iPicWidth = int(w);
        p.iPicHeight = int(h);
        // The peer's level caps the rate (maxBitrate, kbit/s); so does its level_idc the SPS, which
        // openh264 raises by itself only when the size, rate or bit rate need more.
        unsigned kbps = c.startBitrate ? c.startBitrate : 300;
        if (c.maxBitrate) kbps = std::min(kbps, c.maxBitrate);
        p.iTargetBitrate = int(kbps * 1000);
        p.iMaxBitrate = c.maxBitrate ? int(c.maxBitrate * 1000) : UNSPECIFIED_BIT_RATE;
        p.iRCMode = RC_BITRATE_MODE;
        p.fMaxFrameRate = float(c.maxFramerate ? c.maxFramerate : 30);
        p.bEnableFrameSkip = false;
        // Peers that never ask (PLI) still recover within a few seconds.
        p.uiIntraPeriod = unsigned(p.fMaxFrameRate * 3);
        p.iMultipleThreadIdc = 1;
        p.iSpatialLayerNum = 1;
        p.iTemporalLayerNum = 1;
        p.eSpsPpsIdStrategy = CONSTANT_ID;
        p.bEnableDenoise = false;
        p.bEnableBackgroundDetection = false;
        auto& layer = p.sSpatialLayers[0];
        layer.iVideoWidth = int(w);
        layer.iVideoHeight = int(h);
        layer.fFrameRate = p.fMaxFrameRate;
        layer.iSpatialBitrate = p.iTargetBitrate;
        layer.iMaxSpatialBitrate = p.iMaxBitrate;
        layer.uiLevelIdc = levelOf(c.codecSpecific.H264.level);
        if (c.codecSpecific.H264.packetization == 0) {
            // Single NAL unit mode (RFC 6184 section 6.2): every slice must fit one packet.
            layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
            layer.sSliceArgument.uiSliceSizeConstraint = unsigned(kMaxRtpPayload);
            p.uiMaxNalSize = unsigned(kMaxRtpPayload);
        } else {
            layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        }
        if (enc_->InitializeExt(&p) != cmResultSuccess) {
            error = "openh264 refused the encoder settings";
            return false;
        }
        int fmt = videoFormatI420;
        enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
        width_ = w;
        height_ = h;
        return true;
    }

    bool encode(const VideoFrame& f, bool keyFrame, std::vector<RtpPayload>& out) override {
        if (f.width != width_ || f.height != height_) return false;
        if (keyFrame) enc_->ForceIntraFrame(true);
        SSourcePicture pic;
        std::memset(&pic, 0, sizeof pic);
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = int(f.width);
        pic.iPicHeight = int(f.height);
        pic.iStride[0] = int(f.width);
        pic.iStride[1] = pic.iStride[2] = int((f.width + 1) / 2);
        pic.pData[0] = const_cast<uint8_t*>(f.y());
        pic.pData[1] = const_cast<uint8_t*>(f.u());
        pic.pData[2] = const_cast<uint8_t*>(f.v());
        pic.uiTimeStamp = static_cast<long long>(f.captureTimeUs / 1000);
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof info);
        if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return false;
        if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return true;
        const size_t first = out.size();
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            const uint8_t* buf = layer.pBsBuf;
            for (int n = 0; n < layer.iNalCount; ++n) {
                const int len = layer.pNalLengthInByte[n];
                // Each NAL comes with a 4-byte (or 3-byte) start code in front.
                int sc = 0;
                while (sc < len && buf[sc] == 0) ++sc;
                if (sc < len && buf[sc] == 1) ++sc;
                packetizeNal(buf + sc, size_t(len - sc), out);
                buf += len;
            }
        }
        if (out.size() > first) out.back().marker = true;
        return true;
    }

    void setRates(unsigned kbps, unsigned fps) override {
        // The target is also the most: the rate is held to a peer's TMMBR, and openh264 takes
        // no target above its maximum, so the maximum goes first when the rate rises.
        SBitrateInfo b;
        b.iLayer = SPATIAL_LAYER_ALL;
        b.iBitrate = int(kbps * 1000);
        enc_->SetOption(ENCODER_OPTION_MAX_BITRATE, &b);
        enc_->SetOption(ENCODER_OPTION_BITRATE, &b);
        enc_->SetOption(ENCODER_OPTION_MAX_BITRATE, &b);
        float rate = float(fps);
        if (fps) enc_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
    }

  private:
    ISVCEncoder* enc_ = nullptr;
    unsigned width_ = 0, height_ = 0;
};

class H264Decoder final : public Decoder {
  public:
    ~H264Decoder() override { close(); }

    bool init(std::string& error) { return open(error); }

    bool addPacket(const uint8_t* p, size_t len, uint32_t ts, uint16_t seq, bool marker,
                   VideoFrame& out) override {
        if (len < 1) return false;
        if (haveSeq_ && uint16_t(lastSeq_ + 1) != seq) {
            // Packets come in sequence order, the channel having waited for those that came late
            // (RtpReorderBuffer): a gap is a loss, and the access unit being gathered is broken.
            if (auKeyed_) keyFrameCut(auTs_);
            au_.clear();
            auKeyed_ = false;
            inFu_ = false;
            broken_ = true;
        }
        haveSeq_ = true;
        lastSeq_ = seq;
        // The previous unit's marker was lost; decode what we have. Its picture is the answer unless
        // this packet ends a unit of its own, whose newer picture takes its place.
        bool earlier = false;
        if (!au_.empty() && ts != auTs_) earlier = decodeUnit(out);
        auTs_ = ts;
        const uint8_t type = p[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            appendNal(p, len);
        } else if (type == kNalStapA) {
            size_t off = 1;
            while (off + 2 <= len) {
                const size_t n = size_t(p[off] << 8 | p[off + 1]);
                off += 2;
                if (n == 0 || off + n > len) break;
                appendNal(p + off, n);
                off += n;
            }
        } else if (type == kNalFuA && len >= 2) {
            const bool start = p[1] & 0x80, end = p[1] & 0x40;
            // The rest of an IDR slice whose start was lost.
            if (!start && !inFu_ && (p[1] & 0x1F) == kNalIdr) keyFrameCut(ts);
            if (start) {
                auKeyed_ = auKeyed_ || (p[1] & 0x1F) == kNalIdr;
                static const uint8_t sc[4] = {0, 0, 0, 1};
                au_.insert(au_.end(), sc, sc + 4);
                au_.push_back(uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
                inFu_ = true;
            }
            if (inFu_) au_.insert(au_.end(), p + 2, p + len);
            if (end) inFu_ = false;
        }
        if (au_.size() > kMaxAccessUnit) {
            au_.clear();
            auKeyed_ = false;
            inFu_ = false;
            broken_ = true;
        }
        if (!marker) return earlier;
        return decodeUnit(out) || earlier;
    }

    bool wantsKeyFrame() const override { return broken_; }

    bool takeKeyFrameLost() override { return std::exchange(keyFrameLost_, false); }

  private:
    bool open(std::string& error) {
        if (WelsCreateDecoder(&dec_) != 0 || !dec_) {
            dec_ = nullptr;
            error = "openh264 decoder could not be created";
            return false;
        }
        int quiet = WELS_LOG_QUIET;
        dec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
        SDecodingParam p;
        std::memset(&p, 0, sizeof p);
        p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        p.eEcActiveIdc = ERROR_CON_DISABLE;
        if (dec_->Initialize(&p) != cmResultSuccess) {
            close();
            error = "openh264 refused the decoder settings";
            return false;
        }
        return true;
    }

    void close() {
        if (!dec_) return;
        dec_->Uninitialize();
        WelsDestroyDecoder(dec_);
        dec_ = nullptr;
    }

    // A key frame that a loss cut short, told once however many of its packets come after the loss.
    void keyFrameCut(uint32_t ts) {
        if (keyFrameCutSeen_ && ts == keyFrameCutTs_) return;
        keyFrameCutSeen_ = true;
        keyFrameCutTs_ = ts;
        keyFrameLost_ = true;
    }

    void appendNal(const uint8_t* nal, size_t len) {
        static const uint8_t sc[4] = {0, 0, 0, 1};
        auKeyed_ = auKeyed_ || (len > 0 && (nal[0] & 0x1F) == kNalIdr);
        au_.insert(au_.end(), sc, sc + 4);
        au_.insert(au_.end(), nal, nal + len);
    }

    bool decodeUnit(VideoFrame& out) {
        if (au_.empty()) return false;
        // What the guard lets through is most often au_ itself, so au_ is kept until decoded.
        const bool decoded = decodeAdmitted(guard_.admit(au_.data(), au_.size()), out);
        au_.clear();
        auKeyed_ = false;
        return decoded;
    }

    bool decodeAdmitted(const H264StreamGuard::Unit& unit, VideoFrame& out) {
        if (unit.restart) {
            close();
            broken_ = true;
            std::string error;
            if (!open(error)) return false;
        }
        if (unit.keyed) broken_ = false;  // an IDR slice repairs everything
        if (unit.held) broken_ = true;
        if (unit.bytes.empty() || !dec_) return false;
        uint8_t* planes[3] = {nullptr, nullptr, nullptr};
        SBufferInfo info;
        std::memset(&info, 0, sizeof info);
        const DECODING_STATE st =
            dec_->DecodeFrameNoDelay(unit.bytes.data(), int(unit.bytes.size()), planes, &info);
        if (st != dsErrorFree) {
            broken_ = true;
            return false;
        }
        if (info.iBufferStatus != 1) return false;
        const int iw = info.UsrData.sSystemBuffer.iWidth, ih = info.UsrData.sSystemBuffer.iHeight;
        const int ys = info.UsrData.sSystemBuffer.iStride[0], cs = info.UsrData.sSystemBuffer.iStride[1];
        // A peer's parameter set can crop the picture away entirely; the decoder then hands
        // back a picture without area, which no renderer can take.
        if (iw <= 0 || ih <= 0 || ys < iw || cs < (iw + 1) / 2 || !planes[0] || !planes[1] || !planes[2]) {
            broken_ = true;
            return false;
        }
        const unsigned w = unsigned(iw), h = unsigned(ih);
        out.allocate(w, h);
        out.rtpTimestamp = auTs_;
        for (unsigned r = 0; r < h; ++r) std::memcpy(out.y() + size_t(r) * w, planes[0] + size_t(r) * ys, w);
        const unsigned cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (unsigned r = 0; r < ch; ++r) {
            std::memcpy(out.u() + size_t(r) * cw, planes[1] + size_t(r) * cs, cw);
            std::memcpy(out.v() + size_t(r) * cw, planes[2] + size_t(r) * cs, cw);
        }
        return true;
    }

    ISVCDecoder* dec_ = nullptr;
    H264StreamGuard guard_;
    std::vector<uint8_t> au_;
    uint32_t auTs_ = 0, keyFrameCutTs_ = 0;
    uint16_t lastSeq_ = 0;
    bool haveSeq_ = false, inFu_ = false, broken_ = true;
    // Whether au_ holds the start of an IDR slice; a key frame cut short not yet told; whether
    // keyFrameCutTs_ names the last one told.
    bool auKeyed_ = false, keyFrameLost_ = false, keyFrameCutSeen_ = false;
};

}  // namespace

std::unique_ptr<Encoder> makeH264Encoder(const GIPSVideoCodec& codec, unsigned w, unsigned h,
                                         std::string& error) {
    auto e = std::make_unique<H264Encoder>();
    if (!e->init(codec, w, h, error)) return nullptr;
    return e;
}

std::unique_ptr<Decoder> makeH264Decoder(std::string& error) {
    auto d = std::make_unique<H264Decoder>();
    if (!d->init(error)) return nullptr;
    return d;
}

}  // namespace kv::mediakit::video
