#include "WireCapture.h"

#include <poll.h>
#include <signal.h>
#include <srtp2/srtp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "RunTool.h"

namespace kvdriver {

namespace {

using Clock = std::chrono::steady_clock;

// The running capture, for a signal handler: one at a time.
std::atomic<pid_t> g_capture{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

void EndCaptureThenDie(int sig) {
    const pid_t capture = g_capture.load();
    if (capture > 0) ::kill(capture, SIGINT);
    // The handler was reset on entry: once it returns, the signal does what it does by default.
    ::raise(sig);
}

int MillisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads what the descriptor has until `until` holds or the deadline passes; false at its end.
bool ReadUntil(int fd, std::string& seen, Clock::time_point deadline, bool (*until)(const std::string&)) {
    while (!until(seen)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, MillisLeft(deadline)) <= 0) return false;
        char chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool Capturing(const std::string& seen) {
    return seen.find("Capturing on") != std::string::npos;
}

std::string Range(std::pair<int, int> ports) {
    return "portrange " + std::to_string(ports.first) + "-" + std::to_string(ports.second);
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<uint8_t> FromBase64(const std::string& text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        const auto at = kAlphabet.find(c);
        if (at == std::string::npos) break;
        bits = bits << 6 | static_cast<uint32_t>(at);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<uint8_t>(bits >> held));
        }
    }
    return out;
}

// One RTP packet of the capture, in the order it passed.
struct RtpPacket {
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<uint8_t> bytes;
};

// RTCP shares the ports; its packet types 200-204 read as RTP payload types 72-76 (RFC 5761 4).
std::optional<RtpPacket> ReadRtp(std::vector<uint8_t> bytes) {
    if (bytes.size() < 12 || bytes[0] >> 6 != 2) return std::nullopt;
    RtpPacket p;
    p.payloadType = bytes[1] & 0x7f;
    if (p.payloadType >= 72 && p.payloadType <= 76) return std::nullopt;
    p.sequence = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    p.timestamp = uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7];
    p.ssrc = uint32_t(bytes[8]) << 24 | uint32_t(bytes[9]) << 16 | uint32_t(bytes[10]) << 8 | bytes[11];
    p.bytes = std::move(bytes);
    return p;
}

// The payload after the fixed header, contributing sources and extension; empty when malformed.
std::pair<const uint8_t*, std::size_t> Payload(const uint8_t* packet, std::size_t len) {
    std::size_t at = 12 + 4u * (packet[0] & 0x0f);
    if (packet[0] & 0x10) {
        if (len < at + 4) return {nullptr, 0};
        at += 4 + 4u * static_cast<std::size_t>(packet[at + 2] << 8 | packet[at + 3]);
    }
    std::size_t end = len;
    if ((packet[0] & 0x20) && len > 0) end -= packet[len - 1];
    if (end < at) return {nullptr, 0};
    return {packet + at, end - at};
}

// Unprotects one sender's packets in their order, so that the rollover counter follows them.
class SrtpReader {
  public:
    explicit SrtpReader(const SrtpKey& key) {
        static const bool ready = srtp_init() == srtp_err_status_ok;
        std::vector<uint8_t> master = FromBase64(key.keySalt);
        if (!ready || master.size() != 30) return;
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        if (key.suite == "AES_CM_128_HMAC_SHA1_32")
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
        else
            srtp_crypto_policy_set_rtp_default(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        policy.ssrc.type = ssrc_any_inbound;
        policy.key = master.data();
        policy.window_size = 1024;
        if (srtp_create(&m_session, &policy) != srtp_err_status_ok) m_session = nullptr;
    }
    ~SrtpReader() {
        if (m_session) srtp_dealloc(m_session);
    }
    SrtpReader(const SrtpReader&) = delete;
    SrtpReader& operator=(const SrtpReader&) = delete;

    // The plain packet, or nothing when it does not authenticate.
    std::optional<std::vector<uint8_t>> unprotect(std::vector<uint8_t> packet) {
        if (!m_session) return std::nullopt;
        int len = static_cast<int>(packet.size());
        if (srtp_unprotect(m_session, packet.data(), &len) != srtp_err_status_ok) return std::nullopt;
        packet.resize(static_cast<std::size_t>(len));
        return packet;
    }

  private:
    srtp_t m_session = nullptr;
};

char Digit(uint8_t event) {
    static const char kDigits[] = "0123456789*#ABCD";
    return event < 16 ? kDigits[event] : '?';
}

// The stream that carries the voice: the source with most packets of a static audio payload type
// (PCMU 0, PCMA 8, G.722 9); the video's dynamic types never are.
uint32_t VoiceSource(const std::vector<RtpPacket>& packets, uint8_t& codec) {
    std::map<std::pair<uint32_t, uint8_t>, long> counts;
    for (const RtpPacket& p : packets) {
        if (p.payloadType == 0 || p.payloadType == 8 || p.payloadType == 9) ++counts[{p.ssrc, p.payloadType}];
    }
    std::pair<uint32_t, uint8_t> best{0, 0};
    long most = 0;
    for (const auto& [source, n] : counts) {
        if (n > most) {
            most = n;
            best = source;
        }
    }
    codec = best.second;
    return best.first;
}

}  // namespace

