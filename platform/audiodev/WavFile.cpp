/*
 * Reads WAV images into mono 16-bit samples, changes their rate, and writes 16-bit files. Numbers
 * are put together and taken apart byte by byte in little-endian order, so the host's byte order
 * does not matter. Reading walks the chunks up to the sample data and then averages each frame.
 * Writing puts down a 44-byte header first, adds samples behind it, and goes back on closing to
 * fill in the final sizes.
 */
#include "WavFile.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kv::audiodev {
namespace {

uint32_t le32(const uint8_t* p) {
    // The top byte is widened to unsigned first; as a plain int, a value of 128 or more would be
    // shifted into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Brings a sample of any accepted width to the 16-bit range. 8-bit WAV is unsigned around 128, so
// 255 becomes 32512 and 0 becomes -32768. Wider samples keep their upper 16 bits: 24-bit 0x123456
// is placed as 0x12345600, which puts its sign in bit 31, and shifted down to 0x1234. The default
// case is 32-bit, as parseWav refuses other widths beforehand.
int32_t sampleAt(const uint8_t* p, int bits) {
    switch (bits) {
        case 8:
            return (int32_t(p[0]) - 128) << 8;
        case 16:
            return int16_t(le16(p));
        case 24:
            return int32_t((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) >> 16;
        default:
            return int32_t(le32(p)) >> 16;
    }
}

}  // namespace

WavImage parseWav(const uint8_t* data, size_t length) {
    if (length < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
        throw std::runtime_error("not a RIFF/WAVE image");
    }
    WavImage img;
    const uint8_t* samples = nullptr;
    size_t sampleBytes = 0;
    size_t pos = 12;
    while (pos + 8 <= length) {
        const uint32_t size = le32(data + pos + 4);
        const uint8_t* body = data + pos + 8;
        const size_t avail = length - pos - 8;
        if (std::memcmp(data + pos, "fmt ", 4) == 0 && avail >= 16) {
            const uint16_t tag = le16(body);
            if (tag != 1 && tag != 0xFFFE) throw std::runtime_error("WAV is not integer PCM");
            img.format.channels = le16(body + 2);
            img.format.sampleRate = int(le32(body + 4));
            img.format.bitsPerSample = le16(body + 14);
        } else if (std::memcmp(data + pos, "data", 4) == 0) {
            samples = body;
            // A declared size that runs past the image is cut to the bytes present, so a file with
            // a lost tail still gives its samples.
            sampleBytes = size < avail ? size : avail;
            // The walk ends here, so the format chunk has to come before the data; otherwise the
            // format is still zero and is refused below.
            break;
        }
        // Chunks are padded to an even length: a body of 3 bytes moves on by 8 + 3 + 1 = 12.
        pos += 8 + size + (size & 1);
    }
    const auto& f = img.format;
    if (f.channels <= 0 || f.sampleRate <= 0 ||
        (f.bitsPerSample != 8 && f.bitsPerSample != 16 && f.bitsPerSample != 24 && f.bitsPerSample != 32)) {
        throw std::runtime_error("unsupported WAV format");
    }
    if (!samples) throw std::runtime_error("WAV without data chunk");
    const size_t frameBytes = size_t(f.channels) * size_t(f.bitsPerSample / 8);
    // The division drops an incomplete last frame.
    const size_t frames = sampleBytes / frameBytes;
    img.mono.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        int64_t sum = 0;
        for (int c = 0; c < f.channels; ++c) {
            sum +=
                sampleAt(samples + i * frameBytes + size_t(c) * size_t(f.bitsPerSample / 8), f.bitsPerSample);
        }
        img.mono[i] = int16_t(sum / f.channels);
    }
    return img;
}

WavImage readWavFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseWav(bytes.data(), bytes.size());
}

