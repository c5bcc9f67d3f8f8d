// A real call through the video engine on loopback: one channel sends the camera, the other
// receives, and the render shows what it receives. The remote layer, read back, carries the
// sender's test pattern (its camera tag and rising frame counters).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "CMediaLeg.h"
#include "CVideoChannel.h"
#include "CVideoHome.h"
#include "CallbackChannelRenderImpl.h"
#include "Compositor.h"
#include "GIPSAV.h"
#include "MainRunLoop.h"
#include "MixFlood.h"
#include "OpenGLLayerRenderImpl.h"
#include "OpenGLRenderLayer.h"
#include "SessionDesc.h"
#include "TestSupport.h"
#include "VideoRenderFactory.h"
#include "video/TestPattern.h"

namespace quorvant::avcore {
namespace {

using kv::appkit::MainRunLoop;

// The layer's ARGB picture as an I420 frame with the luma the pattern's code is read from.
std::vector<std::uint8_t> lumaFrame(const std::uint8_t* argb, int width, int height) {
    const std::size_t luma = std::size_t(width) * std::size_t(height);
    std::vector<std::uint8_t> frame(luma + 2 * std::size_t((width + 1) / 2) * std::size_t((height + 1) / 2),
                                    128);
    for (std::size_t i = 0; i < luma; ++i) {
        const std::uint8_t* p = argb + 4 * i;
        frame[i] = std::uint8_t((66 * p[1] + 129 * p[2] + 25 * p[3] + 128) / 256 + 16);
    }
    return frame;
}

struct Seen {
    bool decoded = false;
    std::uint32_t counter = 0;
    std::uint16_t tag = 0;
    std::pair<int, int> size;
};

Seen readLayer(const OpenGLRenderLayer& layer) {
    Seen seen;
    const auto videoSize = layer.getVideoSize();
    const int width = videoSize.first, height = videoSize.second;
    seen.size = videoSize;
    layer.readBuffer([&](const std::uint8_t* data, std::size_t size) {
        if (!data || width <= 0 || size < std::size_t(width) * std::size_t(height) * 4) return;
        auto frame = lumaFrame(data, width, height);
        seen.decoded = kv::mediakit::video::readPattern(frame.data(), unsigned(width), unsigned(height),
                                                        seen.counter, seen.tag);
    });
    return seen;
}

GIPSVideoCodec codecNamed(GIPSViECodec* codecs, const char* name) {
    GIPSVideoCodec codec;
    std::memset(&codec, 0, sizeof codec);
    for (int i = 0; i < codecs->GIPSViE_NumberOfCodecs(); ++i) {
        codecs->GIPSViE_GetCodec(static_cast<unsigned char>(i), codec);
        if (std::strcmp(codec.plName, name) == 0) return codec;
    }
    ADD_FAILURE() << "no codec " << name;
    return codec;
}

TEST(LayerRenderCall, TheRemoteLayerShowsTheSendersPattern) {
    while (MainRunLoop::main().pumpOnce()) {
    }
    GIPSAV av;
    GIPSVideoEngine* engine = av.GetVideoEngine();
    auto* base = GIPSViEBase::GIPSViE_GetInterface(engine);
    auto* network = GIPSViENetwork::GIPSViE_GetInterface(engine);
    auto* codecs = GIPSViECodec::GIPSViE_GetInterface(engine);
    auto* capture = GIPSViECapture::GIPSViE_GetInterface(engine);
    std::unique_ptr<OpenGLLayerRenderImpl> render(
        static_cast<OpenGLLayerRenderImpl*>(OpenGLLayerRenderImpl::MakeRender(nullptr)));
    render->Init(&av);
    render->SetContextRect({0, 0, 640, 480});

    int tx = -1, rx = -1;
    ASSERT_EQ(base->GIPSViE_CreateChannel(tx), 0);
    ASSERT_EQ(base->GIPSViE_CreateChannel(rx), 0);
    const int txPort = kvtest::freePortPair(), rxPort = kvtest::freePortPair();
    ASSERT_TRUE(txPort && rxPort);
    ASSERT_EQ(network->GIPSViE_SetLocalReceiver(tx, uint16_t(txPort), 0, "127.0.0.1"), 0);
    ASSERT_EQ(network->GIPSViE_SetLocalReceiver(rx, uint16_t(rxPort), 0, "127.0.0.1"), 0);
    ASSERT_EQ(network->GIPSViE_SetSendDestination(tx, "127.0.0.1", uint16_t(rxPort), 0, 0, 0), 0);
    GIPSVideoCodec codec = codecNamed(codecs, "H264");
    codec.width = 176;
    codec.height = 144;
    codec.startBitrate = 800;
    ASSERT_EQ(codecs->GIPSViE_SetSendCodec(tx, codec), 0);
    ASSERT_EQ(codecs->GIPSViE_SetReceiveCodec(rx, codec), 0);

    // The camera, as the video home starts it, sent on the first channel.
    char name[256], id[256];
    ASSERT_EQ(capture->GIPSViE_GetCaptureDevice(0, name, sizeof name, id, sizeof id), 0);
    int camera = -1;
    ASSERT_EQ(capture->GIPSViE_AllocateCaptureDevice(id, unsigned(std::strlen(id)), camera), 0);
    GIPSVideoSize size = kViEQCIF;
    render->SetVideoSize(size);
    render->SetCaptureId(camera);
    render->StartLocalRender();
    ASSERT_EQ(capture->GIPSViE_ConnectCaptureDevice(camera, tx), 0);
    ASSERT_EQ(base->GIPSViE_StartReceive(rx), 0);
    ASSERT_EQ(base->GIPSViE_StartSend(tx), 0);
    render->StartRemoteRender(rx, false);

    kv::gfx::Compositor compositor;
    Seen first, last;
    int decoded = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (decoded < 10 && std::chrono::steady_clock::now() < deadline) {
        MainRunLoop::main().pumpOnce(std::chrono::milliseconds(20));
        auto layer = render->RemoteLayer(rx);
        if (!layer) continue;
        compositor.compose(*render->RootLayer());
        Seen seen = readLayer(*layer);
        // Counted are distinct pictures: on a busy machine one picture is read many times.
        if (!seen.decoded || (decoded && seen.counter == last.counter)) continue;
        if (!decoded++) first = seen;
        last = seen;
    }
    ASSERT_GE(decoded, 10);
    EXPECT_EQ(first.tag, kv::mediakit::video::patternTag(id));
    EXPECT_EQ(last.tag, first.tag);
    EXPECT_GT(last.counter, first.counter);
    EXPECT_EQ(render->RemoteLayer(rx)->getVideoSize(), std::make_pair(176, 144));
    // The local picture carries the same camera.
    EXPECT_EQ(readLayer(*render->LocalRenderLayer()).tag, first.tag);

    // Composed, the remote picture fills the base rectangle (176 x 144 in a 640 x 480 area) with
    // the pattern's picture: not the root's black.
    render->UpdateChannelRenders();
    const kv::gfx::Image image = compositor.compose(*render->RootLayer());
    const RenderRect b = render->GetBaseRect();
    EXPECT_NEAR(b.width, 480.0 * 176 / 144, 0.5);
    int lit = 0;
    for (int x = int(b.x) + 250; x < int(b.x + b.width) - 10; x += 20) {
        const auto p = image.pixelFromBottom(x, 300);
        lit += (p.r + p.g + p.b) > 60;
    }
    EXPECT_GT(lit, 3);

    base->GIPSViE_StopSend(tx);
    render->StopRemoteRender(rx, false);
    render->StopLocalRender();
    render.reset();
    while (MainRunLoop::main().pumpOnce()) {
    }
}

}  // namespace
}  // namespace quorvant::avcore

