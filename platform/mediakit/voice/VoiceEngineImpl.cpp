/*
 * Runs the audio side of voice calls: a clock thread calls tick() every 10 ms to capture 160
 * samples at 16 kHz, decode and mix the channels, play the mix, process the microphone frame and
 * send it. API calls look a channel up under mutex_ and act on it after letting the lock go; a
 * tick likewise works on a snapshot taken under mutex_. callbackMutex_ is held for a whole tick
 * and is taken before mutex_, so nothing may wait for it while holding mutex_. Init opens the
 * devices, creates the network thread and then starts the clock; Terminate ends the clock, then
 * the channels, the network and the devices.
 */
#include "voice/VoiceEngineImpl.h"
#include "KvMediaProbe.h"
#include "RealTimePriority.h"
#include "Trace.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kv::mediakit {

using voice::VoiceChannel;

VoiceEngineImpl::VoiceEngineImpl() = default;

// Terminate returns 0 at once when the engine is not initialised, so an earlier explicit call does
// no harm here.
VoiceEngineImpl::~VoiceEngineImpl() {
    GIPSVE_Terminate();
}

VoiceEngineImpl* VoiceEngineImpl::addRef() {
    ++refs_;
    return this;
}

// Lowers the count without ever taking it below zero: a failed exchange reloads `now` and the loop
// tests it again. With two references it returns 1, and with none it returns 0. Reaching zero does
// not destroy the engine here.
int VoiceEngineImpl::GIPSVE_Release() {
    int now = refs_.load();
    while (now > 0 && !refs_.compare_exchange_weak(now, now - 1)) {
    }
    return now > 0 ? now - 1 : 0;
}

// Keeps the code for GIPSVE_LastError and returns the -1 that API callers see. There is one error
// slot for the whole engine, and a later success does not clear it.
int VoiceEngineImpl::fail(int code, const char* what) {
    lastError_ = code;
    Trace::write(GIPS_TRACE_ERROR, "%s failed with error %d", what, code);
    return -1;
}

// The returned shared_ptr keeps the channel alive after mutex_ is released, even if DeleteChannel
// takes it out of the map meanwhile.
std::shared_ptr<VoiceChannel> VoiceEngineImpl::findChannel(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<VoiceChannel> VoiceEngineImpl::channel(int id) {
    return findChannel(id);
}

// Common path of the per-channel calls: `op` runs without mutex_ and answers 0 or an error code,
// which becomes lastError_ and a -1 result. A missing channel is reported as VE_NOT_INITED when
// the engine is not running.
int VoiceEngineImpl::channelResult(int id, const char* what, const std::function<int(VoiceChannel&)>& op) {
    auto ch = findChannel(id);
    if (!ch) return fail(initialized_ ? VE_CHANNEL_NOT_VALID : VE_NOT_INITED, what);
    const int code = op(*ch);
    if (code != 0) return fail(code, what);
    Trace::write(GIPS_TRACE_API, "%s(channel=%d)", what, id);
    return 0;
}

// ---- lifecycle -----------------------------------------------------------------------------

int VoiceEngineImpl::openDevices() {
    const auto caps = audiodev::listCaptureDevices();
    const auto outs = audiodev::listPlayoutDevices();
    std::string capLocator, outLocator;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An override wins over the chosen index. An index past the end falls back to the last
        // device: index 3 with two devices gives min(3, 1) = 1.
        capLocator = !captureOverride_.empty()
                         ? captureOverride_
                         : caps[size_t(std::min<int>(recordingIndex_, int(caps.size()) - 1))].locator;
        outLocator = !playoutOverride_.empty()
                         ? playoutOverride_
                         : outs[size_t(std::min<int>(playoutIndex_, int(outs.size()) - 1))].locator;
    }
    try {
        // Both devices are opened into locals first, so if either throws, the pair in use stays in
        // place. The swap under deviceMutex_ waits for a read or write under way.
        auto cap = audiodev::openCapture(capLocator, 16000);
        auto out = audiodev::openPlayout(outLocator, 16000);
        std::lock_guard<std::mutex> lock(deviceMutex_);
        capture_ = std::move(cap);
        playout_ = std::move(out);
    } catch (const std::exception& e) {
        Trace::write(GIPS_TRACE_ERROR, "audio device: %s", e.what());
        // This is the bare code and lastError_ is not touched; Init passes it to fail(), while the
        // locator setters hand it straight back.
        return VE_AUDIO_DEVICE_ERROR;
    }
    return 0;
}

