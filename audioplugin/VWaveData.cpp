#include "VWaveData.h"

#include "VByteOrder.h"
#include "ZTString.h"

#include <algorithm>
#include <climits>
#include <cstring>

ZTStringConst const VWaveData::ID{"VWaveData"};
ZTErrorConst const VWaveData::WaveFileFormatError{"WAVE file format error"};
static ZTErrorRegistrar const waveErrors{&VWaveData::WaveFileFormatError};

namespace {

enum class Encoding { plain, muLaw, signed8, bigEndian16 };

struct Found {
    unsigned long offset = 0;
    unsigned long length = 0;
    ZTWaveDescr format{16, 1, 8000};
    Encoding encoding = Encoding::plain;
};

// The body of the first chunk with this id. Sizes are compared in 64 bits so that a forged size
// cannot wrap past the end of the bytes, and odd-sized chunks are followed by their pad byte.
bool findChunk(ZBData const& file, char const* id, unsigned long& offset, unsigned long& size) {
    uint64_t const length = file.length;
    uint64_t at = 12;
    while (at + 8 <= length) {
        unsigned char const* header = file.bytes + at;
        uint64_t const body = le32(header + 4);
        if (at + 8 + body > length) return false;
        if (std::memcmp(header, id, 4) == 0) {
            offset = static_cast<unsigned long>(at + 8);
            size = static_cast<unsigned long>(body);
            return true;
        }
        at += 8 + body + (body & 1);
    }
    return false;
}

bool readRIFF(ZBData const& file, Found& found) {
    if (!findChunk(file, "data", found.offset, found.length)) return false;
    unsigned long fmt = 0, fmtSize = 0;
    if (!findChunk(file, "fmt ", fmt, fmtSize) || fmtSize < 16) return false;
    unsigned char const* f = file.bytes + fmt;
    if (le16(f) != 1) return false;  // PCM only: float and extensible forms are refused
    found.format.channels = le16(f + 2);
    found.format.sampleRate = le32(f + 4);
    found.format.bitsPerSample = le16(f + 14);
    return true;
}

bool readSND(ZBData const& file, Found& found) {
    if (file.length < 24) return false;
    unsigned char const* h = file.bytes;
    uint64_t const length = file.length;
    uint64_t const offset = be32(h + 4);
    uint64_t size = be32(h + 8);
    if (offset < 24 || offset >= length) return false;
    if (size == 0xFFFFFFFFu)
        size = length - offset;
    else if (offset + size > length)
        return false;
    switch (be32(h + 12)) {
        case 1:
            found.encoding = Encoding::muLaw;
            found.format.bitsPerSample = 8;
            break;
        case 2:
            found.encoding = Encoding::signed8;
            found.format.bitsPerSample = 8;
            break;
        case 3:
            found.encoding = Encoding::bigEndian16;
            found.format.bitsPerSample = 16;
            break;
        default:
            return false;
    }
    found.format.sampleRate = be32(h + 16);
    found.format.channels = static_cast<uint16_t>(be32(h + 20) & 0xFFFF);
    found.offset = static_cast<unsigned long>(offset);
    found.length = static_cast<unsigned long>(size);
    return true;
}

bool formatAcceptable(ZTWaveDescr const& f) {
    if (f.bitsPerSample < 5 || f.bitsPerSample > 256) return false;
    if (f.channels < 1 || f.channels > 15) return false;
    if (f.sampleRate < 10 || f.sampleRate > 9999999) return false;
    if (f.frameSize() == 0) return false;
    // Wider samples are kept as their two most significant bytes; a width that is not whole bytes
    // cannot be taken apart that way.
    return f.bitsPerSample <= 16 || f.bitsPerSample % 8 == 0;
}

// G.711 mu-law expansion (ITU-T G.711), kept as the top byte in unsigned 8-bit form.
unsigned char muLawTo8(unsigned char code) {
    int const a = ((~code & 0x0F) * 8 + 132) << (((code >> 4) & 7) ^ 7);
    int const value = (code & 0x80) ? a - 132 : 132 - a;
    return static_cast<unsigned char>((value >> 8) + 128);
}

uint64_t clamp32(uint64_t v) {
    return std::min<uint64_t>(v, UINT32_MAX);
}

}  // namespace

VWaveData::VWaveData(unsigned char const* samples, unsigned long count, ZTWaveDescr const& f)
    : ZTData(samples, count, doCopy),
      bitsPerSample(f.bitsPerSample),
      channels(f.channels),
      rate(f.sampleRate) {}

ZTString const* VWaveData::classID() const {
    return ID;
}

