// Audio devices and volumes, voice-quality switches, the volume amplification, the log level with
// the engine traces, the version text and per-leg statistics.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "CAudioQuality.h"
#include "CMediaLeg.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "GIPSAVInternal.h"
#include "IVideoRender.h"
#include "IceLog.h"
#include "UpdateRequest.h"
#include "VoEInterface.h"
#include "consts.h"

using gipsav_detail::Format;
using gipsav_detail::Log;
using quorvant::avcore::CMediaLegList;
using quorvant::avcore::CMediaLegPtr;
using quorvant::avcore::ve_interface_ptr;

namespace {

// Both limits are accepted values, and the refusal text prints these same constants, so the check
// and its message cannot drift apart.
constexpr double kMinAmplification = 1.0;
constexpr double kMaxAmplification = 10.0;
// The engine's echo-control mode that the page calls AEC.
constexpr int kEchoModeAec = 3;

// Asks for index 0, 1, 2 and so on until the engine answers -1, which is the loop's one way out.
// Any other result adds an entry, even one with an empty name, so an entry's place in the list
// equals the engine's index. No hardware interface gives an empty list, not an error.
std::list<std::string> DeviceNames(GIPSVoiceEngine* engine, bool recording) {
    std::list<std::string> names;
    ve_interface_ptr<GIPSVEHardware> hardware(engine);
    if (!hardware) return names;
    for (int index = 0;; ++index) {
        char name[128] = {};
        char guid[128] = {};
        int result = recording ? hardware->GIPSVE_GetRecordingDeviceName(index, name, guid)
                               : hardware->GIPSVE_GetPlayoutDeviceName(index, name, guid);
        if (result == -1) break;
        // The length is bounded by the buffer, so a name that fills all 128 characters without a
        // terminator is not read past its end.
        names.emplace_back(name, strnlen(name, sizeof name));
    }
    return names;
}

// Meant to be called right after a refusal, while the engine's last error still belongs to it. It
// gives -1 when there is no base interface to ask.
int LastError(GIPSVEBase* base) {
    return base ? base->GIPSVE_LastError() : -1;
}

// Turns the null that getLeg gives for an unknown id into an exception. The returned shared
// pointer keeps the leg alive while the caller uses its channels.
CMediaLegPtr RequireLeg(const GIPSAV& av, const std::string& legId) {
    CMediaLegPtr leg = av.getLeg(legId);
    if (!leg) throw std::runtime_error(quorvant::avcore::ERR_LEG_NOT_FOUND);
    return leg;
}

}  // namespace

// ---- Volumes ----

unsigned GIPSAV::VolumeToLevel(int volume) {
    // The page's scale runs downwards (volume 1 is the loudest); pages rely on that. The ends of
    // the formula (256 for volume 1, -3 for 100) lie outside what the engine takes.
    long level = std::lround((99.0 - volume) * 256.0 / 98.0);
    // Volume 50 becomes 49 * 256 / 98 = 128. Volume 1 gives 256 and is cut to 255; volumes 99 and
    // 100 give 0 and -3 and both end at 0.
    return static_cast<unsigned>(std::clamp(level, 0L, 255L));
}

int GIPSAV::LevelToVolume(unsigned level) {
    // Without this check level 256 would come out as volume 1, and much higher levels as negative
    // volumes.
    if (level >= 256) return 0;
    // Level 128 gives 99 - 49 = 50 and level 255 gives 99 - 97.6, rounded to 1. Level 0 gives 99,
    // so 100 cannot come from the formula; ReadVolume covers that case.
    return static_cast<int>(std::lround(99.0 - level * 98.0 / 256.0));
}

std::list<std::string> GIPSAV::GetRecordingDeviceNames() {
    return DeviceNames(m_voiceEngine, true);
}

std::list<std::string> GIPSAV::GetPlayoutDeviceNames() {
    return DeviceNames(m_voiceEngine, false);
}

