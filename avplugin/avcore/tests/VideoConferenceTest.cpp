// The video channel's own RTCP application packets and its conference layout, on the real video
// engine with a render double.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "CVideoConferenceLayout.h"
#include "RenderDouble.h"
#include "VideoAppPacket.h"
#include "VideoChannelObservers.h"

using namespace quorvant::avcore;
using avcore_test::RenderDouble;

namespace {

// Takes ints so that character literals and numbers can be mixed in one list; each value is
// narrowed to a byte.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(uint8_t(v));
    return out;
}

// The first byte 0x81 is RTCP version 2 with subtype 1, and 0xCC is packet type 204, APP. The
// length field counts 32-bit words minus one: 3 stands for 16 bytes, made of 4 header bytes, 4 of
// SSRC, 4 of name and 4 of padded data. The SSRC goes out high byte first.
TEST(VideoAppPacket, LayoutMatchesTheRtcpAppFormat) {
    EXPECT_EQ(BuildAppPacket(0x01020304, "LocV", "1"),
              bytes({0x81, 0xCC, 0x00, 0x03, 1, 2, 3, 4, 'L', 'o', 'c', 'V', '1', 0, 0, 0}));
    EXPECT_EQ(BuildAppPacket(0xA0B0C0D0, "Perf", "-1"),
              bytes({0x81, 0xCC, 0x00, 0x03, 0xA0, 0xB0, 0xC0, 0xD0, 'P', 'e', 'r', 'f', '-', '1', 0, 0}));
    // A name is cut to four characters; a short one leaves zero bytes.
    EXPECT_EQ(BuildAppPacket(0, "LocVX", "").at(11), 'V');
    // The name starts at offset 8, so offset 10 is the third character, the first one "ab" does
    // not fill.
    EXPECT_EQ(BuildAppPacket(0, "ab", "").at(10), 0);
}

// The size is 12 bytes before the data, plus the data, plus one to four zeros up to a multiple of
// 4. Three data bytes give 16, but four give 20, because a zero must follow the data even when it
// already ends on a word boundary.
TEST(VideoAppPacket, LengthsRoundUpWithAtLeastOneZeroAfterTheData) {
    for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(5), size_t(11), kAppPacketMaxData}) {
        const auto packet = BuildAppPacket(7, "LocV", std::string(n, '7'));
        SCOPED_TRACE(n);
        // Fatal, since the checks below index into the packet.
        ASSERT_FALSE(packet.empty());
        EXPECT_EQ(packet.size() % 4, 0u);
        EXPECT_GE(packet.size(), n + 13);
        EXPECT_LE(packet.size(), n + 16);
        // The length field is 16 bits, high byte first; a 20-byte packet carries 4.
        EXPECT_EQ(size_t(packet[2]) * 256 + packet[3], packet.size() / 4 - 1);
        for (size_t i = 12 + n; i < packet.size(); ++i) EXPECT_EQ(packet[i], 0);
    }
    EXPECT_EQ(BuildAppPacket(7, "LocV", "abcd").size(), 20u);
    EXPECT_EQ(BuildAppPacket(7, "LocV", std::string(kAppPacketMaxData, 'x')).size(), kAppPacketBufferSize);
    // Data one byte over the limit yields an empty packet rather than a shortened one, so callers
    // can tell the failure by empty().
    EXPECT_TRUE(BuildAppPacket(7, "LocV", std::string(kAppPacketMaxData + 1, 'x')).empty());
}

// Digits are read from the start until a non-digit or the given length: "12x" gives 12, and "123"
// with length 2 also gives 12. Without a leading digit there is no value, which rules out "-1" as
// well. A number above the int maximum gives no value instead of wrapping, and null data is
// accepted whatever its length says.
TEST(VideoAppPacket, LayerNumberIsReadWithinThePeersLength) {
    struct Case {
        const char* data;
        size_t length;
        std::optional<int> value;
    } cases[] = {
        {"1", 1, 1},
        {"12x", 3, 12},
        {"123", 2, 12},
        {"5", 0, std::nullopt},
        {"abc", 3, std::nullopt},
        {"-1", 2, std::nullopt},
        {"2147483647", 10, 2147483647},
        {"2147483648", 10, std::nullopt},
        {"99999999999999999999", 20, std::nullopt},
        {nullptr, 4, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data ? c.data : "(null)");
        EXPECT_EQ(ReadAppLayerNumber(c.data, c.length), c.value);
    }
    // No terminator: the reader must stop at the length.
    const char unterminated[2] = {'4', '2'};
    EXPECT_EQ(ReadAppLayerNumber(unterminated, 1), 4);
    // The four characters are packed with the first in the highest byte: 'L' is 0x4C, 'o' 0x6F,
    // 'c' 0x63 and 'V' 0x56.
    EXPECT_EQ(AppName("LocV"), 0x4C6F6356u);
}

