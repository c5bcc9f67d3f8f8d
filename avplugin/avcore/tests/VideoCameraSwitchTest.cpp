// The page's camera in the middle of a call: two legs of one facade call each other on loopback, both
// sending the camera the video home runs, and each leg's recorder reads which camera's pattern the
// pictures that crossed the wire carry. The page chooses, stops and starts cameras and turns a leg's
// video off and on; after each step the pictures on both sides must keep coming from the camera the
// page's calls leave running.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CVideoHome.h"
#include "VideoCallSupport.h"

using namespace videotest;
using legtest::ServeUntil;

namespace {

using quorvant::avcore::CVideoHome;

const char* const kA = "KV Test Pattern A";
const char* const kB = "KV Test Pattern B";

// The render double with the camera the video home chooses, started and stopped as the plug-in's
// render does it: the capture id it is given is the camera the channels are connected to.
class CameraRender : public RecordingRender {
  public:
    explicit CameraRender(GIPSVideoEngine* engine)
        : RecordingRender(engine), m_capture(GIPSViECapture::GIPSViE_GetInterface(engine)) {}

    void SetCaptureId(int id) override {
        std::lock_guard lock(m_mutex);
        m_id = id;
    }
    int GetCaptureId() override {
        std::lock_guard lock(m_mutex);
        return m_id;
    }
    void StartLocalRender() override {
        GIPSViE_CaptureCapability capability;
        capability.width = 320;
        capability.height = 240;
        capability.maxFPS = 15;
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_capture->GIPSViE_StartCapture(m_id, capability), 0) << "capture " << m_id;
    }
    void StopLocalRender() override {
        std::lock_guard lock(m_mutex);
        m_capture->GIPSViE_StopCapture(m_id);
    }

  private:
    GIPSViECapture* m_capture;
    std::mutex m_mutex;
    int m_id = -1;
};

// A page whose video home runs camera A before any leg is made.
struct CameraPage : legtest::Page {
    CameraRender* render = nullptr;  // owned by the video home

    CameraPage() {
        CVideoHome* home = CVideoHome::GetInstance();
        render = new CameraRender(av->GetVideoEngine());
        home->SetRender(render);
        home->SetUseVideo(true, av.get());
        home->StartVideoCapture(kA);
    }
    ~CameraPage() {
        // The legs and then the video home go while the engine they use is still there.
        quorvant::avcore::CMediaLegList legs;
        av->getLegs(legs);
        std::vector<std::string> ids;
        for (const auto& leg : legs) ids.push_back(leg->GetId());
        legs.clear();
        for (const auto& id : ids) av->destroyLeg(id);
        legtest::Drain();
        CVideoHome::Destroy();
    }
};

uint16_t Tag(const char* camera) {
    return kv::mediakit::video::patternTag(camera == std::string(kA) ? "kv-test-pattern-a"
                                                                     : "kv-test-pattern-b");
}

// One page call on the video home or on leg a.
using Step = std::function<void(CVideoHome&, CMediaLeg&)>;

Step SetDevice(const char* camera) {
    return [camera](CVideoHome& home, CMediaLeg&) { home.SetDevice(camera); };
}
Step Start(const char* camera) {
    return [camera](CVideoHome& home, CMediaLeg&) { home.StartVideoCapture(camera); };
}
Step Stop() {
    return [](CVideoHome& home, CMediaLeg&) { home.StopVideoCapture(); };
}
Step Transmit(bool on) {
    return [on](CVideoHome&, CMediaLeg& a) { a.SetTransmitVideo(on, false); };
}

// Page calls, then the camera whose pictures both sides must go on receiving.
struct Phase {
    std::vector<Step> steps;
    const char* shown;
};

struct SwitchCase {
    const char* name;
    std::vector<Phase> phases;
};

void PrintTo(const SwitchCase& c, std::ostream* out) {
    *out << c.name;
}

class CameraSwitch : public ::testing::TestWithParam<SwitchCase> {};

// After a phase: at least 10 more readable pictures at each side, the last 10 of them all from the
// camera `shown` (a picture of the former camera may still be on its way when the phase begins).
::testing::AssertionResult ShowsCamera(RecordingRender& render, const std::vector<int>& ids,
                                       const std::vector<size_t>& from, uint16_t shown) {
    std::string seen;
    const bool done = ServeUntil(
        [&] {
            seen.clear();
            bool all = true;
            for (size_t i = 0; i < ids.size(); ++i) {
                const std::vector<uint16_t> tags = render.Patterns(ids[i]).second;
                size_t last = 0;
                for (size_t k = tags.size(); k > from[i] && tags[k - 1] == shown; --k) ++last;
                seen += "render " + std::to_string(ids[i]) + ": " + std::to_string(tags.size() - from[i]) +
                        " new pictures, the last " + std::to_string(last) + " from the camera; ";
                all = all && last >= 10;
            }
            return all;
        },
        20000);
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << seen;
}

}  // namespace

TEST_P(CameraSwitch, BothSidesReceiveTheRunningCamera) {
    CameraPage page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    b->SetRemoteSdp(page.Carry(a->GetLocalSDP()));
    a->SetRemoteSdp(page.Carry(b->GetLocalSDP()));
    a->Activate(false);
    b->Activate(false);
    const std::vector<int> ids = {a->GetVideoChannelId(), b->GetVideoChannelId()};
    ASSERT_GE(ids[0], 0);
    ASSERT_GE(ids[1], 0);
    ASSERT_TRUE(ShowsCamera(*page.render, ids, {0, 0}, Tag(kA))) << "before any step";
    CVideoHome& home = *CVideoHome::GetInstance();
    int n = 0;
    for (const Phase& phase : GetParam().phases) {
        SCOPED_TRACE("phase " + std::to_string(++n));
        std::vector<size_t> from;
        for (int id : ids) from.push_back(page.render->Patterns(id).second.size());
        for (const Step& step : phase.steps) ASSERT_NO_THROW(step(home, *a));
        EXPECT_TRUE(ShowsCamera(*page.render, ids, from, Tag(phase.shown))) << "camera " << phase.shown;
    }
}

// A running camera is left alone by a choice of another and by a start of another: the choice
// serves the next start.
INSTANTIATE_TEST_SUITE_P(
    Steps, CameraSwitch,
    ::testing::Values(
        SwitchCase{"SwitchedAndBackStopping",
                   {{{SetDevice(kB), Stop(), Start(kB)}, kB}, {{SetDevice(kA), Stop(), Start(kA)}, kA}}},
        SwitchCase{"ChosenWhileRunningThenRestarted",
                   {{{SetDevice(kB)}, kA},
                    {{Stop(), Start("")}, kB},
                    {{SetDevice(kA)}, kB},
                    {{Stop(), Start("")}, kA}}},
        SwitchCase{"OtherStartedWhileRunning", {{{Start(kB)}, kA}}},
        SwitchCase{"StoppedAndStarted", {{{Stop(), Start(kA)}, kA}, {{Stop(), Start(kA)}, kA}}},
        SwitchCase{"VideoOffAndOn",
                   {{{Transmit(false), Transmit(true)}, kA},
                    {{SetDevice(kB), Stop(), Start(kB), Transmit(false), Transmit(true)}, kB}}}),
    [](const auto& tp) { return std::string(tp.param.name); });