std::vector<int16_t> resample(const std::vector<int16_t>& in, int fromRate, int toRate) {
    if (fromRate == toRate || in.empty()) return in;
    // The product is taken in 64 bits, since a long file times its rate overflows 32. 8000 samples
    // from 8000 to 16000 Hz give 16000.
    const size_t outLen = size_t((uint64_t(in.size()) * uint64_t(toRate)) / uint64_t(fromRate));
    std::vector<int16_t> out(outLen);
    const double step = double(fromRate) / double(toRate);
    for (size_t i = 0; i < outLen; ++i) {
        const double x = double(i) * step;
        const size_t i0 = size_t(x);
        // The last input sample has no right neighbour and is paired with itself. Doubling 8000
        // samples ends at x = 7999.5, which would otherwise read index 8000.
        const size_t i1 = i0 + 1 < in.size() ? i0 + 1 : i0;
        const double frac = x - double(i0);
        out[i] = int16_t(std::lround(double(in[i0]) * (1.0 - frac) + double(in[i1]) * frac));
    }
    return out;
}

WavWriter::WavWriter(const std::string& path, int sampleRate, int channels, bool append)
    : rate_(sampleRate), channels_(channels) {
    // "r+b" neither creates nor empties the file, so its contents survive until the header has
    // been compared. A missing file or a header of another layout or format falls through to a
    // fresh start below.
    if (append && (file_ = std::fopen(path.c_str(), "r+b")) != nullptr) {
        uint8_t h[44];
        const bool same = std::fread(h, 1, sizeof h, file_) == sizeof h && std::memcmp(h, "RIFF", 4) == 0 &&
                          std::memcmp(h + 8, "WAVEfmt ", 8) == 0 && std::memcmp(h + 36, "data", 4) == 0 &&
                          le16(h + 22) == channels && le32(h + 24) == uint32_t(sampleRate) &&
                          le16(h + 34) == 16;
        if (same && std::fseek(file_, 0, SEEK_END) == 0) {
            // What is there counts, whatever the header said: a writer that did not close left it short.
            const long end = std::ftell(file_);
            // A mono file of 1645 bytes counts as 800 samples; the seek then goes to byte 1644, so
            // the odd half sample is overwritten.
            samples_ = end > 44 ? uint64_t(end - 44) / uint64_t(2 * channels) : 0;
            std::fseek(file_, long(44 + samples_ * 2 * uint64_t(channels)), SEEK_SET);
            return;
        }
        std::fclose(file_);
        file_ = nullptr;
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    // The sizes are still zero here; this call reserves the 44 bytes so that samples land behind
    // them.
    writeHeader();
}

WavWriter::~WavWriter() {
    close();
}

void WavWriter::write(const int16_t* samples, size_t count) {
    // Writing after close() is quietly ignored.
    if (!file_ || count == 0) return;
    uint8_t buf[2 * 512];
    size_t done = 0;
    while (done < count) {
        // Samples go out through a small stack buffer: 1200 of them as 512, 512 and 176.
        const size_t n = count - done < 512 ? count - done : 512;
        for (size_t i = 0; i < n; ++i) put16(buf + 2 * i, uint16_t(samples[done + i]));
        std::fwrite(buf, 2, n, file_);
        done += n;
    }
    samples_ += count;
}

void WavWriter::writeHeader() {
    uint8_t h[44];
    const uint32_t dataBytes = uint32_t(samples_ * 2);
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data.
    put32(h + 4, 36 + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, uint16_t(channels_));
    put32(h + 24, uint32_t(rate_));
    put32(h + 28, uint32_t(rate_ * channels_ * 2));
    put16(h + 32, uint16_t(channels_ * 2));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file_);
    // Back to the end, so that the next write follows the samples instead of overwriting them.
    std::fseek(file_, 0, SEEK_END);
}

void WavWriter::close() {
    // Makes a second call harmless, which the destructor needs after an explicit close().
    if (!file_) return;
    writeHeader();
    std::fclose(file_);
    file_ = nullptr;
}

void writeWavFile(const std::string& path, int sampleRate, const std::vector<int16_t>& mono) {
    // The writer's destructor completes the header, so the file is finished when this returns.
    WavWriter w(path, sampleRate, 1);
    w.write(mono.data(), mono.size());
}

}  // namespace kv::audiodev
