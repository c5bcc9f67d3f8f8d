#include "AnchorReporter.h"
#include "srtp/SrtpSession.h"
#include "voice/AudioCodec.h"
#include "voice/G711.h"

#include <benchmark/benchmark.h>
#include <spandsp.h>
#include <srtp2/srtp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace kv::mediakit;

namespace {

std::vector<int16_t> speechLike(size_t n) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = int16_t(6000 * std::sin(0.07 * double(i)) + 3000 * std::sin(0.31 * double(i)));
    return v;
}

const auto kFrame8k = speechLike(160);
const auto kFrame16k = speechLike(320);

void BM_G711EncodeOurs(benchmark::State& s) {
    uint8_t out[160];
    for (auto _ : s) {
        voice::encodeUlaw(kFrame8k.data(), 160, out);
        benchmark::DoNotOptimize(out);
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * 160);
}

void BM_G711EncodeSpandsp(benchmark::State& s) {
    uint8_t out[160];
    for (auto _ : s) {
        for (int i = 0; i < 160; ++i) out[i] = linear_to_ulaw(kFrame8k[size_t(i)]);
        benchmark::DoNotOptimize(out);
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * 160);
}

void BM_G711DecodeOurs(benchmark::State& s) {
    uint8_t in[160];
    voice::encodeUlaw(kFrame8k.data(), 160, in);
    int16_t out[160];
    for (auto _ : s) {
        voice::decodeUlaw(in, 160, out);
        benchmark::DoNotOptimize(out);
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * 160);
}

void BM_G711DecodeSpandsp(benchmark::State& s) {
    uint8_t in[160];
    voice::encodeUlaw(kFrame8k.data(), 160, in);
    int16_t out[160];
    for (auto _ : s) {
        for (int i = 0; i < 160; ++i) out[i] = ulaw_to_linear(in[i]);
        benchmark::DoNotOptimize(out);
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * 160);
}

// The engine's whole send path for one 20 ms packet: 16 kHz down to 8 kHz, then mu-law.
void BM_PcmuPacketEncodeWithResampling(benchmark::State& s) {
    auto enc = voice::makeEncoder(voice::CodecKind::PCMU);
    uint8_t out[320];
    for (auto _ : s) benchmark::DoNotOptimize(enc->encode(kFrame16k.data(), 320, out));
}

void BM_G722PacketEncode(benchmark::State& s) {
    auto enc = voice::makeEncoder(voice::CodecKind::G722);
    uint8_t out[320];
    for (auto _ : s) benchmark::DoNotOptimize(enc->encode(kFrame16k.data(), 320, out));
}

const unsigned char kKey[30] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

void fillRtp(uint8_t* p, uint16_t seq) {
    std::memset(p, 0, 12 + 160);
    p[0] = 0x80;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    p[8] = 0x12;
}

void BM_SrtpProtectOurs(benchmark::State& s) {
    srtp::KeyRecord k{1, 30, 3, 20, int(s.range(0)), 3, {}, false};
    std::memcpy(k.key, kKey, 30);
    std::string err;
    auto session = srtp::SrtpSession::create(k, srtp::SrtpSession::Direction::Outbound, err);
    uint8_t pkt[12 + 160 + srtp::kMaxTrailer];
    uint16_t seq = 0;
    for (auto _ : s) {
        fillRtp(pkt, seq++);
        int len = 172;
        benchmark::DoNotOptimize(session->protectRtp(pkt, len));
    }
}

srtp_t libsrtpSession(int tag, bool outbound) {
    srtp_init();
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (tag == 4) {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    }
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    unsigned char key[30];
    std::memcpy(key, kKey, 30);
    policy.key = key;
    policy.window_size = 128;
    srtp_t session = nullptr;
    srtp_create(&session, &policy);
    return session;
}

void BM_SrtpProtectLibsrtp(benchmark::State& s) {
    srtp_t session = libsrtpSession(int(s.range(0)), true);
    uint8_t pkt[12 + 160 + SRTP_MAX_TRAILER_LEN];
    uint16_t seq = 0;
    for (auto _ : s) {
        fillRtp(pkt, seq++);
        int len = 172;
        benchmark::DoNotOptimize(srtp_protect(session, pkt, &len));
    }
    srtp_dealloc(session);
}

// One protected packet per sequence number, made beforehand, so only unprotect is timed.
std::vector<std::vector<uint8_t>> protectedPackets(int tag) {
    srtp::KeyRecord k{1, 30, 3, 20, tag, 3, {}, false};
    std::memcpy(k.key, kKey, 30);
    std::string err;
    auto out = srtp::SrtpSession::create(k, srtp::SrtpSession::Direction::Outbound, err);
    std::vector<std::vector<uint8_t>> packets(65536);
    for (size_t i = 0; i < packets.size(); ++i) {
        packets[i].resize(12 + 160 + srtp::kMaxTrailer);
        fillRtp(packets[i].data(), uint16_t(i));
        int len = 172;
        out->protectRtp(packets[i].data(), len);
        packets[i].resize(size_t(len));
    }
    return packets;
}

