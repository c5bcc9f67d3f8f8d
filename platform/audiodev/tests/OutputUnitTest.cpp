/*
 * Takes OutputUnit through its life: device, formats and callbacks are set, then initialize(),
 * start() and stop() are called, and the tests check which callbacks ran and which samples moved.
 * Most tests use a ManualUnitClock, where periods pass only through advance(), so callback counts
 * and sample times are exact; settle() follows each start() before time is moved. Callbacks run on
 * the unit's own thread and leave their findings in objects such as Recorder, under a mutex or in
 * atomics. Played audio goes to a WAV file that is read back after the unit has stopped.
 */
#include "OutputUnit.h"
#include "RealTimePriority.h"
#include "TestSignals.h"
#include "WavFile.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kv::audiodev;
using namespace std::chrono_literals;
using kv::audiodev::testing::goertzel;

namespace {

std::string outputTempPath(const std::string& name) {
    // The process id keeps test processes that run at the same time from writing to the same file.
    return (std::filesystem::temp_directory_path() / ("kv_unit_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

AudioDeviceId deviceNamed(const std::string& name) {
    for (const auto& d : AudioHardware::devices()) {
        if (d.name == name) return d.id;
    }
    return kUnknownDevice;
}

// What the callbacks saw, in order.
struct Recorder {
    struct Call {
        char kind;  // 'i' input, 'r' render
        double sampleTime;
        uint32_t frames;
        uint32_t bus;
    };
    // Must be set before the unit starts, because onInput calls render() through it; configure()
    // does this.
    OutputUnit* unit = nullptr;
    // Guards what the callback thread writes: `calls`, `captured` and `lastRender`.
    std::mutex m;
    std::vector<Call> calls;
    std::vector<int16_t> captured;
    int16_t renderValue = 1000;
    // Share of each request that onRender reports as filled; 50 of an 80-frame request gives 40
    // frames.
    uint32_t renderFillPercent = 100;
    UnitStatus lastRender = 0;
    // When true, onInput passes render() a null data pointer and reads the samples from the buffer
    // the unit puts in the list; when false it supplies its own.
    bool nullData = true;

    // The input callback only announces that frames are there: its `data` is null, and the samples
    // have to be fetched with render() on the input bus, using the same flags and time stamp. They
    // are copied into `captured` before returning.
    static UnitStatus onInput(void* self, uint32_t* flags, const UnitTimeStamp* ts, uint32_t bus,
                              uint32_t frames, UnitBufferList* data) {
        auto* r = static_cast<Recorder*>(self);
        std::vector<int16_t> own(frames);
        UnitBufferList list;
        // One channel of 16-bit samples, so 2 bytes a frame. `own` lives until the callback
        // returns, past the copy below.
        list.buffers[0] = {1, frames * 2, r->nullData ? nullptr : own.data()};
        const UnitStatus s = r->unit->render(flags, ts, kInputBus, frames, &list);
        std::lock_guard<std::mutex> l(r->m);
        r->calls.push_back({'i', ts->sampleTime, frames, bus});
        r->lastRender = s;
        EXPECT_EQ(data, nullptr);
        if (s == 0) {
            const auto* p = static_cast<const int16_t*>(list.buffers[0].data);
            // The count is taken from the byte size that render() left in the list, not from
            // `frames`.
            r->captured.insert(r->captured.end(), p, p + list.buffers[0].dataByteSize / 2);
        }
        return 0;
    }
    static UnitStatus onRender(void* self, uint32_t*, const UnitTimeStamp* ts, uint32_t bus, uint32_t frames,
                               UnitBufferList* data) {
        auto* r = static_cast<Recorder*>(self);
        std::lock_guard<std::mutex> l(r->m);
        r->calls.push_back({'r', ts->sampleTime, frames, bus});
        auto* out = static_cast<int16_t*>(data->buffers[0].data);
        const uint32_t filled = frames * r->renderFillPercent / 100;
        for (uint32_t i = 0; i < frames; ++i) out[i] = 12345;  // beyond `filled` must not be played
        for (uint32_t i = 0; i < filled; ++i) out[i] = r->renderValue;
        // The reduced size tells the unit how much is real: at 50 percent of 80 frames it is 80
        // bytes, and the other 40 frames must come out as silence.
        data->buffers[0].dataByteSize = filled * 2;
        return 0;
    }
    // Hands over the calls and empties the list in one locked step, so each check sees only the
    // calls since the one before.
    std::vector<Call> take() {
        std::lock_guard<std::mutex> l(m);
        return std::exchange(calls, {});
    }
};

class UnitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        outPath = outputTempPath("out.wav");
        // Step Duplex has both directions at 8000 Hz and records its output to a file; Mic 44k can
        // only capture.
        const std::string devices =
            "Step Duplex|8000|tone:1000:8000|file:" + outPath + ";Mic 44k|44100|tone:1000|";
        ::setenv("KV_AUDIO_DEVICES", devices.c_str(), 1);
        std::vector<std::string> problems;
        AudioHardware::reload(&problems);
        ASSERT_TRUE(problems.empty()) << problems.front();
    }
    void TearDown() override {
        ::unsetenv("KV_AUDIO_DEVICES");
        AudioHardware::reload();
        // The units of a test are locals of its body and are gone by now, so the file can be
        // removed.
        std::filesystem::remove(outPath);
    }
    // Brings a unit up to initialize() with `rec` as callback target. Everything is set before
    // initialize(), since the unit refuses such changes afterwards. A failed ASSERT leaves only
    // this helper; the calling test goes on.
    void configure(OutputUnit& unit, Recorder& rec, bool input) {
        rec.unit = &unit;
        ASSERT_EQ(unit.enableIO(UnitScope::Input, kInputBus, input), 0);
        ASSERT_EQ(unit.setCurrentDevice(deviceNamed("Step Duplex")), 0);
        // The format is set on the client's side of each bus: the input scope of the output bus is
        // what the client supplies, the output scope of the input bus is what it receives.
        const auto mono8k = StreamFormat::linear16(8000, 1);
        ASSERT_EQ(unit.setStreamFormat(UnitScope::Input, kOutputBus, mono8k), 0);
        if (input) {
            ASSERT_EQ(unit.setStreamFormat(UnitScope::Output, kInputBus, mono8k), 0);
        }
        ASSERT_EQ(unit.setRenderCallback({&Recorder::onRender, &rec}), 0);
        if (input) {
            ASSERT_EQ(unit.setInputCallback({&Recorder::onInput, &rec}), 0);
        }
        ASSERT_EQ(unit.initialize(), 0);
    }
    std::string outPath;
};

TEST_F(UnitTest, SteppedClockDrivesInputThenRenderEachPeriodAndNothingAfterStop) {
    // The clock and the recorder are declared before the unit, so the unit is destroyed first and
    // its thread cannot outlive what it uses.
    ManualUnitClock clock;
    Recorder rec;
    OutputUnit unit(clock);
    configure(unit, rec, true);
    ASSERT_EQ(unit.start(), 0);
    ASSERT_TRUE(clock.settle());
    EXPECT_TRUE(rec.take().empty()) << "no callback before a period has passed";

    // A period is 10 ms, which is 80 frames at 8000 Hz. Capture comes before render within it.
    ASSERT_TRUE(clock.advance(10ms));
    auto calls = rec.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, 'i');
    EXPECT_EQ(calls[0].bus, kInputBus);
    EXPECT_EQ(calls[0].frames, 80u);
    EXPECT_EQ(calls[1].kind, 'r');
    EXPECT_EQ(calls[1].bus, kOutputBus);
    EXPECT_EQ(calls[1].sampleTime, 0.0);

    // 35 ms have now passed, so periods two and three are complete and 5 ms are left over.
    ASSERT_TRUE(clock.advance(25ms));  // two more whole periods, half of the next
    calls = rec.take();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(std::string({calls[0].kind, calls[1].kind, calls[2].kind, calls[3].kind}), "irir");
    // This is the input call of the third period, which starts after 2 x 80 frames.
    EXPECT_EQ(calls[2].sampleTime, 160.0);
    // The 5 ms left over count: with 5 more the fourth period is complete at 40 ms.
    ASSERT_TRUE(clock.advance(5ms));
    EXPECT_EQ(rec.take().size(), 2u);

    EXPECT_EQ(unit.stop(), 0);
    EXPECT_FALSE(unit.isRunning());
    ASSERT_TRUE(clock.advance(100ms));
    EXPECT_TRUE(rec.take().empty());
    // The unit has stopped, so the recorder's fields are read without the lock.
    EXPECT_EQ(rec.lastRender, 0);
    // The tone of the device came through render() into the unit's own buffer.
    ASSERT_EQ(rec.captured.size(), 320u);
    // The 320 samples are four periods of 80 and hold 40 whole cycles of 1000 Hz, at 8 samples
    // each.
    EXPECT_GT(goertzel(rec.captured, 1000, 8000), 3000.0);

    // Started again, it runs again; destroyed while running, it stops first.
    ASSERT_EQ(unit.start(), 0);
    ASSERT_TRUE(clock.settle());
    ASSERT_TRUE(clock.advance(10ms));
    EXPECT_EQ(rec.take().size(), 2u);
}

TEST_F(UnitTest, UnfilledOutputIsSilenceAndVolumeIsAppliedBeforeWriting) {
    {
        // The block ends the unit before the file is read.
        ManualUnitClock clock;
        Recorder rec;
        rec.renderFillPercent = 50;
        OutputUnit unit(clock);
        configure(unit, rec, false);
        // Volume runs from 0 to 1; values outside are refused rather than clamped.
        EXPECT_EQ(unit.setVolume(1.5f), unitStatus::InvalidParameter);
        EXPECT_EQ(unit.setVolume(-0.1f), unitStatus::InvalidParameter);
        ASSERT_EQ(unit.setVolume(0.5f), 0);
        EXPECT_FLOAT_EQ(unit.volume(), 0.5f);
        ASSERT_EQ(unit.start(), 0);
        ASSERT_TRUE(clock.settle());
        ASSERT_TRUE(clock.advance(20ms));
        ASSERT_EQ(unit.stop(), 0);
    }
    const auto played = readWavFile(outPath).mono;
    // 20 ms at 8000 Hz, two periods of 80. The silent halves are written too, so the file keeps
    // its full length.
    ASSERT_EQ(played.size(), 160u);
    for (size_t i = 0; i < played.size(); ++i) {
        // The first 40 samples of each period are 1000 x 0.5 = 500. The rest are 0, although the
        // callback left 12345 in the buffer there.
        EXPECT_EQ(played[i], i % 80 < 40 ? 500 : 0) << "sample " << i;
    }
}

TEST_F(UnitTest, RenderOnlyInsideTheInputCallbackAndIntoRoomEnough) {
    ManualUnitClock clock;
    Recorder rec;
    rec.nullData = false;
    OutputUnit unit(clock);
    configure(unit, rec, true);
    UnitBufferList list;
    std::vector<int16_t> room(80);
    list.buffers[0] = {1, 160, room.data()};
    uint32_t flags = 0;
    UnitTimeStamp ts;
    // The arguments fit, with 160 bytes for 80 frames; the call is refused only because no input
    // callback is running.
    EXPECT_EQ(unit.render(&flags, &ts, kInputBus, 80, &list), unitStatus::CannotDoInCurrentContext);

    ASSERT_EQ(unit.start(), 0);
    ASSERT_TRUE(clock.settle());
    ASSERT_TRUE(clock.advance(10ms));
    EXPECT_EQ(rec.lastRender, 0);  // a caller's buffer of the right size
    ASSERT_EQ(rec.captured.size(), 80u);
    unit.stop();

    // The errors a render inside the callback can meet.
    struct Case {
        // `room` is in bytes. Each row is wrong in one way: the bus; one frame over the period of
        // 80, with room for all 81; or 158 bytes where 80 frames need 160.
        uint32_t bus, frames, room;
        UnitStatus expected;
    } const cases[] = {{kOutputBus, 80, 160, unitStatus::InvalidElement},
                       {kInputBus, 81, 162, unitStatus::TooManyFrames},
                       {kInputBus, 80, 158, unitStatus::InvalidParameter}};
    for (const auto& c : cases) {
        struct Probe {
            OutputUnit* unit;
            Case c;
            // Starts off as non-zero, so a callback that never ran is not taken for a successful
            // render.
            UnitStatus got = 1;
        } probe{&unit, c};
        // Shares the clock with the first unit, which is stopped and so gets no calls. Output is
        // turned off below, leaving just the input callback to run.
        OutputUnit other(clock);
        ASSERT_EQ(other.enableIO(UnitScope::Input, kInputBus, true), 0);
        ASSERT_EQ(other.enableIO(UnitScope::Output, kOutputBus, false), 0);
        ASSERT_EQ(other.setCurrentDevice(deviceNamed("Step Duplex")), 0);
        probe.unit = &other;
        // A lambda without captures can serve as the plain callback function; its state arrives
        // through the pointer given beside it.
        ASSERT_EQ(other.setInputCallback({[](void* p, uint32_t* f, const UnitTimeStamp* t, uint32_t, uint32_t,
                                             UnitBufferList*) -> UnitStatus {
                                              auto* pr = static_cast<Probe*>(p);
                                              // One sample more than `room` states: for 158 bytes
                                              // the buffer holds 80 samples, so it is the stated
                                              // size that is refused, with memory for all 80
                                              // frames behind it.
                                              std::vector<int16_t> buf(pr->c.room / 2 + 1);
                                              UnitBufferList l;
                                              l.buffers[0] = {1, pr->c.room, buf.data()};
                                              pr->got = pr->unit->render(f, t, pr->c.bus, pr->c.frames, &l);
                                              return 0;
                                          },
                                          &probe}),
                  0);
        ASSERT_EQ(other.initialize(), 0);
        ASSERT_EQ(other.start(), 0);
        ASSERT_TRUE(clock.settle());
        ASSERT_TRUE(clock.advance(10ms));
        other.stop();
        EXPECT_EQ(probe.got, c.expected) << c.bus << " " << c.frames << " " << c.room;
    }
}

// The steps build on each other: each refusal is checked in the state left by the calls before it,
// so their order matters.
TEST_F(UnitTest, PropertiesAreCheckedAndFixedOnceInitialised) {
    OutputUnit unit;
    EXPECT_EQ(unit.initialize(), unitStatus::NoConnection);  // no device yet
    EXPECT_EQ(unit.setCurrentDevice(0xFFFFFFF0u), unitStatus::BadDevice);
    EXPECT_EQ(unit.enableIO(UnitScope::Global, 0, true), unitStatus::InvalidScope);
    // The input scope can be enabled on the input bus only.
    EXPECT_EQ(unit.enableIO(UnitScope::Input, kOutputBus, true), unitStatus::InvalidElement);
    ASSERT_EQ(unit.setCurrentDevice(deviceNamed("Mic 44k")), 0);
    StreamFormat hw;
    // The input scope of the input bus is the device's side, so it shows the hardware format
    // before any client format is set.
    ASSERT_EQ(unit.getStreamFormat(UnitScope::Input, kInputBus, hw), 0);
    EXPECT_EQ(hw.sampleRate, 44100);
    EXPECT_EQ(hw.formatId, kFormatLinearPCM);
    EXPECT_EQ(hw.bytesPerFrame, 2u);
    EXPECT_EQ(unit.setStreamFormat(UnitScope::Output, kInputBus, StreamFormat::linear16(8000, 1)),
              unitStatus::FormatNotSupported);  // input comes at the device's rate
    StreamFormat floats = StreamFormat::linear16(44100, 1);
    floats.formatFlags |= kFormatFlagIsFloat;
    EXPECT_EQ(unit.setStreamFormat(UnitScope::Output, kInputBus, floats), unitStatus::FormatNotSupported);
    // The rate must be the device's, but the channel count may differ: two channels are accepted
    // from a one-channel tone.
    EXPECT_EQ(unit.setStreamFormat(UnitScope::Output, kInputBus, StreamFormat::linear16(44100, 2)), 0);
    StreamFormat client;
    ASSERT_EQ(unit.getStreamFormat(UnitScope::Output, kInputBus, client), 0);
    EXPECT_EQ(client.channelsPerFrame, 2u);
    EXPECT_EQ(unit.start(), unitStatus::Uninitialized);
    EXPECT_EQ(unit.initialize(), unitStatus::NoConnection);  // output is on, the microphone has none
    // A unit starts with output on, so for a capture-only device it has to be turned off, and
    // input turned on, before initialize() can succeed.
    ASSERT_EQ(unit.enableIO(UnitScope::Output, kOutputBus, false), 0);
    ASSERT_EQ(unit.enableIO(UnitScope::Input, kInputBus, true), 0);
    ASSERT_EQ(unit.initialize(), 0);
    EXPECT_EQ(unit.setCurrentDevice(deviceNamed("Step Duplex")), unitStatus::CannotDoInCurrentContext);
    EXPECT_EQ(unit.enableIO(UnitScope::Output, kOutputBus, true), unitStatus::CannotDoInCurrentContext);
    // Going back to the uninitialised state opens the properties for change again.
    ASSERT_EQ(unit.uninitialize(), 0);
    EXPECT_EQ(unit.enableIO(UnitScope::Output, kOutputBus, true), 0);
}

// A callback that stops its own unit does not deadlock; a callback that hangs makes stop() give
// up after its limit, and its thread ends without calling anything more once it returns.
TEST_F(UnitTest, StopFromTheCallbackAndStopThatTimesOut) {
    ManualUnitClock clock;
    // State shared with the callback under `m`. `selfStop` picks the branch it takes, `entered`
    // tells the test that it hangs, and `release` lets it go. Declared before the unit, so it
    // outlives the unit's thread.
    struct Hang {
        OutputUnit* unit = nullptr;
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, release = false, selfStop = false;
        int calls = 0;
    } h;
    OutputUnit unit(clock);
    h.unit = &unit;
    ASSERT_EQ(unit.setCurrentDevice(deviceNamed("Step Duplex")), 0);
    ASSERT_EQ(unit.setRenderCallback({[](void* p, uint32_t*, const UnitTimeStamp*, uint32_t, uint32_t,
                                         UnitBufferList*) -> UnitStatus {
                                          auto* hh = static_cast<Hang*>(p);
                                          std::unique_lock<std::mutex> l(hh->m);
                                          ++hh->calls;
                                          if (hh->selfStop) {
                                              // Gives up the lock first, so that stop() runs
                                              // without a lock of the test being held.
                                              l.unlock();
                                              EXPECT_EQ(hh->unit->stop(), 0);
                                              return 0;
                                          }
                                          hh->entered = true;
                                          hh->cv.notify_all();
                                          // Waiting frees `m`, which lets the test see `entered`
                                          // and later set `release` while the callback hangs.
                                          hh->cv.wait(l, [&] { return hh->release; });
                                          return 0;
                                      },
                                      &h}),
              0);
    ASSERT_EQ(unit.initialize(), 0);

    // No callback thread runs yet, so no lock is needed.
    h.selfStop = true;
    ASSERT_EQ(unit.start(), 0);
    ASSERT_TRUE(clock.settle());
    ASSERT_TRUE(clock.advance(10ms));
    // Time for five more periods, none of which may reach the callback after it stopped its own
    // unit.
    ASSERT_TRUE(clock.advance(50ms));
    EXPECT_EQ(h.calls, 1);
    EXPECT_FALSE(unit.isRunning());

    {
        std::lock_guard<std::mutex> l(h.m);
        h.selfStop = false;
    }
    // A unit that was stopped from its callback can be started again.
    ASSERT_EQ(unit.start(), 0);
    ASSERT_TRUE(clock.settle());
    // Time is moved on a second thread because the callback it sets off hangs, while this thread
    // has to see that and call stop(). The result is not checked, as the period cannot finish.
    std::thread stepper([&] { clock.advance(10ms, 100ms); });
    {
        std::unique_lock<std::mutex> l(h.m);
        // With the predicate it does not matter whether the callback signalled before or after
        // this wait began.
        ASSERT_TRUE(h.cv.wait_for(l, 5s, [&] { return h.entered; }));
    }
    EXPECT_EQ(unit.stop(), unitStatus::StopTimedOut);
    stepper.join();
    {
        std::lock_guard<std::mutex> l(h.m);
        h.release = true;
    }
    h.cv.notify_all();
    ASSERT_TRUE(clock.settle());  // the thread has left
    ASSERT_TRUE(clock.advance(100ms));
    std::lock_guard<std::mutex> l(h.m);
    // One call that stopped the unit and one that hung; the 100 ms after its release added none.
    EXPECT_EQ(h.calls, 2);
}

// soxi's count of the samples in a WAV file, -1 when it cannot read it.
long soxiSamples(const std::string& path) {
    const std::string command = "soxi -s '" + path + "' 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    // pclose() stands first in the condition so that the pipe is closed even when nothing was
    // read.
    return ::pclose(p) == 0 && read ? std::atol(line) : -1;
}

// A file device records everything played to it while the process lives: the unit stopped and
// started again (the speaker muted and back) and then a second unit (the next leg) add to the file
// instead of starting it again. A file removed meanwhile is made anew.
TEST_F(UnitTest, AFileDeviceKeepsEverythingPlayedToItAcrossStopsAndUnits) {
    struct Run {
        int16_t value;
        std::chrono::milliseconds length;
    };
    const std::vector<Run> runs = {{1000, 20ms}, {2000, 30ms}, {3000, 10ms}};
    // The value is changed only while the unit is stopped, so the callback thread never reads it
    // half way through a run.
    const auto play = [&](const Run& run, OutputUnit& unit, ManualUnitClock& clock, Recorder& rec) {
        rec.renderValue = run.value;
        ASSERT_EQ(unit.start(), 0);
        ASSERT_TRUE(clock.settle());
        ASSERT_TRUE(clock.advance(run.length));
        ASSERT_EQ(unit.stop(), 0);
    };
    {
        ManualUnitClock clock;
        Recorder rec;
        OutputUnit unit(clock);
        configure(unit, rec, false);
        play(runs[0], unit, clock, rec);
        play(runs[1], unit, clock, rec);
    }
    {
        ManualUnitClock clock;
        Recorder rec;
        OutputUnit next(clock);
        configure(next, rec, false);
        play(runs[2], next, clock, rec);
    }
    std::vector<int16_t> expected;
    // 8 samples a millisecond at 8000 Hz: 160 of 1000, 240 of 2000 and 80 of 3000, 480 in all and
    // with no gap between runs.
    for (const Run& run : runs) expected.insert(expected.end(), size_t(run.length.count()) * 8, run.value);
    EXPECT_EQ(readWavFile(outPath).mono, expected);
    // Where soxi is installed, a second reader confirms the length, which also tests the sizes in
    // the file's header.
    if (std::system("command -v soxi >/dev/null 2>&1") == 0) {
        EXPECT_EQ(soxiSamples(outPath), long(expected.size()));
    }

    std::filesystem::remove(outPath);
    ManualUnitClock clock;
    Recorder rec;
    OutputUnit unit(clock);
    configure(unit, rec, false);
    play(runs[0], unit, clock, rec);
    // Just the 20 ms of this run; the 480 samples of the removed file do not come back.
    EXPECT_EQ(readWavFile(outPath).mono.size(), 160u);
}

// The steady clock: a 44.1 kHz tone device captured in real time.
TEST_F(UnitTest, RealTimeCaptureFromAVirtualDevice) {
    Recorder rec;
    rec.renderValue = 0;
    std::vector<int16_t> captured;
    {
        OutputUnit mic;
        rec.unit = &mic;
        ASSERT_EQ(mic.enableIO(UnitScope::Input, kInputBus, true), 0);
        ASSERT_EQ(mic.enableIO(UnitScope::Output, kOutputBus, false), 0);
        ASSERT_EQ(mic.setCurrentDevice(deviceNamed("Mic 44k")), 0);
        ASSERT_EQ(mic.setInputCallback({&Recorder::onInput, &rec}), 0);
        ASSERT_EQ(mic.initialize(), 0);
        ASSERT_EQ(mic.start(), 0);
        // Real time cannot be stepped, so the test polls under the recorder's lock, and the
        // deadline turns a unit that delivers nothing into a failure instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                std::lock_guard<std::mutex> l(rec.m);
                // 44100 / 5 is 8820 samples, 200 ms of sound.
                if (rec.captured.size() >= 44100 / 5) break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(mic.stop(), 0);
        captured = rec.captured;
    }
    // 441 frames are 10 ms at 44100 Hz, so capture arrives in whole periods even when stopped at
    // an arbitrary moment.
    EXPECT_EQ(captured.size() % 441, 0u);
    EXPECT_GT(goertzel(captured, 1000, 44100), 3000.0);
}

}  // namespace

