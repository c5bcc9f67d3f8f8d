// Start and end of the engine facade: both engines come up and go down completely, and a failure at
// any start-up step leaves nothing behind.
#include <dirent.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "CVideoHome.h"
#include "GIPSAV.h"
#include "KvMediaProbe.h"
#include "NullRender.h"

namespace {

using kv::mediakit::probe::StartStep;

// Checks that the facade brings up both media engines and takes them down without leftovers,
// measured by the process's own entries under /proc. A test takes a baseline after a first
// throwaway facade, then starts, ends or makes fail another one and polls until the thread and
// descriptor counts are back. A render that uses the engines from its destructor shows the order
// in which things end. The remaining tests cover the quality, layout, codec order and address
// settings.
int CountEntries(const char* folder) {
    DIR* dir = opendir(folder);
    // A folder that cannot be opened gives -1, which differs from an empty one.
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        // Skips the entries "." and "..". When the descriptor folder is counted, the descriptor
        // opened for reading it is counted too; that happens in every reading, so it cancels out
        // in comparisons.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

struct Footprint {
    int threads;
    int descriptors;
};

Footprint Now() {
    return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd")};
}

// Threads end when they are joined, but the kernel may list one a moment longer.
::testing::AssertionResult BackTo(const Footprint& baseline) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Footprint now = Now();
    // Both counts must match exactly, so a process with fewer threads or descriptors than the
    // baseline fails as well.
    while ((now.threads != baseline.threads || now.descriptors != baseline.descriptors) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = Now();
    }
    // The loop also ends on the deadline, so the last reading is judged once more.
    if (now.threads == baseline.threads && now.descriptors == baseline.descriptors)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "threads " << baseline.threads << " -> " << now.threads << ", descriptors "
           << baseline.descriptors << " -> " << now.descriptors;
}

// Process-wide pieces (device lists, the trace) come into being with the first engine and stay.
Footprint WarmBaseline() {
    { GIPSAV warm; }
    // Counted after the block has destroyed the warm facade, so the baseline holds just what
    // outlives it. Without this step the first facade's lasting pieces would look like leaks.
    return Now();
}

TEST(FacadeStart, StartsBothEnginesAndEndsThemCompletely) {
    const Footprint baseline = WarmBaseline();
    // The second round shows that a facade can start again after a complete end, and that a round
    // adds nothing to the baseline.
    for (int round = 0; round < 2; ++round) {
        auto av = std::make_unique<GIPSAV>();
        ASSERT_NE(av->GetVoiceEngine(), nullptr);
        ASSERT_NE(av->GetVideoEngine(), nullptr);
        EXPECT_GT(Now().threads, baseline.threads) << "the voice engine runs its threads";
        EXPECT_TRUE(av->getUseNS());
        EXPECT_TRUE(av->getUseAGC());
        EXPECT_EQ(av->GetMinPort(), 50000);
        EXPECT_EQ(av->GetMaxPort(), 50100);
        EXPECT_TRUE(av->IsPortRotation());
        // The video home made on the way is destroyed with the facade.
        quorvant::avcore::CVideoHome::GetInstance()->Init(av.get(), nullptr);
        av.reset();
        EXPECT_TRUE(BackTo(baseline)) << "round " << round;
    }
}

class FacadeRollBack : public ::testing::TestWithParam<StartStep> {};

TEST_P(FacadeRollBack, FailureAtAnyStepLeavesNothingBehind) {
    const Footprint baseline = WarmBaseline();
    // Armed after the baseline is taken; otherwise the warm facade would use up the fault.
    kv::mediakit::probe::failNextStart(GetParam());
    // When a constructor throws, the object's destructor does not run. What had been started up to
    // that step must therefore be undone by the constructor itself or by members already built.
    EXPECT_THROW(GIPSAV(), std::exception);
    EXPECT_TRUE(BackTo(baseline));
    // The fault fired once: the next start succeeds.
    { GIPSAV again; }
    EXPECT_TRUE(BackTo(baseline));
}

// Runs the test once for each of the four steps, so a failure is tried both when an engine is
// created and when it is initialized.
INSTANTIATE_TEST_SUITE_P(Steps, FacadeRollBack,
                         ::testing::Values(StartStep::VoiceCreate, StartStep::VideoCreate,
                                           StartStep::VoiceInit, StartStep::VideoInit));

// A render whose end still drives the video engine, as the real one does when it stops its
// pictures and the camera.
class EngineUsingRender : public facadetest::NullRender {
  public:
    explicit EngineUsingRender(GIPSAV* av) : m_av(av) {}
    // Runs while the facade is being destroyed and records what still works at that point.
    ~EngineUsingRender() override {
        s_voiceAliveAtEnd = m_av->GetVEBase() != nullptr;
        GIPSViEBase* base = GIPSViEBase::GIPSViE_GetInterface(m_av->GetVideoEngine());
        int channel = -1;
        // Creating a channel needs a working engine, not just a pointer to one. The channel is
        // deleted again at once, and the && order makes sure its number is filled in before that.
        s_videoWorkedAtEnd =
            base && base->GIPSViE_CreateChannel(channel) == 0 && base->GIPSViE_DeleteChannel(channel) == 0;
    }
    // Static, because the render is gone by the time the test reads the results.
    static bool s_voiceAliveAtEnd;
    static bool s_videoWorkedAtEnd;

