#pragma once
// Test probe of the voice engine: what a test needs to see inside a call without a person
// listening. Not for the plug-ins.
#include "ChannelStats.h"
#include "GIPSVoiceEngine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kv::mediakit::probe {

using Counters = ChannelCounters;
bool counters(GIPSVoiceEngine* engine, int channel, Counters& out);

using TelephoneEvent = ReceivedEvent;
std::vector<TelephoneEvent> receivedEvents(GIPSVoiceEngine* engine, int channel);

// Amplitude (0..32767) of `hz` in the last `windowMs` of the channel's decoded audio, or of the
// whole output mix for channel -1 (Goertzel).
double toneLevel(GIPSVoiceEngine* engine, int channel, double hz, int windowMs = 200);
double toneLevel(const std::vector<int16_t>& samples, double hz, int sampleRate);
// The last `windowMs` of the channel's decoded audio at 16 kHz, as it went to the mix, or of the
// whole output mix for channel -1.
std::vector<int16_t> recentAudio(GIPSVoiceEngine* engine, int channel, int windowMs);

// The last `windowMs` of the microphone after echo control, noise suppression and gain control:
// what the sending channels take.
std::vector<int16_t> recentMicrophone(GIPSVoiceEngine* engine, int windowMs);
// A room around the devices: what is played comes back into the microphone `delayMs` later (10
// at the least, 0 for no room) scaled by `gain`.
void setRoomEcho(GIPSVoiceEngine* engine, int delayMs, float gain);
// Whether echo control found the played sound in the microphone and takes it out.
bool echoPathFound(GIPSVoiceEngine* engine);

// The audio clock: stopped (the test calls runTicks) or free-running in real time.
void setManualClock(GIPSVoiceEngine* engine, bool manual);
void runTicks(GIPSVoiceEngine* engine, int ticks);
void setRtcpInterval(GIPSVoiceEngine* engine, int ms);
// Device locators as platform/audiodev takes them, bypassing the device lists.
int setCapture(GIPSVoiceEngine* engine, const std::string& locator);
int setPlayout(GIPSVoiceEngine* engine, const std::string& locator);

// What the output mix takes of a channel: its stereo gains, whether its microphone is muted and the
// scaling of its decoded audio.
struct MixView {
    float panLeft = 1.0f;
    float panRight = 1.0f;
    bool muted = false;
    float scaling = 1.0f;
};
bool mixView(GIPSVoiceEngine* engine, int channel, MixView& out);

// Makes the next call of one start-up step fail as the real step can (creation answers null, Init
// answers -1 with VE_AUDIO_DEVICE_ERROR or ViE's own error), so that a caller's roll-back can be
// seen. Each armed fault fires once.
enum class StartStep { VoiceCreate, VideoCreate, VoiceInit, VideoInit };
void failNextStart(StartStep step);
// Internal: the kit asks whether the armed fault of `step` fires now.
bool consumeStartFault(StartStep step);

}  // namespace kv::mediakit::probe