int VoiceEngineImpl::GIPSVE_Init() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (initialized_) return 0;
    }
    int err = openDevices();
    if (!err && probe::consumeStartFault(probe::StartStep::VoiceInit)) err = VE_AUDIO_DEVICE_ERROR;
    if (err) return fail(err, "Init");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // net_ must exist before initialized_ turns true, because CreateChannel dereferences it as
        // soon as it sees the flag. The clock starts last, when all that a tick uses is in place.
        net_ = std::make_unique<net::NetworkThread>();
        initialized_ = true;
    }
    startThreads();
    Trace::write(GIPS_TRACE_STATE, "voice engine initialised");
    return 0;
}

int VoiceEngineImpl::GIPSVE_Terminate() {
    // The audio thread cannot wait for its own end.
    if (callbackThread_.load() == std::this_thread::get_id()) return fail(VE_INVALID_OPERATION, "Terminate");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) return 0;
    }
    // The audio thread has to end first, as its tick uses the channels, players and devices
    // released below.
    stopThreads();
    std::map<int, std::shared_ptr<VoiceChannel>> chans;
    std::unique_ptr<net::NetworkThread> net;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The channels move to a local map so that they are stopped and destroyed without mutex_.
        // Clearing initialized_ under the same lock keeps CreateChannel from making a channel on a
        // network thread about to go.
        chans.swap(channels_);
        players_.clear();
        recording_ = nullptr;
        initialized_ = false;
    }
    for (auto& [id, ch] : chans) ch->stopSend();
    chans.clear();  // channels close their sockets while the network thread still runs
    {
        std::lock_guard<std::mutex> lock(mutex_);
        net = std::move(net_);
    }
    net.reset();
    std::lock_guard<std::mutex> lock(deviceMutex_);
    capture_.reset();
    playout_.reset();  // completes a WAV file's header
    return 0;
}

void VoiceEngineImpl::startThreads() {
    // The report is set before the thread starts, since audioLoop raises its priority as its first
    // act.
    audiodev::RealTimePriority::setReport([](bool, const std::string& what) {
        Trace::write(GIPS_TRACE_STATE, "audio threads: %s", what.c_str());
    });
    // Must be set before the thread is created, or audioLoop could find it false and leave at
    // once.
    running_ = true;
    audioThread_ = std::thread([this] { audioLoop(); });
}

void VoiceEngineImpl::stopThreads() {
    {
        // Changing the flag under clockMutex_ keeps the change from falling between the loop's
        // check and its wait, where the notification would be missed.
        std::lock_guard<std::mutex> lock(clockMutex_);
        running_ = false;
    }
    clockWake_.notify_all();
    if (audioThread_.joinable()) audioThread_.join();
}

// Paces the ticks against an absolute schedule, so a tick's own duration does not add up as drift:
// after a 3 ms tick the wait is about 7 ms. With the manual clock on, the loop keeps its pace but
// runs no tick.
void VoiceEngineImpl::audioLoop() {
    using clock = std::chrono::steady_clock;
    audiodev::RealTimePriority::raiseCurrentThread();
    auto next = clock::now();
    std::unique_lock<std::mutex> lock(clockMutex_);
    while (running_) {
        if (!manualClock_) {
            // The lock is open during the tick so that stopThreads can clear running_ without
            // waiting for it.
            lock.unlock();
            tick();
            lock.lock();
        }
        next += std::chrono::milliseconds(10);
        const auto now = clock::now();
        // After a stall (a debugger, an overloaded machine) resume the pace instead of
        // catching up in a burst that would only flood the peer's jitter buffer.
        if (now - next > std::chrono::milliseconds(100)) next = now;
        clockWake_.wait_until(lock, next, [this] { return !running_.load(); });
    }
}

// Does not wait for a tick under way; callbackMutex_ keeps that one from overlapping a tick made
// by runTicks.
void VoiceEngineImpl::setManualClock(bool manual) {
    manualClock_ = manual;
}

// The ticks run on the caller's thread and as fast as they can. Timers go by the tick count, so
// 100 ticks move them on by 1000 ms whatever the real time.
void VoiceEngineImpl::runTicks(int ticks) {
    for (int i = 0; i < ticks; ++i) tick();
}

