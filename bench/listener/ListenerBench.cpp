// Lost packets as a listener hears them, end to end: each plug-in's receiver in a bridge of its own,
// its peer (a bridge of the same plug-in) sending speech from espeak-ng (a male and a female voice
// and sustained vowels, with a microphone's hiss under them) through a UDP relay on loopback that
// drops packets on the way to the receiver, at random or in bursts, and keeps the list of what it
// dropped and what it forwarded. Plain RTP, so the packets can be read.
//
// Beside each receiver, the anchor: spandsp's concealer (the same method at 16 kHz for G.722, as
// the receivers' own concealment runs it) fed the very packets the relay let through, decoded here.
// Judged over each loss inside speech and the 40 ms after it, against the decode of every packet
// sent (codec-clean):
//   holes: runs of 10 ms or more at digital silence where the clean decode sounds, per 100 losses;
//   LSD: the log-spectral distance (dB, 0-3.4 kHz) in 20 ms frames;
//   delay: from a packet's arrival at the relay to its playing, the median over the call's last
//     ten seconds (the playing time from the growth of the receiver's recording).
// The lossless call is judged at the places the 3% call lost: its LSD is what the receiver's path
// itself costs (resampling, level) with nothing lost.
//
// Usage: listener_loss_bench [--keep DIR] [--seconds-per-voice N] [--receiver 0|1|2 (that one alone)]
//        listener_loss_bench --stalls [--keep DIR] [--seconds-per-voice N]
// With --stalls: the audio-only receiver, nothing lost, its bridge stopped 150 ms every 3 s (all its
// threads: the devices' and the client's), in speech and in music; loud audio that reached it and
// never played, samples played twice, and the delay before the first stall against the last five
// seconds'.
#include "BenchReport.h"
#include "BridgeLink.h"
#include "Concealment.h"
#include "FreePorts.h"
#include "ListenerJudge.h"
#include "LossPattern.h"
#include "RateConverter.h"
#include "VoicedSpeech.h"
#include "WavFile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <spandsp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using kvbench::Loss;
using kvbench::LossesOf;
using namespace kvlistener;

Clock::time_point const kEpoch = Clock::now();

double Now() {
    return std::chrono::duration<double>(Clock::now() - kEpoch).count();
}

