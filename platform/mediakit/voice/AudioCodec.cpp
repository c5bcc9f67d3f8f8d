/*
 * Holds the codec table with its lookups, the G.711 encoder and decoder, and the factories that
 * pick an implementation by kind. G.711 works at 8 kHz, so the encoder halves the engine's 16 kHz
 * audio before companding and the decoder doubles it afterwards. Both filters carry state from one
 * call to the next, so an object belongs to one stream and must be fed in order.
 */
#include "voice/AudioCodec.h"
#include "GIPSVoiceEngine.h"
#include "voice/G711.h"
#include "voice/G722Codec.h"
#include "voice/Resampler.h"

#include <strings.h>
#include <algorithm>
#include <cstring>

namespace kv::mediakit::voice {

const std::vector<CodecInfo>& codecTable() {
    // Built on first use and kept until the program ends, so pointers from findCodec() stay valid.
    static const std::vector<CodecInfo> table{
        {CodecKind::PCMU, "PCMU", 0, 8000, 8000, 160, 64000},
        {CodecKind::PCMA, "PCMA", 8, 8000, 8000, 160, 64000},
        {CodecKind::G722, "G722", 9, 16000, 8000, 320, 64000},
        {CodecKind::TelephoneEvent, "telephone-event", 101, 8000, 8000, 0, 0},
        {CodecKind::CN, "CN", 13, 8000, 8000, 0, 0},
    };
    return table;
}

// Ignores case, and a rate of zero or less matches any. The rate is compared with clockRate and
// not the RTP clock, so G722 is found with 16000 but not with 8000. A null name finds nothing.
const CodecInfo* findCodec(const char* name, int clockRate) {
    for (const auto& c : codecTable()) {
        if (name && ::strcasecmp(c.name, name) == 0 && (clockRate <= 0 || c.clockRate == clockRate))
            return &c;
    }
    return nullptr;
}

// Answers null for a kind without a row, such as L16.
const CodecInfo* findCodec(CodecKind kind) {
    for (const auto& c : codecTable()) {
        if (c.kind == kind) return &c;
    }
    return nullptr;
}

void fillCodecInst(const CodecInfo& info, GIPS_CodecInst& out) {
    // Clearing first also leaves the last byte of plname zero, which ends a name that strncpy had
    // to cut.
    std::memset(&out, 0, sizeof out);
    out.pltype = info.payloadType;
    std::strncpy(out.plname, info.name, sizeof out.plname - 1);
    out.plfreq = info.clockRate;
    out.pacsize = info.defaultPacSize;
    out.channels = 1;
    out.rate = info.rate;
}

size_t Encoder::encodeHalved(const int16_t*, const int16_t*, size_t, const Downsampler2&, uint8_t*) {
    return 0;
}

namespace {

class G711Encoder final : public Encoder {
  public:
    explicit G711Encoder(bool ulaw) : ulaw_(ulaw) {}
    size_t encodeHalved(const int16_t* pcm, const int16_t* narrow, size_t samples, const Downsampler2& before,
                        uint8_t* out) override {
        // Refuses before touching the filter or the output, so the caller can still pass the same
        // input to encode().
        if (!down_.sameState(before)) return 0;
        // Moves this filter past the input although its output comes from elsewhere; without this
        // the next call would start from a stale state.
        down_.skip(pcm, samples);
        if (ulaw_) {
            encodeUlaw(narrow, samples / 2, out);
        } else {
            encodeAlaw(narrow, samples / 2, out);
        }
        return samples / 2;
    }
    size_t encode(const int16_t* pcm, size_t samples, uint8_t* out) override {
        int16_t narrow[960];
        size_t done = 0;
        while (done < samples) {
            // 1920 input samples give the 960 that narrow holds. An input of 4800 runs as 1920,
            // 1920 and 960, written at byte offsets 0, 960 and 1920, and answers 2400.
            const size_t chunk = samples - done < 1920 ? samples - done : 1920;
            down_.process(pcm + done, chunk, narrow);
            if (ulaw_) {
                encodeUlaw(narrow, chunk / 2, out + done / 2);
            } else {
                encodeAlaw(narrow, chunk / 2, out + done / 2);
            }
            done += chunk;
        }
        return samples / 2;
    }