void VoiceEngineImpl::waitForCallbacks() {
    // A stop issued from inside a callback must not wait for itself.
    if (callbackThread_.load() == std::this_thread::get_id()) return;
    // Taking the lock is the wait itself, as a tick holds it from start to end. The caller must
    // not hold mutex_, which the tick needs in order to finish.
    std::lock_guard<std::mutex> lock(callbackMutex_);
}

namespace {

// The clamp comes before the cast because converting an out-of-range float to int16_t is
// undefined.
int16_t clamp16(float v) {
    return int16_t(std::clamp(v, -32768.0f, 32767.0f));
}

// Maps 0..255 linearly to 0..1, with 128 giving about 0.5. From 255 up the result is exactly 1.0,
// which captureMicrophone tests for to skip scaling.
float levelGain(unsigned level) {
    return level >= 255 ? 1.0f : float(level) / 255.0f;
}

}  // namespace

// What one tick works on, taken under the engine's lock at its start so that the channels and
// players can change under the API while the tick runs without the lock.
struct VoiceEngineImpl::TickSources {
    // chans and players run in parallel, and mix_ and the 160-sample slots of decoded_ follow the
    // same index.
    std::vector<std::shared_ptr<VoiceChannel>> chans;
    std::vector<Players> players;
    OutStream* recording = nullptr;
    int recordingRate = 16000;
    // Ids of the channels whose file ran out in this tick, gathered while mixing and sending and
    // used by retireEndedPlayers.
    std::vector<int> endedLocal, endedMic;
    VoiceChannel::HalvedFrame micHalved;
};

void VoiceEngineImpl::tick() {
    // The whole tick is one callback phase: plug-in streams are read and written in it, and a
    // Stop* call waits for it to end.
    std::lock_guard<std::mutex> cbLock(callbackMutex_);
    callbackThread_ = std::this_thread::get_id();
    // Time is counted in ticks, not read from a clock: the first tick is 0 ms, the second 10 ms.
    const uint64_t nowMs = (ticks_++) * 10;

    int16_t mic[160];
    const int echoDelayMs = captureMicrophone(mic);
    TickSources src;
    snapshotSources(src);
    float left[160] = {}, right[160] = {};
    // Must come before sendChannels, which reads the mix_ and decoded_ filled here.
    mixPlayout(src, left, right);
    int16_t out[160];
    playOut(left, right, out);
    // What is played goes to the echo canceller before the microphone's frame, as it may echo
    // into the frames that follow it by the devices' delay.
    vqe_.processCapture(mic, echoDelayMs);
    {
        std::lock_guard<std::mutex> lock(historyMutex_);
        micHistory_.add(mic, 160);
    }
    // The filter's state is copied before it takes in this frame, so that sendFrame gets both the
    // halved frame and the state it started from. Both are locals of this tick and serve only
    // within it.
    const voice::Downsampler2 halverBefore = micHalver_;
    int16_t micHalf[80];
    micHalver_.process(mic, 160, micHalf);
    src.micHalved = {micHalf, &halverBefore};
    sendChannels(src, mic);
    recordCall(src, mic, out);
    runTimers(src, nowMs);
    retireEndedPlayers(src);
    // Cleared while callbackMutex_ is still held, so it cannot wipe out the id of another thread's
    // tick.
    callbackThread_ = std::thread::id{};
}

// Fills one 10 ms frame, with silence when no device is open, and returns the sum of both devices'
// delays: 20 ms capture and 30 ms playout give 50. The microphone level is applied after the room
// echo, so it scales the echo too.
int VoiceEngineImpl::captureMicrophone(int16_t* mic) {
    int delayMs = 0;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        if (capture_) {
            capture_->read(mic, 160);
            delayMs += capture_->delayMs();
        } else {
            std::fill(mic, mic + 160, int16_t(0));
        }
        if (playout_) delayMs += playout_->delayMs();
    }
    addRoomEcho(mic);
    const float micGain = levelGain(micLevel_.load());
    if (micGain != 1.0f) {
        for (int k = 0; k < 160; ++k) mic[k] = clamp16(float(mic[k]) * micGain);
    }
    return delayMs;
}