// Prefers the page's own number while the engine still reports the level it became. After the page
// sets 100 the level is 0 and the answer is 100, where the formula would say 99. If the level has
// since moved to 128, the stored pair no longer matches and the formula gives 50.
int GIPSAV::ReadVolume(const std::optional<PageVolume>& set, unsigned level) {
    return set && set->level == level ? set->volume : LevelToVolume(level);
}

void GIPSAV::SetInputVolume(int volume) {
    ve_interface_ptr<GIPSVEVolumeControl> control(m_voiceEngine);
    const unsigned level = VolumeToLevel(volume);
    if (!control || control->GIPSVE_SetMicVolume(level) != 0)
        throw PluginEngineException(Format("Error while set input volume: %d", LastError(m_veBase)));
    // Stored after the engine has accepted the level, so a refused call leaves the previous pair
    // in place for GetInputVolume.
    m_inputVolume = PageVolume{volume, level};
}

int GIPSAV::GetInputVolume() {
    ve_interface_ptr<GIPSVEVolumeControl> control(m_voiceEngine);
    unsigned level = 0;
    if (!control || control->GIPSVE_GetMicVolume(level) != 0)
        throw PluginEngineException(Format("Error while get mic volume: %d", LastError(m_veBase)));
    return ReadVolume(m_inputVolume, level);
}

void GIPSAV::SetOutputVolume(int volume) {
    // The engine's answer comes first: a refused level changes nothing else.
    {
        ve_interface_ptr<GIPSVEVolumeControl> control(m_voiceEngine);
        const unsigned level = VolumeToLevel(volume);
        if (!control || control->GIPSVE_SetSpeakerVolume(level) != 0)
            throw PluginEngineException(Format("Error while set output volume: %d", LastError(m_veBase)));
        m_outputVolume = PageVolume{volume, level};
    }
    // The loop walks a local list of shared pointers, so each leg stays alive through its update.
    // Legs and render are given the page volume, not the engine level, which runs the other way.
    CMediaLegList legs;
    getLegs(legs);
    for (const CMediaLegPtr& leg : legs) leg->UpdateVolumeScaling(volume);
    if (quorvant::avcore::IVideoRender* render = quorvant::avcore::CVideoHome::GetInstance()->GetRender())
        render->SetVolume(volume);
}

// Unlike GetInputVolume, a failed read is reported as an empty value, so callers must test the
// result before using it.
std::optional<int> GIPSAV::GetOutputVolume() {
    ve_interface_ptr<GIPSVEVolumeControl> control(m_voiceEngine);
    unsigned level = 0;
    if (!control || control->GIPSVE_GetSpeakerVolume(level) != 0) return std::nullopt;
    return ReadVolume(m_outputVolume, level);
}

// ---- Voice quality ----

void GIPSAV::SetVolumeAmplification(double amplification) {
    // Written so that NaN fails it too.
    if (!(amplification >= kMinAmplification && amplification <= kMaxAmplification)) {
        throw PluginEngineException(Format("Invalid amplification range, %f, should be %f - %f",
                                           amplification, kMinAmplification, kMaxAmplification));
    }
    // The value is just stored here; no engine, leg or render is told of the change.
    m_volumeAmplification = amplification;
}

// A failed query throws, so that "cannot tell" is never taken for "off". The AGC and AEC getters
// follow the same rule.
bool GIPSAV::getUseNS() {
    ve_interface_ptr<GIPSVEVQE> vqe(m_voiceEngine);
    bool enabled = false;
    int mode = 0;
    if (!vqe || vqe->GIPSVE_GetNSStatus(enabled, mode) != 0)
        throw std::runtime_error("Failed to get NS status");
    return enabled;
}

