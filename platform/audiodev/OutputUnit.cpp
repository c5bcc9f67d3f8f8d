/*
 * Drives one sound device from a thread of its own, about a hundred cycles a second. Each cycle
 * reads a period of mono capture, lets the input callback pull it through render(), then asks the
 * render callback for output, converts its rate if needed, averages it to mono, applies the volume
 * and writes it to the shared playout. The control methods share one mutex and must come in order:
 * device, directions and formats before initialize(), then start(). start() copies the settings
 * into a Runner, so the callback thread works without that mutex, and stopLocked() ends the thread
 * or lets it go after a time limit.
 */
#include "OutputUnit.h"
#include "RateConverter.h"
#include "RealTimePriority.h"
#include "SharedPlayout.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

namespace kv::audiodev {

// Packed interleaved 16-bit samples, one frame per packet, so packet and frame sizes are equal:
// stereo gives 2 * 2 = 4 bytes for both.
StreamFormat StreamFormat::linear16(double rate, uint32_t channels) {
    StreamFormat f;
    f.sampleRate = rate;
    f.formatId = kFormatLinearPCM;
    f.formatFlags = kFormatFlagIsSignedInteger;
    f.bytesPerPacket = f.bytesPerFrame = channels * 2;
    f.framesPerPacket = 1;
    f.channelsPerFrame = channels;
    f.bitsPerChannel = 16;
    return f;
}

bool StreamFormat::supported() const {
    // These flags describe layouts the sample loops here cannot read, since they index native
    // int16_t samples as frame * channels + channel. Flags outside this mask and the
    // signed-integer one are ignored.
    const uint32_t unsupportedFlags =
        kFormatFlagIsFloat | kFormatFlagIsBigEndian | kFormatFlagIsNonInterleaved;
    // The byte sizes must agree with the channel count because buffer lengths are computed from
    // bytesPerFrame while samples are indexed by channel. The rate comparisons also turn away NaN,
    // which fails both.
    return formatId == kFormatLinearPCM && (formatFlags & kFormatFlagIsSignedInteger) &&
           !(formatFlags & unsupportedFlags) && bitsPerChannel == 16 && channelsPerFrame >= 1 &&
           channelsPerFrame <= 8 && bytesPerFrame == channelsPerFrame * 2 && framesPerPacket == 1 &&
           bytesPerPacket == bytesPerFrame && sampleRate >= 1000 && sampleRate <= 384000;
}

namespace {

// Set only while this thread is inside an input callback. It lets render() reach the captured
// samples without a lock, and makes render() fail when called from anywhere else.
thread_local OutputUnit::Runner* renderingRunner = nullptr;

}  // namespace

// Everything the callback thread touches. The thread holds a reference, so a thread left behind by
// a timed-out stop still finds its state after the unit is gone.
struct OutputUnit::Runner {
    UnitClock& clock;
    HardwareDevice device;
    uint32_t deviceRate = 0;
    uint32_t period = 0;  // device frames per cycle
    UnitCallback render;
    UnitCallback input;
    StreamFormat inputClient;
    StreamFormat outputClient;
    // Only compared with the caller in render(), never dereferenced, so it may outlive the unit.
    const OutputUnit* owner;
    // Shared with the unit rather than copied, so setVolume() reaches a running thread and the
    // value stays valid if the thread outlives the unit.
    std::shared_ptr<const std::atomic<float>> volume;

    std::unique_ptr<CaptureDevice> capture;
    std::shared_ptr<SharedPlayout> playout;
    std::unique_ptr<RateConverter> outputConverter;  // client rate -> device rate

    // Two stop signals: `stop` is what sleepUntil() watches under the clock's lock, `stopping` is
    // read in the middle of a cycle without taking that lock.
    bool stop = false;  // guarded by clock.lock()
    std::atomic<bool> stopping{false};
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;  // guarded by doneMutex
    std::thread thread;

    // Scratch of the callback thread.
    std::vector<int16_t> captured;
    std::vector<int16_t> renderScratch;
    std::vector<int16_t> clientOut;
    std::vector<int16_t> deviceOut;
    std::vector<int16_t> mono;
    // Frames of `captured` that render() may hand out; zero outside the input callback.
    uint32_t inputFrames = 0;
    uint64_t sampleTime = 0;

