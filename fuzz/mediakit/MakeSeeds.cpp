// Writes the seed packets of the kit's fuzz targets into <folder>/rtp, srtp and h264, from the
// kit's own senders (RTCP reports, RTP headers, RFC 4733 events, SRTP with the targets' fixed
// key, H.264 pictures of the test camera in both packetization modes) plus the few packets the
// kit reads but never sends (APP, PLI, FIR, TMMBR, header extensions, padding, STAP-A).
#include "FixedKey.h"
#include "rtp/Rtcp.h"
#include "rtp/RtpPacket.h"
#include "srtp/SrtpSession.h"
#include "video/TestPattern.h"
#include "video/VideoCodecs.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace kv::mediakit;
using Bytes = std::vector<uint8_t>;

namespace {

// main sets this once before any seed function runs, and write puts it in front of each name.
std::string folder;

// The stream creates or truncates the file but makes no directories, so rtp, srtp and h264 must
// already exist under the folder.
void write(const std::string& name, const Bytes& b) {
    std::ofstream(folder + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The 72 bytes hold the largest header, 12 fixed bytes plus 15 CSRCs of 4 bytes. The resize then
// cuts the buffer to what was written, so the payload follows directly: with 3 CSRCs it starts at
// byte 24.
Bytes rtpPacket(uint8_t pt, bool marker, uint16_t seq, uint32_t ts, const Bytes& payload, uint8_t csrcs = 0) {
    rtp::RtpHeader h;
    h.payloadType = pt;
    h.marker = marker;
    h.sequence = seq;
    h.timestamp = ts;
    h.ssrc = 0x1234abcd;
    h.csrcCount = csrcs;
    for (uint8_t i = 0; i < csrcs; ++i) h.csrcs[i] = 0x100u + i;
    Bytes b(72);
    b.resize(rtp::writeRtpHeader(h, b.data()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

void rtpSeeds(const Bytes& sr, const Bytes& rrBye) {
    write("rtp/pcmu", rtpPacket(0, true, 1, 160, Bytes(160, 0xff)));
    write("rtp/mix-csrcs", rtpPacket(96, false, 2, 3000, Bytes(40, 0x41), 3));
    write("rtp/event-start", rtpPacket(101, true, 3, 8000, {5, 10, 0, 160}));
    // Same timestamp as the start packet, which ties both to one event. The top bit of the second
    // byte marks the end beside volume 10, and the duration has grown from 160 to 0x0320, or 800
    // units.
    write("rtp/event-end", rtpPacket(101, false, 4, 8000, {5, 0x80 | 10, 3, 0x20}));
    Bytes ext = rtpPacket(8, false, 5, 320, {});
    ext[0] |= 0x30;  // extension and padding
    // With no CSRCs and an empty payload, this lands right behind the 12-byte header: a one-word
    // extension with a single one-byte element, three payload bytes, then three bytes of padding
    // whose last byte counts itself.
    const Bytes tail = {0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0, 0xd5, 0xd5, 0xd5, 0, 0, 3};
    ext.insert(ext.end(), tail.begin(), tail.end());
    write("rtp/extension-padding", ext);
    write("rtp/sr-sdes", sr);
    write("rtp/rr-sdes-bye", rrBye);
    // What the plug-ins send through the raw socket or read as feedback.
    write("rtp/app", {0x85, 204, 0,   4,   0x12, 0x34, 0xab, 0xcd, 'K', 'V',
                      'A',  'P', 'd', 'a', 't',  'a',  'x',  'y',  'z', 'w'});
    // The length field counts 32-bit words less one, so 3 means 16 bytes. The final 2 is the
    // padding count, which leaves only "da" as data.
    write("rtp/app-padded", {0xa0, 204, 0, 3, 0x12, 0x34, 0xab, 0xcd, 'K', 'V', 'A', 'P', 'd', 'a', 0, 2});
    // A compound RTCP packet has to begin with a report, so the feedback is appended to one.
    Bytes fb = rrBye;
    const Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0x12, 0x34, 0xab, 0xcd};
    const Bytes fir = {0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0x12, 0x34, 0xab, 0xcd, 7, 0, 0, 0};
    // The last word packs a 6-bit exponent of 9, a 17-bit mantissa of 250 and an overhead of 0:
    // 250 * 512 = 128000 bit/s.
    const Bytes tmmbr = {0x83, 205, 0,    4,    0,    0,    0,    1,    0,    0,
                         0,    0,   0x12, 0x34, 0xab, 0xcd, 0x24, 0x01, 0xf4, 0x00};
    for (const Bytes* p : {&pli, &fir, &tmmbr}) fb.insert(fb.end(), p->begin(), p->end());
    write("rtp/rr-pli-fir-tmmbr", fb);
    // The three items fill exactly 16 bytes, so the list's terminating zero needs a whole further
    // word.
    write("rtp/sdes-items", {0x81, 202, 0,   6,   0x12, 0x34, 0xab, 0xcd, 1,   3,   'a', '@', 'b', 2,
                             4,    'n', 'a', 'm', 'e',  6,    3,    'k',  'v', '1', 0,   0,   0,   0});
    write("rtp/bye-reason", {0x81, 203, 0, 3, 0x12, 0x34, 0xab, 0xcd, 7, 'h', 'a', 'n', 'g', ' ', 'u', 'p'});
}

void srtpSeeds(const Bytes& sr, const Bytes& rrBye) {
    // Runs on across both tag lengths, so the second round does not overwrite the files of the
    // first.
    int n = 0;
    for (bool shortTag : {false, true}) {
        std::string error;
        auto out = srtp::SrtpSession::create(kv::fuzz::fixedSrtpKey(shortTag),
                                             srtp::SrtpSession::Direction::Outbound, error);
        const std::vector<std::pair<bool, Bytes>> plain = {
            {false, rtpPacket(0, true, 10, 1600, Bytes(160, 0xff))},
            {false, rtpPacket(101, true, 11, 1760, {1, 10, 0, 160})},
            {true, sr},
            {true, rrBye},
        };
        for (const auto& [rtcp, p] : plain) {
            Bytes b = p;
            int len = int(b.size());
            // Protection happens in place and lengthens the packet, so the buffer gets room for
            // the trailer first and is cut to the returned length afterwards.
            b.resize(b.size() + srtp::kMaxTrailer);
            if (!(rtcp ? out->protectRtcp(b.data(), len) : out->protectRtp(b.data(), len))) continue;
            b.resize(size_t(len));
            // Mode byte: bit 0 RTCP, bit 1 round trip of a plain packet, bit 2 the 32-bit tag.
            const uint8_t mode = uint8_t((rtcp ? 1 : 0) | (shortTag ? 4 : 0));
            b.insert(b.begin(), mode);
            write("srtp/protected-" + std::to_string(n), b);
            // Starts again from the untouched p, because b now holds the protected bytes. The
            // target protects this one itself: a plain RTCP packet with the short tag gets mode 1
            // + 4 + 2 = 7.
            Bytes r = p;
            r.insert(r.begin(), uint8_t(mode | 2));
            write("srtp/plain-" + std::to_string(n), r);
            ++n;
        }
    }
}

// Pictures of the test camera through the kit's encoder, as the fuzz target's packet records.
void h264Seeds(int packetization, const std::string& name, bool stapA) {
    // A copy, so that setting the packetization leaves the entry findCodec points to unchanged.
    GIPSVideoCodec codec = *video::findCodec("H264");
    codec.codecSpecific.H264.packetization = uint8_t(packetization);
    const unsigned w = 176, h = 144;
    std::string error;
    auto enc = video::makeEncoder(codec, w, h, error);
    if (!enc) {
        std::fprintf(stderr, "encoder: %s\n", error.c_str());
        return;
    }
    Bytes out;
    // Appends one record with a big-endian length: a 1200-byte payload starts 0x04 0xb0. The
    // target stops reading at a record longer than 2048 bytes, so larger payloads would hide all
    // that follow.
    auto add = [&](const Bytes& payload, uint8_t flags) {
        out.push_back(uint8_t(payload.size() >> 8));
        out.push_back(uint8_t(payload.size()));
        out.push_back(flags);
        out.insert(out.end(), payload.begin(), payload.end());
    };
    for (uint32_t i = 0; i < 3; ++i) {
        video::VideoFrame f;
        f.allocate(w, h);
        video::drawPattern(f, i, 7);
        if (packetization) {
            // A patch of noise makes the key picture larger than one packet: FU-A fragments.
            uint32_t x = 12345 + i;
            for (unsigned r = 40; r < 80; ++r) {
                for (unsigned c = 40; c < 80; ++c) {
                    // The seed depends only on the picture number, so each run draws the same
                    // noise. The top byte is used because the low bits of such a generator repeat
                    // quickly.
                    x = x * 1103515245u + 12345u;
                    f.y()[r * w + c] = uint8_t(x >> 24);
                }
            }
        }
        std::vector<video::RtpPayload> payloads;
        if (!enc->encode(f, i == 0, payloads)) continue;
        // Shared by both loops below: after aggregation it stands at 2, so the first two payloads
        // are not sent twice and the new-timestamp flag is not set again.
        size_t k = 0;
        // Asking for three payloads leaves at least one to follow the aggregate, which goes out
        // without a marker.
        if (stapA && i == 0 && payloads.size() >= 3) {
            // Parameter sets aggregated the way other senders do (RFC 6184 section 5.7.1).
            Bytes stap = {uint8_t(0x60 | 24)};
            // Each unit goes in behind its own 16-bit big-endian size, as STAP-A requires.
            for (; k < 2; ++k) {
                const auto& d = payloads[k].data;
                stap.push_back(uint8_t(d.size() >> 8));
                stap.push_back(uint8_t(d.size()));
                stap.insert(stap.end(), d.begin(), d.end());
            }
            add(stap, 4);
        }
        for (; k < payloads.size(); ++k)
            add(payloads[k].data, uint8_t((payloads[k].marker ? 1 : 0) | (k == 0 ? 4 : 0)));
    }
    write("h264/" + name, out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seeds folder>\n", argv[0]);
        return 2;
    }
    folder = argv[1];
    rtp::SenderInfo si{0xe8a1b2c3d4e5f607ull, 123456, 50, 8000};
    rtp::ReportBlock b;
    b.ssrc = 0x55667788;
    b.fractionLost = 12;
    // The wire field is a signed 24-bit number and goes negative when duplicates outnumber losses,
    // so this seed covers sign extension.
    b.cumulativeLost = -3;
    // One wrap of the 16-bit sequence number plus 4464.
    b.extendedMax = 70000;
    b.jitter = 42;
    // The middle 32 bits of the NTP time in si, which is how a report block names the sender
    // report it answers. The delay below is in 1/65536 s, so 0x8000 is half a second.
    b.lastSr = 0xb2c3d4e5;
    b.delaySinceSr = 0x8000;
    const Bytes sr = rtp::buildCompound(0x1234abcd, &si, {b}, "voice-1234abcd@kv", false);
    // Without sender info the compound starts with a receiver report; the last argument adds the
    // BYE.
    const Bytes rrBye = rtp::buildCompound(0x1234abcd, nullptr, {b, b}, "video-1234abcd@kv", true);
    rtpSeeds(sr, rrBye);
    srtpSeeds(sr, rrBye);
    h264Seeds(1, "fu-a", false);
    h264Seeds(0, "single-nal", false);
    h264Seeds(0, "stap-a", true);
    return 0;
}