void GIPSAV::setUseNS(bool on) {
    // Switching on something already on returns early and leaves the engine's current mode alone.
    // Switching off is always sent. When the state cannot be read, getUseNS throws and nothing is
    // set.
    if (on && getUseNS()) return;
    ve_interface_ptr<GIPSVEVQE> vqe(m_voiceEngine);
    if (!vqe || vqe->GIPSVE_SetNSStatus(on, 0) != 0) throw std::runtime_error("Failed to set NS status");
}

bool GIPSAV::getUseAGC() {
    ve_interface_ptr<GIPSVEVQE> vqe(m_voiceEngine);
    bool enabled = false;
    int mode = 0;
    if (!vqe || vqe->GIPSVE_GetAGCStatus(enabled, mode) != 0)
        throw std::runtime_error("Failed to get AGC status");
    return enabled;
}

void GIPSAV::setUseAGC(bool on) {
    // The constructor turns gain control on with mode 0, while the call below uses mode 1. While
    // gain control is on, this early return keeps the mode it has; mode 1 arrives with a switch
    // from off to on.
    if (on && getUseAGC()) return;
    ve_interface_ptr<GIPSVEVQE> vqe(m_voiceEngine);
    if (!vqe || vqe->GIPSVE_SetAGCStatus(on, 1) != 0) throw std::runtime_error("Failed to set AGC status");
}

bool GIPSAV::getUseAEC() {
    ve_interface_ptr<GIPSVEVQE> vqe(m_voiceEngine);
    bool enabled = false;
    int mode = 0;
    int aesMode = 0;
    int attenuation = 0;
    if (!vqe || vqe->GIPSVE_GetECStatus(enabled, mode, aesMode, attenuation) != 0)
        throw std::runtime_error("Failed to get AEC status");
    // Echo control running in another mode reads as false here, although echo control itself is
    // on.
    return enabled && mode == kEchoModeAec;
}

void GIPSAV::setUseAEC(bool on) {
    // Because getUseAEC is also false for other modes, asking for AEC while one of them runs goes
    // on to the call below and changes the mode. Switching off disables echo control whichever
    // mode was in use.
    if (on && getUseAEC()) return;
    ve_interface_ptr<GIPSVEVQE> vqe(m_voiceEngine);
    if (!vqe || vqe->GIPSVE_SetECStatus(on, kEchoModeAec, 0, 28) != 0)
        throw std::runtime_error("Failed to set AEC status");
}

std::string GIPSAV::GetAECMode() {
    std::string mode;
    std::string aesMode;
    std::string attenuation;
    // The object needs no null check: the constructor makes it as its last step and throws if that
    // fails.
    m_echoControl->GetEchoControlAsText(mode, aesMode, attenuation);
    return "aecMode: " + mode + "\n" + "aecParam: " + aesMode + "\n" + "aecAttenuation: " + attenuation +
           "\n";
}

void GIPSAV::SetAECMode(const std::string& mode, const std::string& aesMode, const std::string& attenuation) {
    m_echoControl->SetEchoControlAsText(mode, aesMode, attenuation);
}

// ---- Statistics ----

void GIPSAV::StartLegStatistics(const std::string& legId) {
    // The leg is looked up first, so an unknown id throws before the user count or the engine is
    // touched.
    CMediaLegPtr leg = RequireLeg(*this, legId);
    {
        ve_interface_ptr<GIPSVEVQE> vqe(m_voiceEngine);
        bool enabled = false;
        // Metrics are one switch for the whole engine, so it is looked at when no start is
        // outstanding. Metrics that are already on are left as they are.
        if (m_statisticsUsers <= 0 && vqe && vqe->GIPSVE_GetMetricsStatus(enabled) == 0 && !enabled) {
            vqe->GIPSVE_SetMetricsStatus(true);
            // Surplus stops can leave the count below zero. Starting from -2, it is set to 0 here
            // and the increment below makes it 1, so the next stop brings it back to 0.
            m_statisticsUsers = 0;
        }
    }
    // This counts calls, not legs: starting twice for one leg needs two stops.
    ++m_statisticsUsers;
    ve_interface_ptr<GIPSVENetwork> network(m_voiceEngine);
    if (network) network->GIPSVE_SetPeriodicDeadOrAliveStatus(leg->GetAudioChannelId(), true, 2);
}

