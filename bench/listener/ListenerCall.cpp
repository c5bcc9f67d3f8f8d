#include "ListenerCall.h"

#include "BridgeLink.h"
#include "ListenerJudge.h"
#include "RateConverter.h"
#include "UdpRelay.h"
#include "WavFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace kvlistener {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

Clock::time_point const kEpoch = Clock::now();

}  // namespace

double Now() {
    return std::chrono::duration<double>(Clock::now() - kEpoch).count();
}

namespace {

// A block of `n` ports on loopback nobody holds now, none handed out before by this process.
int FreeBlock(int n) {
    static std::mutex mutex;
    static int next = 43000;
    std::lock_guard<std::mutex> lock(mutex);
    for (; next + n < 47000; next += n) {
        bool free = true;
        for (int p = next; p < next + n && free; ++p) {
            int const fd = kvsupport::BoundUdpSocket("127.0.0.1", p);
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
    using Packet = RelayedPacket;

    Relay(std::vector<bool> const& lost, int audioType, fs::path recording)
        : m_faces("127.0.0.1", 0, 0), m_lost(lost), m_type(audioType), m_recording(std::move(recording)) {}
    ~Relay() { stop(); }
    Relay(Relay const&) = delete;
    Relay& operator=(Relay const&) = delete;

    bool ok() const { return m_faces.ok(); }
    // The port side `s` is told its peer is at.
    int facePort(int s) const { return m_faces.facePort(s); }
    void setDestination(int s, int port) { m_faces.setDestination(s, port); }
    void start() {
        m_faces.start([this] { step(); });
    }
    void stop() { m_faces.stop(); }
    // Valid once stopped.
    std::vector<Packet> const& toB() const { return m_toB; }
    // (when, bytes) each time the recording was seen larger.
    std::vector<std::pair<double, long>> const& growth() const { return m_growth; }

  private:
    void step() {
        m_faces.receive(1, [this](kvsupport::UdpRelay::Arrival const& in) { take(in, Now()); });
        double const now = Now();
        struct stat st {};
        if (::stat(m_recording.c_str(), &st) == 0 && st.st_size != m_seen) {
            m_seen = st.st_size;
            m_growth.emplace_back(now, long(st.st_size));
        }
    }

    void take(kvsupport::UdpRelay::Arrival const& in, double now) {
        uint8_t const* buf = in.data;
        size_t const n = in.size;
        if (in.rtp && in.from == 0 && kvsupport::LooksLikeRtp(buf, n) && (buf[1] & 0x7F) == m_type) {
            Packet p;
            p.at = now;
            p.seq = kvsupport::RtpSequence(buf);
            p.ts = kvsupport::RtpTimestamp(buf);
            p.pt = uint8_t(buf[1] & 0x7F);
            size_t header = 12 + 4 * size_t(buf[0] & 0x0F);
            if ((buf[0] & 0x10) && n >= header + 4)
                header += 4 + 4 * size_t(buf[header + 2] << 8 | buf[header + 3]);
            if (n <= header) return;
            p.payload.assign(buf + header, buf + n);
            if (m_toB.empty()) m_firstSeq = p.seq;
            size_t const order = uint16_t(p.seq - m_firstSeq);
            p.dropped = order < m_lost.size() && m_lost[order];
            m_toB.push_back(p);
            if (p.dropped) return;
        }
        m_faces.send(1 - in.from, in.rtp, buf, n);
    }

    kvsupport::UdpRelay m_faces;
    std::vector<bool> const& m_lost;
    int const m_type;
    fs::path const m_recording;
    long m_seen = -1;
    uint16_t m_firstSeq = 0;
    std::vector<Packet> m_toB;
    std::vector<std::pair<double, long>> m_growth;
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

}  // namespace

// One call from a to b through the relay, `seconds` long.
// `stallReceiver`: every 3 s the receiving bridge stops 150 ms, all its threads (SIGSTOP), as a
// machine that does not run it.
Call MakeCall(Receiver const& r, std::vector<bool> const& lost, fs::path const& dir,
              std::string const& speech, double seconds, bool stallReceiver) {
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

}  // namespace kvlistener
