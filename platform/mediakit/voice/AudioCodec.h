#pragma once
// The codecs the engine speaks. All work on the engine's 16 kHz mono audio; G.711 converts to
// and from 8 kHz internally, and decodes at 8 kHz too for a channel that plays narrowband audio
// at its own rate.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "voice/Resampler.h"

struct GIPS_CodecInst;

namespace kv::mediakit::voice {

enum class CodecKind { PCMU, PCMA, G722, TelephoneEvent, CN, L16 };
constexpr size_t kCodecKinds = 6;

struct CodecInfo {
    CodecKind kind;
    const char* name;
    int payloadType;
    int clockRate;     // as reported in GIPS_CodecInst::plfreq
    int rtpClockRate;  // timestamp units per second on the wire (G.722 keeps 8000, RFC 3551)
    int defaultPacSize;
    int rate;
};

// The engine's codec list in engine order; the first three can be send codecs.
const std::vector<CodecInfo>& codecTable();
const CodecInfo* findCodec(const char* name, int clockRate);
const CodecInfo* findCodec(CodecKind kind);
void fillCodecInst(const CodecInfo& info, GIPS_CodecInst& out);

class Encoder {
  public:
    virtual ~Encoder() = default;
    // 16 kHz input of `samples` (a multiple of 160); answers the payload bytes written.
    virtual size_t encode(const int16_t* pcm16k, size_t samples, uint8_t* out) = 0;
    // The same, with the input's 8 kHz half already made by another filter that was, at the
    // input's start, in state `before` (one filter for every channel sending the microphone).
    // An 8 kHz encoder whose own filter stands where `before` stood takes it and moves its
    // filter on as if it had done the work: its output is the same to the sample. Answers 0
    // when it cannot; encode() is then the way.
    virtual size_t encodeHalved(const int16_t* pcm16k, const int16_t* pcm8k, size_t samples,
                                const Downsampler2& before, uint8_t* out);
};

class Decoder {
  public:
    virtual ~Decoder() = default;
    // Appends 16 kHz samples; answers false for a payload it cannot decode.
    virtual bool decode(const uint8_t* payload, size_t len, std::vector<int16_t>& out) = 0;
    // Samples at 16 kHz that a payload of `len` bytes carries.
    virtual size_t samplesIn(size_t len) const = 0;
    // Appends samples at the codec's own rate (8 kHz for G.711, 16 kHz for the rest).
    virtual bool decodeAtOwnRate(const uint8_t* payload, size_t len, std::vector<int16_t>& out) {
        return decode(payload, len, out);
    }
    // A channel goes over from decodeAtOwnRate() to decode() in the middle of a stream (never
    // back) while the last `unplayed` samples it had of decodeAtOwnRate() are still to be
    // played, brought to 16 kHz from a standing start. What decode() makes next continues
    // them; what was played before, the mix that brought it to 16 kHz finishes itself.
    virtual void continueAt16k(size_t unplayed) { (void)unplayed; }
};

std::unique_ptr<Encoder> makeEncoder(CodecKind kind);
std::unique_ptr<Decoder> makeDecoder(CodecKind kind);

}  // namespace kv::mediakit::voice
