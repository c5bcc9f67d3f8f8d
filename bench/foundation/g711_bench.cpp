// G.711 throughput against libavcodec's pcm_mulaw / pcm_alaw on the same data, and the per-packet cost
// of a leg's jitter store: putSlice + readSlice + one Goertzel pass.
#include "AnchorReporter.h"
#include "OSThread.h"
#include "ZBData.h"
#include "ZTAudioSamples.h"
#include "ZTCharset.h"
#include "ZTCodec.h"

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include <cmath>
#include <cstring>
#include <vector>

#ifdef KV_HAVE_AVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}
#endif

namespace {
constexpr unsigned kSamples = 160 * 50;  // one second of 20 ms packets

std::vector<int16_t> const& speechLike() {
    static std::vector<int16_t> pcm = [] {
        std::vector<int16_t> v(kSamples);
        for (unsigned i = 0; i < kSamples; ++i)
            v[i] = int16_t(9000 * std::sin(i * 0.07) + 4000 * std::sin(i * 0.31) + int(i * 7919 % 600) - 300);
        return v;
    }();
    return pcm;
}

std::vector<unsigned char> codesOf(bool aLaw) {
    ZTG711Init();
    std::vector<unsigned char> codes(kSamples);
    unsigned long room = kSamples;
    ZTWaveDescr linear{16, 1, 8000};
    (aLaw ? ZTG711AEncode : ZTG711UEncode)(reinterpret_cast<unsigned char const*>(speechLike().data()),
                                           kSamples * 2, codes.data(), room, 8000, linear);
    return codes;
}

void ourEncode(benchmark::State& state) {
    ZTG711Init();
    bool aLaw = state.range(0);
    std::vector<unsigned char> out(kSamples);
    ZTWaveDescr linear{16, 1, 8000};
    auto const* in = reinterpret_cast<unsigned char const*>(speechLike().data());
    for (auto _ : state) {
        unsigned long room = kSamples;
        (aLaw ? ZTG711AEncode : ZTG711UEncode)(in, kSamples * 2, out.data(), room, 8000, linear);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSamples);
}

void ourDecode(benchmark::State& state) {
    bool aLaw = state.range(0);
    std::vector<unsigned char> codes = codesOf(aLaw);
    std::vector<int16_t> out(kSamples);
    ZTWaveDescr linear{16, 1, 8000};
    for (auto _ : state) {
        unsigned long room = kSamples * 2;
        (aLaw ? ZTG711ADecode : ZTG711UDecode)(
            codes.data(), kSamples, reinterpret_cast<unsigned char*>(out.data()), room, 8000, linear);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSamples);
}

#ifdef KV_HAVE_AVCODEC
AVCodecContext* openContext(bool aLaw, bool encoder) {
    AVCodecID id = aLaw ? AV_CODEC_ID_PCM_ALAW : AV_CODEC_ID_PCM_MULAW;
    AVCodec const* codec = encoder ? avcodec_find_encoder(id) : avcodec_find_decoder(id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 8000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return nullptr;
    return ctx;
}

void ffmpegEncode(benchmark::State& state) {
    bool aLaw = state.range(0);
    AVCodecContext* ctx = openContext(aLaw, true);
    if (!ctx) {
        state.SkipWithError("libavcodec encoder did not open");
        return;
    }
    AVFrame* frame = av_frame_alloc();
    frame->nb_samples = kSamples;
    frame->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(frame, 0);
    std::memcpy(frame->data[0], speechLike().data(), kSamples * 2);
    AVPacket* packet = av_packet_alloc();
    for (auto _ : state) {
        avcodec_send_frame(ctx, frame);
        avcodec_receive_packet(ctx, packet);
        benchmark::DoNotOptimize(packet->data);
        av_packet_unref(packet);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSamples);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}

void ffmpegDecode(benchmark::State& state) {
    bool aLaw = state.range(0);
    AVCodecContext* ctx = openContext(aLaw, false);
    if (!ctx) {
        state.SkipWithError("libavcodec decoder did not open");
        return;
    }
    std::vector<unsigned char> codes = codesOf(aLaw);
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, kSamples);
    std::memcpy(packet->data, codes.data(), kSamples);
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        avcodec_send_packet(ctx, packet);
        avcodec_receive_frame(ctx, frame);
        benchmark::DoNotOptimize(frame->data[0]);
        av_frame_unref(frame);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSamples);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}
BENCHMARK(ffmpegEncode)->ArgName("alaw")->Arg(0)->Arg(1);
BENCHMARK(ffmpegDecode)->ArgName("alaw")->Arg(0)->Arg(1);
#endif

// One 20 ms packet through a leg's store: stored at its timestamp, read back for playing, and checked
// for one DTMF frequency over the newest 400 samples.
void packetPath(benchmark::State& state) {
    static ZBAudioSamples store;
    std::memset(&store, 0, sizeof store);
    store.levelPeriod = 400;
    store.bytesPerSample = 2;
    store.putZeros(4096);
    auto const* pcm = reinterpret_cast<unsigned char const*>(speechLike().data());
    int16_t out[160];
    unsigned position = 0;
    unsigned coefficient = unsigned(std::lround(2 * std::cos(2 * M_PI * 697 / 8000.0) * 256));
    for (auto _ : state) {
        store.putSlice(position, pcm + (position % (kSamples - 160)) * 2, 320);
        ZBAudioSamples::readInfo info;
        store.readSlice(position, 160, reinterpret_cast<unsigned char*>(out), sizeof out, false, 100, info);
        benchmark::DoNotOptimize(store.calcGoertzel(400, coefficient));
        benchmark::DoNotOptimize(out);
        position += 160;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
}  // namespace

BENCHMARK(ourEncode)->ArgName("alaw")->Arg(0)->Arg(1);
BENCHMARK(ourDecode)->ArgName("alaw")->Arg(0)->Arg(1);
BENCHMARK(packetPath);

int main(int argc, char** argv) {
    return kvbench::RunWithVerdicts(argc, argv, [](const kvbench::AnchorReporter& reporter) {
        for (const auto& [law, arg] : {std::pair{"u-law", "/alaw:0"}, {"A-law", "/alaw:1"}}) {
            reporter.compare(std::string(law) + " encode", std::string("ourEncode") + arg, "libavcodec",
                             std::string("ffmpegEncode") + arg);
            reporter.compare(std::string(law) + " decode", std::string("ourDecode") + arg, "libavcodec",
                             std::string("ffmpegDecode") + arg);
        }
        reporter.alone("a leg's jitter store, per packet (store, read, tone detection)", "packetPath",
                       "libavcodec has no jitter store; no other is built here");
    });
}