// Owns a real engine with one channel. Members are initialised in declaration order, so engine
// must stay ahead of base and mix, which are obtained from it.
struct Engine {
    GIPSVideoEngine* engine = GIPSVideoEngine::Create();
    GIPSViEBase* base = GIPSViEBase::GIPSViE_GetInterface(engine);
    GIPSViEMix* mix = GIPSViEMix::GIPSViE_GetInterface(engine);
    int channel = -1;
    Engine() {
        base->GIPSViE_Init();
        base->GIPSViE_CreateChannel(channel);
    }
    ~Engine() { GIPSVideoEngine::Delete(engine); }
    // Returns the render id the engine's demuxer gives a layer. Call it while a demuxer exists;
    // otherwise the EXPECT fails the test and the id cannot be relied on.
    int layerRender(unsigned layer) {
        int id = -1;
        EXPECT_EQ(mix->GIPSViE_GetDemuxRenderId(channel, layer, id), 0);
        return id;
    }
    // Asks for layer 0 as layerRender does, but treats an error as the answer "no demuxer" instead
    // of a test failure.
    bool hasDemuxer() {
        int id = -1;
        return mix->GIPSViE_GetDemuxRenderId(channel, 0, id) == 0;
    }
};

// The layout under test with its surroundings. It is declared last, so it is built after the
// engine and render it uses and destroyed before them. The lambda captures this, so the object
// must not be moved.
struct Layout {
    Engine e;
    RenderDouble render;
    // Read anew each time the layout asks for a render, so a test can set it to null to take the
    // render away.
    IVideoRender* current = &render;
    // The test's render is not the layout's to hold: a hold that owns nothing.
    CVideoConferenceLayout layout{
        e.mix, e.base, [this] { return std::shared_ptr<IVideoRender>(std::shared_ptr<void>(), current); }};
};

// Builds the text under which RenderDouble records a call, for example "AttachToMixer(5,true)".
// The flag is true for a participant's layer, whose id comes from the demuxer, and false for the
// channel's whole picture.
std::string call(const char* what, int id, bool csrc) {
    return std::string(what) + "(" + std::to_string(id) + "," + (csrc ? "true" : "false") + ")";
}

TEST(VideoConferenceLayout, ParticipantsArePairedWithLayersAndTheDemuxerFollowsThem) {
    Layout t;
    ASSERT_GE(t.e.channel, 0);
    t.layout.CsrcChanged(t.e.channel, 11, true);
    ASSERT_TRUE(t.layout.IsDemuxerCreated());
    const int layer0 = t.e.layerRender(0);
    EXPECT_EQ(t.layout.GetRenders(), (std::map<uint32_t, int>{{11, layer0}}));
    // The order is part of the check: the participant's layer is started and attached before the
    // channel's whole picture is stopped, and the update comes last.
    EXPECT_EQ(t.render.Calls(),
              (std::vector<std::string>{
                  call("StartRemoteRender", layer0, true), call("AttachToMixer", layer0, true),
                  call("StopRemoteRender", t.e.channel, false), "AsyncUpdateChannelRenders"}));

    t.layout.CsrcChanged(t.e.channel, 22, true);
    const int layer1 = t.e.layerRender(1);
    EXPECT_NE(layer0, layer1);
    // A new arrival takes the next layer and leaves the pairing of those already present alone.
    EXPECT_EQ(t.layout.GetRenders(), (std::map<uint32_t, int>{{11, layer0}, {22, layer1}}));
    EXPECT_EQ(t.layout.GetNumberOfStreams(), 2u);

    t.render.ClearCalls();
    t.layout.CsrcChanged(t.e.channel, 11, false);
    // 22 keeps layer 1 although layer 0 is now free; pairings do not move up when someone leaves.
    EXPECT_EQ(t.layout.GetRenders(), (std::map<uint32_t, int>{{22, layer1}}));
    EXPECT_EQ(t.render.Calls().front(), call("StopRemoteRender", layer0, true));
    EXPECT_TRUE(t.layout.IsDemuxerCreated());

    t.layout.CsrcChanged(t.e.channel, 22, false);
    EXPECT_EQ(t.layout.GetNumberOfStreams(), 0u);
    EXPECT_FALSE(t.layout.IsDemuxerCreated());
    // Asks the engine itself, as IsDemuxerCreated tells only what the layout believes.
    EXPECT_FALSE(t.e.hasDemuxer());
}