void GIPSAV::StopLegStatistics(const std::string& legId) {
    // Stop the statistics before the leg is destroyed: for an id no longer known this throws, and
    // the count is not lowered.
    CMediaLegPtr leg = RequireLeg(*this, legId);
    --m_statisticsUsers;
    {
        ve_interface_ptr<GIPSVEVQE> vqe(m_voiceEngine);
        bool enabled = false;
        // After two starts, the first stop leaves the count at 1 and metrics stay on for the other
        // user; the second brings it to 0 and switches them off.
        if (m_statisticsUsers <= 0 && vqe && vqe->GIPSVE_GetMetricsStatus(enabled) == 0 && enabled)
            vqe->GIPSVE_SetMetricsStatus(false);
    }
    ve_interface_ptr<GIPSVENetwork> network(m_voiceEngine);
    if (network) network->GIPSVE_SetPeriodicDeadOrAliveStatus(leg->GetAudioChannelId(), false, 2);
}

namespace {

std::string CodecName(const GIPS_CodecInst& codec) {
    return std::string(codec.plname, strnlen(codec.plname, sizeof codec.plname));
}

void AppendAudioCodecLines(GIPSVoiceEngine* engine, int channel, std::string& text) {
    ve_interface_ptr<GIPSVECodec> codec(engine);
    if (!codec) return;
    GIPS_CodecInst received{};
    // Without a receive codec the send codec is not asked for either, so both lines are missing. A
    // failing send codec costs just its own line.
    if (codec->GIPSVE_GetRecCodec(channel, received) != 0) return;
    text += Format("AUDIO_CODEC_RX: %s\n", CodecName(received).c_str());
    GIPS_CodecInst sent{};
    if (codec->GIPSVE_GetSendCodec(channel, sent) == 0)
        text += Format("AUDIO_CODEC_TX: %s\n", CodecName(sent).c_str());
}

void AppendAudioRtpLines(GIPSVoiceEngine* engine, int channel, std::string& text) {
    ve_interface_ptr<GIPSVERTP_RTCP> rtp(engine);
    GIPS_CallStatistics stats{};
    if (!rtp || rtp->GIPSVE_GetRTCPStatistics(channel, stats) != 0) return;
    // Format takes C variable arguments, which are not converted to match the format text, so the
    // casts make sure that %d is handed an int.
    text += Format("JITTER: %d\n", static_cast<int>(stats.jitterSamples));
    text += Format("ROUNDTRIP: %d\n", stats.rttMs);
    text += Format("AUDIO_PACKET_LOSS: %d, %d\n", static_cast<int>(stats.fractionLost),
                   static_cast<int>(stats.cumulativeLost));
    text += Format("AUDIO_BYTES_SENT: %d\n", stats.bytesSent);
    text += Format("AUDIO_BYTES_RECEIVED: %d\n", stats.bytesReceived);
}

// The video channel's codecs, asked of the video engine that carries it. The video engine keeps
// no RTP statistics per channel, so the video lines end there.
void AppendVideoCodecLines(GIPSVideoEngine* engine, int channel, std::string& text) {
    GIPSViECodec* codec = engine ? GIPSViECodec::GIPSViE_GetInterface(engine) : nullptr;
    if (!codec) return;
    GIPSVideoCodec received{};
    // The same rule as for audio: no readable receive codec means neither video line.
    if (codec->GIPSViE_GetReceiveCodec(channel, received) != 0) return;
    text +=
        Format("VIDEO_CODEC_RX: %s\n", std::string(received.plName, strnlen(received.plName, 32)).c_str());
    GIPSVideoCodec sent{};
    if (codec->GIPSViE_GetSendCodec(channel, sent) == 0)
        text += Format("VIDEO_CODEC_TX: %s\n", std::string(sent.plName, strnlen(sent.plName, 32)).c_str());
}

}  // namespace

