// Echo control over a long call, the engine's clock stepped as fast as the machine goes: the
// microphone a steady 440 Hz tone with no echo in it, the far end silent, talking or playing a
// tone, with the plug-in's voice processing (noise suppression, echo control, gain control). Per
// minute from the call's start, and over its first 10 s: noise and distortion beside the tone in
// what is sent (dB under the tone). Then a room bringing the far end's talk back into a quiet
// microphone: the echo taken out (dB).
// Usage: kv_echo_control_bench [minutes=10]
#include "EchoSignals.h"
#include "GIPSVoiceEngine.h"
#include "KvMediaProbe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace probe = kv::mediakit::probe;
using namespace kvtest::echo;

namespace {

class Call {
  public:
    explicit Call(const char* microphone) : engine_(GIPSVoiceEngine::Create()) {
        base_ = GIPSVEBase::GIPSVE_GetInterface(engine_);
        probe::setCapture(engine_, microphone);
        probe::setPlayout(engine_, "null");
        probe::setManualClock(engine_, true);
        base_->GIPSVE_Init();
        GIPSVEVQE* vqe = GIPSVEVQE::GIPSVE_GetInterface(engine_);
        vqe->GIPSVE_SetNSStatus(true, 0);
        vqe->GIPSVE_SetECStatus(true, 0, 0, 28);
        vqe->GIPSVE_SetAGCStatus(true, 0);
        vqe->GIPSVE_Release();
        channel_ = base_->GIPSVE_CreateChannel();
    }
    ~Call() {
        base_->GIPSVE_Terminate();
        base_->GIPSVE_Release();
        GIPSVoiceEngine::Delete(engine_, false);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    void farEndPlays(std::unique_ptr<InStream> sound) {
        far_ = std::move(sound);
        GIPSVEFile* file = GIPSVEFile::GIPSVE_GetInterface(engine_);
        file->GIPSVE_StartPlayingFileLocally(channel_, far_.get(), FILE_PCM_16KHZ, 1.0f, 0, 0);
        file->GIPSVE_Release();
    }
    void second(std::vector<int16_t>& sent, std::vector<int16_t>& played) {
        probe::runTicks(engine_, 100);
        sent = probe::recentMicrophone(engine_, 1000);
        played = probe::recentAudio(engine_, -1, 1000);
    }
    GIPSVoiceEngine* engine() { return engine_; }

  private:
    GIPSVoiceEngine* engine_;
    GIPSVEBase* base_;
    int channel_ = -1;
    std::unique_ptr<InStream> far_;
};

double energy(const std::vector<int16_t>& x) {
    double e = 0;
    for (int16_t v : x) e += double(v) * v;
    return e;
}

void tone(const char* name, std::unique_ptr<InStream> far, int minutes) {
    Call call("tone:440:8000");
    if (far) call.farEndPlays(std::move(far));
    std::vector<int16_t> sent, played, minute;
    std::printf("far end %-12s THD+N per minute:", name);
    double firstSeconds = 0;
    for (int m = 0; m < minutes; ++m) {
        minute.clear();
        for (int s = 0; s < 60; ++s) {
            call.second(sent, played);
            // From the tone's first sample out of the processing: what comes before is its latency.
            auto from = sent.begin();
            if (m == 0 && s == 0)
                from = std::find_if(sent.begin(), sent.end(), [](int16_t v) { return v != 0; });
            minute.insert(minute.end(), from, sent.end());
            if (m == 0 && s == 9) {
                ToneResidual first;
                first.add(minute, 440);
                firstSeconds = first.db();
            }
        }
        ToneResidual r;
        r.add(minute, 440);
        std::printf(" %.1f", r.db());
        std::fflush(stdout);
    }
    std::printf(" dB; the first 10 s %.1f dB\n", firstSeconds);
}

void room(int delayMs, float gain) {
    Call call("silence");
    probe::setRoomEcho(call.engine(), delayMs, gain);
    call.farEndPlays(std::make_unique<VoicedStream>(6000));
    std::vector<int16_t> sent, played;
    for (int s = 0; s < 5; ++s) call.second(sent, played);
    double heard = 0, left = 0;
    for (int s = 0; s < 60; ++s) {
        call.second(sent, played);
        heard += double(gain) * gain * energy(played);
        left += energy(sent);
    }
    std::printf("room %3d ms, gain %.2f: echo taken out %.1f dB\n", delayMs, double(gain),
                10 * std::log10(heard / std::max(left, 1.0)));
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    tone("silent", nullptr, minutes);
    tone("talking", std::make_unique<VoicedStream>(6000), minutes);
    tone("talking loud", std::make_unique<VoicedStream>(24000), minutes);
    tone("at 1000 Hz", std::make_unique<ToneStream>(1000, 8000), minutes);
    room(20, 0.3f);
    room(45, 0.5f);
    room(120, 0.1f);
    return 0;
}