// A participant that leaves loses its render for good: the layout redrawn for the others does not
// start it again. When the mix ends every participant's render stops and a listening channel shows
// the peer's whole picture again; a channel that does not listen (held) stays dark.
TEST(VideoConferenceLayout, ALeaverStaysGoneAndTheEndOfTheMixShowsTheWholePicture) {
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "listening" : "not listening");
        Layout t;
        // Set before the first arrival, so the whole mix runs in the chosen state.
        t.layout.SetListening(listening);
        t.layout.CsrcChanged(t.e.channel, 11, true);
        t.layout.CsrcChanged(t.e.channel, 22, true);
        t.layout.CsrcChanged(t.e.channel, 33, true);
        const int layer0 = t.e.layerRender(0), layer1 = t.e.layerRender(1), layer2 = t.e.layerRender(2);

        t.render.ClearCalls();
        t.layout.CsrcChanged(t.e.channel, 22, false);
        auto calls = t.render.Calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), call("StopRemoteRender", layer1, true)), calls.end());
        EXPECT_EQ(std::find(calls.begin(), calls.end(), call("StartRemoteRender", layer1, true)), calls.end())
            << "the leaver's tile is not started again";

        t.render.ClearCalls();
        // 11 leaves first and 33 last, so the demuxer goes with the second call. The recorded
        // calls cover both departures.
        t.layout.CsrcChanged(t.e.channel, 11, false);
        t.layout.CsrcChanged(t.e.channel, 33, false);
        EXPECT_FALSE(t.e.hasDemuxer());
        calls = t.render.Calls();
        // Layer 1 is left out because its participant was gone before the calls were cleared.
        for (int layer : {layer0, layer2}) {
            EXPECT_NE(std::find(calls.begin(), calls.end(), call("StopRemoteRender", layer, true)),
                      calls.end())
                << layer;
            EXPECT_EQ(std::find(calls.begin(), calls.end(), call("StartRemoteRender", layer, true)),
                      calls.end())
                << layer;
        }
        // The whole picture is recognised by the channel id with the flag false, unlike the layer
        // renders above.
        const bool wholeShown = std::find(calls.begin(), calls.end(),
                                          call("StartRemoteRender", t.e.channel, false)) != calls.end();
        EXPECT_EQ(wholeShown, listening);
    }
}

// A participant counts as one of the mix until its render is stopped: whoever sees the count fall
// finds the participant's picture stopped already.
TEST(VideoConferenceLayout, ALeaverCountsUntilItsRenderIsStopped) {
    Layout t;
    t.layout.CsrcChanged(t.e.channel, 11, true);
    t.layout.CsrcChanged(t.e.channel, 22, true);
    std::vector<size_t> countAtStop;
    // Runs inside the layout's own call to the render, while CsrcChanged is still under way.
    // Reading the count must work from there: a plain mutex held across the render call and taken
    // again by the getter would deadlock.
    t.render.onStop = [&](int, bool csrc) {
        if (csrc) countAtStop.push_back(t.layout.GetNumberOfStreams());
    };
    t.layout.CsrcChanged(t.e.channel, 11, false);
    t.layout.CsrcChanged(t.e.channel, 22, false);
    // 11 is still counted while its render stops, giving 2, and 22 is then alone, giving 1. Two
    // entries also mean that each leaver's layer was stopped just once.
    EXPECT_EQ(countAtStop, (std::vector<size_t>{2, 1}));
    EXPECT_EQ(t.layout.GetNumberOfStreams(), 0u);
}

