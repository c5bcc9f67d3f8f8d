// The sounds the end-to-end loss bench sends: speech from espeak-ng and music as on hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kvlistener {

// Speech at `rate` as the sending microphone hears it: espeak-ng's male and female voices and
// sustained vowels, a pause between, a hiss of about -60 dBFS under all of it.
std::vector<int16_t> MakeSpeech(std::filesystem::path const& dir, unsigned rate, double secondsPerVoice);

// `n` samples of music at `rate`, as on hold: three voices of a chord with their overtones, a new
// chord every 300 ms, never a pause; a hiss under it keeps every stretch of it unique.
std::vector<int16_t> MakeMusic(unsigned rate, size_t n);

}  // namespace kvlistener