namespace {

// Real-time scheduling refused for the scope, as to a user without the privilege: no CAP_SYS_NICE in
// the calling thread's effective set (threads it starts inherit that) and no real-time allowance.
class RealTimeRefused {
  public:
    RealTimeRefused() {
        ::getrlimit(RLIMIT_RTPRIO, &savedLimit_);
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without privilege.
        rlimit none = savedLimit_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_RTPRIO, &none);
        // Version 3 of the interface describes capabilities in two 32-bit halves, hence the array
        // of two; CAP_SYS_NICE is in the first.
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        ::syscall(SYS_capget, &header_, caps_);
        saved_ = caps_[0].effective;
        // The bit leaves the effective set but stays in the permitted one, which is what allows
        // the destructor to restore it. capset acts on the calling thread, so construct and
        // destroy this object on the same one.
        caps_[0].effective &= ~(1u << CAP_SYS_NICE);
        ::syscall(SYS_capset, &header_, caps_);
    }
    ~RealTimeRefused() {
        caps_[0].effective = saved_;
        ::syscall(SYS_capset, &header_, caps_);
        ::setrlimit(RLIMIT_RTPRIO, &savedLimit_);
    }
    // A copy would put the privilege back when it was destroyed, while the original was still in
    // use.
    RealTimeRefused(const RealTimeRefused&) = delete;
    RealTimeRefused& operator=(const RealTimeRefused&) = delete;