// A CSRC of zero neither creates the demuxer nor reaches the render.
TEST(VideoConferenceLayout, CsrcZeroIsOnlyLogged) {
    Layout t;
    t.layout.CsrcChanged(t.e.channel, 0, true);
    EXPECT_FALSE(t.layout.IsDemuxerCreated());
    EXPECT_TRUE(t.render.Calls().empty());
}

TEST(VideoConferenceLayout, RenderFailuresStayOnTheEngineThreadsSide) {
    Layout t;
    // Set before the first arrival, which already stops the channel's whole picture and so meets
    // the exception as well.
    t.render.throwOnStop = true;
    t.layout.CsrcChanged(t.e.channel, 11, true);
    t.layout.CsrcChanged(t.e.channel, 22, true);
    EXPECT_NO_THROW(t.layout.CsrcChanged(t.e.channel, 11, false));
    // The leaver is removed although stopping its render threw; otherwise the count would stay at
    // 2 and the demuxer would outlive the mix.
    EXPECT_EQ(t.layout.GetNumberOfStreams(), 1u);
    EXPECT_NO_THROW(t.layout.Clear(t.e.channel));
    EXPECT_EQ(t.layout.GetNumberOfStreams(), 0u);
    EXPECT_FALSE(t.e.hasDemuxer());
    // Starts a new mix after Clear, so LocalVideoInfo runs with a demuxer in place while stopping
    // still throws.
    t.layout.CsrcChanged(t.e.channel, 33, true);
    EXPECT_NO_THROW(t.layout.LocalVideoInfo(t.e.channel, "1", 1));
}

// With no render to call, the participants are still counted and the engine's demuxer is still
// removed by Clear.
TEST(VideoConferenceLayout, WithoutRenderTheLayoutStillFollowsTheCsrcs) {
    Layout t;
    t.current = nullptr;
    t.layout.CsrcChanged(t.e.channel, 5, true);
    t.layout.CsrcChanged(t.e.channel, 6, true);
    EXPECT_EQ(t.layout.GetNumberOfStreams(), 2u);
    t.layout.Clear(t.e.channel);
    EXPECT_EQ(t.layout.GetNumberOfStreams(), 0u);
    EXPECT_FALSE(t.e.hasDemuxer());
}

TEST(VideoConferenceLayout, FailedDemuxerLeavesTheLayoutForTheNextChange) {
    Layout t;
    // An id the engine did not hand out, so creating the demuxer on it fails.
    const int missing = t.e.channel + 50;
    t.layout.CsrcChanged(missing, 11, true);
    EXPECT_FALSE(t.layout.IsDemuxerCreated());
    // The participant whose arrival failed is not kept, so a count above zero still implies a
    // demuxer.
    EXPECT_EQ(t.layout.GetNumberOfStreams(), 0u);
    EXPECT_TRUE(t.render.Calls().empty());
    // The next change tries again; the newest arrival gets the first layer.
    t.layout.CsrcChanged(t.e.channel, 22, true);
    EXPECT_TRUE(t.layout.IsDemuxerCreated());
    EXPECT_EQ(t.layout.GetRenders().count(22), 1u);
}