// The probe's room: the played sound back in the microphone, as a loudspeaker would give it.
void VoiceEngineImpl::addRoomEcho(int16_t* mic) {
    const int delayMs = roomDelayMs_.load();
    // Below 10 ms the history would give fewer than the 160 samples the loop reads.
    if (delayMs < 10) return;
    const float gain = roomGain_.load();
    std::lock_guard<std::mutex> lock(historyMutex_);
    // At 16 samples a millisecond, 100 ms asks for the last 1600 samples, whose first 160 are the
    // ones to echo now. This tick's output is not in the history yet, so 10 ms gives exactly the
    // previous frame.
    const std::vector<int16_t> played = outHistory_.recent(size_t(delayMs) * 16);
    for (int k = 0; k < 160; ++k) mic[k] = clamp16(float(mic[k]) + gain * float(played[size_t(k)]));
}

void VoiceEngineImpl::setRoomEcho(int delayMs, float gain) {
    // The gain is stored first because addRoomEcho reads the delay first: a tick that sees the new
    // delay also sees its gain. The limit of 900 ms needs 14400 samples, which fits the 16000 of
    // the history.
    roomGain_ = gain;
    roomDelayMs_ = std::clamp(delayMs, 0, 900);
}

bool VoiceEngineImpl::echoPathFound() {
    return vqe_.echoPathFound();
}

void VoiceEngineImpl::snapshotSources(TickSources& src) {
    std::lock_guard<std::mutex> lock(mutex_);
    src.chans.reserve(channels_.size());
    src.players.reserve(channels_.size());
    for (auto& [id, ch] : channels_) {
        src.chans.push_back(ch);
        auto it = players_.find(id);
        // A channel without files still gets an empty entry, which keeps players in step with
        // chans.
        src.players.push_back(it == players_.end() ? Players{} : it->second);
    }
    src.recording = recording_;
    src.recordingRate = recordingRate_;
}

// Decodes every channel and adds what plays into the output mix: the channels and the files
// played locally.
void VoiceEngineImpl::mixPlayout(TickSources& src, float* left, float* right) {
    const size_t n = src.chans.size();
    decoded_.resize(n * 160);
    mix_.resize(n);
    // Channels that are not playing are pulled as well, since a conference mixes decoded_ into
    // what its other members are sent. Channel 2 has its slot at sample 320.
    for (size_t i = 0; i < n; ++i) mix_[i] = src.chans[i]->pullPlayout(&decoded_[i * 160]);
    int16_t buf[160];
    float narrowLeft[80] = {}, narrowRight[80] = {};
    for (size_t i = 0; i < n; ++i) {
        const int16_t* dec = &decoded_[i * 160];
        const float pl = mix_[i].panLeft, pr = mix_[i].panRight;
        if (mix_[i].playing) {
            const int count = mix_[i].wide ? 160 : 80;
            float* l = mix_[i].wide ? left : narrowLeft;
            float* r = mix_[i].wide ? right : narrowRight;
            for (int k = 0; k < count; ++k) {
                l[k] += float(dec[k]) * pl;
                r[k] += float(dec[k]) * pr;
            }
        }
        // A local file is added to both sides without panning, even if the channel itself is not
        // playing. The frame that reports the end is still mixed in.
        if (src.players[i].local) {
            if (!src.players[i].local->read10ms(buf)) src.endedLocal.push_back(src.chans[i]->id());
            for (int k = 0; k < 160; ++k) {
                left[k] += buf[k];
                right[k] += buf[k];
            }
        }
    }
    narrowLeft_.addTo(narrowLeft, 80, left);
    narrowRight_.addTo(narrowRight, 80, right);
}

// Sends each sending channel its frame: the microphone, a file in its place, and in a conference
// the other members.
void VoiceEngineImpl::sendChannels(TickSources& src, const int16_t* mic) {
    size_t confCount = 0;
    // Counts conference channels whether or not they are sending; a conference of one is treated
    // as a plain microphone.
    for (const auto& m : mix_) confCount += m.conference;
    for (size_t i = 0; i < src.chans.size(); ++i) {
        if (mix_[i].sending) sendChannel(src, i, confCount, mic);
    }
}

