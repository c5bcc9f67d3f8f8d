#include "ListenerSounds.h"

#include "VoicedSpeech.h"

#include "WavFile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace kvlistener {

namespace fs = std::filesystem;

// Speech at `rate` as the sending microphone hears it: espeak-ng's male and female voices and
// sustained vowels, a pause between, a hiss of about -60 dBFS under all of it.
std::vector<int16_t> MakeSpeech(fs::path const& dir, unsigned rate, double secondsPerVoice) {
    struct Part {
        const char* voice;
        const char* speed;
        const char* text;
    };
    std::vector<Part> const parts = {
        {"en+m3", "160",
         "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. It is easy "
         "to tell the depth of a well. These days a chicken leg is a rare dish. Rice is often served in "
         "round bowls. The juice of lemons makes fine punch. The box was thrown beside the parked truck. "
         "The hogs were fed chopped corn and garbage. Four hours of steady work faced us. A large size in "
         "stockings is hard to sell."},
        {"en+f3", "160",
         "The boy was there when the sun rose. A rod is used to catch pink salmon. The source of the huge "
         "river is the clear spring. Kick the ball straight and follow through. Help the woman get back to "
         "her feet. A pot of tea helps to pass the evening. Smoky fires lack flame and heat. The soft "
         "cushion broke his fall. The salt breeze came across from the sea. The girl at the booth "
         "sold fifty bonds."},
        {"en+m3", "80", "[[A::::::::::]] [[i::::::::::]] [[u::::::::::]] [[o::::::::::]]"},
        {"en+f3", "80", "[[A::::::::::]] [[i::::::::::]] [[u::::::::::]] [[E::::::::::]]"},
    };
    std::vector<int16_t> speech;
    std::mt19937 random(11);
    std::normal_distribution<double> hiss(0, 20);
    for (size_t i = 0; i < parts.size(); ++i) {
        fs::path const wav = dir / ("voice" + std::to_string(i) + ".wav");
        std::string const command = std::string("espeak-ng -v ") + parts[i].voice + " -s " + parts[i].speed +
                                    " -w '" + wav.string() + "' '" + parts[i].text + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng failed: " + command);
        auto const image = kv::audiodev::readWavFile(wav.string());
        auto voice = kv::audiodev::resample(image.mono, image.format.sampleRate, int(rate));
        // Whole voices for the sentences, up to the length asked for.
        size_t const most = size_t(secondsPerVoice * rate);
        if (i < 2 && voice.size() > most) voice.resize(most);
        int peak = 1;
        for (int16_t s : voice) peak = std::max(peak, std::abs(int(s)));
        for (int16_t s : voice) speech.push_back(int16_t(double(s) * 16000 / peak));
        speech.resize(speech.size() + rate * 3 / 10, 0);
    }
    for (int16_t& s : speech) s = int16_t(std::clamp(double(s) + hiss(random), -32768.0, 32767.0));
    return speech;
}

// `n` samples of music at `rate`, as on hold: three voices of a chord with their overtones, a new
// chord every 300 ms, never a pause; a hiss under it keeps every stretch of it unique.
std::vector<int16_t> MakeMusic(unsigned rate, size_t n) {
    return kv::testsupport::chordMusic(rate, n, 3);
}

}  // namespace kvlistener