  private:
    // Not owned: the facade's end is what destroys this render, so the pointer has to stay usable
    // during that end.
    GIPSAV* m_av;
};
// Both flags start as false, so the test also fails when the render is never destroyed.
bool EngineUsingRender::s_voiceAliveAtEnd = false;
bool EngineUsingRender::s_videoWorkedAtEnd = false;

TEST(FacadeStart, TheVideoHomeAndItsRenderEndBeforeTheEngines) {
    auto av = std::make_unique<GIPSAV>();
    quorvant::avcore::CVideoHome::GetInstance()->Init(av.get(), nullptr);
    quorvant::avcore::CVideoHome::GetInstance()->SetRender(new EngineUsingRender(av.get()));
    // Destroys the facade, and with it the video home and the render given to it.
    av.reset();
    EXPECT_TRUE(EngineUsingRender::s_videoWorkedAtEnd) << "the video engine outlives the render";
    EXPECT_TRUE(EngineUsingRender::s_voiceAliveAtEnd) << "the voice engine it is bound to too";
}

TEST(FacadeStart, QualitySetsTheRendersVideoSize) {
    GIPSAV av;
    auto* render = new facadetest::NullRender();
    quorvant::avcore::CVideoHome::GetInstance()->SetRender(render);
    struct Row {
        int quality;
        GIPSVideoSize size;
    };
    // Qualities 1, 2 and 3 give VGA, 4 and 7 give QVGA. The rows alternate between the sizes, so
    // from the second row on a call that changed nothing would be noticed.
    const Row rows[] = {{1, kViEVGA}, {4, kViEQVGA}, {2, kViEVGA}, {7, kViEQVGA}, {3, kViEVGA}};
    for (const Row& row : rows) {
        quorvant::avcore::AVQuality quality = static_cast<quorvant::avcore::AVQuality>(row.quality);
        av.SetVideoQuality(quality);
        EXPECT_EQ(render->videoSize, row.size) << row.quality;
    }
    // The last row left VGA behind, which is the size that must still be there afterwards.
    quorvant::avcore::AVQuality none = quorvant::avcore::AV_QUALITY_NOT_SET;
    av.SetVideoQuality(none);
    EXPECT_EQ(render->videoSize, kViEVGA) << "quality 0 changes nothing";
}

TEST(FacadeStart, QualityAndLayoutSettings) {
    GIPSAV av;
    av.setCodecOrder("audio", "8,0");
    av.setCodecOrder("video", "96");
    quorvant::avcore::AVQuality none = quorvant::avcore::AV_QUALITY_NOT_SET;
    av.SetAudioQuality(none);
    av.SetVideoQuality(none);
    quorvant::avcore::PayloadOrder order;
    // Index 0 is the audio order and index 1 the video order.
    av.getCodecOrder(0, order);
    EXPECT_EQ(order, (quorvant::avcore::PayloadOrder{8, 0})) << "quality 0 changes nothing";
    // These are the values a new facade has, still in place after the two calls with quality 0.
    EXPECT_EQ(av.GetAudioQuality(), quorvant::avcore::AV_QUALITY_HIGH);
    EXPECT_EQ(av.GetVideoQuality(), quorvant::avcore::AV_QUALITY_LOW);

    quorvant::avcore::AVQuality seven = static_cast<quorvant::avcore::AVQuality>(7);
    av.SetVideoQuality(seven);
    EXPECT_EQ(av.GetVideoQuality(), 7);
    // The variable still holds the audio order from before, so it is empty afterwards only if the
    // call replaces its content.
    av.getCodecOrder(1, order);
    EXPECT_TRUE(order.empty()) << "a quality stops the configured video order";
    av.getCodecOrder(0, order);
    EXPECT_EQ(order.size(), 2u) << "the audio order still applies";

    EXPECT_EQ(av.GetVideoLayout(), VIDEO_LAYOUT_PIP);
    av.SetVideoLayout(VIDEO_LAYOUT_SINGLE);
    // The NONE layout is ignored and the earlier choice stays.
    av.SetVideoLayout(VIDEO_LAYOUT_NONE);
    EXPECT_EQ(av.GetVideoLayout(), VIDEO_LAYOUT_SINGLE);
}

TEST(FacadeStart, LocalAddress) {
    GIPSAV av;
    EXPECT_EQ(av.GetLocalAddress(), nullptr);
    av.setLocalIP("127.0.0.1");
    // Stops here when there is no address, because the next line dereferences it.
    ASSERT_NE(av.GetLocalAddress(), nullptr);
    EXPECT_EQ(av.GetLocalAddress()->ip(), "127.0.0.1");
    // The text has to be checked before the stored address is replaced, or the failed call would
    // lose the previous one.
    EXPECT_ANY_THROW(av.setLocalIP("not an address"));
    EXPECT_EQ(av.GetLocalAddress()->ip(), "127.0.0.1") << "a bad text keeps the previous address";
    av.setLocalIP("");
    EXPECT_EQ(av.GetLocalAddress(), nullptr);
}

}  // namespace
