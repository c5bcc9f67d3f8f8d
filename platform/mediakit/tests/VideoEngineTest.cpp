// The video engine alone: conventions, cameras, local renders and the performance monitor.
#include "VideoSupport.h"
#include "video/CaptureDevice.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

using namespace kvtest;
using kv::mediakit::video::patternTag;

// Each entry pairs a call that must fail with the code it must leave. The lambdas capture e, c and
// id by reference, so nothing runs until the loop below makes the call, and the three must outlive
// the table.
TEST(VideoEngineConventions, FailuresAnswerMinusOneWithTheirCode) {
    VideoEngine e;
    GIPSVideoCodec c{};
    int id = 0;
    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
    } cases[] = {
        {"start send on no channel", [&] { return e.base->GIPSViE_StartSend(77); }, kViEInvalidChannelId},
        {"send codec of no channel", [&] { return e.codec->GIPSViE_GetSendCodec(77, c); },
         kViEInvalidChannelId},
        {"codec past the list", [&] { return e.codec->GIPSViE_GetCodec(200, c); }, kViEInvalidArgument},
        {"device past the list",
         [&] { return e.capture->GIPSViE_GetCaptureDevice(99, nullptr, 0, nullptr, 0); },
         kViECaptureDeviceDoesNotExist},
        {"unknown camera", [&] { return e.capture->GIPSViE_AllocateCaptureDevice("nope", 4, id); },
         kViECaptureDeviceDoesNotExist},
        {"renderer for nothing", [&] { return e.render->GIPSViE_StartRender(5); }, kViERenderNoRenderer},
        {"mix not made", [&] { return e.mix->GIPSViE_SetNumberOfInputs(2); }, kViEMixNotCreated},
        {"no demuxer", [&] { return e.mix->GIPSViE_DeleteDemuxer(77); }, kViEInvalidChannelId},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(k.call(), -1) << k.what;
        // The code is read straight after the failing call, before anything else touches the
        // engine. The successful GetCodec that follows resets it to 0; otherwise a call that
        // failed without setting a code could pass on its predecessor's, as the first two entries
        // expect the same one.
        EXPECT_EQ(e.base->GIPSViE_LastError(), k.code) << k.what;
        // A success clears the code again.
        EXPECT_EQ(e.codec->GIPSViE_GetCodec(0, c), 0);
        EXPECT_EQ(e.base->GIPSViE_LastError(), 0);
    }

    // The refusals from here on need a channel that exists, so that they come from the feature
    // asked for and not from an unknown id.
    int ch = -1;
    ASSERT_EQ(e.base->GIPSViE_CreateChannel(ch), 0);
    // What the engine does not do is refused, never pretended.
    EXPECT_EQ(e.codec->GIPSViE_SetImageScaleStatus(ch, true), -1);
    EXPECT_EQ(e.base->GIPSViE_LastError(), kViENotSupported);
    // Only switching scaling on is refused; switching it off succeeds.
    EXPECT_EQ(e.codec->GIPSViE_SetImageScaleStatus(ch, false), 0);
    EXPECT_EQ(e.rtp->GIPSViE_SetKeyFrameRequestMethod(ch, kViEKeyFrameRequestFirRtp), -1);
    EXPECT_EQ(e.rtp->GIPSViE_SetKeyFrameRequestMethod(ch, kViEKeyFrameRequestPliRtcp), 0);
    EXPECT_EQ(e.base->GIPSViE_ConnectAudioChannel(ch, 0), -1);
    EXPECT_EQ(e.base->GIPSViE_LastError(), kViEBaseVoEFailure);
    // A send codec needs an encoder: RED is listed, but cannot be chosen.
    EXPECT_EQ(e.codec->GIPSViE_SetSendCodec(ch, e.codecNamed("RED")), -1);
    EXPECT_EQ(e.base->GIPSViE_LastError(), kViECodecInvalidCodec);
}

// The engine is made by hand here because the VideoEngine helper hands over one that is already
// initialised: the other tests create channels on it without calling Init. A refused call before
// Init must leave the engine able to be initialised and used.
TEST(VideoEngineConventions, ChannelsNeedInit) {
    GIPSVideoEngine* engine = GIPSVideoEngine::Create();
    ASSERT_NE(engine, nullptr);
    auto* base = GIPSViEBase::GIPSViE_GetInterface(engine);
    int ch = -1;
    EXPECT_EQ(base->GIPSViE_CreateChannel(ch), -1);
    EXPECT_EQ(base->GIPSViE_LastError(), kViENotInitialized);
    EXPECT_EQ(base->GIPSViE_Init(), 0);
    EXPECT_EQ(base->GIPSViE_CreateChannel(ch), 0);
    // Delete takes the pointer by reference and sets it to null. The base interface came from this
    // engine, so it is not used past this point.
    EXPECT_TRUE(GIPSVideoEngine::Delete(engine));
    EXPECT_EQ(engine, nullptr);
}