namespace quorvant::avcore {
namespace {

// Distinct pictures read back through the compositor from the layers of `render` that `layers()` names at
// each look, until `enough(seen)` holds or the deadline passed.
template <class Layers, class Enough>
std::map<int, std::vector<Seen>> WatchLayersUntil(OpenGLLayerRenderImpl& render, Layers layers,
                                                  Enough enough) {
    kv::gfx::Compositor compositor;
    std::map<int, std::vector<Seen>> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!enough(seen) && std::chrono::steady_clock::now() < deadline) {
        MainRunLoop::main().pumpOnce(std::chrono::milliseconds(20));
        compositor.compose(*render.RootLayer());
        for (int id : layers()) {
            auto layer = render.RemoteLayer(id);
            if (!layer) continue;
            Seen picture = readLayer(*layer);
            // Counted are distinct pictures: on a busy machine one picture is read many times.
            if (!picture.decoded || (!seen[id].empty() && picture.counter == seen[id].back().counter))
                continue;
            seen[id].push_back(picture);
        }
    }
    return seen;
}

std::size_t PicturesOf(const std::map<int, std::vector<Seen>>& seen, int id) {
    const auto it = seen.find(id);
    return it == seen.end() ? 0 : it->second.size();
}

// Distinct pictures of the layers `ids` of `render` until each has shown `want` of them.
std::map<int, std::vector<Seen>> WatchLayers(OpenGLLayerRenderImpl& render, const std::vector<int>& ids,
                                             std::size_t want) {
    return WatchLayersUntil(
        render, [&] { return ids; },
        [&](const std::map<int, std::vector<Seen>>& seen) {
            return std::all_of(ids.begin(), ids.end(), [&](int id) { return PicturesOf(seen, id) >= want; });
        });
}

// Each layer of `ids` shows rising pictures of the camera that the local layer shows.
void ExpectCameraInLayers(OpenGLLayerRenderImpl& render, const std::vector<int>& ids) {
    auto seen = WatchLayers(render, ids, 5);
    const Seen local = readLayer(*render.LocalRenderLayer());
    ASSERT_TRUE(local.decoded);
    for (int id : ids) {
        ASSERT_GE(seen[id].size(), 5u) << id;
        EXPECT_EQ(seen[id].front().tag, local.tag) << id;
        EXPECT_GT(seen[id].back().counter, seen[id].front().counter) << id;
    }
}

// Two call legs of one facade calling each other with video, as two pages would: the video home
// makes the layer render through the render factory, starts the camera, and each leg's remote
// picture lands in a layer of that render.
class LayerRenderLegs : public ::testing::Test {
  protected:
    void SetUp() override {
        while (MainRunLoop::main().pumpOnce()) {
        }
        av = std::make_unique<GIPSAV>();
    }
    // Whatever path the test took, the legs go through the facade before it ends, and the run
    // loop is drained between, as a page's teardown does: a facade ended under live legs, or tasks
    // left for the next test, take the process down.
    void TearDown() override {
        if (av) {
            for (const char* id : {"a", "b"}) av->destroyLeg(id);
        }
        a.reset();
        b.reset();
        while (MainRunLoop::main().pumpOnce()) {
        }
        av.reset();  // ends the video home and its render
        while (MainRunLoop::main().pumpOnce()) {
        }
    }

