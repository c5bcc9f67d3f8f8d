/*
 * Turns the plug-in's byte stream into 10 ms blocks of mono 16 kHz audio. Each read10ms() call
 * interpolates over src_ and calls refill() when it runs short; refill() parses the header on
 * first use, reads whole sample frames and mixes them down to mono. At the end of a pass the
 * stream is rewound and its header read again, and once that fails ended_ stays set and the rest
 * is silence.
 */
#include "voice/FilePlayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kv::mediakit::voice {
namespace {
uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
}  // namespace

FilePlayer::FilePlayer(InStream* stream, int format, float scaling, bool mixWithMic)
    : stream_(stream), format_(format), scaling_(scaling), mix_(mixWithMic) {}

size_t FilePlayer::readFully(uint8_t* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        const int n = stream_->Read(buf + done, int(len - done));
        // Zero and negative results both end the read, so callers see only a short count.
        if (n <= 0) break;
        done += size_t(std::min<int>(n, int(len - done)));
    }
    return done;
}

bool FilePlayer::readHeader() {
    // Set before parsing, so a bad header is not tried twice; refill() clears it after a rewind.
    headerDone_ = true;
    if (format_ == FILE_PCM_16KHZ) {
        rate_ = 16000;
        channels_ = 1;
        bytesPerSample_ = 2;
        return true;
    }
    uint8_t h[12];
    if (readFully(h, 12) != 12 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0)
        return false;
    bool haveFmt = false;
    for (int chunks = 0; chunks < 32; ++chunks) {
        uint8_t c[8];
        if (readFully(c, 8) != 8) return false;
        uint32_t size = le32(c + 4);
        // Leaves the stream at the first sample, and succeeds only if the format came first.
        if (std::memcmp(c, "data", 4) == 0) return haveFmt;
        if (std::memcmp(c, "fmt ", 4) == 0 && size >= 16 && size <= 64) {
            uint8_t f[64];
            if (readFully(f, size) != size) return false;
            channels_ = std::max<int>(1, le16(f + 2));
            rate_ = int(le32(f + 4));
            const int bits = le16(f + 14) ? le16(f + 14) : 16;
            bytesPerSample_ = bits / 8;
            if (rate_ < 4000 || rate_ > 96000 || (bytesPerSample_ != 1 && bytesPerSample_ != 2) ||
                channels_ > 8) {
                return false;
            }
            haveFmt = true;
            continue;
        }
        // Bounds the allocation below, since the size comes from the stream.
        if (size > (1u << 20)) return false;
        // Chunks are padded to even length: one of 5 bytes takes up 6.
        std::vector<uint8_t> skip(size + (size & 1));
        if (readFully(skip.data(), skip.size()) != skip.size()) return false;
    }
    return false;
}

bool FilePlayer::refill() {
    if (!headerDone_ && !readHeader()) return false;
    const size_t frameBytes = size_t(channels_ * bytesPerSample_);
    uint8_t buf[4096];
    // Rounded down to whole frames: with 6-byte frames, 4092 of the 4096 bytes are asked for.
    size_t n = readFully(buf, sizeof buf - sizeof buf % frameBytes);
    if (n == 0) {
        // End of one pass: the stream decides whether there is another.
        if (stream_->Rewind() != 0) return false;
        // A partial frame left from the last pass would shift every sample of the next.
        carry_.clear();
        headerDone_ = false;
        if (!readHeader()) return false;
        n = readFully(buf, sizeof buf - sizeof buf % frameBytes);
        if (n == 0) return false;
    }
    carry_.insert(carry_.end(), buf, buf + n);
    const size_t frames = carry_.size() / frameBytes;
    for (size_t i = 0; i < frames; ++i) {
        int sum = 0;
        for (int c = 0; c < channels_; ++c) {
            const uint8_t* p = carry_.data() + i * frameBytes + size_t(c * bytesPerSample_);
            // 8-bit samples are unsigned around 128, so 0 becomes -32768 and 255 becomes 32512.
            sum += bytesPerSample_ == 1 ? (int(p[0]) - 128) << 8 : int(int16_t(le16(p)));
        }
        src_.push_back(int16_t(sum / channels_));
    }
    carry_.erase(carry_.begin(), carry_.begin() + long(frames * frameBytes));
    return true;
}

bool FilePlayer::read10ms(int16_t* out) {
    for (int i = 0; i < 160; ++i) {
        size_t idx = size_t(pos_);
        // Interpolation needs the sample after idx as well, hence the + 1.
        while (!ended_ && idx + 1 >= src_.size()) {
            if (!refill()) ended_ = true;
        }
        if (idx + 1 >= src_.size()) {
            std::fill(out + i, out + 160, int16_t(0));
            break;
        }
        const double frac = pos_ - double(idx);
        const double v = (double(src_[idx]) * (1.0 - frac) + double(src_[idx + 1]) * frac) * scaling_;
        out[i] = int16_t(std::clamp(v, -32768.0, 32767.0));
        // An 8 kHz source advances 0.5 per output, so one block uses 80 source samples.
        pos_ += double(rate_) / 16000.0;
    }
    const size_t used = std::min(size_t(pos_), src_.size());
    src_.erase(src_.begin(), src_.begin() + long(used));
    // The fraction stays in pos_, so the next block continues without a jump.
    pos_ -= double(used);
    return !(ended_ && src_.size() <= 1);
}

}  // namespace kv::mediakit::voice