std::unique_ptr<WireCapture> WireCapture::start(const std::string& interface, std::pair<int, int> portsA,
                                                std::pair<int, int> portsB, const std::string& pcap,
                                                std::chrono::milliseconds limit, std::chrono::seconds bound,
                                                std::string& why) {
    const std::string filter = "udp and (" + Range(portsA) + " or " + Range(portsB) + ")";
    const std::string duration = "duration:" + std::to_string(std::max<long long>(1, bound.count()));
    if (!OnPath("dumpcap")) {
        why = NotInstalled("dumpcap");
        return nullptr;
    }
    const pid_t driver = ::getpid();
    int errors[2];
    if (::pipe(errors) != 0) {
        why = "no pipe";
        return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(errors[0]);
        ::close(errors[1]);
        why = "no process";
        return nullptr;
    }
    if (pid == 0) {
        // dumpcap often runs as root and writes until told to stop: it is told when the driver
        // ends, even by SIGKILL. SIGINT lets it close its file as it does at the end of a call.
        // (The kernel drops this for a program with file capabilities; the duration bound and the
        // driver's signal handlers remain for that case.) A driver already gone is not waited for.
        ::prctl(PR_SET_PDEATHSIG, SIGINT);
        if (::getppid() != driver) ::_exit(127);
        ::dup2(errors[1], 2);
        ::close(errors[0]);
        ::close(errors[1]);
        ::execlp("dumpcap", "dumpcap", "-q", "-i", interface.c_str(), "-f", filter.c_str(), "-a",
                 duration.c_str(), "-w", pcap.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    g_capture.store(pid);
    ::close(errors[1]);
    std::unique_ptr<WireCapture> capture(new WireCapture(pid, errors[0], pcap));
    std::string seen;
    if (!ReadUntil(errors[0], seen, Clock::now() + limit, Capturing)) {
        capture->stop(std::chrono::milliseconds(2000));
        why = "dumpcap did not capture: " + (seen.empty() ? std::string("no answer") : seen);
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return nullptr;
    }
    return capture;
}

WireCapture::~WireCapture() {
    stop(std::chrono::milliseconds(5000));
}

bool WireCapture::stop(std::chrono::milliseconds limit) {
    if (m_pid <= 0) return true;
    ::kill(m_pid, SIGINT);
    const auto deadline = Clock::now() + limit;
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(m_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        // dumpcap flushes its file and ends within a few milliseconds of the signal.
        pollfd p{m_errors, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char chunk[512];
            if (::read(m_errors, chunk, sizeof chunk) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (ended == 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }
    g_capture.store(0);
    ::close(m_errors);
    m_pid = -1;
    return ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void WireCapture::endOnSignals() {
    struct sigaction action {};
    action.sa_handler = EndCaptureThenDie;
    action.sa_flags = SA_RESETHAND;
    ::sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &action, nullptr);
}

std::optional<AudioFlow> WireCapture::audioFrom(std::pair<int, int> from, const std::optional<SrtpKey>& key,
                                                std::string& why) const {
    auto [read, fields] = RunTool({"tshark", "-n", "-r", m_pcap, "-T", "fields", "-E", "separator=,", "-e",
                                   "udp.srcport", "-e", "udp.payload"},
                                  true);
    if (!read) {
        why = OnPath("tshark") ? "tshark could not read " + m_pcap : NotInstalled("tshark");
        return std::nullopt;
    }
    std::vector<RtpPacket> packets;
    std::istringstream lines(fields);
    std::string line;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const int port = std::atoi(line.c_str());
        if (port < from.first || port > from.second) continue;
        if (auto p = ReadRtp(FromHex(line.substr(comma + 1)))) packets.push_back(std::move(*p));
    }
    uint8_t codec = 0;
    const uint32_t voice = VoiceSource(packets, codec);
    AudioFlow flow;
    std::optional<SrtpReader> srtp;
    if (key) srtp.emplace(*key);
    // Sequence numbers extended past their 16 bits by each step from the one before (packets on
    // loopback arrive in order), so that a wrap during the call counts nothing missing.
    std::set<long> sequences;
    std::optional<uint16_t> previous;
    long extended = 0;
    std::optional<uint32_t> lastEvent;
    for (RtpPacket& p : packets) {
        if (p.ssrc != voice) continue;
        ++flow.packets;
        extended +=
            previous ? static_cast<int16_t>(static_cast<uint16_t>(p.sequence - *previous)) : p.sequence;
        previous = p.sequence;
        std::optional<std::vector<uint8_t>> plain = srtp ? srtp->unprotect(p.bytes) : p.bytes;
        auto [payload, size] =
            plain ? Payload(plain->data(), plain->size()) : std::pair{nullptr, std::size_t(0)};
        // The keep-alives (8 zero bytes, no audio) go with a payload type both
        // sides list; the receiver drops them uncounted.
        if (payload && size == 8 && std::all_of(payload, payload + size, [](uint8_t b) { return b == 0; })) {
            ++flow.keepAlives;
            continue;
        }
        // Only what follows the keep-alives counts towards gaps: they go out as sending starts,
        // before the peer listens, and a refused one leaves its sequence number unused.
        sequences.insert(extended);
        if (p.payloadType == codec) continue;
        // RFC 4733 2.5: every packet of one event carries the event's first timestamp.
        if (plain && size != 4) continue;
        if (lastEvent == p.timestamp) continue;
        lastEvent = p.timestamp;
        ++flow.events;
        flow.digits += payload ? Digit(payload[0]) : '?';
    }
    if (!sequences.empty())
        flow.missing = *sequences.rbegin() - *sequences.begin() + 1 - static_cast<long>(sequences.size());
    return flow;
}

std::optional<long> WireCapture::picturesFrom(std::pair<int, int> from, double since, double until,
                                              std::string& why) const {
    auto [read, fields] = RunTool({"tshark", "-n", "-r", m_pcap, "-T", "fields", "-E", "separator=,", "-e",
                                   "frame.time_epoch", "-e", "udp.srcport", "-e", "udp.payload"},
                                  true);
    if (!read) {
        why = OnPath("tshark") ? "tshark could not read " + m_pcap : NotInstalled("tshark");
        return std::nullopt;
    }
    std::vector<std::pair<double, RtpPacket>> packets;
    std::vector<RtpPacket> all;
    std::istringstream lines(fields);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find(',');
        const auto second = first == std::string::npos ? first : line.find(',', first + 1);
        if (second == std::string::npos) continue;
        const int port = std::atoi(line.c_str() + first + 1);
        if (port < from.first || port > from.second) continue;
        if (auto p = ReadRtp(FromHex(line.substr(second + 1)))) {
            all.push_back(*p);
            packets.emplace_back(std::strtod(line.c_str(), nullptr), std::move(*p));
        }
    }
    uint8_t codec = 0;
    const uint32_t voice = VoiceSource(all, codec);
    // A keep-alive is 8 bytes after the header, with SRTP's tag at most 10 more.
    constexpr std::size_t kKeepAliveBytes = 12 + 8 + 10;
    std::set<std::pair<uint32_t, uint32_t>> pictures;
    for (const auto& [at, p] : packets) {
        if (at < since || at > until || p.ssrc == voice || p.bytes.size() <= kKeepAliveBytes) continue;
        pictures.insert({p.ssrc, p.timestamp});
    }
    return static_cast<long>(pictures.size());
}

std::optional<SrtpKey> SendingKey(const std::string& description) {
    const auto key = description.find("inline:");
    if (key == std::string::npos) return std::nullopt;
    const auto suite = description.rfind("AES_CM_128_HMAC_SHA1_", key);
    if (suite == std::string::npos) return std::nullopt;
    SrtpKey k;
    k.suite = description.substr(suite, std::strlen("AES_CM_128_HMAC_SHA1_80"));
    k.keySalt = description.substr(key + 7, 40);
    return k;
}

}  // namespace kvdriver