    Runner(UnitClock& c, const OutputUnit* o, std::shared_ptr<const std::atomic<float>> v)
        : clock(c), owner(o), volume(std::move(v)) {}

    void run();
    void cycle();
    void captureInput(const UnitTimeStamp& ts);
    void playOutput(const UnitTimeStamp& ts);
    void pullClient(uint32_t frames, int16_t* dest, const UnitTimeStamp& ts);
    UnitStatus renderInto(uint32_t frames, UnitBufferList* data);
};

void OutputUnit::Runner::run() {
    using Nanos = UnitClock::Nanos;
    RealTimePriority::raiseCurrentThread();
    // Taken from the whole number of frames in a period, not assumed to be 10 ms. At 11025 Hz a
    // period is 110 frames, which gives 9977324 ns, so the frames keep pace with the rate. The
    // 64-bit cast matters: 480 * 1000000000 does not fit in 32 bits.
    const Nanos periodLength = Nanos(int64_t(period) * 1000000000 / deviceRate);
    Nanos base = clock.now();
    uint64_t k = 1;
    // Deadlines are counted from `base` rather than from the last wake-up, so a late wake-up does
    // not push back the cycles after it.
    while (clock.sleepUntil(base + periodLength * int64_t(k), stop)) {
        const Nanos late = clock.now() - (base + periodLength * int64_t(k));
        // After a long stall (a stopped process, a debugger) the missed periods are skipped rather
        // than run back to back.
        if (late > periodLength * 10) {
            base = clock.now();
            // The increment after this cycle makes it 1, which puts the next deadline one period
            // after the new base.
            k = 0;
        }
        cycle();
        ++k;
    }
    // Balances the attach() in start(). It comes before `done` is set, so a stop that saw the
    // thread end also finds it detached from the clock.
    clock.detach();
    {
        std::lock_guard<std::mutex> l(doneMutex);
        done = true;
    }
    doneCv.notify_all();
}

void OutputUnit::Runner::cycle() {
    UnitTimeStamp ts;
    ts.sampleTime = double(sampleTime);
    ts.hostTime = uint64_t(clock.now().count());
    // Input goes first so that what the input callback pulls can already feed the render callback
    // in the same cycle. `stopping` is tested again before the output, so a stop made from the
    // input callback skips the rest of the cycle.
    if (capture && input.proc && !stopping.load()) captureInput(ts);
    if (playout && !stopping.load()) playOutput(ts);
    // Counts device frames, also when the client format has another rate.
    sampleTime += period;
}

void OutputUnit::Runner::captureInput(const UnitTimeStamp& ts) {
    captured.resize(period);
    capture->read(captured.data(), period);
    inputFrames = period;
    uint32_t flags = 0;
    renderingRunner = this;
    // The callback gets no buffer, only the frame count; it fetches the samples by calling
    // render() before it returns.
    input.proc(input.refCon, &flags, &ts, kInputBus, period, nullptr);
    renderingRunner = nullptr;
    inputFrames = 0;
}

// Copies from the start of the captured period on each call and consumes nothing, so two calls in
// one callback get the same samples. Asking for fewer frames than the period is allowed, asking
// for more is an error.
UnitStatus OutputUnit::Runner::renderInto(uint32_t frames, UnitBufferList* data) {
    if (frames > inputFrames) return unitStatus::TooManyFrames;
    if (!data || data->numberBuffers < 1) return unitStatus::InvalidParameter;
    UnitBuffer& b = data->buffers[0];
    const uint32_t channels = inputClient.channelsPerFrame;
    const uint32_t bytes = frames * inputClient.bytesPerFrame;
    if (!b.data) {
        // A caller without a buffer is pointed at this scratch, which holds good only until a
        // later call resizes or overwrites it.
        renderScratch.resize(size_t(frames) * channels);
        b.data = renderScratch.data();
    } else if (b.dataByteSize < bytes) {
        return unitStatus::InvalidParameter;
    }
    auto* out = static_cast<int16_t*>(b.data);
    for (uint32_t i = 0; i < frames; ++i) {
        // Capture is mono, so each client channel gets the same sample.
        for (uint32_t c = 0; c < channels; ++c) out[size_t(i) * channels + c] = captured[i];
    }
    b.dataByteSize = bytes;
    b.numberChannels = channels;
    return unitStatus::NoError;
}

// Asks the render callback for `frames` client frames; whatever it does not fill is silence.
void OutputUnit::Runner::pullClient(uint32_t frames, int16_t* dest, const UnitTimeStamp& ts) {
    const uint32_t bpf = outputClient.bytesPerFrame;
    UnitBufferList list;
    list.buffers[0] = {outputClient.channelsPerFrame, frames * bpf, dest};
    uint32_t flags = 0;
    uint32_t filled = 0;
    if (render.proc &&
        render.proc(render.refCon, &flags, &ts, kOutputBus, frames, &list) == unitStatus::NoError) {
        const UnitBuffer& b = list.buffers[0];
        // The callback reports how much it wrote through dataByteSize; the clamp keeps a larger
        // value from running past `dest`. If it wrote 400 of 960 bytes, the last 560 are zeroed
        // below.
        filled = std::min(b.dataByteSize, frames * bpf);
        // The callback may point the list at memory of its own instead of filling `dest`. memmove
        // allows for that memory overlapping `dest`.
        if (b.data && b.data != dest && filled) std::memmove(dest, b.data, filled);
        if (!b.data) filled = 0;
    }
    std::memset(reinterpret_cast<char*>(dest) + filled, 0, frames * bpf - filled);
}

void OutputUnit::Runner::playOutput(const UnitTimeStamp& ts) {
    const uint32_t channels = outputClient.channelsPerFrame;
    deviceOut.assign(size_t(period) * channels, 0);
    uint32_t made = period;
    if (outputConverter) {
        // The converter decides how many client frames it needs and may ask more than once.
        // pullClient() pads with silence, so the count it asked for is always met and `frames`
        // stays as it is.
        RateConverter::InputProc proc = [&](uint32_t& frames, const int16_t*& data) {
            clientOut.resize(size_t(frames) * channels);
            pullClient(frames, clientOut.data(), ts);
            data = clientOut.data();
            return int32_t(0);
        };
        outputConverter->fill(proc, deviceOut.data(), made);
    } else {
        pullClient(period, deviceOut.data(), ts);
    }
    // Read once per cycle, so one period has one gain.
    const float gain = volume->load();
    mono.resize(period);
    for (uint32_t i = 0; i < period; ++i) {
        int32_t sum = 0;
        for (uint32_t c = 0; c < channels; ++c) sum += deviceOut[size_t(i) * channels + c];
        // Channels are averaged, not added: 1000 and 3000 at gain 0.5 give 4000 / 2 * 0.5 = 1000.
        // Frames past `made` are silence.
        const double v = i < made ? double(sum) / channels * gain : 0.0;
        mono[i] = int16_t(std::clamp(std::lround(v), -32768L, 32767L));
    }
    playout->write(this, mono.data(), period);
}

OutputUnit::OutputUnit(UnitClock& clock) : clock_(clock) {}

OutputUnit::~OutputUnit() {
    std::lock_guard<std::mutex> l(mutex_);
    stopLocked();
}

UnitStatus OutputUnit::enableIO(UnitScope scope, uint32_t element, bool enable) {
    std::lock_guard<std::mutex> l(mutex_);
    if (initialized_) return unitStatus::CannotDoInCurrentContext;
    if (scope == UnitScope::Input && element == kInputBus) {
        inputEnabled_ = enable;
    } else if (scope == UnitScope::Output && element == kOutputBus) {
        outputEnabled_ = enable;
    } else {
        // Global scope is refused as a scope; a bus paired with the wrong side is refused as an
        // element.
        return scope == UnitScope::Global ? unitStatus::InvalidScope : unitStatus::InvalidElement;
    }
    return unitStatus::NoError;
}

UnitStatus OutputUnit::setCurrentDevice(AudioDeviceId device) {
    std::lock_guard<std::mutex> l(mutex_);
    if (initialized_) return unitStatus::CannotDoInCurrentContext;
    HardwareDevice d;
    if (!AudioHardware::device(device, d)) return unitStatus::BadDevice;
    // A copy of the table entry, so a later reload of the table does not change this unit's
    // device. The client formats are dropped because the input one was checked against the old
    // device's rate.
    device_ = d;
    inputClientSet_ = outputClientSet_ = false;
    return unitStatus::NoError;
}

AudioDeviceId OutputUnit::currentDevice() const {
    std::lock_guard<std::mutex> l(mutex_);
    return device_.id;
}

UnitStatus OutputUnit::getStreamFormat(UnitScope scope, uint32_t element, StreamFormat& out) const {
    std::lock_guard<std::mutex> l(mutex_);
    if (device_.id == kUnknownDevice) return unitStatus::NoConnection;
    const bool input = element == kInputBus;
    if (element != kInputBus && element != kOutputBus) return unitStatus::InvalidElement;
    const uint32_t hwChannels = input ? device_.inputChannels : device_.outputChannels;
    // The clamp keeps the format within what supported() accepts: a direction without channels is
    // described as mono, one with more than 8 as 8.
    const StreamFormat hardware =
        StreamFormat::linear16(device_.nominalSampleRate, std::clamp(hwChannels, 1u, 8u));
    // Each bus has a device side and a client side. Input scope of the input bus and output scope
    // of the output bus face the device; the opposite scopes give the client format, or the
    // hardware one until it is set.
    if ((scope == UnitScope::Input && input) || (scope == UnitScope::Output && !input)) {
        out = hardware;
    } else if (scope == UnitScope::Output) {
        out = inputClientSet_ ? inputClient_ : hardware;
    } else if (scope == UnitScope::Input) {
        out = outputClientSet_ ? outputClient_ : hardware;
    } else {
        return unitStatus::InvalidScope;
    }
    return unitStatus::NoError;
}

UnitStatus OutputUnit::setStreamFormat(UnitScope scope, uint32_t element, const StreamFormat& format) {
    std::lock_guard<std::mutex> l(mutex_);
    if (initialized_) return unitStatus::CannotDoInCurrentContext;
    if (device_.id == kUnknownDevice) return unitStatus::NoConnection;
    if (!format.supported()) return unitStatus::FormatNotSupported;
    if (scope == UnitScope::Output && element == kInputBus) {
        // Input audio arrives at the device's rate; converting it is the caller's business.
        if (format.sampleRate != device_.nominalSampleRate) return unitStatus::FormatNotSupported;
        inputClient_ = format;
        inputClientSet_ = true;
    } else if (scope == UnitScope::Input && element == kOutputBus) {
        outputClient_ = format;
        outputClientSet_ = true;
    } else {
        return unitStatus::InvalidProperty;
    }
    return unitStatus::NoError;
}

UnitStatus OutputUnit::setRenderCallback(const UnitCallback& callback) {
    std::lock_guard<std::mutex> l(mutex_);
    // A running unit keeps the callback it started with; setting that same one again is no change.
    if (runner_) {
        const bool same = render_.proc == callback.proc && render_.refCon == callback.refCon;
        return same ? unitStatus::NoError : unitStatus::CannotDoInCurrentContext;
    }
    render_ = callback;
    return unitStatus::NoError;
}

UnitStatus OutputUnit::setInputCallback(const UnitCallback& callback) {
    std::lock_guard<std::mutex> l(mutex_);
    // A running unit keeps the callback it started with; setting that same one again is no change.
    if (runner_) {
        const bool same = input_.proc == callback.proc && input_.refCon == callback.refCon;
        return same ? unitStatus::NoError : unitStatus::CannotDoInCurrentContext;
    }
    input_ = callback;
    return unitStatus::NoError;
}

UnitStatus OutputUnit::initialize() {
    std::lock_guard<std::mutex> l(mutex_);
    if (initialized_) return unitStatus::NoError;
    // Needs a device and at least one direction, and each enabled direction needs channels on that
    // device. From here until uninitialize(), device, directions and formats are frozen; callbacks
    // can still change until start().
    if (device_.id == kUnknownDevice || (!inputEnabled_ && !outputEnabled_)) return unitStatus::NoConnection;
    if ((inputEnabled_ && !device_.inputChannels) || (outputEnabled_ && !device_.outputChannels)) {
        return unitStatus::NoConnection;
    }
    initialized_ = true;
    return unitStatus::NoError;
}

UnitStatus OutputUnit::uninitialize() {
    std::lock_guard<std::mutex> l(mutex_);
    const UnitStatus s = stopLocked();
    initialized_ = false;
    return s;
}

UnitStatus OutputUnit::start() {
    std::lock_guard<std::mutex> l(mutex_);
    if (!initialized_) return unitStatus::Uninitialized;
    if (runner_) return unitStatus::NoError;
    auto r = std::make_shared<Runner>(clock_, this, volume_);
    r->device = device_;
    r->deviceRate = uint32_t(std::lround(device_.nominalSampleRate));
    // A hundredth of a second of frames, rounded down: 441 at 44100 Hz. The lower bound keeps a
    // period from being empty.
    r->period = std::max(1u, r->deviceRate / 100);
    r->render = render_;
    r->input = input_;
    r->inputClient = inputClientSet_ ? inputClient_ : StreamFormat::linear16(device_.nominalSampleRate, 1);
    r->outputClient = outputClientSet_ ? outputClient_ : StreamFormat::linear16(device_.nominalSampleRate, 1);
    try {
        if (inputEnabled_) r->capture = openCapture(device_.inputLocator, int(r->deviceRate));
        if (outputEnabled_) {
            r->playout = SharedPlayout::acquire(device_.outputLocator, int(r->deviceRate));
            const auto clientRate = uint32_t(std::lround(r->outputClient.sampleRate));
            if (clientRate != r->deviceRate) {
                r->outputConverter = std::make_unique<RateConverter>(clientRate, r->deviceRate,
                                                                     r->outputClient.channelsPerFrame);
            }
        }
    } catch (const std::exception&) {
        // `runner_` is not set yet, so the unit stays stopped and start() can be tried again;
        // dropping `r` lets go of whatever was opened.
        return unitStatus::DeviceUnavailable;
    }
    if (r->playout) r->playout->join(r.get());
    // Attached before the thread exists, so a manual clock's settle() waits for its first sleep.
    clock_.attach();
    // The lambda's copy of the pointer is the reference that keeps the Runner alive for as long as
    // the thread runs.
    r->thread = std::thread([r] { r->run(); });
    runner_ = std::move(r);
    return unitStatus::NoError;
}

UnitStatus OutputUnit::stop() {
    std::lock_guard<std::mutex> l(mutex_);
    return stopLocked();
}

UnitStatus OutputUnit::stopLocked() {
    if (!runner_) return unitStatus::NoError;
    // Emptied first, so a repeated stop finds nothing to do. From here each path must join or
    // detach the thread before `r` goes, since destroying a joinable std::thread ends the process.
    std::shared_ptr<Runner> r = std::move(runner_);
    r->stopping = true;
    {
        // Set under the clock's lock, which guards `stop` for the sleeping thread, and followed by
        // wake() so the thread need not wait out its period.
        std::lock_guard<std::mutex> cl(clock_.lock());
        r->stop = true;
    }
    clock_.wake();
    if (r->thread.get_id() == std::this_thread::get_id()) {
        // Stopped from its own callback: it ends when that callback returns.
        r->thread.detach();
        if (r->playout) r->playout->leave(r.get());
        return unitStatus::NoError;
    }
    std::unique_lock<std::mutex> dl(r->doneMutex);
    // `done` is checked under its mutex, so a thread that finished before this wait began is
    // noticed at once.
    const bool ended = r->doneCv.wait_for(dl, kStopLimit, [&] { return r->done; });
    dl.unlock();
    // Done after a timeout too, so the stopped unit gives up its place in the shared playout even
    // while its callback is still busy.
    if (r->playout) r->playout->leave(r.get());
    if (!ended) {
        r->thread.detach();
        return unitStatus::StopTimedOut;
    }
    r->thread.join();
    return unitStatus::NoError;
}

bool OutputUnit::isRunning() const {
    std::lock_guard<std::mutex> l(mutex_);
    return runner_ != nullptr;
}

UnitStatus OutputUnit::setVolume(float gain) {
    // Written as a negated range test so that NaN is refused as well.
    if (!(gain >= 0.0f && gain <= 1.0f)) return unitStatus::InvalidParameter;
    volume_->store(gain);
    return unitStatus::NoError;
}

float OutputUnit::volume() const {
    return volume_->load();
}

UnitStatus OutputUnit::render(uint32_t*, const UnitTimeStamp*, uint32_t bus, uint32_t frames,
                              UnitBufferList* data) {
    // No lock here: stop() may hold the unit's lock while it waits for this very callback.
    Runner* r = renderingRunner;
    // The owner check keeps one unit's input callback from pulling samples through another unit.
    if (!r || r->owner != this) return unitStatus::CannotDoInCurrentContext;
    if (bus != kInputBus) return unitStatus::InvalidElement;
    return r->renderInto(frames, data);
}

}  // namespace kv::audiodev
