// Cost of the devices' rate conversion per 20 ms of audio: a microphone's 44.1 or 48 kHz down to the
// channel's 8 kHz, and the channel's 8 kHz up to a speaker's 48 kHz.
#include "AnchorReporter.h"
#include "RateConverter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

void convert(benchmark::State& state, uint32_t from, uint32_t to) {
    kv::audiodev::RateConverter converter(from, to, 1);
    std::vector<int16_t> in(from / 50);
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(8000 * std::sin(0.13 * double(i)));
    std::vector<int16_t> out(to / 50);
    size_t pos = 0;
    kv::audiodev::RateConverter::InputProc const input = [&](uint32_t& frames, const int16_t*& data) {
        if (pos == in.size()) pos = 0;
        frames = std::min<uint32_t>(frames, uint32_t(in.size() - pos));
        data = in.data() + pos;
        pos += frames;
        return int32_t(0);
    };
    for (auto _ : state) {
        uint32_t frames = uint32_t(out.size());
        converter.fill(input, out.data(), frames);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("per 20 ms");
}

void Down44100To8000(benchmark::State& s) {
    convert(s, 44100, 8000);
}
void Down48000To8000(benchmark::State& s) {
    convert(s, 48000, 8000);
}
void Up8000To48000(benchmark::State& s) {
    convert(s, 8000, 48000);
}

BENCHMARK(Down44100To8000);
BENCHMARK(Down48000To8000);
BENCHMARK(Up8000To48000);

}  // namespace

int main(int argc, char** argv) {
    return kvbench::RunWithVerdicts(argc, argv, [](const kvbench::AnchorReporter& reporter) {
        const char* const why =
            "the converter is speexdsp's resampler behind the devices' pull interface; "
            "no other converter of the kind is built here";
        reporter.alone("rate conversion 44100 to 8000 Hz, per 20 ms", "Down44100To8000", why);
        reporter.alone("rate conversion 48000 to 8000 Hz, per 20 ms", "Down48000To8000", why);
        reporter.alone("rate conversion 8000 to 48000 Hz, per 20 ms", "Up8000To48000", why);
    });
}