  private:
    rlimit savedLimit_{};
    __user_cap_header_struct header_{};
    __user_cap_data_struct caps_[2]{};
    uint32_t saved_ = 0;
};

// Whether a thread started now may run at real-time priority, asked of the system itself.
bool systemAllowsRealTime() {
    bool allowed = false;
    // Asked on a thread of its own, so that the caller's scheduling is not changed. The thread
    // inherits the caller's capabilities, as a unit's thread does, and join() makes the result
    // ready to read.
    std::thread([&] {
        sched_param p{};
        p.sched_priority = 1;
        allowed = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
    }).join();
    return allowed;
}

// Collects the texts that RealTimePriority reports. The members are static because take() is
// handed over without an object.
struct PriorityReports {
    static void take(bool granted, const std::string& what) {
        std::lock_guard<std::mutex> l(m);
        texts.push_back((granted ? "granted: " : "refused: ") + what);
    }
    static std::mutex m;
    static std::vector<std::string> texts;
};
std::mutex PriorityReports::m;
std::vector<std::string> PriorityReports::texts;

// Notes the scheduling policy the callback thread really has, by asking from inside the callback.
// The fields are atomic because the test reads them while the unit still runs.
struct PolicySeen {
    std::atomic<int> policy{-1};
    std::atomic<int> periods{0};
    static UnitStatus onRender(void* self, uint32_t*, const UnitTimeStamp*, uint32_t, uint32_t frames,
                               UnitBufferList* data) {
        auto* seen = static_cast<PolicySeen*>(self);
        int policy = -1;
        sched_param p{};
        ::pthread_getschedparam(::pthread_self(), &policy, &p);
        seen->policy = policy;
        ++seen->periods;
        auto* out = static_cast<int16_t*>(data->buffers[0].data);
        for (uint32_t i = 0; i < frames; ++i) out[i] = 1000;
        data->buffers[0].dataByteSize = frames * 2;
        return 0;
    }
};

}  // namespace