TEST(VideoEngineCodecs, ListHasH264I420AndTheFecEntries) {
    VideoEngine e;
    std::vector<std::string> names;
    for (int i = 0; i < e.codec->GIPSViE_NumberOfCodecs(); ++i) {
        GIPSVideoCodec c{};
        // The index goes in as an unsigned char, which limits the list to 256 entries. A failure
        // ends the test, since c would hold no codec to look at.
        ASSERT_EQ(e.codec->GIPSViE_GetCodec(static_cast<unsigned char>(i), c), 0);
        names.push_back(c.plName);
        if (std::string(c.plName) == "H264") {
            EXPECT_EQ(c.codecType, kVideoCodecH264);
        }
    }
    // Only presence is checked, so the list may grow or change its order without breaking this
    // test.
    for (const char* n : {"H264", "I420", "RED", "ULPFEC"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    }
}

TEST(VideoEngineCapture, EachCameraIsListedTwiceAndIdsAreDisjoint) {
    VideoEngine e;
    const int n = e.capture->GIPSViE_NumberOfCaptureDevices();
    ASSERT_GE(n, 2);
    // The loop below reads entries i and i + 1 together, so an odd count would make it ask past
    // the end. With n = 4 the pairs are (0, 1) and (2, 3), and two distinct names must come out.
    ASSERT_EQ(n % 2, 0);
    std::set<std::string> names;
    for (int i = 0; i < n; i += 2) {
        char a[1024], ida[1024], b[1024], idb[1024];
        ASSERT_EQ(e.capture->GIPSViE_GetCaptureDevice(unsigned(i), a, 1024, ida, 1024), 0);
        ASSERT_EQ(e.capture->GIPSViE_GetCaptureDevice(unsigned(i + 1), b, 1024, idb, 1024), 0);
        EXPECT_STREQ(a, b);
        EXPECT_STREQ(ida, idb);
        names.insert(a);
    }
    EXPECT_EQ(names.size(), size_t(n / 2));

    // A name cut to the caller's buffer stays terminated.
    char small[5];
    // Five bytes leave room for four characters and the terminator, so the expected length of 4
    // needs a first device name at least that long. A null id buffer of size 0 is accepted.
    ASSERT_EQ(e.capture->GIPSViE_GetCaptureDevice(0, small, sizeof small, nullptr, 0), 0);
    EXPECT_EQ(std::strlen(small), 4u);

    char name[1024], id[1024];
    e.capture->GIPSViE_GetCaptureDevice(0, name, 1024, id, 1024);
    int byName = -1, again = -1, ch = -1, demux = -1;
    // The device name serves as an identifier too.
    ASSERT_EQ(e.capture->GIPSViE_AllocateCaptureDevice(name, unsigned(std::strlen(name)), byName), 0);
    // The id leads to the device already allocated by its name, so the second allocation is
    // refused even though the string differs.
    EXPECT_EQ(e.capture->GIPSViE_AllocateCaptureDevice(id, unsigned(std::strlen(id)), again), -1);
    EXPECT_EQ(e.base->GIPSViE_LastError(), kViECaptureDeviceAlreadyAllocated);
    ASSERT_EQ(e.base->GIPSViE_CreateChannel(ch), 0);
    ASSERT_EQ(e.mix->GIPSViE_CreateDemuxer(ch), 0);
    ASSERT_EQ(e.mix->GIPSViE_GetDemuxRenderId(ch, 0, demux), 0);
    EXPECT_GE(demux, 1);
    // AddRenderer takes a bare id with no word on its kind, so ids of different kinds must not
    // collide. The set drops duplicates and has three members only if all three ids differ.
    EXPECT_EQ(std::set<int>({byName, ch, demux}).size(), 3u);
    int demux2 = -1;
    // Asking again for the same channel and index gives the id already handed out, not a new one.
    ASSERT_EQ(e.mix->GIPSViE_GetDemuxRenderId(ch, 0, demux2), 0);
    EXPECT_EQ(demux, demux2);
    EXPECT_EQ(e.capture->GIPSViE_ReleaseCaptureDevice(byName), 0);
    // The id that was refused above is accepted once the device is released, so the refusal came
    // from the allocation and not from the id.
    EXPECT_EQ(e.capture->GIPSViE_AllocateCaptureDevice(id, unsigned(std::strlen(id)), again), 0);
}

// A person looking at both sides' windows tells the two cameras apart by the name each writes on
// its picture, in light capitals on a dark box below the block code.
TEST(VideoEngineCapture, EachCameraWritesItsNameOnItsPicture) {
    using kv::mediakit::video::CaptureDevice;
    std::vector<kv::mediakit::video::FramePtr> firsts;
    for (const auto& camera : kv::mediakit::video::cameras()) {
        std::mutex mutex;
        std::condition_variable arrived;
        kv::mediakit::video::FramePtr first;
        // The callback holds references to mutex, arrived and first, so these are declared ahead
        // of the device and outlive it. Only the first picture is kept; later ones just notify.
        CaptureDevice device(1, camera, [&](int, kv::mediakit::video::FramePtr frame) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!first) first = std::move(frame);
            arrived.notify_all();
        });
        device.start(352, 288, 30);
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate covers a picture that arrives before the wait begins, as well as
            // spurious wakeups.
            ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return first != nullptr; }));
        }
        // The device is stopped before first is read without the mutex on the next line.
        device.stop();
        firsts.push_back(first);
    }
    ASSERT_GE(firsts.size(), 2u);
    // Where the name goes: from the fifth row of code cells down, two pixels to a font dot at 352.
    auto box = [](const kv::mediakit::video::VideoFrame& f, unsigned x, unsigned y) {
        // The width serves as the row stride. At 352 wide, box(0, 0) reads offset 32 * 352 + 8 =
        // 11272.
        return f.y()[size_t(32 + y) * f.width + 8 + x];
    };
    int differing = 0;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        int dark = 0, light = 0;
        for (unsigned y = 0; y < 18; ++y) {
            for (unsigned x = 0; x < 200; ++x) {
                dark += box(*firsts[i], x, y) == 16;
                light += box(*firsts[i], x, y) == 235;
                // Counted only in the first pass, so each position that differs between the two
                // pictures counts once.
                differing += i == 0 && box(*firsts[0], x, y) != box(*firsts[1], x, y);
            }
        }
        // The box holds 200 * 18 = 3600 pixels; at four pixels a dot, more than 300 light ones
        // means over 75 font dots.
        EXPECT_GT(light, 300);
        EXPECT_GT(dark, light);
    }
    EXPECT_GE(differing, 4);  // a font dot is 2 x 2 pixels at this size
}