void BM_SrtpUnprotectLibsrtp(benchmark::State& s) {
    const auto packets = protectedPackets(int(s.range(0)));
    srtp_t in = libsrtpSession(int(s.range(0)), false);
    size_t i = 0;
    uint8_t buf[400];
    for (auto _ : s) {
        const auto& p = packets[i++ % packets.size()];
        std::memcpy(buf, p.data(), p.size());
        int len = int(p.size());
        benchmark::DoNotOptimize(srtp_unprotect(in, buf, &len));
        if (i % packets.size() == 0) {
            s.PauseTiming();
            srtp_dealloc(in);
            in = libsrtpSession(int(s.range(0)), false);
            s.ResumeTiming();
        }
    }
    srtp_dealloc(in);
}

void BM_SrtpUnprotectOurs(benchmark::State& s) {
    srtp::KeyRecord k{1, 30, 3, 20, int(s.range(0)), 3, {}, false};
    std::memcpy(k.key, kKey, 30);
    std::string err;
    const auto packets = protectedPackets(int(s.range(0)));
    auto in = srtp::SrtpSession::create(k, srtp::SrtpSession::Direction::Inbound, err);
    size_t i = 0;
    uint8_t buf[400];
    for (auto _ : s) {
        const auto& p = packets[i++ % packets.size()];
        std::memcpy(buf, p.data(), p.size());
        int len = int(p.size());
        benchmark::DoNotOptimize(in->unprotectRtp(buf, len));
        if (i % packets.size() == 0) {
            s.PauseTiming();
            in = srtp::SrtpSession::create(k, srtp::SrtpSession::Direction::Inbound, err);
            s.ResumeTiming();
        }
    }
}

}  // namespace

BENCHMARK(BM_G711EncodeOurs);
BENCHMARK(BM_G711EncodeSpandsp);
BENCHMARK(BM_G711DecodeOurs);
BENCHMARK(BM_G711DecodeSpandsp);
BENCHMARK(BM_PcmuPacketEncodeWithResampling);
BENCHMARK(BM_G722PacketEncode);
// The argument is the authentication tag's length in bytes: 4 for AES_CM_128_HMAC_SHA1_32, 10 for
// AES_CM_128_HMAC_SHA1_80.
BENCHMARK(BM_SrtpProtectOurs)->ArgName("tag")->Arg(4)->Arg(10);
BENCHMARK(BM_SrtpProtectLibsrtp)->ArgName("tag")->Arg(4)->Arg(10);
BENCHMARK(BM_SrtpUnprotectOurs)->ArgName("tag")->Arg(4)->Arg(10);
BENCHMARK(BM_SrtpUnprotectLibsrtp)->ArgName("tag")->Arg(4)->Arg(10);

// Debian's libsrtp2 takes its ciphers from NSS: a libsrtp built with OpenSSL's libcrypto (AES-NI
// through EVP) is another, likely faster, anchor.
const char* const kSrtpCaveat =
    "the anchor is Debian's libsrtp2, built with NSS's ciphers and not with OpenSSL's libcrypto; a "
    "libsrtp built with libcrypto may be faster";

int main(int argc, char** argv) {
    return kvbench::RunWithVerdicts(argc, argv, [](const kvbench::AnchorReporter& reporter) {
        // The packet encoders (resampling, G.722) have no anchor of their own; they stand in the table.
        reporter.compare("G.711 encode of 20 ms", "BM_G711EncodeOurs", "spandsp", "BM_G711EncodeSpandsp");
        reporter.compare("G.711 decode of 20 ms", "BM_G711DecodeOurs", "spandsp", "BM_G711DecodeSpandsp");
        for (const char* tag : {"4", "10"}) {
            const std::string what =
                std::string(", ") + tag + "-byte tag" + (tag[0] == '4' ? " (_32 suite)" : " (_80 suite)");
            const std::string arg = std::string("/tag:") + tag;
            reporter.compare("SRTP protect" + what, "BM_SrtpProtectOurs" + arg, "libsrtp",
                             "BM_SrtpProtectLibsrtp" + arg);
            reporter.compare("SRTP unprotect" + what, "BM_SrtpUnprotectOurs" + arg, "libsrtp",
                             "BM_SrtpUnprotectLibsrtp" + arg);
        }
        std::printf("  (SRTP: %s)\n", kSrtpCaveat);
    });
}
