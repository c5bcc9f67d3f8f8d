#pragma once
// PCM WAV reading and writing for the virtual devices and the tests.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::audiodev {

struct WavFormat {
    int sampleRate = 0;
    int channels = 0;
    int bitsPerSample = 0;
};

// Parses a WAV image held in memory: 8-, 16-, 24- and 32-bit integer PCM, any channel count.
// Samples come back as mono 16-bit (channels averaged). Throws std::runtime_error on a bad image.
struct WavImage {
    WavFormat format;
    std::vector<int16_t> mono;
};
WavImage parseWav(const uint8_t* data, size_t length);
WavImage readWavFile(const std::string& path);

// Linear-interpolating resampler for mono 16-bit audio. Good enough for tones and speech
// fixtures; the engine itself only ever converts between 8 and 16 kHz with its own filter.
std::vector<int16_t> resample(const std::vector<int16_t>& in, int fromRate, int toRate);

// Writes 16-bit PCM; the header's sizes are completed when the file is closed, so a file that
// is still being written already has a valid header shape. An appending writer goes on after the
// samples of a file of the same format at `path`, and starts it anew when there is none.
class WavWriter {
  public:
    WavWriter(const std::string& path, int sampleRate, int channels, bool append = false);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void write(const int16_t* samples, size_t count);
    void close();
    uint64_t samplesWritten() const { return samples_; }

  private:
    void writeHeader();
    FILE* file_ = nullptr;
    int rate_;
    int channels_;
    uint64_t samples_ = 0;
};

void writeWavFile(const std::string& path, int sampleRate, const std::vector<int16_t>& mono);

}  // namespace kv::audiodev
