// A page's sound as arbitrary bytes. The stream must refuse what it cannot play with
// std::runtime_error only; what it accepts is read the way the engine reads it (header, samples,
// passes joined by Rewind) and must never deliver more than it holds per pass nor pass forever.
// The seeds are WAV images behind those two leading bytes.
#include "RingBufferInStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using quorvant::avcore::RingBufferInStream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the play time and the engine's read size.
    const int playTimeMs = data[0] * 20;
    const int readSize = 1 + data[1] * 16;
    data += 2;
    size -= 2;
    try {
        RingBufferInStream stream(data, int(size), playTimeMs);
        std::vector<uint8_t> buffer(static_cast<size_t>(readSize));
        for (int pass = 0; pass < 10000; ++pass) {
            size_t delivered = 0;
            for (int n; (n = stream.Read(buffer.data(), readSize)) > 0;) {
                if (n > readSize) std::abort();
                delivered += size_t(n);
            }
            if (delivered > size) std::abort();
            if (stream.Rewind() != 0) return 0;
        }
        std::abort();  // a play time of at most 5100 ms never needs this many passes
    } catch (const std::runtime_error&) {
    }
    return 0;
}