  private:
    bool ulaw_;
    Downsampler2 down_;
};

class G711Decoder final : public Decoder {
  public:
    explicit G711Decoder(bool ulaw) : ulaw_(ulaw) {}
    bool decode(const uint8_t* payload, size_t len, std::vector<int16_t>& out) override {
        int16_t narrow[480];
        size_t done = 0;
        while (done < len) {
            // One payload byte is one 8 kHz sample, so 480 fill the buffer and become 960 at 16
            // kHz. An empty payload appends nothing and still succeeds.
            const size_t chunk = len - done < 480 ? len - done : 480;
            decodeNarrow(payload + done, chunk, narrow);
            const size_t base = out.size();
            out.resize(base + 2 * chunk);
            // The output address is taken after resize(), which may have moved the storage.
            up_.process(narrow, chunk, out.data() + base);
            done += chunk;
        }
        return true;
    }
    size_t samplesIn(size_t len) const override { return 2 * len; }
    // Leaves up_ untouched, so its state falls behind the stream; the tail saved here lets
    // continueAt16k() catch it up.
    bool decodeAtOwnRate(const uint8_t* payload, size_t len, std::vector<int16_t>& out) override {
        const size_t base = out.size();
        out.resize(base + len);
        decodeNarrow(payload, len, out.data() + base);
        // Kept for continueAt16k(); the samples before this payload stand in for any it lacks.
        constexpr size_t kKeep = Upsampler2::kHistory;
        const size_t take = std::min(len, kKeep);
        // Shifts the older samples left by take and puts the newest at the end. A payload of 3
        // samples drops the oldest 3, while one of kKeep or more replaces the whole history.
        std::copy(lastNarrow_ + take, lastNarrow_ + kKeep, lastNarrow_);
        std::copy(out.end() - long(take), out.end(), lastNarrow_ + kKeep - take);
        return true;
    }
    void continueAt16k(size_t unplayed) override {
        constexpr size_t kKeep = Upsampler2::kHistory;
        const size_t take = std::min(unplayed, kKeep);
        int16_t start[kKeep] = {};
        // Right-aligns the unplayed samples behind zeros, which stand for the standing start. With
        // more than kKeep unplayed, the last kKeep are enough; with none, the filter is primed
        // with silence.
        std::copy(lastNarrow_ + kKeep - take, lastNarrow_ + kKeep, start + kKeep - take);
        up_.prime(start, kKeep);
    }

  private:
    void decodeNarrow(const uint8_t* payload, size_t len, int16_t* out) const {
        if (ulaw_) {
            decodeUlaw(payload, len, out);
        } else {
            decodeAlaw(payload, len, out);
        }
    }

    bool ulaw_;
    Upsampler2 up_;
    int16_t lastNarrow_[Upsampler2::kHistory] = {};
};

}  // namespace

// Answers null for the kinds that carry no encoded speech here, and for L16, so callers must check
// the result.
std::unique_ptr<Encoder> makeEncoder(CodecKind kind) {
    switch (kind) {
        case CodecKind::PCMU:
            return std::make_unique<G711Encoder>(true);
        case CodecKind::PCMA:
            return std::make_unique<G711Encoder>(false);
        case CodecKind::G722:
            return std::make_unique<G722Encoder>();
        default:
            return nullptr;
    }
}

// Covers the same three kinds as makeEncoder(), and answers null for the others.
std::unique_ptr<Decoder> makeDecoder(CodecKind kind) {
    switch (kind) {
        case CodecKind::PCMU:
            return std::make_unique<G711Decoder>(true);
        case CodecKind::PCMA:
            return std::make_unique<G711Decoder>(false);
        case CodecKind::G722:
            return std::make_unique<G722Decoder>();
        default:
            return nullptr;
    }
}

}  // namespace kv::mediakit::voice