// Builds one text of "NAME: value" lines. The heading and the two SN lines are always there; the
// others are left out when the engine cannot supply them, so a reader must look lines up by name
// and not by position.
std::string GIPSAV::GetLegStatistics(const std::string& legId) {
    CMediaLegPtr leg = RequireLeg(*this, legId);
    const int audioChannel = leg->GetAudioChannelId();
    std::string text = Format("STATISTICS: %s\n", legId.c_str());
    {
        ve_interface_ptr<GIPSVEVQE> vqe(m_voiceEngine);
        // Without StartLegStatistics the engine keeps no metrics and answers each question with an
        // error it traces: a page that polls would fill the trace with them. The text is the same
        // whether the engine is asked then or not.
        bool metricsOn = false;
        // A failed status query counts as off. With no interface the flag stays false too, and
        // that is what protects the uses of vqe below that test the flag alone.
        if (vqe && vqe->GIPSVE_GetMetricsStatus(metricsOn) != 0) metricsOn = false;
        int speechRx = 0, speechTx = 0, noiseRx = 0, noiseTx = 0;
        if (metricsOn) {
            vqe->GIPSVE_GetSpeechMetrics(speechRx, speechTx);
            vqe->GIPSVE_GetNoiseMetrics(noiseRx, noiseTx);
        }
        // The engine answers by kind, speech or noise, for both directions; the lines regroup this
        // by direction, speech first. With metrics off they read "0, 0".
        text += Format("SN_RX: %d, %d\n", speechRx, noiseRx);
        text += Format("SN_TX: %d, %d\n", speechTx, noiseTx);
        int erl = 0, erle = 0, rerl = 0, anlp = 0;
        if (metricsOn && vqe->GIPSVE_GetEchoMetrics(erl, erle, rerl, anlp) == 0) {
            text += Format("ERL: %d\n", erl);
            text += Format("ERLE: %d\n", erle);
            text += Format("RERL: %d\n", rerl);
            text += Format("A_NLP: %d\n", anlp);
        }
    }
    {
        ve_interface_ptr<GIPSVECallReport> report(m_voiceEngine);
        GIPS_StatVal roundTrip{};
        if (report && report->GIPSVE_GetRoundTripTimeSummary(audioChannel, roundTrip) == 0)
            text +=
                Format("ROUNDTRIP_SUMMARY: %d, %d, %d\n", roundTrip.min, roundTrip.max, roundTrip.average);
        int dead = 0, alive = 0;
        if (report && report->GIPSVE_GetDeadOrAliveSummary(audioChannel, dead, alive) == 0)
            text += Format("DEADORALIVE: %d, %d\n", dead, alive);
    }
    AppendAudioCodecLines(m_voiceEngine, audioChannel, text);
    AppendAudioRtpLines(m_voiceEngine, audioChannel, text);
    // Video has its own channel id, valid for the video engine, so it must not be mixed up with
    // the audio id used above.
    if (leg->IsVideoChannelActive()) AppendVideoCodecLines(m_videoEngine, leg->GetVideoChannelId(), text);
    return text;
}

// ---- Log level and version ----

namespace {

// Ties a page log level to two separate settings: the engine's trace mask and the level of the ICE
// log.
struct LogLevelRow {
    int level;
    unsigned traceMask;
    IceLogLevel logLevel;
};

// Levels must stay unique, as the lookup does not stop at a match and a later duplicate would win.
// Levels 2 and 3 have the same effect.
constexpr LogLevelRow kLogLevels[] = {
    {-1, 0, IceLogLevel::None},        {0, 8, IceLogLevel::Error}, {1, 12, IceLogLevel::Warning},
    {2, 14, IceLogLevel::Info},        {3, 14, IceLogLevel::Info}, {4, 15, IceLogLevel::Debug},
    {99, 65535, IceLogLevel::Verbose},
};
// Used for a level missing from the table, such as 50. Its own level field is never compared. Mask
// 31 lets more bits through than the 14 of level 3, though the ICE level is the same.
constexpr LogLevelRow kOtherLogLevel{0, 31, IceLogLevel::Info};

}  // namespace