TEST(VideoEngineRender, LocalPictureCarriesCounterAndTagAfterItsSize) {
    VideoEngine e;
    RecordingRenderer r;
    char name[1024], id[1024];
    // Entries come in pairs for each camera, so index 2 is the second camera.
    e.capture->GIPSViE_GetCaptureDevice(2, name, 1024, id, 1024);
    int cap = -1;
    ASSERT_EQ(e.capture->GIPSViE_AllocateCaptureDevice(id, unsigned(std::strlen(id)), cap), 0);
    ASSERT_EQ(e.render->GIPSViE_AddRenderer(cap, kVideoI420, &r), 0);
    EXPECT_EQ(e.render->GIPSViE_AddRenderer(cap, kVideoI420, &r), -1);
    // Rendering starts before capture, so the renderer is in place for the first picture and the
    // first size recorded is 176 x 144.
    ASSERT_EQ(e.render->GIPSViE_StartRender(cap), 0);
    GIPSViE_CaptureCapability c;
    c.width = 176;
    c.height = 144;
    c.maxFPS = 30;
    ASSERT_EQ(e.capture->GIPSViE_StartCapture(cap, c), 0);
    ASSERT_TRUE(r.waitFrames(5));
    // The size changes with the capability, and is announced again.
    c.width = 320;
    c.height = 240;
    // Capture is started again without a stop in between: a second call on a running camera
    // switches its size.
    ASSERT_EQ(e.capture->GIPSViE_StartCapture(cap, c), 0);
    ASSERT_TRUE(waitUntil([&] { return r.read([](auto& s) { return s.sizes.size() >= 2; }); }));
    ASSERT_EQ(e.render->GIPSViE_StopRender(cap), 0);
    // The camera still runs until StopCapture below, so a picture delivered after StopRender would
    // push the final count above this one.
    const size_t seen = r.read([](auto& s) { return s.frames; });
    ASSERT_EQ(e.render->GIPSViE_RemoveRenderer(cap), 0);
    r.markRemoved();
    EXPECT_EQ(e.capture->GIPSViE_StopCapture(cap), 0);

    r.read([&](auto& s) {
        EXPECT_FALSE(s.misuse);
        EXPECT_EQ(s.frames, seen);
        ASSERT_GE(s.sizes.size(), 2u);
        EXPECT_EQ(s.sizes[0], std::make_pair(176u, 144u));
        EXPECT_EQ(s.sizes[1], std::make_pair(320u, 240u));
        ASSERT_FALSE(s.counters.empty());
        // Counters must rise strictly, across the change of size too, but may skip values, so a
        // dropped picture does not fail the test.
        for (size_t i = 1; i < s.counters.size(); ++i) EXPECT_GT(s.counters[i], s.counters[i - 1]);
        for (uint16_t t : s.tags) EXPECT_EQ(t, patternTag(id));
    });
}

