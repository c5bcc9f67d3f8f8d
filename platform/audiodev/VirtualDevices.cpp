#include "AudioDevices.h"
#include "PortAudioBackend.h"
#include "WavFile.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

namespace kv::audiodev {
namespace {

class SilenceCapture final : public CaptureDevice {
  public:
    void read(int16_t* out, size_t count) override { std::fill(out, out + count, int16_t(0)); }
};

class ToneCapture final : public CaptureDevice {
  public:
    ToneCapture(double hz, double amplitude, int rate) : step_(2.0 * M_PI * hz / rate), amp_(amplitude) {}
    void read(int16_t* out, size_t count) override {
        for (size_t i = 0; i < count; ++i) {
            out[i] = int16_t(std::lround(amp_ * std::sin(phase_)));
            phase_ += step_;
            if (phase_ > 2.0 * M_PI) phase_ -= 2.0 * M_PI;
        }
    }

  private:
    double phase_ = 0.0;
    double step_;
    double amp_;
};

class FileCapture final : public CaptureDevice {
  public:
    FileCapture(const std::string& path, int rate) {
        WavImage img = readWavFile(path);
        samples_ = resample(img.mono, img.format.sampleRate, rate);
    }
    void read(int16_t* out, size_t count) override {
        for (size_t i = 0; i < count; ++i) {
            if (samples_.empty()) {
                out[i] = 0;
                continue;
            }
            out[i] = samples_[pos_];
            pos_ = (pos_ + 1) % samples_.size();
        }
    }

  private:
    std::vector<int16_t> samples_;
    size_t pos_ = 0;
};

class NullPlayout final : public PlayoutDevice {
  public:
    void write(const int16_t*, size_t) override {}
};

// A recording device keeps everything played to it while the process lives: the first opening
// in the process starts the file, a later one (the unit stopped and started again, the next leg on
// the device) goes on after what is there.
bool startedBefore(const std::string& path) {
    static std::mutex mutex;
    static std::set<std::string> started;
    std::lock_guard<std::mutex> lock(mutex);
    return !started.insert(path).second;
}

class FilePlayout final : public PlayoutDevice {
  public:
    FilePlayout(const std::string& path, int rate) : writer_(path, rate, 1, startedBefore(path)) {}
    void write(const int16_t* in, size_t count) override { writer_.write(in, count); }

  private:
    WavWriter writer_;
};

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

}  // namespace

std::unique_ptr<CaptureDevice> openCapture(const std::string& locator, int sampleRate) {
    if (locator == "silence") return std::make_unique<SilenceCapture>();
    if (locator.rfind("tone:", 0) == 0) {
        char* end = nullptr;
        const double hz = std::strtod(locator.c_str() + 5, &end);
        double amp = 8000.0;
        if (end && *end == ':') amp = std::strtod(end + 1, nullptr);
        if (!(hz > 0.0) || hz >= sampleRate / 2.0 || !(amp >= 0.0) || amp > 32767.0) {
            throw std::runtime_error("bad tone locator: " + locator);
        }
        return std::make_unique<ToneCapture>(hz, amp, sampleRate);
    }
    if (locator.rfind("file:", 0) == 0) return std::make_unique<FileCapture>(locator.substr(5), sampleRate);
    if (locator.rfind("pa:", 0) == 0) return openPortAudioCapture(std::atoi(locator.c_str() + 3), sampleRate);
    throw std::runtime_error("unknown capture device: " + locator);
}

std::unique_ptr<PlayoutDevice> openPlayout(const std::string& locator, int sampleRate) {
    if (locator == "null") return std::make_unique<NullPlayout>();
    if (locator.rfind("file:", 0) == 0) return std::make_unique<FilePlayout>(locator.substr(5), sampleRate);
    if (locator.rfind("pa:", 0) == 0) return openPortAudioPlayout(std::atoi(locator.c_str() + 3), sampleRate);
    throw std::runtime_error("unknown playout device: " + locator);
}

std::vector<DeviceInfo> listCaptureDevices() {
    std::vector<DeviceInfo> list{
        {"Default Input", "kv-default-input", envOr("KV_AUDIO_INPUT", "silence"), Direction::Capture},
        {"Test Tone 1 kHz", "kv-tone-1000", "tone:1000", Direction::Capture},
        {"Silence", "kv-silence", "silence", Direction::Capture},
    };
    for (auto& d : listPortAudioDevices(Direction::Capture)) list.push_back(std::move(d));
    return list;
}

std::vector<DeviceInfo> listPlayoutDevices() {
    std::vector<DeviceInfo> list{
        {"Default Output", "kv-default-output", envOr("KV_AUDIO_OUTPUT", "null"), Direction::Playout},
        {"Null Output", "kv-null", "null", Direction::Playout},
    };
    for (auto& d : listPortAudioDevices(Direction::Playout)) list.push_back(std::move(d));
    return list;
}

const DeviceInfo* findDevice(const std::vector<DeviceInfo>& list, const std::string& nameOrId) {
    for (const auto& d : list) {
        if (d.name == nameOrId || d.id == nameOrId) return &d;
    }
    return nullptr;
}

}  // namespace kv::audiodev
