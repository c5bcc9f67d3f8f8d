/*
 * Wraps spandsp's G.722 encoder and decoder, one library state per object. The state carries the
 * codec's adaptation from call to call, so each stream needs its own object and its audio in
 * order.
 */
#include "voice/G722Codec.h"

#include <spandsp.h>

#include <stdexcept>

namespace kv::mediakit::voice {

G722Encoder::G722Encoder() : state_(g722_encode_init(nullptr, 64000, 0)) {
    if (!state_) throw std::runtime_error("g722_encode_init failed");
}

G722Encoder::~G722Encoder() {
    g722_encode_free(static_cast<g722_encode_state_t*>(state_));
}

size_t G722Encoder::encode(const int16_t* pcm16k, size_t samples, uint8_t* out) {
    // Two samples make one byte: 160 samples fill 80 bytes of out.
    return size_t(g722_encode(static_cast<g722_encode_state_t*>(state_), out, pcm16k, int(samples)));
}

G722Decoder::G722Decoder() : state_(g722_decode_init(nullptr, 64000, 0)) {
    if (!state_) throw std::runtime_error("g722_decode_init failed");
}

G722Decoder::~G722Decoder() {
    g722_decode_free(static_cast<g722_decode_state_t*>(state_));
}

bool G722Decoder::decode(const uint8_t* payload, size_t len, std::vector<int16_t>& out) {
    const size_t base = out.size();
    // Grown to the most len bytes can yield, then cut to what was decoded; a failure leaves out as
    // it was.
    out.resize(base + 2 * len);
    const int n =
        g722_decode(static_cast<g722_decode_state_t*>(state_), out.data() + base, payload, int(len));
    out.resize(base + size_t(n < 0 ? 0 : n));
    return n >= 0;
}

}  // namespace kv::mediakit::voice