TEST(VideoEngineRender, RemoveRendererWaitsForADeliveryInFlight) {
    VideoEngine e;
    RecordingRenderer r;
    const int cap = e.startCamera(0, 176, 144, 30);
    ASSERT_EQ(e.render->GIPSViE_AddRenderer(cap, kVideoI420, &r), 0);
    // The hold is set before rendering starts, so that the first delivery already blocks inside
    // the renderer.
    r.hold(true);
    ASSERT_EQ(e.render->GIPSViE_StartRender(cap), 0);
    ASSERT_TRUE(r.waitInDelivery());
    std::atomic<bool> returned{false};
    // Removal is expected to block, so it runs on its own thread; on this one the test would never
    // reach the hold(false) that lets it finish.
    std::thread remover([&] {
        e.render->GIPSViE_RemoveRenderer(cap);
        returned = true;
    });
    // While the renderer is inside DeliverFrame, removal must not complete.
    EXPECT_FALSE(waitUntil([&] { return returned.load(); }, 300));
    r.hold(false);
    remover.join();
    EXPECT_TRUE(returned);
    r.markRemoved();
    const size_t after = r.read([](auto& s) { return s.frames; });
    // Pictures keep coming from the camera; none may reach the removed renderer.
    RecordingRenderer probe;
    ASSERT_EQ(e.render->GIPSViE_AddRenderer(cap, kVideoI420, &probe), 0);
    ASSERT_EQ(e.render->GIPSViE_StartRender(cap), 0);
    // Three pictures reaching the probe prove that the camera still delivers under this id;
    // without them, an unchanged count in the removed renderer would prove nothing.
    ASSERT_TRUE(probe.waitFrames(3));
    EXPECT_EQ(r.read([](auto& s) { return s.frames; }), after);
    EXPECT_FALSE(r.read([](auto& s) { return s.misuse; }));
}

namespace {
// Alarms arrive on another thread while the test polls, so the mutex guards loads. It is not
// recursive: code that already holds m must read loads directly and not call count().
struct AlarmObserver : GIPSViEBaseObserver {
    void PerformanceAlarm(unsigned int cpuLoad) override {
        std::lock_guard<std::mutex> lock(m);
        loads.push_back(cpuLoad);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return loads.size();
    }
    std::mutex m;
    std::vector<unsigned> loads;
};
}  // namespace

TEST(VideoEnginePerformance, AlarmsFollowTheLoadAboveTheThreshold) {
    VideoEngine e;
    AlarmObserver o;
    ASSERT_EQ(e.base->GIPSViE_RegisterObserver(o), 0);
    EXPECT_EQ(e.base->GIPSViE_RegisterObserver(o), -1);
    // No threshold is set for this step, so it relies on the engine's own being below 95. Waiting
    // for two alarms shows that they repeat while the load stays high.
    kv::mediakit::probe::injectCpuLoad(e.engine, 95);
    ASSERT_TRUE(waitUntil([&] { return o.count() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(o.m);
        for (unsigned l : o.loads) EXPECT_EQ(l, 95u);
    }
    // The real load of this process: a busy thread above a threshold of 0 raises alarms too.
    kv::mediakit::probe::injectCpuLoad(e.engine, -1);
    kv::mediakit::probe::setAlarmThreshold(e.engine, 0);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        // volatile keeps the compiler from dropping the additions, whose result nobody reads.
        volatile uint64_t x = 0;
        while (!stop) x = x + 1;
    });
    const size_t before = o.count();
    // The result is kept and checked only after the join: leaving the test with busy still
    // joinable would end the whole process. Two further alarms are required, so a single one left
    // over from the injected load is not enough.
    const bool more = waitUntil([&] { return o.count() >= before + 2; }, 8000);
    stop = true;
    busy.join();
    EXPECT_TRUE(more);
    // The observer is declared after the engine and so is destroyed first; it must be deregistered
    // before that.
    ASSERT_EQ(e.base->GIPSViE_DeregisterObserver(), 0);
}