void VoiceEngineImpl::sendChannel(TickSources& src, size_t i, size_t conferenceCount, const int16_t* mic) {
    auto& chan = *src.chans[i];
    const auto& player = src.players[i].mic;
    // From here the sources add up in float: the microphone or silence, then the file, then the
    // other conference members.
    const bool conferenceMix = mix_[i].conference && conferenceCount > 1;
    if (!mix_[i].muted && !player && !conferenceMix) {
        // The microphone alone: converting it to float and back would give it unchanged.
        chan.sendFrame(mic, nullptr, 0, &src.micHalved);
        return;
    }
    float in[160];
    const bool muted = mix_[i].muted;
    // Muting silences the microphone only; a file or the other members still go out.
    for (int k = 0; k < 160; ++k) in[k] = muted ? 0.0f : float(mic[k]);
    if (player) {
        int16_t buf[160];
        if (!player->read10ms(buf)) src.endedMic.push_back(chan.id());
        const bool mix = player->mixWithMic();
        // The file replaces the microphone unless it was started to mix with it.
        for (int k = 0; k < 160; ++k) in[k] = (mix ? in[k] : 0.0f) + float(buf[k]);
    }
    uint32_t csrcs[15];
    size_t csrcCount = 0;
    if (conferenceMix) {
        for (size_t j = 0; j < src.chans.size(); ++j) {
            // A member's own voice is left out, so that it does not hear itself: of members A, B
            // and C, A is sent the microphone plus B and C.
            if (j == i || !mix_[j].conference) continue;
            for (int k = 0; k < 160; ++k) in[k] += float(decoded_[j * 160 + size_t(k)]);
            // An RTP header has room for 15 contributing sources. A member beyond that is still
            // heard but not listed, as is one whose remoteSsrc is 0.
            if (mix_[j].remoteSsrc && csrcCount < 15) csrcs[csrcCount++] = mix_[j].remoteSsrc;
        }
    }
    int16_t frame[160];
    // Clamping only the finished sum lets sources cancel out: 30000 + 10000 - 15000 goes out as
    // 25000 instead of being clipped halfway.
    for (int k = 0; k < 160; ++k) frame[k] = clamp16(in[k]);
    // No halved frame is passed here, because micHalved was made from the plain microphone and
    // would not match this mix.
    chan.sendFrame(frame, csrcs, csrcCount);
}

void VoiceEngineImpl::playOut(const float* left, const float* right, int16_t* out) {
    const float spkGain = levelGain(speakerLevel_.load());
    // The output is mono, the average of both sides: a file added equally to both keeps its level,
    // while a channel panned fully to one side comes out at half.
    for (int k = 0; k < 160; ++k) out[k] = clamp16((left[k] + right[k]) * 0.5f * spkGain);
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        if (playout_) playout_->write(out, 160);
    }
    // The echo canceller, the meter and the history all get the frame after speaker gain, as the
    // device does, and get it even when no device is open.
    vqe_.analyzeRender(out);
    std::lock_guard<std::mutex> lock(historyMutex_);
    outMeter_.update(out, 160);
    outHistory_.add(out, 160);
}

// Both sides of the call, little-endian 16-bit PCM at the recording's rate.
void VoiceEngineImpl::recordCall(const TickSources& src, const int16_t* mic, const int16_t* out) {
    if (!src.recording) return;
    int16_t rec[160];
    for (int k = 0; k < 160; ++k) rec[k] = clamp16(float(mic[k]) + float(out[k]));
    size_t count = 160;
    if (src.recordingRate == 8000) {
        // Each pair is averaged into one sample, so 100 and 200 give 150. Working in place is
        // sound because index k is written only after 2k and 2k + 1 are read.
        for (int k = 0; k < 80; ++k) rec[k] = int16_t((int(rec[2 * k]) + int(rec[2 * k + 1])) / 2);
        count = 80;
    }
    uint8_t bytes[320];
    for (size_t k = 0; k < count; ++k) {
        bytes[2 * k] = uint8_t(rec[k]);
        // The shift works on the unsigned bit pattern: -2 is 0xFFFE and is written as FE, then FF.
        bytes[2 * k + 1] = uint8_t(uint16_t(rec[k]) >> 8);
    }
    src.recording->Write(bytes, int(2 * count));
}

void VoiceEngineImpl::runTimers(const TickSources& src, uint64_t nowMs) {
    // The interval is read anew on each tick, so setRtcpInterval takes effect from the next one.
    for (auto& ch : src.chans) ch->timerTick(nowMs, rtcpIntervalMs_.load());
}

// A file that ran out leaves its channel, unless the API replaced it during the tick.
void VoiceEngineImpl::retireEndedPlayers(const TickSources& src) {
    if (src.endedLocal.empty() && src.endedMic.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < src.chans.size(); ++i) {
        const int id = src.chans[i]->id();
        auto it = players_.find(id);
        if (it == players_.end()) continue;
        // The id alone is not enough, as a new file may have started on it. The snapshot still
        // holds the old player, so a new one cannot share its address and the comparison is exact;
        // it also means reset() does not destroy the player under mutex_.
        if (std::count(src.endedLocal.begin(), src.endedLocal.end(), id) &&
            it->second.local == src.players[i].local) {
            it->second.local.reset();
        }
        if (std::count(src.endedMic.begin(), src.endedMic.end(), id) &&
            it->second.mic == src.players[i].mic) {
            it->second.mic.reset();
        }
    }
}

