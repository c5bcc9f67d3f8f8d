/*
 * Lets a test read and steer a running voice engine by casting the public pointer to its
 * implementation and forwarding the call. Channel queries look the channel up first and answer
 * false, zero or an empty list when it is unknown, while channel -1 selects the whole output mix
 * for audio. Start faults are kept apart from any engine, in one process-wide bit mask, because
 * they must be armed before an engine exists.
 */
#include "KvMediaProbe.h"
#include "voice/VoiceEngineImpl.h"

#include <atomic>
#include <cmath>

namespace kv::mediakit::probe {
namespace {
VoiceEngineImpl* impl(GIPSVoiceEngine* e) {
    return static_cast<VoiceEngineImpl*>(e);
}
}  // namespace

bool counters(GIPSVoiceEngine* engine, int channel, Counters& out) {
    auto ch = impl(engine)->channel(channel);
    if (!ch) return false;
    out = ch->counters();
    return true;
}

std::vector<TelephoneEvent> receivedEvents(GIPSVoiceEngine* engine, int channel) {
    auto ch = impl(engine)->channel(channel);
    return ch ? ch->receivedEvents() : std::vector<TelephoneEvent>{};
}

// Runs the Goertzel recurrence over the samples, which gives the strength of a single frequency
// without a full transform. For 1000 Hz at 16000 Hz, k is 2cos(pi/8), about 1.848.
double toneLevel(const std::vector<int16_t>& s, double hz, int rate) {
    if (s.empty()) return 0.0;
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (int16_t x : s) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Rounding can leave this slightly below zero when the tone is absent, hence the clamp before
    // the square root. A sine of amplitude A over N samples has magnitude A*N/2, so 2/N scales it
    // back: 10000 over 3200 samples gives 16000000, then 10000.
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return 2.0 * std::sqrt(std::max(0.0, power)) / double(s.size());
}

double toneLevel(GIPSVoiceEngine* engine, int channel, double hz, int windowMs) {
    if (channel == -1) return toneLevel(impl(engine)->recentOutput(windowMs), hz, 16000);
    auto ch = impl(engine)->channel(channel);
    return ch ? toneLevel(ch->recentAudio(windowMs), hz, 16000) : 0.0;
}

std::vector<int16_t> recentAudio(GIPSVoiceEngine* engine, int channel, int windowMs) {
    if (channel == -1) return impl(engine)->recentOutput(windowMs);
    auto ch = impl(engine)->channel(channel);
    return ch ? ch->recentAudio(windowMs) : std::vector<int16_t>{};
}

std::vector<int16_t> recentMicrophone(GIPSVoiceEngine* engine, int windowMs) {
    return impl(engine)->recentMicrophone(windowMs);
}

void setRoomEcho(GIPSVoiceEngine* engine, int delayMs, float gain) {
    impl(engine)->setRoomEcho(delayMs, gain);
}

bool echoPathFound(GIPSVoiceEngine* engine) {
    return impl(engine)->echoPathFound();
}

void setManualClock(GIPSVoiceEngine* engine, bool manual) {
    impl(engine)->setManualClock(manual);
}
void runTicks(GIPSVoiceEngine* engine, int ticks) {
    impl(engine)->runTicks(ticks);
}
void setRtcpInterval(GIPSVoiceEngine* engine, int ms) {
    impl(engine)->setRtcpInterval(ms);
}
int setCapture(GIPSVoiceEngine* engine, const std::string& locator) {
    return impl(engine)->setCaptureLocator(locator);
}
int setPlayout(GIPSVoiceEngine* engine, const std::string& locator) {
    return impl(engine)->setPlayoutLocator(locator);
}

bool mixView(GIPSVoiceEngine* engine, int channel, MixView& out) {
    auto ch = impl(engine)->channel(channel);
    if (!ch) return false;
    const auto state = ch->mixState();
    out = MixView{state.panLeft, state.panRight, state.muted, state.scaling};
    return true;
}

namespace {
std::atomic<unsigned> g_startFaults{0};
unsigned bit(StartStep step) {
    return 1u << static_cast<unsigned>(step);
}
}  // namespace

void failNextStart(StartStep step) {
    g_startFaults.fetch_or(bit(step));
}

// Clears the bit and tests the previous mask in one atomic step, so an armed fault fires for one
// caller only. With VoiceCreate and VoiceInit armed the mask is 1 + 4 = 5; consuming VoiceInit
// answers true and leaves 1, and asking again answers false.
bool consumeStartFault(StartStep step) {
    return (g_startFaults.fetch_and(~bit(step)) & bit(step)) != 0;
}

}  // namespace kv::mediakit::probe
