#include "ListenerScore.h"

#include "Concealment.h"
#include "ListenerJudge.h"
#include "VoicedSpeech.h"

#include <spandsp.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kvlistener {
namespace {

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

}  // namespace

Decoded Decode(Receiver const& r, std::vector<RelayedPacket> packets) {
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

}  // namespace kvlistener
