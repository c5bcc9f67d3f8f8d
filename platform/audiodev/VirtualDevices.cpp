/*
 * Turns a locator text such as "silence", "tone:440", "file:x.wav" or "pa:3" into an open capture
 * or playout device, and lists the devices to choose from. Opening matches the prefix and hands
 * the rest to a device class here or to PortAudio; an unknown locator or a bad tone ends in
 * std::runtime_error. The settings check goes through the same opening code and keeps the
 * exception's text as its answer, except for playout files, which it examines without opening. The
 * one state shared between devices is the set of recording paths already started in this process.
 */
#include "AudioDevices.h"
#include "PortAudioBackend.h"
#include "WavFile.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace kv::audiodev {
namespace {

// The rate the engines open the default devices at; a tone must lie below half of it.
constexpr int kCheckRate = 16000;

class SilenceCapture final : public CaptureDevice {
  public:
    void read(int16_t* out, size_t count) override { std::fill(out, out + count, int16_t(0)); }
};

// The phase is kept from one read to the next, so the sine runs on unbroken whatever block sizes
// the caller asks for. The step is radians per sample: 440 Hz at 16000 gives about 0.173.
class ToneCapture final : public CaptureDevice {
  public:
    ToneCapture(double hz, double amplitude, int rate) : step_(2.0 * M_PI * hz / rate), amp_(amplitude) {}
    void read(int16_t* out, size_t count) override {
        for (size_t i = 0; i < count; ++i) {
            out[i] = int16_t(std::lround(amp_ * std::sin(phase_)));
            phase_ += step_;
            // Keeps the phase small, for a sine of an ever growing number loses precision. One
            // subtraction is enough because readTone holds the frequency below half the rate, so a
            // step is less than pi.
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
    // The whole file is read and converted here, so a missing or bad file fails at opening and
    // read() touches no disk.
    FileCapture(const std::string& path, int rate) {
        WavImage img = readWavFile(path);
        samples_ = resample(img.mono, img.format.sampleRate, rate);
    }
    void read(int16_t* out, size_t count) override {
        for (size_t i = 0; i < count; ++i) {
            // A file without samples plays as silence; the test also keeps the modulo below from
            // dividing by zero.
            if (samples_.empty()) {
                out[i] = 0;
                continue;
            }
            out[i] = samples_[pos_];
            // The file repeats without end: with three samples the positions go 0, 1, 2, 0.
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
    // insert() reports true for a new path, so the first call answers false and later ones true.
    // The call itself marks the path, so it belongs to a real opening and not to a check.
    return !started.insert(path).second;
}

class FilePlayout final : public PlayoutDevice {
  public:
    FilePlayout(const std::string& path, int rate) : writer_(path, rate, 1, startedBefore(path)) {}
    void write(const int16_t* in, size_t count) override { writer_.write(in, count); }

  private:
    WavWriter writer_;
};

struct ToneSpec {
    double hz = 0.0;
    double amplitude = 8000.0;
};

// A whole number text, or nothing: "440x" and "" are no frequency.
bool readNumber(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so only an end on the terminator means
    // that the whole text was a number. Texts such as "inf" and "nan" do parse and are turned away
    // by isfinite.
    return end && *end == '\0' && std::isfinite(value);
}

// "HZ[:AMPLITUDE]"; what is wrong with a text that is no tone is said in the user's terms, for it
// comes from a setting the user typed.
ToneSpec readTone(const std::string& text, int sampleRate) {
    const size_t colon = text.find(':');
    // Without a colon the length is npos and the whole text is the frequency; the amplitude then
    // stays at its default.
    const std::string hz = text.substr(0, colon);
    ToneSpec tone;
    const double nyquist = sampleRate / 2.0;
    if (!readNumber(hz, tone.hz)) {
        throw std::runtime_error("bad tone: the frequency \"" + hz +
                                 "\" is not a number (tone:HZ[:AMPLITUDE])");
    }
    // Half the rate itself is refused too: its step would be exactly pi, and a sine starting at
    // phase 0 would be sampled only where it crosses zero.
    if (!(tone.hz > 0.0) || tone.hz >= nyquist) {
        throw std::runtime_error("bad tone: the frequency " + hz + " Hz is not above 0 and below " +
                                 std::to_string(int(nyquist)) + " Hz");
    }
    if (colon != std::string::npos) {
        const std::string amplitude = text.substr(colon + 1);
        // The upper limit keeps each sine sample within int16_t. "440:" is refused as well, since
        // the empty amplitude is no number.
        if (!readNumber(amplitude, tone.amplitude) || tone.amplitude < 0.0 || tone.amplitude > 32767.0) {
            throw std::runtime_error("bad tone: the amplitude \"" + amplitude +
                                     "\" is not a number from 0 to 32767");
        }
    }
    return tone;
}

// Whether a recording could be written at `path`, without making or changing the file: the
// setting is checked before anything is recorded, and a file that exists keeps what it holds.
std::string playoutFileProblem(const std::string& path) {
    if (path.empty()) return "the file name is empty";
    if (::access(path.c_str(), F_OK) == 0) {
        if (::access(path.c_str(), W_OK) != 0) return "cannot write " + path + ": " + std::strerror(errno);
        return "";
    }
    const size_t slash = path.rfind('/');
    // "out.wav" gives ".", "/out.wav" gives "/" and "/a/out.wav" gives "/a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // Making a new entry in a folder takes both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "cannot create " + path + ": " + std::strerror(errno);
    }
    return "";
}

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable set to an empty text counts as unset.
    return v && *v ? v : fallback;
}

}  // namespace

std::unique_ptr<CaptureDevice> openCapture(const std::string& locator, int sampleRate) {
    if (locator == "silence") return std::make_unique<SilenceCapture>();
    // rfind from position 0 can match only at the start, which makes it a prefix test that does
    // not scan the rest.
    if (locator.rfind("tone:", 0) == 0) {
        const ToneSpec tone = readTone(locator.substr(5), sampleRate);
        return std::make_unique<ToneCapture>(tone.hz, tone.amplitude, sampleRate);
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

std::string locatorProblem(const std::string& locator, Direction direction) {
    try {
        if (direction == Direction::Capture) {
            // The device is closed again at once; only whether opening throws matters.
            openCapture(locator, kCheckRate);
        } else if (locator.rfind("file:", 0) == 0) {
            // Opening would create the file and mark its path as started, and the first real
            // opening would then append instead of beginning the recording.
            return playoutFileProblem(locator.substr(5));
        } else {
            openPlayout(locator, kCheckRate);
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::vector<std::string> settingProblems() {
    std::vector<std::string> problems;
    for (auto [variable, direction] : {std::pair{"KV_AUDIO_INPUT", Direction::Capture},
                                       std::pair{"KV_AUDIO_OUTPUT", Direction::Playout}}) {
        const char* value = std::getenv(variable);
        // Unset and empty are no problem, because the device lists then fall back to silence and
        // null.
        if (!value || !*value) continue;
        const std::string why = locatorProblem(value, direction);
        if (!why.empty()) problems.push_back(std::string(variable) + "=" + value + ": " + why);
    }
    return problems;
}

std::vector<DeviceInfo> listCaptureDevices() {
    // The default device stays first, followed by the built-in ones and then what PortAudio
    // reports.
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

// Answers a pointer into the caller's list, good only while that list lives unchanged. The first
// match on name or id wins, so built-in entries go before PortAudio ones of the same name; nullptr
// means no match.
const DeviceInfo* findDevice(const std::vector<DeviceInfo>& list, const std::string& nameOrId) {
    for (const auto& d : list) {
        if (d.name == nameOrId || d.id == nameOrId) return &d;
    }
    return nullptr;
}

}  // namespace kv::audiodev
