#pragma once
// Plays an InStream of the plug-in: a WAV image (header first, any PCM rate, looped through
// Rewind) or raw 16 kHz PCM. Runs on the audio thread with no engine lock held, because every
// Read and Rewind is a call into the plug-in.
#include "GIPSVoiceEngine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::mediakit::voice {

class FilePlayer {
  public:
    FilePlayer(InStream* stream, int format, float scaling, bool mixWithMic);

    // Fills 160 samples at 16 kHz; false once the sound has ended (the rest is silence).
    bool read10ms(int16_t* out);
    bool mixWithMic() const { return mix_; }
    bool ended() const { return ended_; }

  private:
    bool readHeader();
    size_t readFully(uint8_t* buf, size_t len);
    bool refill();

    InStream* stream_;  // borrowed: the plug-in keeps it until the play is stopped
    int format_;
    float scaling_;
    bool mix_;
    bool ended_ = false;
    bool headerDone_ = false;
    int rate_ = 16000, channels_ = 1, bytesPerSample_ = 2;
    std::vector<int16_t> src_;
    std::vector<uint8_t> carry_;
    double pos_ = 0.0;
};

}  // namespace kv::mediakit::voice