void VoiceEngineImpl::SampleHistory::add(const int16_t* samples, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        // pos is the next slot to write and therefore the oldest sample. The ring starts as zeros,
        // so time before the first tick reads as silence.
        ring[pos] = samples[k];
        pos = (pos + 1) % ring.size();
    }
}

// Returns the newest samples, oldest first, and at most the whole ring. With pos 160 and 320
// wanted, it starts at 160 + 16000 - 320 = 15840 and wraps round to end at 159.
std::vector<int16_t> VoiceEngineImpl::SampleHistory::recent(size_t count) const {
    const size_t total = ring.size();
    const size_t n = std::min(total, count);
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = ring[(pos + total - n + i) % total];
    return v;
}

std::vector<int16_t> VoiceEngineImpl::recentOutput(int ms) {
    std::lock_guard<std::mutex> lock(historyMutex_);
    // 20 ms gives 320 samples, a negative time gives none, and more than 1000 ms gives the full
    // second.
    return outHistory_.recent(size_t(std::max(ms, 0)) * 16);
}

std::vector<int16_t> VoiceEngineImpl::recentMicrophone(int ms) {
    std::lock_guard<std::mutex> lock(historyMutex_);
    return micHistory_.recent(size_t(std::max(ms, 0)) * 16);
}

// Before Init the locator is only stored for Init to use. On a running engine both devices are
// reopened, not just this one; if that fails, the old pair plays on but the new locator stays
// stored.
int VoiceEngineImpl::setCaptureLocator(const std::string& locator) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        captureOverride_ = locator;
        if (!initialized_) return 0;
    }
    return openDevices();
}

int VoiceEngineImpl::setPlayoutLocator(const std::string& locator) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        playoutOverride_ = locator;
        if (!initialized_) return 0;
    }
    return openDevices();
}

// ---- base ----------------------------------------------------------------------------------

int VoiceEngineImpl::GIPSVE_CreateChannel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        lastError_ = VE_NOT_INITED;
        return -1;
    }
    // This limit also ends the search below: ids lie in 0..2047, so with fewer than 2048 channels
    // one is always free.
    if (channels_.size() >= size_t(kMaxChannels)) {
        lastError_ = VE_MAX_ACTIVE_CHANNELS_REACHED;
        return -1;
    }
    while (channels_.count(nextChannelId_)) nextChannelId_ = (nextChannelId_ + 1) % kMaxChannels;
    const int id = nextChannelId_;
    // Moving on past the id keeps it from being handed out again right after a delete: create 0,
    // delete it, and the next channel is 1. After 2047 the count returns to 0.
    nextChannelId_ = (nextChannelId_ + 1) % kMaxChannels;
    // The channel is built on a reference to the network thread, which is why Terminate lets the
    // channels go before net_.
    auto ch = std::make_shared<VoiceChannel>(id, *net_);
    if (muteAll_) ch->setInputMute(true);
    channels_[id] = ch;
    Trace::write(GIPS_TRACE_API, "CreateChannel() => %d", id);
    return id;
}

int VoiceEngineImpl::GIPSVE_DeleteChannel(int channel) {
    std::shared_ptr<VoiceChannel> ch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = channels_.find(channel);
        if (it == channels_.end()) {
            lastError_ = initialized_ ? VE_CHANNEL_NOT_VALID : VE_NOT_INITED;
            return -1;
        }
        ch = it->second;
        // Removing the channel first keeps it out of later snapshots, so the one wait below is
        // enough. mutex_ is released before that wait because the tick takes it too.
        channels_.erase(it);
        players_.erase(channel);
    }
    // The audio thread may still hold the channel for the tick under way; once that tick is
    // over no plug-in stream of this channel is read again.
    waitForCallbacks();
    ch->stopSend();
    ch->stopReceive();
    ch->shutdown();  // the caller may bind the same ports again at once
    return 0;
}