VWaveData* VWaveData::readFromFile(ZBData const* file, ZTString const*& error) {
    error = WaveFileFormatError;
    if (!file || !file->bytes || file->length <= 11) return nullptr;
    Found found;
    bool ok = false;
    if (std::memcmp(file->bytes, "RIFF", 4) == 0)
        ok = readRIFF(*file, found);
    else if (std::memcmp(file->bytes, ".snd", 4) == 0)
        ok = readSND(*file, found);
    if (!ok || !formatAcceptable(found.format)) return nullptr;

    auto* sound = new VWaveData(file->bytes + found.offset, found.length, found.format);
    unsigned char* d = sound->bytes;
    unsigned long n = sound->length;
    switch (found.encoding) {
        case Encoding::muLaw:
            for (unsigned long i = 0; i < n; ++i) d[i] = muLawTo8(d[i]);
            break;
        case Encoding::signed8:
            for (unsigned long i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(d[i] + 128);
            break;
        case Encoding::bigEndian16:
            for (unsigned long i = 0; i + 1 < n; i += 2) std::swap(d[i], d[i + 1]);
            break;
        case Encoding::plain:
            break;
    }
    if (sound->bitsPerSample > 16) {
        // 24- and 32-bit PCM keep their two most significant bytes: the rest of the system reads the
        // first two bytes of a sample, which for these widths are the least significant ones.
        unsigned const width = sound->bitsPerSample / 8u;
        unsigned long const samples = n / width;
        for (unsigned long i = 0; i < samples; ++i) {
            d[2 * i] = d[i * width + width - 2];
            d[2 * i + 1] = d[i * width + width - 1];
        }
        sound->length = static_cast<uint32_t>(samples * 2);
        sound->bitsPerSample = 16;
    }
    sound->playableLength = sound->length - sound->length % sound->frameBytes();
    error = nullptr;
    return sound;
}

uint64_t VWaveData::bytesFor(int64_t ms) const {
    if (ms <= 0) return 0;
    // Whole frames, at least one: counted per 10 ms, a rate below 100 frames a second rounded every
    // step to nothing and a sound played once never ended.
    uint64_t const frames = uint64_t(ms) * rate / 1000;
    return std::max<uint64_t>(frames, 1) * frameBytes();
}

int VWaveData::msOf(uint64_t n) const {
    unsigned const frame = frameBytes();
    if (!frame) return 0;
    uint64_t const perMs = std::max<uint64_t>(1, rate / 100);
    return static_cast<int>(std::min<uint64_t>(n / frame / perMs * 10, INT_MAX));
}

void VWaveData::setLoopMSecs(int ms) {
    if (ms <= 0) {
        loop = ms;
        return;
    }
    uint64_t want = bytesFor(ms);
    if (frameBytes()) want -= want % frameBytes();
    if (want > playableLength) {
        loop = static_cast<int32_t>(std::min<uint64_t>(want - playableLength, INT32_MAX));
    } else {
        playableLength = static_cast<uint32_t>(want);
        loop = 0;
    }
}

int VWaveData::getLoopMSecs() const {
    return loop > 0 ? msOf(uint64_t(loop)) : 0;
}

void VWaveData::setPositionMSecs(int ms) {
    if (playableLength == 0 || loop < 0) return;
    uint64_t const p = bytesFor(ms);
    if (p < uint64_t(playableLength) + uint64_t(loop)) {
        int64_t const passes = int64_t(p / playableLength);
        int64_t remaining = int64_t(loop) - int64_t(playableLength) * passes;
        uint32_t const oldLength = playableLength;
        if (remaining < 0) {
            playableLength = static_cast<uint32_t>(int64_t(playableLength) + remaining);
            remaining = 0;
        }
        loop = static_cast<int32_t>(remaining);
        position = static_cast<uint32_t>(p % oldLength);
    } else {
        loop = 0;
        position = playableLength;
    }
}

int VWaveData::getPositionMSecs() const {
    return msOf(position);
}

int VWaveData::getRPositionMSecs() const {
    return position < playableLength ? msOf(playableLength - position) : 0;
}

unsigned long VWaveData::readWave(unsigned char* out, unsigned long size, unsigned ms,
                                  ZTWaveDescr const& f) const {
    if (stop || (position >= playableLength && loop == 0) || playableLength == 0 || !usableBits()) return 0;
    uint64_t const per10ms = uint64_t(f.bitsPerSample / 8u) * f.channels * f.sampleRate / 100;
    unsigned long const want =
        static_cast<unsigned long>(std::min<uint64_t>(size, uint64_t(ms) * per10ms / 10));
    ZTWaveDescr const own = format();
    unsigned long room = want;
    if (position < playableLength) f.convertFrom(bytes + position, playableLength - position, own, out, room);
    // A sound shorter than the step runs through as many passes as its loop has left, not just one.
    uint64_t budget = loop < 0 ? UINT64_MAX : uint64_t(loop);
    while (room && budget) {
        unsigned long const before = room;
        uint32_t const again = static_cast<uint32_t>(std::min<uint64_t>(budget, playableLength));
        f.convertFrom(bytes, again, own, out + (want - room), room);
        if (room == before) break;
        budget -= again;
    }
    if (room) std::memset(out + (want - room), f.bitsPerSample <= 8 ? 128 : 0, room);
    return want;
}

bool VWaveData::advancePosition(unsigned ms) {
    if (playableLength == 0 || !usableBits() || stop) return false;
    uint64_t const ahead = uint64_t(position) + bytesFor(ms);
    if (ahead < playableLength) {
        position = static_cast<uint32_t>(ahead);
        return true;
    }
    if (loop == 0) {
        position = static_cast<uint32_t>(clamp32(ahead));
        return false;
    }
    position = static_cast<uint32_t>(ahead % playableLength);
    if (loop < 0) return true;
    // A step can wrap more than once when the sound is shorter than the step; every whole pass
    // wrapped over spends the loop, or a short sound would play many times longer than asked.
    uint64_t const passes = ahead / playableLength;
    int64_t const left = int64_t(loop) - int64_t(passes - 1) * int64_t(playableLength);
    if (left <= 0) {
        loop = 0;
        position = playableLength;
        return false;
    }
    if (uint64_t(left) < playableLength) {
        playableLength = static_cast<uint32_t>(left);  // the last, partial pass
        loop = 0;
    } else {
        loop = static_cast<int32_t>(left - int64_t(playableLength));
    }
    return true;
}

bool VWaveData::aboutToComplete(unsigned ms) const {
    if (loop < 0) return false;
    return stop || uint64_t(position) + bytesFor(ms) >= uint64_t(playableLength) + uint64_t(loop);
}