int BoundSocket(int port) {
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// A block of `n` ports on loopback nobody holds now, none handed out before by this process.
int FreeBlock(int n) {
    static std::mutex mutex;
    static int next = 43000;
    std::lock_guard<std::mutex> lock(mutex);
    for (; next + n < 47000; next += n) {
        bool free = true;
        for (int p = next; p < next + n && free; ++p) {
            int const fd = BoundSocket(p);
            free = fd >= 0;
            if (fd >= 0) ::close(fd);
        }
        if (free) {
            next += n;
            return next - n;
        }
    }
    return -1;
}

// Forwards both sides' RTP and RTCP between two faces: side a is told that b is at face 0's port,
// b that a is at face 1's. Audio RTP from a to b is dropped by its order from the first packet, as
// `lost` says; every packet a sent is kept, with what became of it. Meanwhile the receiver's
// recording is watched as it grows.
class Relay {
  public:
    struct Packet {
        double at = 0;  // when it reached the relay
        uint16_t seq = 0;
        uint32_t ts = 0;
        uint8_t pt = 0;
        std::vector<uint8_t> payload;
        bool dropped = false;
    };

    Relay(std::vector<bool> const& lost, int audioType, fs::path recording)
        : m_lost(lost), m_type(audioType), m_recording(std::move(recording)) {
        for (int f = 0; f < 2; ++f) {
            int const port = kvsupport::FreeUdpPort(true);
            m_rtp[f] = port ? BoundSocket(port) : -1;
            m_rtcp[f] = port ? BoundSocket(port + 1) : -1;
            m_face[f] = port;
        }
    }
    ~Relay() {
        stop();
        for (int f = 0; f < 2; ++f) {
            if (m_rtp[f] >= 0) ::close(m_rtp[f]);
            if (m_rtcp[f] >= 0) ::close(m_rtcp[f]);
        }
    }
    Relay(Relay const&) = delete;
    Relay& operator=(Relay const&) = delete;

    bool ok() const { return m_rtp[0] >= 0 && m_rtp[1] >= 0 && m_rtcp[0] >= 0 && m_rtcp[1] >= 0; }
    // The port side `s` is told its peer is at.
    int facePort(int s) const { return m_face[s]; }
    void setDestination(int s, int port) { m_port[s] = port; }
    void start() {
        m_thread = std::thread([this] { run(); });
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Valid once stopped.
    std::vector<Packet> const& toB() const { return m_toB; }
    // (when, bytes) each time the recording was seen larger.
    std::vector<std::pair<double, long>> const& growth() const { return m_growth; }

  private:
    void run() {
        long seen = -1;
        while (!m_stop) {
            pollfd fds[4];
            for (int f = 0; f < 2; ++f) {
                fds[2 * f] = {m_rtp[f], POLLIN, 0};
                fds[2 * f + 1] = {m_rtcp[f], POLLIN, 0};
            }
            ::poll(fds, 4, 1);
            double const now = Now();
            struct stat st {};
            if (::stat(m_recording.c_str(), &st) == 0 && st.st_size != seen) {
                seen = st.st_size;
                m_growth.emplace_back(now, long(st.st_size));
            }
            for (int i = 0; i < 4; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                uint8_t buf[2048];
                long const n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) continue;
                int const from = i / 2, to = 1 - from;  // what reaches face f came from side f
                bool const rtp = i % 2 == 0;
                if (rtp && from == 0 && n >= 12 && (buf[0] & 0xC0) == 0x80 && (buf[1] & 0x7F) == m_type) {
                    Packet p;
                    p.at = now;
                    p.seq = uint16_t(buf[2] << 8 | buf[3]);
                    p.ts = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
                    p.pt = uint8_t(buf[1] & 0x7F);
                    size_t header = 12 + 4 * size_t(buf[0] & 0x0F);
                    if ((buf[0] & 0x10) && size_t(n) >= header + 4)
                        header += 4 + 4 * size_t(buf[header + 2] << 8 | buf[header + 3]);
                    if (size_t(n) <= header) continue;
                    p.payload.assign(buf + header, buf + n);
                    if (m_toB.empty()) m_firstSeq = p.seq;
                    size_t const order = uint16_t(p.seq - m_firstSeq);
                    p.dropped = order < m_lost.size() && m_lost[order];
                    m_toB.push_back(p);
                    if (p.dropped) continue;
                }
                int const port = m_port[to];
                if (port == 0) continue;
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(uint16_t(rtp ? port : port + 1));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // It leaves from the face the receiver sends to, as the peer's own packets would.
                int const out = rtp ? m_rtp[to] : m_rtcp[to];
                ::sendto(out, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            }
        }
    }

    std::vector<bool> const& m_lost;
    int const m_type;
    fs::path const m_recording;
    int m_rtp[2] = {-1, -1}, m_rtcp[2] = {-1, -1}, m_face[2] = {0, 0};
    std::atomic<int> m_port[2] = {0, 0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    uint16_t m_firstSeq = 0;
    std::vector<Packet> m_toB;
    std::vector<std::pair<double, long>> m_growth;
};

struct Receiver {
    const char* what;
    const char* codec;  // as descriptions name it
    int type;           // its RTP payload type
    unsigned rate;      // of the devices, the decode and the judging
    bool audioOnly;
};

struct Call {
    std::vector<Relay::Packet> packets;
    std::vector<std::pair<double, long>> growth;
    std::vector<int16_t> played;
    unsigned recordedRate = 0;   // of the recording as written, before it is brought to the codec's
    std::vector<double> stalls;  // when the receiver was stopped
    std::string error;
};

void Must(kvdriver::BridgeLink& b, std::string const& command, std::vector<std::string> const& params = {},
          std::optional<std::string> const& block = std::nullopt) {
    kvdriver::Reply const r = b.request(command, params, block);
    if (!r.ok()) throw kvdriver::BridgeError(b.name() + ": " + command + ": " + r.text);
}

// A recording at another rate than the codec's (the audio/video engine opens its devices at 16 kHz
// whatever the codec) brought to the codec's, through a filter that leaves the voice band whole.
std::vector<int16_t> Convert(std::vector<int16_t> const& in, int from, unsigned to) {
    kv::audiodev::RateConverter converter(uint32_t(from), to, 1);
    std::vector<int16_t> out(size_t(double(in.size()) * to / from));
    size_t at = 0;
    uint32_t frames = uint32_t(out.size());
    converter.fill(
        [&](uint32_t& n, int16_t const*& data) -> int32_t {
            n = uint32_t(std::min<size_t>(n, in.size() - at));
            data = in.data() + at;
            at += n;
            return n ? 0 : 1;
        },
        out.data(), frames);
    out.resize(frames);
    return out;
}

// One call from a to b through the relay, `seconds` long.
// `stallReceiver`: every 3 s the receiving bridge stops 150 ms, all its threads (SIGSTOP), as a
// machine that does not run it.
Call MakeCall(Receiver const& r, std::vector<bool> const& lost, fs::path const& dir,
              std::string const& speech, double seconds, bool stallReceiver = false) {
    Call call;
    fs::path const recording = dir / "b-hears.wav";
    fs::remove(recording);
    Relay relay(lost, r.type, recording);
    if (!relay.ok()) {
        call.error = "no ports for the relay";
        return call;
    }
    std::vector<std::string> launcher;
    if (r.audioOnly) launcher = {"sh", "-c", "exec \"$0\" KVS"};
    std::string const rate = std::to_string(r.rate);
    try {
        kvdriver::BridgeLink a("a", KV_BRIDGE_BINARY,
                               {{"KV_AUDIO_INPUT", "file:" + speech},
                                {"KV_AUDIO_OUTPUT", "null"},
                                {"KV_AUDIO_DEFAULT_RATE", rate}},
                               launcher);
        kvdriver::BridgeLink b("b", KV_BRIDGE_BINARY,
                               {{"KV_AUDIO_INPUT", "silence"},
                                {"KV_AUDIO_OUTPUT", "file:" + recording.string()},
                                {"KV_AUDIO_DEFAULT_RATE", rate}},
                               launcher);
        a.start(20s);
        b.start(20s);
        for (kvdriver::BridgeLink* s : {&a, &b}) {
            int const base = FreeBlock(20);
            if (base < 0) throw kvdriver::BridgeError("no free ports");
            Must(*s, "SetLocalIP", {"127.0.0.1"});
            Must(*s, "SetLocalPorts", {std::to_string(base), std::to_string(base + 19), "false"});
            Must(*s, "CreateLeg", {"call"});
        }
        kvdriver::Reply const offer = a.request("GetLocalSDP", {"call"});
        if (!offer.ok()) throw kvdriver::BridgeError("a: GetLocalSDP: " + offer.text);
        relay.setDestination(0, AudioPort(offer.data));
        Must(b, "SetRemoteSDP", {"call"}, WithAudioPort(OnlyCodec(offer.data, r.codec), relay.facePort(1)));
        kvdriver::Reply const answer = b.request("GetLocalSDP", {"call"});
        if (!answer.ok()) throw kvdriver::BridgeError("b: GetLocalSDP: " + answer.text);
        relay.setDestination(1, AudioPort(answer.data));
        Must(a, "SetRemoteSDP", {"call"}, WithAudioPort(OnlyCodec(answer.data, r.codec), relay.facePort(0)));
        relay.start();
        Must(a, "Activate", {"call"});
        Must(b, "Activate", {"call"});
        double const until = Now() + seconds;
        double nextStall = Now() + 3;
        while (Now() < until) {
            a.pumpEvents(stallReceiver ? 20ms : 200ms);
            b.pumpEvents(stallReceiver ? 20ms : 200ms);
            if (stallReceiver && Now() >= nextStall) {
                call.stalls.push_back(Now());
                ::kill(b.pid(), SIGSTOP);
                std::this_thread::sleep_for(150ms);
                ::kill(b.pid(), SIGCONT);
                nextStall += 3;
            }
        }
        Must(a, "DestroyLeg", {"call"});
        Must(b, "DestroyLeg", {"call"});
        a.finish(15s);
        b.finish(15s);
    } catch (std::exception const& e) {
        call.error = e.what();
    }
    relay.stop();
    call.packets = relay.toB();
    call.growth = relay.growth();
    try {
        auto const image = kv::audiodev::readWavFile(recording.string());
        call.recordedRate = unsigned(image.format.sampleRate);
        call.played = image.format.sampleRate == int(r.rate)
                          ? image.mono
                          : Convert(image.mono, image.format.sampleRate, r.rate);
    } catch (std::exception const& e) {
        if (call.error.empty()) call.error = std::string("no recording: ") + e.what();
    }
    return call;
}

// The packets a sent, in order, decoded: every one (clean), and the ones that came with the anchor's
// concealment in place of the others.
struct Decoded {
    std::vector<int16_t> clean, anchor;
    std::vector<size_t> start, length;  // of each packet, in samples of the decode
    std::vector<bool> dropped;
    std::vector<double> at;
};

Decoded Decode(Receiver const& r, std::vector<Relay::Packet> packets) {
    Decoded d;
    if (packets.empty()) return d;
    uint16_t const first = packets.front().seq;
    std::stable_sort(packets.begin(), packets.end(), [first](auto const& x, auto const& y) {
        return uint16_t(x.seq - first) < uint16_t(y.seq - first);
    });
    uint32_t const ts0 = packets.front().ts;
    bool const g722 = r.type == 9;
    g722_decode_state_t* cleanCodec = g722 ? g722_decode_init(nullptr, 64000, 0) : nullptr;
    g722_decode_state_t* anchorCodec = g722 ? g722_decode_init(nullptr, 64000, 0) : nullptr;
    plc_state_t* plc = r.rate == 8000 ? plc_init(nullptr) : nullptr;
    kv::audiodev::Concealment wide(r.rate);
    auto decode = [&](g722_decode_state_t* codec, std::vector<uint8_t> const& payload) {
        std::vector<int16_t> out(g722 ? payload.size() * 2 : payload.size());
        if (g722)
            out.resize(size_t(g722_decode(codec, out.data(), payload.data(), int(payload.size()))));
        else
            for (size_t i = 0; i < payload.size(); ++i) out[i] = ulaw_to_linear(payload[i]);
        return out;
    };
    for (auto const& p : packets) {
        // The RTP clock of both codecs runs at 8 kHz.
        size_t const at = size_t(uint32_t(p.ts - ts0)) * r.rate / 8000;
        std::vector<int16_t> const clean = decode(cleanCodec, p.payload);
        std::vector<int16_t> anchor(clean.size());
        if (p.dropped) {
            if (plc)
                plc_fillin(plc, anchor.data(), int(anchor.size()));
            else
                wide.fill(anchor.data(), anchor.size());
        } else {
            anchor = decode(anchorCodec, p.payload);
            if (plc)
                plc_rx(plc, anchor.data(), int(anchor.size()));
            else
                wide.good(anchor.data(), anchor.size());
        }
        if (d.clean.size() < at + clean.size()) {
            d.clean.resize(at + clean.size());
            d.anchor.resize(at + clean.size());
        }
        std::copy(clean.begin(), clean.end(), d.clean.begin() + long(at));
        std::copy(anchor.begin(), anchor.begin() + long(std::min(anchor.size(), clean.size())),
                  d.anchor.begin() + long(at));
        d.start.push_back(at);
        d.length.push_back(clean.size());
        d.dropped.push_back(p.dropped);
        d.at.push_back(p.at);
    }
    if (cleanCodec) g722_decode_free(cleanCodec);
    if (anchorCodec) g722_decode_free(anchorCodec);
    if (plc) plc_free(plc);
    return d;
}

// Where the played audio holds the clean decode's [from, from + n): the offset (played index minus
// clean index) in [low, high] whose normalised correlation is highest, and that correlation.
std::pair<long, double> Locate(std::vector<int16_t> const& played, std::vector<int16_t> const& clean,
                               size_t from, size_t n, long low, long high) {
    double cc = 0;
    for (size_t i = from; i < from + n; ++i) cc += double(clean[i]) * clean[i];
    std::pair<long, double> best{0, -2};
    for (long off = low; off <= high; ++off) {
        long const p = long(from) + off;
        if (p < 0 || size_t(p) + n > played.size()) continue;
        double pc = 0, pp = 0;
        for (size_t i = 0; i < n; ++i) {
            double const x = played[size_t(p) + i];
            pc += x * clean[from + i];
            pp += x * x;
        }
        double const c = pp > 0 && cc > 0 ? pc / std::sqrt(pp * cc) : 0;
        if (c > best.second) best = {off, c};
    }
    return best;
}

// The LSD's band: the telephone band. Above it the audio/video engine's own conversion to its
// devices' 16 kHz and back (the recording brought to the codec's rate) takes the edge of an 8 kHz
// codec's band off, a difference the path makes with nothing lost that would hide the concealment's.
constexpr unsigned kTopHz = 3400;

struct Figures {
    unsigned losses = 0;  // lost packets inside speech, judged
    unsigned holes = 0, anchorHoles = 0;
    double lsd = 0, anchorLsd = 0;  // means over the judged frames
    unsigned frames = 0;
    double delayMs = NAN;
    unsigned unplaced = 0;  // losses whose place in what was played could not be found
};

// `judged` marks the packets whose places are judged: those the relay dropped, or for the lossless
// call the ones another call's relay dropped.
Figures Judge(Receiver const& r, Decoded const& d, Call const& call, std::vector<bool> const& judged) {
    Figures f;
    std::vector<int16_t> const& played = call.played;
    long const ms = long(r.rate / 1000);
    if (d.clean.empty() || played.empty()) return f;
    // The recording's sample k was played at t0 + k / rate.
    std::vector<double> t0s;
    for (auto const& [when, bytes] : call.growth)
        if (bytes > 44 + 2 * long(call.recordedRate))
            t0s.push_back(when - double(bytes - 44) / 2 / call.recordedRate);
    double t0 = NAN;
    if (!t0s.empty()) {
        std::nth_element(t0s.begin(), t0s.begin() + long(t0s.size() / 2), t0s.end());
        t0 = t0s[t0s.size() / 2];
    }
    size_t const reference = 200 * size_t(ms);  // audio before a place, to find it by
    // What came, the judged packets silent: a loss in the reference says nothing of where it played.
    std::vector<int16_t> came = d.clean;
    for (size_t p = 0; p < d.start.size(); ++p)
        if (judged[p])
            std::fill(came.begin() + long(d.start[p]), came.begin() + long(d.start[p] + d.length[p]), 0);
    auto rms = [](int16_t const* x, size_t n) {
        double s = 0;
        for (size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
        return n ? std::sqrt(s / double(n)) : 0.0;
    };
    // The offset found last; a wide search first and whenever the trail is lost.
    long offset = 0;
    bool tracking = false;
    // The speech loops at the sender, so the same audio may be played twice in a call: the wide
    // search keeps near where the packet's arrival puts it, from 100 ms before to 1.5 s after.
    auto place = [&](size_t before, size_t packet) -> std::optional<long> {
        if (before < reference) return std::nullopt;
        size_t const from = before - reference;
        if (rms(&came[from], reference) < 200) return std::nullopt;
        std::pair<long, double> found{0, 0};
        if (tracking) found = Locate(played, came, from, reference, offset - 60 * ms, offset + 60 * ms);
        if (!tracking || found.second < 0.5) {
            long low = -long(from), high = long(played.size()) - long(from);
            if (!std::isnan(t0)) {
                long const expected = long((d.at[packet] - t0) * r.rate) - long(d.start[packet]);
                low = std::max(low, expected - 100 * ms);
                high = std::min(high, expected + 1500 * ms);
            }
            // The wide search is coarse first, then fine around its best.
            long bestOff = 0;
            double best = -2;
            for (long off = low; off < high; off += 4 * ms) {
                auto const c = Locate(played, came, from, reference, off, off);
                if (c.second > best) {
                    best = c.second;
                    bestOff = off;
                }
            }
            found = Locate(played, came, from, reference, bestOff - 4 * ms, bestOff + 4 * ms);
        }
        if (found.second < 0.5) return std::nullopt;
        offset = found.first;
        tracking = true;
        return offset;
    };
    double lsdSum = 0, anchorLsdSum = 0;
    size_t const frame = 20 * size_t(ms), after = 40 * size_t(ms);
    for (size_t p = 1; p < d.start.size(); ++p) {
        if (!judged[p] || judged[p - 1]) continue;
        size_t q = p;
        while (q + 1 < d.start.size() && judged[q + 1]) ++q;
        size_t const begin = d.start[p], lostEnd = d.start[q] + d.length[q];
        size_t const end = lostEnd + after;
        if (end > d.clean.size() || rms(&d.clean[begin], lostEnd - begin) < 300) continue;
        unsigned const count = unsigned(q - p + 1);
        auto const off = place(begin, p - 1);
        if (!off || long(begin) + *off < 0 || size_t(long(end) + *off) > played.size()) {
            f.unplaced += count;
            continue;
        }
        f.losses += count;
        int16_t const* heard = &played[size_t(long(begin) + *off)];
        f.holes += HolesIn(heard, &d.clean[begin], end - begin, r.rate);
        f.anchorHoles += HolesIn(&d.anchor[begin], &d.clean[begin], end - begin, r.rate);
        for (size_t at = 0; at + frame <= end - begin; at += frame) {
            lsdSum +=
                kv::testsupport::logSpectralDistance(heard + at, &d.clean[begin + at], frame, r.rate, kTopHz);
            anchorLsdSum += kv::testsupport::logSpectralDistance(&d.anchor[begin + at], &d.clean[begin + at],
                                                                 frame, r.rate, kTopHz);
            ++f.frames;
        }
    }
    f.lsd = f.frames ? lsdSum / f.frames : NAN;
    f.anchorLsd = f.frames ? anchorLsdSum / f.frames : NAN;
    // The delay over the last ten seconds: packets that came, every tenth, inside speech.
    std::vector<double> delays;
    double const lastAt = d.at.back();
    tracking = false;
    for (size_t p = 0; p < d.start.size() && !std::isnan(t0); ++p) {
        if (d.at[p] < lastAt - 11 || d.at[p] > lastAt - 1 || p % 10 || d.dropped[p]) continue;
        auto const off = place(d.start[p] + d.length[p], p);
        if (!off) continue;
        double const playedAt = t0 + double(long(d.start[p]) + *off) / r.rate;
        delays.push_back((playedAt - d.at[p]) * 1000);
    }
    if (!delays.empty()) {
        std::nth_element(delays.begin(), delays.begin() + long(delays.size() / 2), delays.end());
        f.delayMs = delays[delays.size() / 2];
    }
    return f;
}

struct StallFigures {
    double missedMs = NAN;                         // loud audio that reached the receiver and never played
    unsigned twice = 0;                            // loud samples played more than once
    double matched = 0;                            // share of what played found sample for sample on the wire
    double delayBeforeMs = NAN, delayEndMs = NAN;  // relay to recording: before the first stall, last 5 s
    std::string course;                            // the delay's median in each 3 s of the call (ms)
};

// What played through the receiver's stalls, found sample for sample among the audio that reached
// it (the audio-only plug-in plays a PCMU decode as it came): each run of 16 samples that occurs
// once on the wire places itself. A pitch period the playout drops or repeats to give a delay back,
// and the period it fades over, are found nowhere: in sound that never pauses they count as never
// played. A stopped device misses its periods: the recording's samples are
// put in time by the recording's growth, whose flushes after a stall stand later.
StallFigures JudgeStalls(Decoded const& d, Call const& call, unsigned rate) {
    StallFigures f;
    constexpr size_t kRun = 16;
    auto const& played = call.played;
    if (d.clean.size() < kRun || played.size() < kRun || call.stalls.empty()) return f;
    auto key = [](int16_t const* x) { return std::string(reinterpret_cast<char const*>(x), kRun * 2); };
    std::unordered_map<std::string, long> where;
    for (size_t j = 0; j + kRun <= d.clean.size(); ++j) {
        auto [it, fresh] = where.emplace(key(&d.clean[j]), long(j));
        if (!fresh) it->second = -1;
    }
    std::vector<uint8_t> cover(d.clean.size(), 0);
    std::vector<std::pair<size_t, size_t>> pairs;  // played index, wire index
    size_t matched = 0;
    for (size_t k = 0; k + kRun <= played.size();) {
        auto const it = where.find(key(&played[k]));
        if (it == where.end() || it->second < 0) {
            ++k;
            continue;
        }
        for (size_t t = 0; t < kRun; ++t)
            cover[size_t(it->second) + t] += cover[size_t(it->second) + t] < 255;
        pairs.emplace_back(k, size_t(it->second));
        matched += kRun;
        k += kRun;
    }
    if (pairs.empty()) return f;
    f.matched = double(matched) / double(played.size());
    size_t last = 0;
    for (auto const& pr : pairs) last = std::max(last, pr.second);
    unsigned missed = 0;
    for (size_t j = 2 * rate; j < last; ++j) {
        if (std::abs(d.clean[j]) <= 512) continue;
        missed += cover[j] == 0;
        f.twice += cover[j] > 1;
    }
    f.missedMs = missed * 1000.0 / rate;
    // When the recording's sample k was written: the least-delayed flush at or within a second after it.
    auto writtenAt = [&](size_t k) {
        double best = INFINITY;
        for (auto const& [when, bytes] : call.growth) {
            long const samples = (bytes - 44) / 2;
            if (samples < long(k) || samples > long(k) + long(call.recordedRate)) continue;
            best = std::min(best, when - double(samples - long(k)) / call.recordedRate);
        }
        return best;
    };
    auto arrivedAt = [&](size_t j) {
        auto const p = size_t(std::upper_bound(d.start.begin(), d.start.end(), j) - d.start.begin());
        return p ? d.at[p - 1] : NAN;
    };
    std::vector<double> before, end;
    std::vector<std::vector<double>> spans;
    double const lastAt = d.at.back();
    for (size_t i = 0; i < pairs.size(); i += 8) {
        auto const [k, j] = pairs[i];
        double const arrived = arrivedAt(j);
        double const delay = (writtenAt(k) - arrived) * 1000;
        if (!std::isfinite(delay)) continue;
        if (arrived > d.at.front() + 1 && arrived < call.stalls.front() - 0.2) before.push_back(delay);
        if (arrived > lastAt - 6 && arrived < lastAt - 1) end.push_back(delay);
        auto const span = size_t(std::max(0.0, arrived - d.at.front()) / 3);
        if (spans.size() <= span) spans.resize(span + 1);
        spans[span].push_back(delay);
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return double(NAN);
        std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    f.delayBeforeMs = median(before);
    f.delayEndMs = median(end);
    for (auto const& span : spans) {
        char text[16];
        std::snprintf(text, sizeof text, " %.0f", median(span));
        f.course += text;
    }
    return f;
}

// Speech at `rate` as the sending microphone hears it: espeak-ng's male and female voices and
// sustained vowels, a pause between, a hiss of about -60 dBFS under all of it.
std::vector<int16_t> MakeSpeech(fs::path const& dir, unsigned rate, double secondsPerVoice) {
    struct Part {
        const char* voice;
        const char* speed;
        const char* text;
    };
    std::vector<Part> const parts = {
        {"en+m3", "160",
         "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. It is easy "
         "to tell the depth of a well. These days a chicken leg is a rare dish. Rice is often served in "
         "round bowls. The juice of lemons makes fine punch. The box was thrown beside the parked truck. "
         "The hogs were fed chopped corn and garbage. Four hours of steady work faced us. A large size in "
         "stockings is hard to sell."},
        {"en+f3", "160",
         "The boy was there when the sun rose. A rod is used to catch pink salmon. The source of the huge "
         "river is the clear spring. Kick the ball straight and follow through. Help the woman get back to "
         "her feet. A pot of tea helps to pass the evening. Smoky fires lack flame and heat. The soft "
         "cushion broke his fall. The salt breeze came across from the sea. The girl at the booth "
         "sold fifty bonds."},
        {"en+m3", "80", "[[A::::::::::]] [[i::::::::::]] [[u::::::::::]] [[o::::::::::]]"},
        {"en+f3", "80", "[[A::::::::::]] [[i::::::::::]] [[u::::::::::]] [[E::::::::::]]"},
    };
    std::vector<int16_t> speech;
    std::mt19937 random(11);
    std::normal_distribution<double> hiss(0, 20);
    for (size_t i = 0; i < parts.size(); ++i) {
        fs::path const wav = dir / ("voice" + std::to_string(i) + ".wav");
        std::string const command = std::string("espeak-ng -v ") + parts[i].voice + " -s " + parts[i].speed +
                                    " -w '" + wav.string() + "' '" + parts[i].text + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng failed: " + command);
        auto const image = kv::audiodev::readWavFile(wav.string());
        auto voice = kv::audiodev::resample(image.mono, image.format.sampleRate, int(rate));
        // Whole voices for the sentences, up to the length asked for.
        size_t const most = size_t(secondsPerVoice * rate);
        if (i < 2 && voice.size() > most) voice.resize(most);
        int peak = 1;
        for (int16_t s : voice) peak = std::max(peak, std::abs(int(s)));
        for (int16_t s : voice) speech.push_back(int16_t(double(s) * 16000 / peak));
        speech.resize(speech.size() + rate * 3 / 10, 0);
    }
    for (int16_t& s : speech) s = int16_t(std::clamp(double(s) + hiss(random), -32768.0, 32767.0));
    return speech;
}

}  // namespace

// `n` samples of music at `rate`, as on hold: three voices of a chord with their overtones, a new
// chord every 300 ms, never a pause; a hiss under it keeps every stretch of it unique.
std::vector<int16_t> MakeMusic(unsigned rate, size_t n) {
    std::mt19937 random(3);
    std::normal_distribution<double> hiss(0, 20);
    double const steps[3] = {0, 4, 7};  // a major chord, in semitones
    double phase[3] = {0, 0, 0};
    std::vector<int16_t> music(n);
    double root = 220;
    for (size_t i = 0; i < n; ++i) {
        if (i % (rate * 3 / 10) == 0) root = 110 * std::pow(2, double(random() % 24) / 12);
        double v = 0;
        for (int voice = 0; voice < 3; ++voice) {
            phase[voice] += 2 * M_PI * root * std::pow(2, steps[voice] / 12) / rate;
            for (int overtone = 1; overtone <= 3; ++overtone)
                v += std::sin(overtone * phase[voice]) / overtone;
        }
        music[i] = int16_t(std::clamp(v * 3000 + hiss(random), -32000.0, 32000.0));
    }
    return music;
}

int main(int argc, char** argv) {
    fs::path keep;
    double secondsPerVoice = 14;
    long only = -1;  // one receiver alone
    bool stalls = false;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "--stalls") {
        stalls = true;
        args.erase(args.begin());
    }
    argc = int(args.size()) + 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const option = args[size_t(i - 1)];
        if (option == "--keep")
            keep = args[size_t(i)];
        else if (option == "--receiver")
            only = std::atol(args[size_t(i)].c_str());
        else if (option == "--seconds-per-voice")
            secondsPerVoice = std::atof(args[size_t(i)].c_str());
    }
    if (argc % 2 == 0 || secondsPerVoice < 3) {
        std::fprintf(stderr,
                     "usage: listener_loss_bench [--stalls] [--keep DIR] [--seconds-per-voice N (3 or "
                     "more)] [--receiver 0|1|2]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::path const dir =
        keep.empty() ? fs::temp_directory_path() / ("kv-listener-" + std::to_string(::getpid())) : keep;
    fs::create_directories(dir);

    std::vector<Receiver> const receivers = {
        {"A/V plug-in, PCMU", "PCMU/8000", 0, 8000, false},
        {"A/V plug-in, G.722", "G722/8000", 9, 16000, false},
        {"audio-only plug-in, PCMU", "PCMU/8000", 0, 8000, true},
    };
    if (stalls) {
        // The audio-only client through stalls of its own, nothing lost on the way: speech, and
        // music that never pauses, the two calls side by side.
        Receiver const& r = receivers[2];
        struct Sound {
            const char* what;
            std::vector<int16_t> pcm;
            Call call;
            StallFigures f;
        };
        std::vector<Sound> sounds(2);
        sounds[0].what = "speech";
        sounds[1].what = "music";
        fs::create_directories(dir / "speech");
        sounds[0].pcm = MakeSpeech(dir / "speech", r.rate, secondsPerVoice);
        sounds[1].pcm = MakeMusic(r.rate, sounds[0].pcm.size());
        std::vector<std::thread> calls;
        for (Sound& sound : sounds) {
            calls.emplace_back([&] {
                fs::path const own = dir / sound.what;
                fs::create_directories(own);
                std::string const file = (own / "sound.wav").string();
                kv::audiodev::writeWavFile(file, int(r.rate), sound.pcm);
                double const seconds = double(sound.pcm.size()) / r.rate + 1.5;
                sound.call = MakeCall(r, {}, own, file, seconds, true);
                sound.f = JudgeStalls(Decode(r, sound.call.packets), sound.call, r.rate);
            });
        }
        for (auto& t : calls) t.join();
        for (Sound const& sound : sounds) {
            StallFigures const& f = sound.f;
            std::printf(
                "%s, stopped 150 ms every 3 s (%zu stalls) in %.0f s of %s%s%s:\n"
                "  loud audio that reached it and never played %.1f ms (goal: at most 60)\n"
                "  loud samples played twice %u (goal: none)\n"
                "  delay from the relay to the recording %.1f ms before the first stall, %.1f ms over the "
                "last 5 s (goal: within 30 ms)\n"
                "  what played found on the wire: %.1f%%\n"
                "  the delay in each 3 s (ms):%s\n",
                r.what, sound.call.stalls.size(), double(sound.pcm.size()) / r.rate, sound.what,
                sound.call.error.empty() ? "" : "; ", sound.call.error.c_str(), f.missedMs, f.twice,
                f.delayBeforeMs, f.delayEndMs, f.matched * 100, f.course.c_str());
        }
        kvbench::PrintLoad();
        if (keep.empty()) {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
        return 0;
    }
    std::vector<Loss> const losses = {
        {"lossless", 0, 1, 1},  {"1% random", 1, 1, 1},   {"3% random", 3, 1, 1},
        {"5% random", 5, 1, 1}, {"10% random", 10, 1, 1}, {"3% in bursts of 2-3", 3, 2, 3},
    };
    struct Row {
        Figures f;
        unsigned dropped = 0, sent = 0;
        std::string error;
    };
    std::map<std::pair<size_t, size_t>, Row> rows;
    std::mutex rowsMutex;
    std::vector<std::thread> threads;
    for (size_t ri = 0; ri < receivers.size(); ++ri) {
        if (only >= 0 && size_t(only) != ri) continue;
        threads.emplace_back([&, ri] {
            Receiver const& r = receivers[ri];
            fs::path const own = dir / ("receiver" + std::to_string(ri));
            fs::create_directories(own);
            std::vector<int16_t> speech;
            std::string const speechFile = (own / "speech.wav").string();
            try {
                speech = MakeSpeech(own, r.rate, secondsPerVoice);
                kv::audiodev::writeWavFile(speechFile, int(r.rate), speech);
            } catch (std::exception const& e) {
                std::lock_guard<std::mutex> lock(rowsMutex);
                rows[{ri, 0}].error = e.what();
                return;
            }
            double const seconds = double(speech.size()) / r.rate + 1.5;
            unsigned const packets = unsigned(seconds * 50) + 100;
            for (size_t li = 0; li < losses.size(); ++li) {
                std::vector<bool> const lost = LossesOf(losses[li], packets);
                Call const call = MakeCall(r, lost, own, speechFile, seconds);
                Decoded const decoded = Decode(r, call.packets);
                // The lossless call is judged where the 3% call lost.
                std::vector<bool> judged = decoded.dropped;
                if (losses[li].percent == 0) {
                    auto const phantom = LossesOf(losses[2], packets);
                    for (size_t p = 0; p < judged.size() && p < phantom.size(); ++p) judged[p] = phantom[p];
                }
                Row row;
                row.error = call.error;
                row.sent = unsigned(decoded.dropped.size());
                for (bool x : decoded.dropped) row.dropped += x ? 1 : 0;
                row.f = Judge(r, decoded, call, judged);
                if (!keep.empty()) {
                    fs::rename(own / "b-hears.wav", own / ("b-hears-" + std::to_string(li) + ".wav"));
                    kv::audiodev::writeWavFile((own / ("anchor-" + std::to_string(li) + ".wav")).string(),
                                               int(r.rate), decoded.anchor);
                    kv::audiodev::writeWavFile((own / ("clean-" + std::to_string(li) + ".wav")).string(),
                                               int(r.rate), decoded.clean);
                    // Each packet dropped: its sequence number, RTP timestamp and first sample in the
                    // decodes.
                    std::ofstream list(own / ("dropped-" + std::to_string(li) + ".txt"));
                    std::vector<Relay::Packet> sent;
                    for (auto const& p : call.packets)
                        if (p.dropped) sent.push_back(p);
                    size_t k = 0;
                    for (size_t p = 0; p < decoded.dropped.size(); ++p)
                        if (decoded.dropped[p] && k < sent.size()) {
                            list << sent[k].seq << " " << sent[k].ts << " " << decoded.start[p] << "\n";
                            ++k;
                        }
                }
                std::lock_guard<std::mutex> lock(rowsMutex);
                std::printf("[%6.1f s] %s, %s: %u of %u packets dropped%s%s\n", Now(), r.what,
                            losses[li].what, row.dropped, row.sent, row.error.empty() ? "" : "; ",
                            row.error.c_str());
                rows[{ri, li}] = row;
            }
        });
    }
    for (auto& t : threads) t.join();

    std::printf(
        "\nlosses inside speech and the 40 ms after each, against the decode of every packet sent;\n"
        "anchor: spandsp's concealment on the packets that reached the receiver\n\n");
    std::printf("%-26s %-20s %7s %16s %15s %7s %9s %10s %9s\n", "receiver", "loss", "judged",
                "holes/100 (anch)", "LSD dB (anch)", "dLSD", "dLSD-path", "delay ms", "unplaced");
    bool allMet = true;
    for (size_t ri = 0; ri < receivers.size(); ++ri) {
        if (only >= 0 && size_t(only) != ri) continue;
        double const losslessDelay = rows[{ri, 0}].f.delayMs;
        // What the receiver's path costs with nothing lost (resampling, level), at the same kind of places.
        double const pathLsd = rows[{ri, 0}].f.lsd;
        for (size_t li = 0; li < losses.size(); ++li) {
            Row const& row = rows[{ri, li}];
            Figures const& f = row.f;
            double const dLsd = f.lsd - f.anchorLsd;
            double const holes = f.losses ? 100.0 * f.holes / f.losses : NAN;
            double const anchorHoles = f.losses ? 100.0 * f.anchorHoles / f.losses : NAN;
            std::string verdict;
            Loss const& loss = losses[li];
            if (f.losses == 0 && loss.percent > 0) {
                verdict = "NOT JUDGED";
                allMet = false;
            } else if (loss.percent == 3 && loss.burstMax == 1) {
                bool const met = holes <= 10 && dLsd <= 1;
                verdict = met ? "meets <=10 holes, <=1 dB" : "MISSES <=10 holes, <=1 dB";
                allMet = allMet && met;
            } else if (loss.percent == 10 || loss.burstMax > 1) {
                bool const met = dLsd <= 1.5;
                verdict = met ? "meets <=1.5 dB" : "MISSES <=1.5 dB";
                allMet = allMet && met;
            } else if (loss.percent == 5) {
                bool const met = std::fabs(f.delayMs - losslessDelay) <= 20;
                verdict = met ? "meets delay within 20 ms" : "MISSES delay within 20 ms";
                allMet = allMet && met;
            }
            char lsdText[32];
            std::snprintf(lsdText, sizeof lsdText, "%5.2f (%5.2f)", f.lsd, f.anchorLsd);
            char holesText[32];
            std::snprintf(holesText, sizeof holesText, "%5.1f (%5.1f)", holes, anchorHoles);
            std::printf("%-26s %-20s %7u %16s %15s %+7.2f %+9.2f %+10.1f %9u  %s%s\n",
                        li == 0 ? receivers[ri].what : "", loss.what, f.losses, holesText, lsdText, dLsd,
                        li == 0 ? 0.0 : dLsd - pathLsd, li == 0 ? f.delayMs : f.delayMs - losslessDelay,
                        f.unplaced, verdict.c_str(),
                        row.error.empty() ? "" : (" [" + row.error + "]").c_str());
        }
    }
    std::printf(
        "dLSD-path: dLSD less the lossless call's LSD at the places the 3%% call lost (the path's own cost)\n"
        "delay: the lossless row's is from the relay to the recording; the others' against it\n");
    std::printf("%s\n", allMet ? "every target met" : "a target missed");
    kvbench::PrintLoad();
    if (keep.empty()) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    } else {
        std::printf("recordings, decodes and the lists of dropped packets in %s\n", dir.c_str());
    }
    return 0;
}