    OpenGLLayerRenderImpl* Call();
    // A new layer render handed to the video home, as a browser's new layer request makes one.
    OpenGLLayerRenderImpl* ReplaceRender();

    std::unique_ptr<GIPSAV> av;
    CMediaLegPtr a, b;
};

TEST_F(LayerRenderLegs, TwoLegsShowEachOthersCamera) {
    OpenGLLayerRenderImpl* render = Call();
    ASSERT_NE(render, nullptr);
    const int channelA = a->GetVideoChannelId(), channelB = b->GetVideoChannelId();
    ExpectCameraInLayers(*render, {channelA, channelB});

    // A button of a leg's picture names that leg to the page: each remote picture's render id
    // leads back to the leg whose channel feeds it.
    for (const auto& [channel, leg] : {std::pair{channelA, "a"}, std::pair{channelB, "b"}}) {
        auto layer = render->RemoteLayer(channel);
        ASSERT_TRUE(layer && layer->getRender()) << channel;
        EXPECT_EQ(render->GetLegIdByRenderId(layer->getRender()->GetRenderId()), leg) << channel;
    }
}

// A browser asks for the plug-in's layer again while calls run, and a is the host of a conference
// whose mix b receives and splits: the render is replaced while the engine threads change b's
// layout, each new render goes on with the camera, both calls' pictures, the participants' layers
// and a's place in the outgoing mix.
TEST_F(LayerRenderLegs, AReplacedRenderGoesOnWithTheRunningCalls) {
    OpenGLLayerRenderImpl* render = Call();
    ASSERT_NE(render, nullptr);
    const int channelA = a->GetVideoChannelId(), channelB = b->GetVideoChannelId();
    ExpectCameraInLayers(*render, {channelA, channelB});

    a->AttachToMixer(false);
    std::shared_ptr<CVideoChannel> video = b->GetVideoChannel();
    // Replaced again and again while the mix starts: b's layout is changed on the RTP thread then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 50 && video->GetNumberOfStreams() < 2; ++round) {
        render = ReplaceRender();
        ASSERT_NE(render, nullptr);
        MainRunLoop::main().pumpOnce(std::chrono::milliseconds(50));
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    ASSERT_TRUE(MainRunLoop::main().runUntil([&] { return video->GetNumberOfStreams() == 2; },
                                             std::chrono::seconds(60)))
        << video->GetNumberOfStreams();
    render = ReplaceRender();
    ASSERT_NE(render, nullptr);
    EXPECT_TRUE(render->IsInConference(channelA)) << "a stays in the outgoing mix";

    // What b shows follows what reaches it. While a's new render builds the mix again, a's camera goes to
    // b unmixed for a moment, and on a loaded machine a picture can leave then: b ends the mix and lays
    // out the next one on new layers. And a's "LocV", on the RTCP thread, can reach b after the layers of
    // the mix are in view, which takes b's own camera out again. So the participants' layers are the
    // ones b's layout has in view at each look, and the wait is for each of them to show pictures.
    struct Look {
        std::vector<int> participants;  // but for the one a's "LocV" keeps out of view (b's own camera)
        bool wholeMix = false;
    } look;
    auto participants = [&] {
        std::vector<int> ids;
        for (const auto& [csrc, id] : video->GetCsrcRenders())
            if (render->RemoteLayer(id)) ids.push_back(id);
        return ids;
    };
    auto inView = [&] {
        std::vector<int> ids = participants();
        ids.push_back(channelA);
        return ids;
    };
    const auto seen =
        WatchLayersUntil(*render, inView, [&](const std::map<int, std::vector<Seen>>& pictures) {
            look = {participants(), render->RemoteLayer(channelB) != nullptr};
            return !look.participants.empty() && !look.wholeMix && PicturesOf(pictures, channelA) >= 5 &&
                   std::all_of(look.participants.begin(), look.participants.end(),
                               [&](int id) { return PicturesOf(pictures, id) >= 5; });
        });
    EXPECT_FALSE(look.participants.empty()) << "a participant's layer in the new render";
    for (int id : look.participants) EXPECT_GE(PicturesOf(seen, id), 5u) << "layer " << id;
    EXPECT_GE(PicturesOf(seen, channelA), 5u) << "a's call";
    EXPECT_FALSE(look.wholeMix) << "the mix is shown by its parts only";
}

// The page's resolution and a performance step live in the render: a browser that asks for the
// layer again during a call must not put the camera and both calls back at the render's first size.
TEST_F(LayerRenderLegs, AReplacedRenderKeepsTheCallsVideoSize) {
    // The performance timer stays out of the way: only the step taken below moves the size.
    av->SetPerformanceControlOptions("QCIF", 85, 3600 * 1000);
    OpenGLLayerRenderImpl* render = Call();
    ASSERT_NE(render, nullptr);
    const std::vector<int> channels{a->GetVideoChannelId(), b->GetVideoChannelId()};
    CVideoHome* home = CVideoHome::GetInstance();
    auto* codecs = GIPSViECodec::GIPSViE_GetInterface(av->GetVideoEngine());
    // Every picture received in the current render, once the pictures of an earlier size are gone.
    auto expectReceived = [&](std::pair<int, int> size, bool skipEarlier) {
        std::map<int, std::vector<Seen>> seen;
        for (int round = 0; round < 10; ++round) {
            seen = WatchLayers(*render, channels, 5);
            const bool reached = std::all_of(channels.begin(), channels.end(), [&](int id) {
                return !seen[id].empty() && seen[id].front().size == size;
            });
            if (reached || !skipEarlier) break;
        }
        for (int id : channels) {
            ASSERT_GE(seen[id].size(), 5u) << id;
            const auto other = std::count_if(seen[id].begin(), seen[id].end(),
                                             [&](const Seen& picture) { return picture.size != size; });
            EXPECT_EQ(other, 0) << "pictures of another size on channel " << id << ", the last "
                                << seen[id].back().size.first << "x" << seen[id].back().size.second;
            GIPSVideoCodec send;
            std::memset(&send, 0, sizeof send);
            ASSERT_EQ(codecs->GIPSViE_GetSendCodec(id, send), 0);
            EXPECT_EQ(std::make_pair(int(send.width), int(send.height)), size) << "channel " << id;
        }
    };
    const struct {
        const char* how;
        std::function<void()> resize;
        GIPSVideoSize size;
        std::pair<int, int> pixels;
    } cases[] = {
        {"the page's resolution",
         [&] {
             GIPSVideoSize cif = kViECIF;
             home->SetVideoSize(cif);
         },
         kViECIF,
         {352, 288}},
        {"a performance step down",
         [&] { EXPECT_EQ(av->ForcePerformanceAdaptation(false, true), -1); },
         kViEQCIF,
         {176, 144}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        c.resize();
        expectReceived(c.pixels, true);
        render = ReplaceRender();
        ASSERT_NE(render, nullptr);
        EXPECT_EQ(home->GetVideoSize(), c.size);
        expectReceived(c.pixels, false);
    }
}

// A peer that names a new mix of 15 participants in every packet, faster than the main thread is
// served: what waits on the main loop for it stays within a few tasks per channel and render (one
// layout update per channel, one update of the channel renders and of the panel, one redraw per
// layer), and once the loop is served the layout follows the last list the peer sent.
TEST_F(LayerRenderLegs, APeerRenamingItsMixOnEveryPacketLeavesTheMainLoopBounded) {
    OpenGLLayerRenderImpl* render = Call();
    ASSERT_NE(render, nullptr);
    // b receives once its picture's layer is placed; from then on b's peer is the test's socket alone.
    auto& loop = MainRunLoop::main();
    ASSERT_TRUE(loop.runUntil([&] { return render->RemoteLayer(b->GetVideoChannelId()) != nullptr; },
                              std::chrono::seconds(30)));
    GIPSViEBase::GIPSViE_GetInterface(av->GetVideoEngine())->GIPSViE_StopSend(a->GetVideoChannelId());
    // b's engine takes media from another source only once its peer has been silent two seconds
    // (as a peer behind a NAT mapped anew): until then the test's socket is an intruder.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(2500));

    constexpr std::size_t kBound = 32;
    std::size_t most = loop.pendingTasks();
    kvsupport::MixFlood flood(b->GetVideoChannel()->GetLocalPort(), 2000);
    // The main thread is not served meanwhile; then the receive thread works through what its
    // socket still holds.
    for (int look = 0; look < 60; ++look) {
        if (look == 20) flood.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        most = std::max(most, loop.pendingTasks());
    }
    const std::vector<std::uint32_t> last = flood.lastList();
    ASSERT_GT(flood.sent(), 500u);
    EXPECT_LE(most, kBound) << "tasks waiting on the main loop";

    std::shared_ptr<CVideoChannel> video = b->GetVideoChannel();
    auto followsTheLastList = [&] {
        const auto renders = video->GetCsrcRenders();
        return !renders.empty() && std::all_of(renders.begin(), renders.end(), [&](const auto& entry) {
            return std::find(last.begin(), last.end(), entry.first) != last.end();
        });
    };
    EXPECT_TRUE(loop.runUntil(followsTheLastList, std::chrono::seconds(60)))
        << video->GetCsrcRenders().size() << " participants, " << loop.pendingTasks() << " tasks waiting";
}

// The call between a and b, video on and the camera showing; answers the layer render.
OpenGLLayerRenderImpl* LayerRenderLegs::Call() {
    const int ports = kvtest::freePortPair();
    av->setPortRange(uint16_t(ports), uint16_t(ports + 80), true);
    av->setLocalIP("127.0.0.1");
    CVideoHome* home = CVideoHome::GetInstance();
    home->Init(av.get(), nullptr);
    home->SetUseVideo(true, av.get());
    auto* render = dynamic_cast<OpenGLLayerRenderImpl*>(home->GetRender());
    EXPECT_NE(render, nullptr) << "the video home makes the layer render";
    if (!render) return nullptr;
    render->SetContextRect({0, 0, 640, 480});
    home->StartLocalRendering("");

    a = av->createLeg("a", "", "", nullptr);
    b = av->createLeg("b", "", "", nullptr);
    ViECodecPtr codec(av->GetVideoEngine());
    auto carry = [&](const SessionDescPtr& description) {
        return SessionDesc::fromString(codec, description->asXML(), SDP_FORMAT_XML);
    };
    b->SetRemoteSdp(carry(a->GetLocalSDP()));
    a->SetRemoteSdp(carry(b->GetLocalSDP()));
    a->Activate(false);
    b->Activate(false);
    EXPECT_NE(a->GetVideoChannelId(), -1);
    EXPECT_NE(b->GetVideoChannelId(), -1);
    return render;
}

OpenGLLayerRenderImpl* LayerRenderLegs::ReplaceRender() {
    auto* next = dynamic_cast<OpenGLLayerRenderImpl*>(MakeVideoRender(nullptr));
    if (!next) return next;
    next->Init(av.get());
    next->SetContextRect({0, 0, 640, 480});
    CVideoHome::GetInstance()->SetRender(next);
    return next;
}

}  // namespace
}  // namespace quorvant::avcore