// The peer tells our position when it puts us into its mix, usually before its first mixed picture
// arrives: the layer is kept out of view from the moment it exists, whatever later arrivals redraw,
// until that mix ends. A position the peer's data does not give changes nothing.
TEST(VideoConferenceLayout, PeerLocalVideoTakesItsLayerOutOfViewOnceItExists) {
    Layout t;
    // Fetches the recorded calls on each use, so it sees what was added since the last check or
    // clear.
    const auto has = [&](const std::string& c) {
        const auto calls = t.render.Calls();
        return std::find(calls.begin(), calls.end(), c) != calls.end();
    };
    // Before any mix: no demuxer, so no render id and nothing changes yet.
    t.layout.LocalVideoInfo(t.e.channel, "1", 1);
    EXPECT_TRUE(t.render.Calls().empty());
    t.layout.CsrcChanged(t.e.channel, 11, true);
    t.layout.CsrcChanged(t.e.channel, 22, true);
    const int layer0 = t.e.layerRender(0), layer1 = t.e.layerRender(1);
    // The position told before the mix was remembered and applied when the layers appeared. It
    // counts from zero: "1" hides layer 1, and layer 0 is shown as usual.
    EXPECT_TRUE(has(call("DetachFromMixer", layer1, true)));
    EXPECT_TRUE(has(call("StopRemoteRender", layer1, true)));
    EXPECT_FALSE(has(call("StartRemoteRender", layer1, true)));
    EXPECT_FALSE(has(call("AttachToMixer", layer1, true)));
    EXPECT_TRUE(has(call("StartRemoteRender", layer0, true)));
    EXPECT_EQ(t.layout.GetNumberOfStreams(), 2u) << "our own picture is still a participant of the mix";

    t.render.ClearCalls();
    // "0" is a valid number, yet it counts as no position, so layer 0 stays in view. The others
    // hold no readable number.
    for (const char* ignored : {"0", "abc", "", "-3"})
        t.layout.LocalVideoInfo(t.e.channel, ignored, std::strlen(ignored));
    // 99 can be read, but no layer has that index, so there is no render to detach or stop.
    t.layout.LocalVideoInfo(t.e.channel, "99", 2);
    EXPECT_TRUE(t.render.Calls().empty());
    // With the layer in existence the position acts at once, detaching it from the mixer before
    // stopping its render.
    t.layout.LocalVideoInfo(t.e.channel, "1", 1);
    EXPECT_EQ(t.render.Calls(), (std::vector<std::string>{call("DetachFromMixer", layer1, true),
                                                          call("StopRemoteRender", layer1, true)}));

    // A later participant redraws the layout: the echo stays out and is not hidden twice.
    t.render.ClearCalls();
    t.layout.CsrcChanged(t.e.channel, 33, true);
    const int layer2 = t.e.layerRender(2);
    for (const std::string& c : t.render.Calls())
        EXPECT_EQ(c.find(std::to_string(layer1) + ","), c.npos) << c;
    EXPECT_TRUE(has(call("StartRemoteRender", layer2, true)));

    // The mix ends; the next one shows every layer until its own position is told.
    for (uint32_t csrc : {11u, 22u, 33u}) t.layout.CsrcChanged(t.e.channel, csrc, false);
    ASSERT_FALSE(t.layout.IsDemuxerCreated());
    t.render.ClearCalls();
    t.layout.CsrcChanged(t.e.channel, 44, true);
    t.layout.CsrcChanged(t.e.channel, 55, true);
    // Layer 1 is started again, which shows that the position was forgotten with the old mix.
    EXPECT_TRUE(has(call("StartRemoteRender", t.e.layerRender(1), true)));
    t.layout.Clear(t.e.channel);
}

TEST(VideoConferenceLayout, StreamCountIsReadWhileTheRtpThreadChangesTheLayout) {
    Layout t;
    std::atomic<bool> done{false};
    std::atomic<bool> reading{false};
    std::thread rtp([&] {
        // Changes start only once the reader runs, so the two really overlap.
        while (!reading) std::this_thread::yield();
        for (uint32_t i = 1; i <= 200; ++i) {
            // The CSRC runs through 1 to 4, added for four steps and removed for the next four.
            // Steps 8 to 11 add 1, 2, 3 and 4, and steps 12 to 15 remove them, so the count moves
            // between 0 and 4. Step 4 removes CSRC 1 before it was ever added, which must be
            // harmless.
            t.layout.CsrcChanged(t.e.channel, i % 4 + 1, i % 8 < 4);
        }
        done = true;
    });
    size_t reads = 0;
    // The body runs at least once before done is tested, and reading is set after the first read,
    // which releases the writer.
    do {
        EXPECT_LE(t.layout.GetNumberOfStreams(), 4u);
        ++reads;
        reading = true;
    } while (!done);
    // Joined before Clear, so the layout is no longer being changed by the other thread. Step 200
    // adds CSRC 1, so one participant is left for Clear to remove.
    rtp.join();
    t.layout.Clear(t.e.channel);
    EXPECT_EQ(t.layout.GetNumberOfStreams(), 0u);
    EXPECT_GT(reads, 0u);
}

}  // namespace

