/*
 * Declares the G.722 encoder and decoder behind the common codec interfaces, holding the library's
 * states as void* so that users need not include spandsp.
 */
#pragma once
// G.722 at 64 kbit/s through spandsp.
#include "voice/AudioCodec.h"

namespace kv::mediakit::voice {

class G722Encoder final : public Encoder {
  public:
    G722Encoder();
    ~G722Encoder() override;
    // A copy would share state_, and both destructors would free it.
    G722Encoder(const G722Encoder&) = delete;
    G722Encoder& operator=(const G722Encoder&) = delete;
    size_t encode(const int16_t* pcm16k, size_t samples, uint8_t* out) override;

  private:
    void* state_;  // g722_encode_state_t
};

class G722Decoder final : public Decoder {
  public:
    G722Decoder();
    ~G722Decoder() override;
    G722Decoder(const G722Decoder&) = delete;
    G722Decoder& operator=(const G722Decoder&) = delete;
    bool decode(const uint8_t* payload, size_t len, std::vector<int16_t>& out) override;
    // Each byte holds two 16 kHz samples, so 80 bytes are 10 ms.
    size_t samplesIn(size_t len) const override { return 2 * len; }

  private:
    void* state_;  // g722_decode_state_t
};

}  // namespace kv::mediakit::voice