int VoiceEngineImpl::GIPSVE_SetLocalReceiver(int channel, int port, int rtcpPort, const char* ipAddr,
                                             const char* multiCastAddr) {
    if (multiCastAddr && *multiCastAddr) return fail(VE_FUNC_NOT_SUPPORTED, "SetLocalReceiver");
    // Arguments are checked before the channel, so a bad port is reported as such even when the
    // channel does not exist.
    if (port <= 0) return fail(VE_INVALID_PORT_NMBR, "SetLocalReceiver");
    return channelResult(channel, "SetLocalReceiver",
                         [&](VoiceChannel& c) { return c.setLocalReceiver(port, rtcpPort, ipAddr); });
}

int VoiceEngineImpl::GIPSVE_SetSendDestination(int channel, int port, const char* ipAddr, int sourcePort,
                                               int rtcpPort) {
    // Media always leave from the receiving sockets; a separate source port would break the
    // symmetric RTP that ICE relies on, so it is not offered.
    if (sourcePort != -1) return fail(VE_FUNC_NOT_SUPPORTED, "SetSendDestination");
    return channelResult(channel, "SetSendDestination",
                         [&](VoiceChannel& c) { return c.setSendDestination(port, ipAddr, rtcpPort); });
}

int VoiceEngineImpl::GIPSVE_SetSendSource(int channel, const char* ipAddr) {
    return channelResult(channel, "SetSendSource", [&](VoiceChannel& c) { return c.setSendSource(ipAddr); });
}

int VoiceEngineImpl::GIPSVE_SetPeerSources(int channel, const char* ipAddr, int rtpPort, int rtcpPort,
                                           bool learnSource) {
    return channelResult(channel, "SetPeerSources", [&](VoiceChannel& c) {
        return c.setPeerSources(ipAddr, rtpPort, rtcpPort, learnSource);
    });
}

// This and the five calls below do not wait for a tick under way. The channel stays in the map, so
// ticks go on pulling its playout and running its timers after a stop.
int VoiceEngineImpl::GIPSVE_StartReceive(int channel) {
    return channelResult(channel, "StartReceive", [](VoiceChannel& c) { return c.startReceive(); });
}
int VoiceEngineImpl::GIPSVE_StopReceive(int channel) {
    return channelResult(channel, "StopReceive", [](VoiceChannel& c) { return c.stopReceive(); });
}
int VoiceEngineImpl::GIPSVE_StartPlayout(int channel) {
    return channelResult(channel, "StartPlayout", [](VoiceChannel& c) { return c.startPlayout(); });
}
int VoiceEngineImpl::GIPSVE_StopPlayout(int channel) {
    return channelResult(channel, "StopPlayout", [](VoiceChannel& c) { return c.stopPlayout(); });
}
int VoiceEngineImpl::GIPSVE_StartSend(int channel) {
    return channelResult(channel, "StartSend", [](VoiceChannel& c) { return c.startSend(); });
}
int VoiceEngineImpl::GIPSVE_StopSend(int channel) {
    return channelResult(channel, "StopSend", [](VoiceChannel& c) { return c.stopSend(); });
}

// The last flag is accepted but has no effect. setConference's result is not used, so only a
// missing channel makes this fail.
int VoiceEngineImpl::GIPSVE_SetConferenceStatus(int channel, bool enable, bool includeCSRCs, bool) {
    return channelResult(channel, "SetConferenceStatus", [&](VoiceChannel& c) {
        c.setConference(enable, includeCSRCs);
        return 0;
    });
}

int VoiceEngineImpl::GIPSVE_SetOnHoldStatus(int channel, bool enable, int mode) {
    // Only mode 0 is supported; other modes are refused before the channel is looked up.
    if (mode != 0) return fail(VE_FUNC_NOT_SUPPORTED, "SetOnHoldStatus");
    return channelResult(channel, "SetOnHoldStatus", [&](VoiceChannel& c) { return c.setHold(enable); });
}

int VoiceEngineImpl::GIPSVE_GetVersion(char version[1024]) {
    if (!version) return fail(VE_INVALID_ARGUMENT, "GetVersion");
    static const char text[] =
        "KvVoiceEngine 1.0.0 Linux;\r\n"
        "Codecs PCMU PCMA G722 telephone-event CN, SRTP, VQE\n";
    // The caller's buffer must really hold 1024 bytes, as the array size in the signature is not
    // enforced. snprintf always ends the text with a zero.
    std::snprintf(version, 1024, "%s", text);
    return 0;
}

}  // namespace kv::mediakit
