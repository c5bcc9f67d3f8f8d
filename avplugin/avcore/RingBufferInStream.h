#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "GIPSVoiceEngine.h"

namespace quorvant::avcore {

// A WAV sound held in memory (sent by the page) that the voice engine plays once, or again and
// again for a given time. The bytes come from outside: every size and offset read from them is
// checked against the bytes present before use.
//
// Threads: constructed on the main thread; Read and Rewind then run on the engine's audio
// thread only, until the engine has been told to stop playing the stream.
class RingBufferInStream : public InStream {
  public:
    // Throws std::runtime_error "Unsupported sound file format (only WAV supported)" for bytes
    // that are no WAV image whose chunks lie within them, and "Invalid RIFF/WAVE header: ..."
    // for a format that gives no bytes per millisecond. `playTimeMs` 0 plays the sound once.
    RingBufferInStream(const void* data, int length, int playTimeMs);

    // Delivers the header bytes, then the samples, cut to the play time.
    int Read(void* buffer, int length) override;
    // 0 when another pass is due, -1 when the sound has played its time.
    int Rewind() override;

    int FileFormat() const { return m_fileFormat; }
    int BytesPerMs() const { return m_bytesPerMs; }
    int DurationMs() const { return m_durationMs; }
    int64_t SamplesStart() const { return m_samplesStart; }
    int64_t SampleBytes() const { return m_sampleBytes; }
    int64_t TotalMs() const { return m_totalMs.load(std::memory_order_relaxed); }

  private:
    void Parse();

    std::vector<uint8_t> m_bytes;
    int64_t m_samplesStart = 0;
    int64_t m_sampleBytes = 0;
    int64_t m_position = 0;
    int m_playTimeMs;
    // Time is counted from the bytes delivered, not read by read: reads shorter than a
    // millisecond's bytes would otherwise never add up to the play time.
    int64_t m_passBytes = 0;
    int64_t m_doneMs = 0;  // whole milliseconds of the passes before this one
    // Written on the audio thread, read by the main thread's tests and logs.
    std::atomic<int64_t> m_totalMs{0};
    int m_bytesPerMs = 0;
    int m_durationMs = 0;
    const int m_fileFormat = FILE_WAV;
};

}  // namespace quorvant::avcore
