#include "RingBufferInStream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quorvant::avcore {

namespace {

const char* const kUnsupported = "Unsupported sound file format (only WAV supported)";
const char* const kNoRate =
    "Invalid RIFF/WAVE header: SamplesPerSec is zero or channels is zero or BitPerSample is "
    "zero. Waveform can't be played";

uint32_t le16(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8;
}
uint32_t le32(const uint8_t* at) {
    return le16(at) | le16(at + 2) << 16;
}

// Offset of the first `tag` at or after `from` whose `need` bytes (tag included) all lie within
// the image; -1 when there is none.
int64_t findTag(const std::vector<uint8_t>& bytes, const char* tag, size_t from, size_t need) {
    if (bytes.size() < need) return -1;
    for (size_t at = from; at + need <= bytes.size(); ++at) {
        if (std::memcmp(bytes.data() + at, tag, 4) == 0) return int64_t(at);
    }
    // A tag so close to the end that its fields are cut off is no tag we can use; a tag that is
    // found only that way makes the image unreadable rather than silently different.
    for (size_t at = std::max(from, bytes.size() - need + 1); at + 4 <= bytes.size(); ++at) {
        if (std::memcmp(bytes.data() + at, tag, 4) == 0) throw std::runtime_error(kUnsupported);
    }
    return -1;
}

}  // namespace

RingBufferInStream::RingBufferInStream(const void* data, int length, int playTimeMs)
    : m_playTimeMs(std::max(playTimeMs, 0)) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (p == nullptr || length < 44 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        throw std::runtime_error(kUnsupported);
    m_bytes.assign(p, p + length);
    Parse();
}

void RingBufferInStream::Parse() {
    // "fmt " chunk: tag, size, format, channels, rate, byte rate, block align, bits.
    const int64_t fmt = findTag(m_bytes, "fmt ", 4, 24);
    uint32_t channels = 0, rate = 0, bits = 0;
    if (fmt >= 0) {
        const uint8_t* f = m_bytes.data() + fmt;
        channels = le16(f + 10);
        rate = le32(f + 12);
        bits = le16(f + 22);
    }
    if (channels == 0) channels = 1;
    if (bits == 0) bits = 16;

    const int64_t tag = findTag(m_bytes, "data", 36, 8);
    if (tag >= 0) {
        m_sampleBytes = le32(m_bytes.data() + tag + 4);
        m_samplesStart = tag + 8;
        if (m_sampleBytes > int64_t(m_bytes.size()) - m_samplesStart) throw std::runtime_error(kUnsupported);
    } else {
        // Without a data chunk everything is header and there is nothing to play.
        m_samplesStart = int64_t(m_bytes.size());
        m_sampleBytes = 0;
    }

    const int64_t perMs = int64_t(channels) * int64_t(rate / 1000) * int64_t(bits / 8);
    if (perMs == 0) throw std::runtime_error(kNoRate);
    if (perMs > std::numeric_limits<int>::max()) throw std::runtime_error(kUnsupported);
    m_bytesPerMs = int(perMs);
    m_durationMs = int(m_sampleBytes / perMs);
}

int RingBufferInStream::Read(void* buffer, int length) {
    const int64_t end = m_samplesStart + m_sampleBytes;
    if (buffer == nullptr || length <= 0 || m_position >= end) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    if (m_position < m_samplesStart) {
        const int64_t n = std::min<int64_t>(length, m_samplesStart - m_position);
        std::memcpy(out, m_bytes.data() + m_position, size_t(n));
        m_position += n;
        return int(n);
    }

    int64_t n = std::min<int64_t>(length, end - m_position);
    if (m_playTimeMs > 0) {
        if (m_playTimeMs < m_durationMs) {
            // Only the first pass plays, cut at the play time.
            const int64_t allowed = int64_t(m_bytesPerMs) * m_playTimeMs - m_passBytes;
            n = std::min(n, allowed);
        } else if (TotalMs() >= m_playTimeMs && m_passBytes == 0) {
            // A longer play time repeats whole passes: a pass that has begun plays to its end.
            return 0;
        }
    }
    if (n <= 0) return 0;
    std::memcpy(out, m_bytes.data() + m_position, size_t(n));
    m_passBytes += n;
    m_totalMs.store(m_doneMs + m_passBytes / m_bytesPerMs, std::memory_order_relaxed);
    m_position += n;
    return int(n);
}

int RingBufferInStream::Rewind() {
    // A sound shorter than a millisecond never adds to the total: another pass would follow
    // forever.
    if (m_playTimeMs == 0 || m_durationMs == 0 || TotalMs() >= m_playTimeMs) return -1;
    m_doneMs += m_passBytes / m_bytesPerMs;
    m_position = 0;
    m_passBytes = 0;
    return 0;
}

}  // namespace quorvant::avcore
