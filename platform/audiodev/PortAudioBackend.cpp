/*
 * Lists PortAudio devices and opens them as mono 16-bit capture or playout streams. Each open
 * device owns one stream and one ring: PortAudio's callback moves samples between the two, while
 * the device's user reads or writes the ring's other end. The constructor starts the stream and
 * the destructor closes it. Both listings come back empty without /dev/snd, and the index they
 * report is what the open functions take.
 */
#include "PortAudioBackend.h"
#include "AudioRing.h"

#include <dlfcn.h>
#include <portaudio.h>
#include <sys/stat.h>

#include <mutex>
#include <stdexcept>

namespace kv::audiodev {
namespace {

// The JACK client library, which PortAudio brings in, makes two small blocks when it is loaded and
// never frees them. Unloaded with a plug-in, they would be lost at every load of it (a bridge
// reloads its plug-in on request); kept loaded for the rest of the process, they are made once.
[[maybe_unused]] const bool jackKeptLoaded =
    ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;

// Pa_Initialize/Pa_Terminate are process-wide and counted by PortAudio itself; one holder per
// open stream plus one for enumeration keeps them balanced.
class PaLibrary {
  public:
    PaLibrary() : ok_(Pa_Initialize() == paNoError) {}
    ~PaLibrary() {
        // PortAudio counts only successful initialisations, so a failed one must not take away
        // another holder's count.
        if (ok_) Pa_Terminate();
    }
    PaLibrary(const PaLibrary&) = delete;
    PaLibrary& operator=(const PaLibrary&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

bool hostHasSound() {
    struct stat st {};
    return ::stat("/dev/snd", &st) == 0;
}

// One-way mono stream joined to a ring. lib_ is built before the constructor body opens the stream
// and destroyed after the destructor body has closed it, so PortAudio stays initialised while the
// stream exists. If the constructor throws, the destructor does not run, but lib_ is still
// released.
class PaStreamBase {
  protected:
    PaStreamBase(int index, int rate, bool input)
        : ring_(size_t(rate)),  // one second of slack
          rate_(rate) {
        if (!lib_.ok()) throw std::runtime_error("PortAudio unavailable");
        PaStreamParameters p{};
        p.device = index;
        p.channelCount = 1;
        p.sampleFormat = paInt16;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (!info) throw std::runtime_error("no such PortAudio device");
        p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
        // The unused direction gets a null pointer, which makes the stream one-way. The callback
        // period is 10 ms: 480 frames at 48000 Hz, 441 at 44100.
        const PaError err = Pa_OpenStream(&stream_, input ? &p : nullptr, input ? nullptr : &p, rate,
                                          unsigned(rate / 100), paNoFlag, &PaStreamBase::callback, this);
        if (err != paNoError) throw std::runtime_error(Pa_GetErrorText(err));
        // Set before the stream starts, because the callback picks its direction from it.
        input_ = input;
        Pa_StartStream(stream_);
    }
    ~PaStreamBase() {
        if (stream_) {
            // Stopping and closing in the destructor body ends the callbacks before ring_ is
            // destroyed.
            Pa_StopStream(stream_);
            Pa_CloseStream(stream_);
        }
    }
    AudioRing<int16_t> ring_;

    // What the ring holds plus what PortAudio and the hardware hold, in ms.
    int bufferedMs() const {
        const PaStreamInfo* info = stream_ ? Pa_GetStreamInfo(stream_) : nullptr;
        const double latency = info ? (input_ ? info->inputLatency : info->outputLatency) : 0.0;
        // Mono, so one sample is one frame: 960 samples in the ring at 48000 Hz are 20 ms, and a
        // reported latency of 0.02 s adds 20 more, giving 40.
        return int(double(ring_.available()) * 1000.0 / rate_ + latency * 1000.0);
    }

  private:
    static int callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* self) {
        auto* s = static_cast<PaStreamBase*>(self);
        if (s->input_) {
            s->ring_.write(static_cast<const int16_t*>(in), frames);
        } else {
            auto* o = static_cast<int16_t*>(out);
            const size_t got = s->ring_.read(o, frames);
            // On an underrun the rest must still be filled, as PortAudio plays the whole buffer
            // whatever it holds.
            for (size_t i = got; i < frames; ++i) o[i] = 0;
        }
        return paContinue;
    }
    PaLibrary lib_;
    PaStream* stream_ = nullptr;
    bool input_ = false;
    int rate_;
};

class PaCapture final : public CaptureDevice, private PaStreamBase {
  public:
    PaCapture(int index, int rate) : PaStreamBase(index, rate, true) {}
    void read(int16_t* out, size_t count) override {
        const size_t got = ring_.read(out, count);
        for (size_t i = got; i < count; ++i) out[i] = 0;
    }
    int delayMs() const override { return bufferedMs(); }
};

class PaPlayout final : public PlayoutDevice, private PaStreamBase {
  public:
    PaPlayout(int index, int rate) : PaStreamBase(index, rate, false) {}
    void write(const int16_t* in, size_t count) override { ring_.write(in, count); }
    int delayMs() const override { return bufferedMs(); }
};

}  // namespace

std::vector<DeviceInfo> listPortAudioDevices(Direction direction) {
    std::vector<DeviceInfo> out;
    if (!hostHasSound()) return out;
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    // Declared after the lock, so it goes first and Pa_Terminate also runs under m. The info
    // pointers die with it, hence the copied names.
    PaLibrary lib;
    if (!lib.ok()) return out;
    const int n = Pa_GetDeviceCount();
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info) continue;
        const int ch = direction == Direction::Capture ? info->maxInputChannels : info->maxOutputChannels;
        if (ch <= 0) continue;
        std::string name = std::string(info->name ? info->name : "device").substr(0, 127);
        out.push_back({name, "pa-" + std::to_string(i), "pa:" + std::to_string(i), direction});
    }
    return out;
}

bool hostHasSoundCard() {
    return hostHasSound();
}

std::vector<PortAudioDevice> listPortAudioHardware(int& defaultInput, int& defaultOutput) {
    std::vector<PortAudioDevice> out;
    // Set before the early returns, so a caller sees -1 for both when there is no sound hardware
    // or PortAudio fails to start.
    defaultInput = defaultOutput = -1;
    if (!hostHasSound()) return out;
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    PaLibrary lib;
    if (!lib.ok()) return out;
    defaultInput = Pa_GetDefaultInputDevice();
    defaultOutput = Pa_GetDefaultOutputDevice();
    const int n = Pa_GetDeviceCount();
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info || (info->maxInputChannels <= 0 && info->maxOutputChannels <= 0)) continue;
        out.push_back({i, info->name ? info->name : "device", info->maxInputChannels, info->maxOutputChannels,
                       info->defaultSampleRate});
    }
    return out;
}

std::unique_ptr<CaptureDevice> openPortAudioCapture(int deviceIndex, int sampleRate) {
    return std::make_unique<PaCapture>(deviceIndex, sampleRate);
}

std::unique_ptr<PlayoutDevice> openPortAudioPlayout(int deviceIndex, int sampleRate) {
    return std::make_unique<PaPlayout>(deviceIndex, sampleRate);
}

}  // namespace kv::audiodev