// The callback thread stands in for a sound system's I/O thread: it runs at real-time priority where
// the system allows it, and where it does not it plays all the same at normal priority. Either way
// the first thread that asks says once which it got.
TEST_F(UnitTest, CallbackThreadAsksForRealTimePriorityAndPlaysWithoutIt) {
    struct Row {
        const char* what;
        bool refused;
    } const rows[] = {{"as the process may", false}, {"refused", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Lives until the end of the row, so the privilege returns only after both units are gone.
        std::unique_ptr<RealTimeRefused> refusal;
        // Made before a unit starts its thread, because a thread takes its capabilities from its
        // creator at that moment.
        if (row.refused) refusal = std::make_unique<RealTimeRefused>();
        const bool allowed = systemAllowsRealTime();
        if (row.refused) {
            ASSERT_FALSE(allowed) << "the system still grants real-time scheduling";
        }
        PriorityReports::texts.clear();
        // Both rows expect one text, so saying it once has to count from here and not from the
        // start of the process.
        RealTimePriority::setReport(&PriorityReports::take);
        for (int unitNumber = 0; unitNumber < 2; ++unitNumber) {
            ManualUnitClock clock;
            PolicySeen seen;
            OutputUnit unit(clock);
            ASSERT_EQ(unit.setCurrentDevice(deviceNamed("Step Duplex")), 0);
            ASSERT_EQ(unit.setRenderCallback({&PolicySeen::onRender, &seen}), 0);
            ASSERT_EQ(unit.initialize(), 0);
            ASSERT_EQ(unit.start(), 0);
            ASSERT_TRUE(clock.settle());
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock.advance(10ms));
            EXPECT_EQ(seen.periods.load(), 3);
            // The policy must agree with what the system just allowed to a plain thread, so the
            // row passes with or without the privilege.
            EXPECT_EQ(seen.policy.load(), allowed ? SCHED_FIFO : SCHED_OTHER);
            EXPECT_EQ(unit.stop(), 0);
        }
        RealTimePriority::setReport(nullptr);
        std::lock_guard<std::mutex> l(PriorityReports::m);
        // Stops the test if there is no text, since front() below needs one.
        ASSERT_EQ(PriorityReports::texts.size(), 1u) << "said once for both units";
        const std::string& text = PriorityReports::texts.front();
        if (allowed) {
            EXPECT_EQ(text, "granted: SCHED_FIFO priority 40");
        } else {
            // Only the start is compared, because the reason that follows is not fixed here.
            EXPECT_EQ(text.rfind("refused: normal priority: real-time scheduling refused: ", 0), 0u) << text;
        }
    }
}