namespace {

TEST(VideoChannelObservers, OnlyOurLocalVideoPacketReachesTheLayout) {
    Layout t;
    CVideoChannelRTCPObserver rtcp(&t.layout);
    CVideoChannelRTPObserver rtp(&t.layout);
    rtp.IncomingCSRCChanged(t.e.channel, 11, true);
    rtp.IncomingCSRCChanged(t.e.channel, 22, true);
    rtp.IncomingSSRCChanged(t.e.channel, 1234);
    // The SSRC change adds no participant; the two come from the CSRC callbacks.
    EXPECT_EQ(t.layout.GetNumberOfStreams(), 2u);
    t.render.ClearCalls();
    rtcp.OnApplicationDataReceived(t.e.channel, 1, AppName("Perf"), "1", 1);
    // Right name but subtype 2, while the call before has subtype 1 and the wrong name. Both must
    // match before the layout is told.
    rtcp.OnApplicationDataReceived(t.e.channel, 2, AppName("LocV"), "1", 1);
    EXPECT_TRUE(t.render.Calls().empty());
    t.render.throwOnStop = true;
    EXPECT_NO_THROW(rtcp.OnApplicationDataReceived(t.e.channel, 1, AppName("LocV"), "1", 1));
    // The detach and the stop are both recorded, although the stop throws; the observer must not
    // let that exception out to the engine.
    EXPECT_EQ(t.render.Calls().size(), 2u);
    t.layout.Clear(t.e.channel);
}

// The arguments are channel, frame rate and bit rate. The later calls for channel 4 would
// overwrite the values with 1 if the observer did not compare the channel with its own.
TEST(VideoChannelObservers, RatesOfTheOwnChannelOnly) {
    GIPSVideoObserver observer(3);
    observer.OutgoingRate(3, 15, 300);
    observer.IncomingRate(3, 25, 500);
    observer.OutgoingRate(4, 1, 1);
    observer.IncomingRate(4, 1, 1);
    EXPECT_EQ(observer.OutgoingFrameRate(), 15u);
    EXPECT_EQ(observer.OutgoingBitRate(), 300u);
    EXPECT_EQ(observer.IncomingFrameRate(), 25u);
    EXPECT_EQ(observer.IncomingBitRate(), 500u);
}

}  // namespace

namespace {

TEST(VideoChannelObservers, StatisticsTextShowsOnlyWhatItsSourcesAnswer) {
    Engine e;
    GIPSViECodec* codec = GIPSViECodec::GIPSViE_GetInterface(e.engine);
    // A channel the engine does not know and no observer leave nothing to report, so the text is
    // empty, without bare labels.
    EXPECT_EQ(VideoStatisticsText(codec, e.channel + 50, nullptr), "");
    GIPSVideoCodec h264{};
    for (int i = 0; i < codec->GIPSViE_NumberOfCodecs(); ++i) {
        codec->GIPSViE_GetCodec(static_cast<unsigned char>(i), h264);
        // Leaving the loop here keeps the H264 record in h264, ready to be given a size and set as
        // the send codec.
        if (std::strcmp(h264.plName, "H264") == 0) break;
    }
    // 352 by 288 is the size the text names CIF.
    h264.width = 352;
    h264.height = 288;
    ASSERT_EQ(codec->GIPSViE_SetSendCodec(e.channel, h264), 0);
    GIPSVideoObserver observer(e.channel);
    observer.IncomingRate(e.channel, 25, 400);
    const std::string text = VideoStatisticsText(codec, e.channel, &observer);
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the text.
    EXPECT_EQ(text.rfind("CODEC_TX: H264\nFRAME_TX: CIF\n", 0), 0u) << text;
    // Only an incoming rate was reported, so the outgoing values show 0 rather than being left
    // out.
    EXPECT_NE(text.find("FPS_RX: 25\nBITRATE_RX: 400\nFPS_TX: 0\nBITRATE_TX: 0\n"), std::string::npos)
        << text;
    // A size the table lacks is named by nothing.
    h264.width = 300;
    h264.height = 200;
    ASSERT_EQ(codec->GIPSViE_SetSendCodec(e.channel, h264), 0);
    // The FRAME_TX line stays, with nothing after its label, so the lines that follow keep their
    // place.
    EXPECT_EQ(VideoStatisticsText(codec, e.channel, nullptr).rfind("CODEC_TX: H264\nFRAME_TX: \n", 0), 0u);
}

}  // namespace
