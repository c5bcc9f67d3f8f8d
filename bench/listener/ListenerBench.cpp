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
#include "ListenerCall.h"
#include "ListenerScore.h"
#include "ListenerSounds.h"
#include "LossPattern.h"
#include "WavFile.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kvbench::Loss;
using kvbench::LossesOf;
using namespace kvlistener;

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
                    std::vector<RelayedPacket> sent;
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