void GIPSAV::setLogLevel(int level) {
    // The files are named once, on the first call; later calls change just the filter and the ICE
    // level.
    if (!m_traceFile) {
        // This can be empty when neither the environment nor the user database gives a home; the
        // paths then start at "/Library/Logs".
        const std::string home = gipsav_detail::UserHomeFolder();
        auto trace =
            std::make_shared<const std::string>(home + "/Library/Logs/KestrelvaneMediaGIPSVideo.log");
        auto encrypted = std::make_shared<const std::string>(
            home + "/Library/Logs/KestrelvaneMediaGIPSVideoEncrypted.log");
        GIPSVoiceEngine::SetTraceFile(trace->c_str(), false);
        GIPSVideoEngine::SetTraceFile(trace->c_str(), false);
        GIPSVoiceEngine::SetEncryptedTraceFile(encrypted->c_str(), false);
        GIPSVideoEngine::SetEncryptedTraceFile(encrypted->c_str(), false);
        m_traceFile = trace;
        m_encryptedTraceFile = encrypted;
        // An ICE log name that is already set is kept.
        if (!m_iceLogFile) {
            m_iceLogFile =
                std::make_shared<const std::string>(home + "/Library/Logs/KestrelvaneMediaGIPSVideo_Ice.log");
            IceLog::Instance().SetFileName(*m_iceLogFile);
        }
    }
    // Starts from the fallback row, so a level that matches nothing needs no separate branch.
    LogLevelRow row = kOtherLogLevel;
    for (const LogLevelRow& candidate : kLogLevels) {
        if (candidate.level == level) row = candidate;
    }
    GIPSVoiceEngine::SetTraceFilter(row.traceMask);
    IceLog::Instance().SetLevel(row.logLevel);
}

std::string GIPSAV::GetVersion() {
    char buffer[1024] = {};
    if (!m_veBase || m_veBase->GIPSVE_GetVersion(buffer) != 0)
        throw std::runtime_error("Error getting version");
    const std::string engine(buffer, strnlen(buffer, sizeof buffer));
    // The engine's first line is "<name> <version>...\r\n": the part after the name, without the two
    // characters before the line end.
    const std::string::size_type newline = engine.find('\n');
    // Without a line end, newline is npos and substr takes the whole text, so a one-line answer is
    // still read.
    const std::string firstLine = engine.substr(0, newline);
    const std::string::size_type blank = firstLine.find(' ');
    std::string engineVersion;
    // The size check keeps the unsigned length below from wrapping round. For "VoE 4.1.0.\r\n" the
    // first line has 11 characters and the blank is at 3, so 11 - 2 - 4 = 5 characters are taken
    // from position 4: "4.1.0". A line too short leaves the version empty.
    if (blank != std::string::npos && firstLine.size() >= blank + 3)
        engineVersion = firstLine.substr(blank + 1, firstLine.size() - 2 - (blank + 1));
    std::string rest;
    if (newline != std::string::npos) {
        rest = engine.substr(newline + 1);
        // Drops the last character of the remaining lines, whatever it is; the check is needed
        // because pop_back on an empty string is undefined.
        if (!rest.empty()) rest.pop_back();
    }
    return "HD Voice powered by Global IP Solutions, " +
           quorvant::util::UpdateRequest::CurrentVersionRequest() + " (" + engineVersion + ")\n" +
           "Plugin build: " + "2012-10-15 17:34:29" + " revision: " + "17312" + "\n" + rest;
}
