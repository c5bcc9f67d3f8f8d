// A run of H.264 RTP payloads (single NAL units, FU-A, STAP-A) fed to the kit's depacketizer and
// decoder the way the video channel feeds them. The input is a list of packets, each a two-byte
// big-endian length, a flags byte (bit 0 marker, bit 1 a sequence gap before it, bit 2 a new
// timestamp) and the payload. Pictures that come out must be whole I420 pictures.
//
// Opening the decoder clears tens of megabytes, which held the target to about 15 inputs a
// second, so one decoder serves every input: each input starts behind a sequence gap, which
// empties the depacketizer, but the decoder's parameter sets and reference pictures carry over.
// A fault that needs them reproduces by running the corpus files in order, not one alone.
// Inputs that bring other parameter sets under ids already seen make the receiver open a fresh
// decoder (at most once per 30 access units), which is where most of the time goes under ASan.
#include "video/VideoCodecs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace kv::mediakit::video;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<Decoder> decoder = [] {
        std::string error;
        auto d = makeDecoder(kVideoCodecH264, error);
        if (!d) std::abort();
        return d;
    }();
    static uint16_t seq = 0;
    static uint32_t ts = 0;
    seq = uint16_t(seq + 100);
    ts += 90000;
    const uint8_t nothing = 0;
    VideoFrame unused;
    decoder->addPacket(&nothing, 1, ts, seq, false, unused);
    seq = uint16_t(seq + 1);
    size_t off = 0;
    while (off + 3 <= size) {
        const size_t len = size_t(data[off] << 8 | data[off + 1]);
        const uint8_t flags = data[off + 2];
        off += 3;
        if (len > size - off || len > 2048) break;
        if (flags & 2) seq = uint16_t(seq + 1);
        if (flags & 4) ts += 3000;
        VideoFrame frame;
        if (decoder->addPacket(data + off, len, ts, seq, flags & 1, frame)) {
            if (frame.width == 0 || frame.height == 0 ||
                frame.data.size() != VideoFrame::sizeFor(frame.width, frame.height)) {
                std::fprintf(stderr, "picture of %u x %u in %zu bytes\n", frame.width, frame.height,
                             frame.data.size());
                std::abort();
            }
        }
        seq = uint16_t(seq + 1);
        off += len;
    }
    return 0;
}
