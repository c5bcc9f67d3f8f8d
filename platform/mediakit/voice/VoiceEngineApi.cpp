// The sub-interfaces of the voice engine other than the base.
#include "Trace.h"
#include "voice/VoiceEngineImpl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kv::mediakit {

using voice::VoiceChannel;

// ---- codec ---------------------------------------------------------------------------------

int VoiceEngineImpl::GIPSVE_NumOfCodecs() {
    // The count sets the range of indexes GIPSVE_GetCodec accepts: 0 up to one less than this
    // number, both read from the same table.
    return int(voice::codecTable().size());
}

// Copies one table entry into the caller's struct, so a caller can walk the codecs by index. An
// index outside the table is refused before anything is written, which leaves codec as it was.
int VoiceEngineImpl::GIPSVE_GetCodec(int index, GIPS_CodecInst& codec) {
    const auto& table = voice::codecTable();
    if (index < 0 || size_t(index) >= table.size()) return fail(VE_INVALID_ARGUMENT, "GetCodec");
    voice::fillCodecInst(table[size_t(index)], codec);
    return 0;
}

// The lambda captures codec by reference, as the other wrappers here do with their arguments. That
// holds only while channelResult runs the lambda before it returns; a version that queued the work
// for later would need copies. The value the lambda answers is the channel's own 0 or VE_* code.
int VoiceEngineImpl::GIPSVE_SetSendCodec(int channel, const GIPS_CodecInst& codec) {
    return channelResult(channel, "SetSendCodec", [&](VoiceChannel& c) { return c.setSendCodec(codec); });
}

int VoiceEngineImpl::GIPSVE_GetSendCodec(int channel, GIPS_CodecInst& codec) {
    return channelResult(channel, "GetSendCodec", [&](VoiceChannel& c) { return c.getSendCodec(codec); });
}

int VoiceEngineImpl::GIPSVE_GetRecCodec(int channel, GIPS_CodecInst& codec) {
    return channelResult(channel, "GetRecCodec", [&](VoiceChannel& c) { return c.getRecCodec(codec); });
}

int VoiceEngineImpl::GIPSVE_SetRecPayloadType(int channel, const GIPS_CodecInst& codec) {
    return channelResult(channel, "SetRecPayloadType",
                         [&](VoiceChannel& c) { return c.setRecPayloadType(codec); });
}

// ---- DTMF ----------------------------------------------------------------------------------

int VoiceEngineImpl::GIPSVE_SendTelephoneEvent(int channel, int eventCode, bool outOfBand, int lengthMs,
                                               int attenuationDb) {
    return channelResult(channel, "SendTelephoneEvent", [&](VoiceChannel& c) {
        return c.sendTelephoneEvent(eventCode, outOfBand, lengthMs, attenuationDb);
    });
}

int VoiceEngineImpl::GIPSVE_SetSendTelephoneEventPayloadType(int channel, unsigned char type) {
    return channelResult(channel, "SetSendTelephoneEventPayloadType",
                         [&](VoiceChannel& c) { return c.setTelephoneEventPayloadType(type); });
}

// The channel keeps the payload type as an int, narrowed here to the interface's byte; an RTP
// payload type has seven bits, so a valid one fits. As type is written inside the lambda, it keeps
// its old value if the lambda does not run.
int VoiceEngineImpl::GIPSVE_GetSendTelephoneEventPayloadType(int channel, unsigned char& type) {
    return channelResult(channel, "GetSendTelephoneEventPayloadType", [&](VoiceChannel& c) {
        type = uint8_t(c.telephoneEventPayloadType());
        return 0;
    });
}

// ---- VQE -----------------------------------------------------------------------------------

int VoiceEngineImpl::GIPSVE_SetNSStatus(bool enable, int mode) {
    // The voice processing object judges the mode itself and answers a bool. This layer only turns
    // a refusal into VE_INVALID_ARGUMENT, so accepted modes are not listed here; the AGC and EC
    // setters follow the same pattern.
    return vqe_.setNs(enable, mode) ? 0 : fail(VE_INVALID_ARGUMENT, "SetNSStatus");
}
int VoiceEngineImpl::GIPSVE_GetNSStatus(bool& enabled, int& mode) {
    vqe_.getNs(enabled, mode);
    return 0;
}
int VoiceEngineImpl::GIPSVE_SetAGCStatus(bool enable, int mode) {
    return vqe_.setAgc(enable, mode) ? 0 : fail(VE_INVALID_ARGUMENT, "SetAGCStatus");
}
int VoiceEngineImpl::GIPSVE_GetAGCStatus(bool& enabled, int& mode) {
    vqe_.getAgc(enabled, mode);
    return 0;
}
int VoiceEngineImpl::GIPSVE_SetECStatus(bool enable, int mode, int aesMode, int aesAttenuation) {
    return vqe_.setEc(enable, mode, aesMode, aesAttenuation) ? 0 : fail(VE_INVALID_ARGUMENT, "SetECStatus");
}
int VoiceEngineImpl::GIPSVE_GetECStatus(bool& enabled, int& mode, int& aesMode, int& aesAttenuation) {
    vqe_.getEc(enabled, mode, aesMode, aesAttenuation);
    return 0;
}
int VoiceEngineImpl::GIPSVE_SetMetricsStatus(bool enable) {
    vqe_.setMetrics(enable);
    return 0;
}
int VoiceEngineImpl::GIPSVE_GetMetricsStatus(bool& enabled) {
    enabled = vqe_.metricsOn();
    return 0;
}

// Needs metrics switched on through GIPSVE_SetMetricsStatus, otherwise the call is refused and
// neither level is written. The two directions have different sources: the sent level comes from
// the voice processing, the received one from the meter outMeter_.
int VoiceEngineImpl::GIPSVE_GetSpeechMetrics(int& levelRx, int& levelTx) {
    if (!vqe_.metricsOn()) return fail(VE_INVALID_OPERATION, "GetSpeechMetrics");
    // txLevels fills speech and noise together, so the half that is not asked for lands in a local
    // and is dropped. GIPSVE_GetNoiseMetrics does the same with the roles swapped.
    int noise;
    vqe_.txLevels(levelTx, noise);
    // historyMutex_, not the engine's mutex_, guards outMeter_ in this file. It is taken only
    // after the voice processing call has returned, so the two are not nested here.
    std::lock_guard<std::mutex> lock(historyMutex_);
    levelRx = outMeter_.speechDbov();
    return 0;
}

int VoiceEngineImpl::GIPSVE_GetNoiseMetrics(int& levelRx, int& levelTx) {
    if (!vqe_.metricsOn()) return fail(VE_INVALID_OPERATION, "GetNoiseMetrics");
    int speech;
    vqe_.txLevels(speech, levelTx);
    std::lock_guard<std::mutex> lock(historyMutex_);
    levelRx = outMeter_.noiseDbov();
    return 0;
}

int VoiceEngineImpl::GIPSVE_GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) {
    // The figures go through a local struct, so the four outputs are written only once echoMetrics
    // has answered true. On refusal the caller's variables stay as they were.
    voice::EchoMetrics m;
    if (!vqe_.echoMetrics(m)) return fail(VE_INVALID_OPERATION, "GetEchoMetrics");
    ERL = m.erl;
    ERLE = m.erle;
    RERL = m.rerl;
    A_NLP = m.aNlp;
    return 0;
}

// ---- volume --------------------------------------------------------------------------------

int VoiceEngineImpl::GIPSVE_SetSpeakerVolume(unsigned int level) {
    // Valid levels run from 0 to 256 inclusive, so 257 is the first one refused. The argument is
    // unsigned, so a caller's -1 arrives as a huge number and is refused by the same test.
    if (level > 256) return fail(VE_INVALID_ARGUMENT, "SetSpeakerVolume");
    // The level is stored on its own, without the engine lock, and read back with load(). The
    // microphone level works the same way.
    speakerLevel_ = level;
    return 0;
}
int VoiceEngineImpl::GIPSVE_GetSpeakerVolume(unsigned int& level) {
    level = speakerLevel_.load();
    return 0;
}
int VoiceEngineImpl::GIPSVE_SetMicVolume(unsigned int level) {
    if (level > 256) return fail(VE_INVALID_ARGUMENT, "SetMicVolume");
    micLevel_ = level;
    return 0;
}
int VoiceEngineImpl::GIPSVE_GetMicVolume(unsigned int& level) {
    level = micLevel_.load();
    return 0;
}

// Channel -1 means the whole engine: the flag is remembered in muteAll_ and also pushed to each
// existing channel. A real id changes that channel only and leaves muteAll_ alone.
int VoiceEngineImpl::GIPSVE_SetInputMute(int channel, bool enable) {
    if (channel == -1) {
        // Held over the whole loop so that channels_ cannot change under the iteration, and so
        // muteAll_ and the channels change in one step. Each setter then takes its channel's own
        // mutex, which makes the order engine first, channel second; code holding a channel's lock
        // must not ask for this one.
        std::lock_guard<std::mutex> lock(mutex_);
        muteAll_ = enable;
        for (auto& [id, ch] : channels_) ch->setInputMute(enable);
        return 0;
    }
    return channelResult(channel, "SetInputMute", [&](VoiceChannel& c) {
        c.setInputMute(enable);
        return 0;
    });
}

int VoiceEngineImpl::GIPSVE_GetInputMute(int channel, bool& enabled) {
    if (channel == -1) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Answers the last engine-wide setting, not a survey of the channels. After muting -1 and
        // then unmuting channel 3, this still answers true while asking for channel 3 answers
        // false.
        enabled = muteAll_;
        return 0;
    }
    return channelResult(channel, "GetInputMute", [&](VoiceChannel& c) {
        enabled = c.inputMute();
        return 0;
    });
}

// For -1 the level comes from outMeter_, the meter the speech and noise metrics also read; for a
// real id it comes from the channel's own meter. Unlike those metrics, the level does not depend
// on the metrics switch.
int VoiceEngineImpl::GIPSVE_GetSpeechOutputLevel(int channel, unsigned int& level) {
    if (channel == -1) {
        std::lock_guard<std::mutex> lock(historyMutex_);
        level = outMeter_.level();
        return 0;
    }
    return channelResult(channel, "GetSpeechOutputLevel", [&](VoiceChannel& c) {
        level = c.speechLevel();
        return 0;
    });
}

int VoiceEngineImpl::GIPSVE_SetChannelOutputVolumeScaling(int channel, float scaling) {
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false, so
    // the inner test fails. The direct form, scaling < 0 || scaling > 10, would let it through.
    // Both 0 and 10 are accepted.
    if (!(scaling >= 0.0f && scaling <= 10.0f))
        return fail(VE_INVALID_ARGUMENT, "SetChannelOutputVolumeScaling");
    if (channel == -1) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reaches the channels that exist now. No engine-wide scaling is stored, unlike muteAll_
        // for muting.
        for (auto& [id, ch] : channels_) ch->setOutputScaling(scaling);
        return 0;
    }
    return channelResult(channel, "SetChannelOutputVolumeScaling", [&](VoiceChannel& c) {
        c.setOutputScaling(scaling);
        return 0;
    });
}

int VoiceEngineImpl::GIPSVE_SetOutputVolumePan(int channel, float left, float right) {
    // Left and right are independent gains from 0 to 1 and need not add up to 1; 1 and 1 is the
    // channel's default. The negated test refuses NaN here as well. There is no special handling
    // of -1 in this method.
    if (!(left >= 0.0f && left <= 1.0f && right >= 0.0f && right <= 1.0f)) {
        return fail(VE_INVALID_ARGUMENT, "SetOutputVolumePan");
    }
    return channelResult(channel, "SetOutputVolumePan", [&](VoiceChannel& c) {
        c.setPan(left, right);
        return 0;
    });
}

// ---- file ----------------------------------------------------------------------------------

int VoiceEngineImpl::GIPSVE_StartRecordingCall(OutStream* stream, GIPS_CodecInst* compression) {
    if (!stream) return fail(VE_INVALID_ARGUMENT, "StartRecordingCall");
    // Without a compression argument the recording runs at 16 kHz. With one, the only form taken
    // is L16 at 16000 or 8000 Hz with at most one channel, the name compared without regard to
    // case. So "l16" at 8000 gives rate 8000, while any other codec name is refused.
    int rate = 16000;
    if (compression) {
        if (::strcasecmp(compression->plname, "L16") != 0 ||
            (compression->plfreq != 16000 && compression->plfreq != 8000) || compression->channels > 1) {
            return fail(VE_FUNC_NOT_SUPPORTED, "StartRecordingCall");
        }
        rate = compression->plfreq;
    }
    {
        // This scope ends before the stream is written to, so a Write that is slow or calls back
        // into the engine does not do so under mutex_. Both refusals come before the first byte,
        // so a refused start leaves the stream untouched.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) return fail(VE_NOT_INITED, "StartRecordingCall");
        if (recording_) return fail(VE_ALREADY_PLAYING, "StartRecordingCall");
    }
    // The header area the writer fills in when it is done; written before the audio thread
    // can append samples, and with no engine lock held since it is the plug-in's code.
    static const uint8_t header[44] = {};
    stream->Write(header, sizeof header);
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting the pointer is what makes the recording active, so it follows the header. The rate
    // changes under the same lock, so a reader holding mutex_ sees the stream and its rate
    // together.
    recording_ = stream;
    recordingRate_ = rate;
    return 0;
}

// Stopping without a recording is harmless and answers 0. The stream is only let go of here, not
// deleted or closed; it stays the caller's.
int VoiceEngineImpl::GIPSVE_StopRecordingCall() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recording_ = nullptr;
    }
    // The order matters: with the pointer cleared first, a callback that starts later finds no
    // stream, and the wait covers those already running. Waiting first would let a new one pick
    // the stream up in between. The lock is released beforehand so a callback that needs mutex_
    // can finish.
    waitForCallbacks();
    return 0;
}

int VoiceEngineImpl::GIPSVE_StartPlayingFileLocally(int channel, InStream* stream, int format,
                                                    float volumeScaling, int startPointMs, int stopPointMs) {
    if (!stream || (format != FILE_WAV && format != FILE_PCM_16KHZ) ||
        !(volumeScaling >= 0.0f && volumeScaling <= 10.0f)) {
        return fail(VE_INVALID_ARGUMENT, "StartPlayingFileLocally");
    }
    // Playing a section of a file is not offered. Any start or stop point other than 0 answers
    // VE_FUNC_NOT_SUPPORTED, which a caller can tell from the VE_INVALID_ARGUMENT given for a bad
    // stream, format or scaling.
    if (startPointMs != 0 || stopPointMs != 0) return fail(VE_FUNC_NOT_SUPPORTED, "StartPlayingFileLocally");
    // Built before the lock is taken, so the player's constructor, which is handed the caller's
    // stream, does not run under mutex_. If a check below refuses the start, the new player is
    // simply destroyed.
    auto player = std::make_shared<voice::FilePlayer>(stream, format, volumeScaling, false);
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before players_[channel], because operator[] creates a missing entry; an unknown
    // id would otherwise leave one behind.
    if (!channels_.count(channel)) return fail(VE_CHANNEL_NOT_VALID, "StartPlayingFileLocally");
    auto& p = players_[channel];
    // One local file per channel at a time; a second start is refused rather than replacing the
    // first. The mic slot is separate, so a channel can play one file locally and send another.
    if (p.local) return fail(VE_ALREADY_PLAYING, "StartPlayingFileLocally");
    p.local = player;
    return 0;
}

int VoiceEngineImpl::GIPSVE_StopPlayingFileLocally(int channel) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!channels_.count(channel)) return fail(VE_CHANNEL_NOT_VALID, "StopPlayingFileLocally");
        // Stopping when nothing plays still answers 0: the entry is created if missing, and
        // resetting an empty pointer does nothing. The entry itself stays in the map.
        players_[channel].local.reset();
    }
    // As with the recording, the player is detached under the lock and the wait follows with the
    // lock released.
    waitForCallbacks();
    return 0;
}

int VoiceEngineImpl::GIPSVE_IsPlayingFileLocally(int channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channels_.count(channel)) return fail(VE_CHANNEL_NOT_VALID, "IsPlayingFileLocally");
    auto it = players_.find(channel);
    // An entry alone does not mean playback, since a stop leaves an empty one and a microphone
    // file makes one without a local player. Hence both the entry and its pointer are tested. The
    // answer is 1 or 0, or the failure result for an unknown channel.
    return it != players_.end() && it->second.local ? 1 : 0;
}

// The counterpart of GIPSVE_StartPlayingFileLocally for the sending side, using the mic slot of
// the same entry. mixWithMicrophone is handed to the player, where the local variant passes false.
int VoiceEngineImpl::GIPSVE_StartPlayingFileAsMicrophone(int channel, InStream* stream,
                                                         bool mixWithMicrophone, int format,
                                                         float volumeScaling) {
    if (!stream || (format != FILE_WAV && format != FILE_PCM_16KHZ) ||
        !(volumeScaling >= 0.0f && volumeScaling <= 10.0f)) {
        return fail(VE_INVALID_ARGUMENT, "StartPlayingFileAsMicrophone");
    }
    auto player = std::make_shared<voice::FilePlayer>(stream, format, volumeScaling, mixWithMicrophone);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channels_.count(channel)) return fail(VE_CHANNEL_NOT_VALID, "StartPlayingFileAsMicrophone");
    auto& p = players_[channel];
    if (p.mic) return fail(VE_ALREADY_PLAYING, "StartPlayingFileAsMicrophone");
    p.mic = player;
    return 0;
}

int VoiceEngineImpl::GIPSVE_StopPlayingFileAsMicrophone(int channel) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!channels_.count(channel)) return fail(VE_CHANNEL_NOT_VALID, "StopPlayingFileAsMicrophone");
        players_[channel].mic.reset();
    }
    waitForCallbacks();
    return 0;
}

int VoiceEngineImpl::GIPSVE_IsPlayingFileAsMicrophone(int channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channels_.count(channel)) return fail(VE_CHANNEL_NOT_VALID, "IsPlayingFileAsMicrophone");
    auto it = players_.find(channel);
    return it != players_.end() && it->second.mic ? 1 : 0;
}

// ---- hardware ------------------------------------------------------------------------------

namespace {

// Either output may be null and is then skipped. A non-null one must have room for 128 bytes,
// since snprintf is told that size: up to 127 bytes of text and the terminator, with longer names
// cut. An index outside the list answers -1 and writes nothing.
int copyDevice(const std::vector<audiodev::DeviceInfo>& list, int index, char* name, char* guid) {
    if (index < 0 || size_t(index) >= list.size()) return -1;
    const auto& d = list[size_t(index)];
    if (name) std::snprintf(name, 128, "%s", d.name.c_str());
    if (guid) std::snprintf(guid, 128, "%s", d.id.c_str());
    return 0;
}

}  // namespace

int VoiceEngineImpl::GIPSVE_GetNumOfRecordingDevices(int& devices) {
    devices = int(audiodev::listCaptureDevices().size());
    return 0;
}

int VoiceEngineImpl::GIPSVE_GetNumOfPlayoutDevices(int& devices) {
    devices = int(audiodev::listPlayoutDevices().size());
    return 0;
}

// The list is requested again on each call, so an index from an earlier count is checked against
// the list of this moment and may be refused if a device has gone.
int VoiceEngineImpl::GIPSVE_GetRecordingDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) {
    if (copyDevice(audiodev::listCaptureDevices(), index, strNameUTF8, strGuidUTF8) != 0) {
        return fail(VE_INVALID_ARGUMENT, "GetRecordingDeviceName");
    }
    return 0;
}

int VoiceEngineImpl::GIPSVE_GetPlayoutDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) {
    if (copyDevice(audiodev::listPlayoutDevices(), index, strNameUTF8, strGuidUTF8) != 0) {
        return fail(VE_INVALID_ARGUMENT, "GetPlayoutDeviceName");
    }
    return 0;
}

// The second argument is ignored. The index is checked against the current list even before the
// engine is initialized.
int VoiceEngineImpl::GIPSVE_SetRecordingDevice(int index, int) {
    if (index < 0 || size_t(index) >= audiodev::listCaptureDevices().size()) {
        return fail(VE_INVALID_ARGUMENT, "SetRecordingDevice");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // openDevices takes no index, so the choice has to be stored before it is called. Before
        // initialization storing it is all that happens, and the call answers 0 without opening
        // anything.
        recordingIndex_ = index;
        if (!initialized_) return 0;
    }
    // Called after the scope above has released mutex_. A non-zero result is a VE_* code and is
    // passed to fail unchanged.
    const int err = openDevices();
    return err ? fail(err, "SetRecordingDevice") : 0;
}

int VoiceEngineImpl::GIPSVE_SetPlayoutDevice(int index) {
    if (index < 0 || size_t(index) >= audiodev::listPlayoutDevices().size()) {
        return fail(VE_INVALID_ARGUMENT, "SetPlayoutDevice");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        playoutIndex_ = index;
        if (!initialized_) return 0;
    }
    const int err = openDevices();
    return err ? fail(err, "SetPlayoutDevice") : 0;
}

// ---- network, RTP/RTCP, call report --------------------------------------------------------

int VoiceEngineImpl::GIPSVE_SetPeriodicDeadOrAliveStatus(int channel, bool enable, int sampleTimeSeconds) {
    return channelResult(channel, "SetPeriodicDeadOrAliveStatus",
                         [&](VoiceChannel& c) { return c.setDeadOrAlive(enable, sampleTimeSeconds); });
}

int VoiceEngineImpl::GIPSVE_SendUDPPacket(int channel, const void* data, unsigned int length,
                                          int& transmittedBytes, bool useRtcpSocket) {
    return channelResult(channel, "SendUDPPacket", [&](VoiceChannel& c) {
        return c.sendRaw(data, length, useRtcpSocket, transmittedBytes);
    });
}

// An empty responder switches STUN answering off. The channel swaps it under the mutex that
// onReadable holds while offering it a datagram, so a responder must not call back into the same
// channel's locking methods: that mutex is not recursive.
int VoiceEngineImpl::GIPSVE_SetStunResponder(int channel, StunResponder responder) {
    return channelResult(channel, "SetStunResponder", [&](VoiceChannel& c) {
        // The move is sound only if the lambda runs at most once; a second run would hand over an
        // already emptied responder.
        c.setStunResponder(std::move(responder));
        return 0;
    });
}

int VoiceEngineImpl::GIPSVE_SetRTCPStatus(int channel, bool enable) {
    return channelResult(channel, "SetRTCPStatus", [&](VoiceChannel& c) { return c.setRtcp(enable); });
}

int VoiceEngineImpl::GIPSVE_GetRTCPStatus(int channel, bool& enabled) {
    return channelResult(channel, "GetRTCPStatus", [&](VoiceChannel& c) {
        enabled = c.rtcpOn();
        return 0;
    });
}

int VoiceEngineImpl::GIPSVE_SetRTCP_CNAME(int channel, const char cName[256]) {
    return channelResult(channel, "SetRTCP_CNAME", [&](VoiceChannel& c) { return c.setCname(cName); });
}

int VoiceEngineImpl::GIPSVE_GetRemoteRTCP_CNAME(int channel, char cName[256]) {
    if (!cName) return fail(VE_INVALID_ARGUMENT, "GetRemoteRTCP_CNAME");
    return channelResult(channel, "GetRemoteRTCP_CNAME", [&](VoiceChannel& c) {
        // remoteCname answers a string by value, and that temporary lives until the end of this
        // statement, so its c_str() is valid for the copy. At most 255 characters and the
        // terminator are written.
        std::snprintf(cName, 256, "%s", c.remoteCname().c_str());
        return 0;
    });
}

int VoiceEngineImpl::GIPSVE_GetLocalSSRC(int channel, unsigned int& ssrc) {
    return channelResult(channel, "GetLocalSSRC", [&](VoiceChannel& c) {
        ssrc = c.localSsrc();
        return 0;
    });
}

int VoiceEngineImpl::GIPSVE_GetRemoteSSRC(int channel, unsigned int& ssrc) {
    return channelResult(channel, "GetRemoteSSRC", [&](VoiceChannel& c) {
        ssrc = c.remoteSsrc();
        return 0;
    });
}

int VoiceEngineImpl::GIPSVE_InsertExtraRTPPacket(int channel, unsigned char payloadType, bool markerBit,
                                                 const char* payloadData, unsigned short payloadSize) {
    return channelResult(channel, "InsertExtraRTPPacket", [&](VoiceChannel& c) {
        return c.insertExtraRtp(payloadType, markerBit, reinterpret_cast<const uint8_t*>(payloadData),
                                payloadSize);
    });
}

int VoiceEngineImpl::GIPSVE_GetRTCPStatistics(int channel, GIPS_CallStatistics& stats) {
    return channelResult(channel, "GetRTCPStatistics", [&](VoiceChannel& c) { return c.statistics(stats); });
}

int VoiceEngineImpl::GIPSVE_GetRoundTripTimeSummary(int channel, GIPS_StatVal& delaysMs) {
    return channelResult(channel, "GetRoundTripTimeSummary",
                         [&](VoiceChannel& c) { return c.rttSummary(delaysMs); });
}

int VoiceEngineImpl::GIPSVE_GetDeadOrAliveSummary(int channel, int& dead, int& alive) {
    return channelResult(channel, "GetDeadOrAliveSummary",
                         [&](VoiceChannel& c) { return c.deadOrAlive(dead, alive); });
}

// ---- encryption ----------------------------------------------------------------------------

namespace {

// Only gathers the arguments; no number is checked here. The copy reads as many bytes as the
// record's key field holds, whatever the length arguments say, so the caller's buffer must be at
// least that long.
srtp::KeyRecord keyRecord(int cipherType, int cipherKeyLength, int authType, int authKeyLength,
                          int authTagLength, int securityLevel, const unsigned char* key, bool useForRtcp) {
    srtp::KeyRecord k;
    k.cipherType = cipherType;
    k.cipherKeyLength = cipherKeyLength;
    k.authType = authType;
    k.authKeyLength = authKeyLength;
    k.authTagLength = authTagLength;
    k.securityLevel = securityLevel;
    if (key) std::memcpy(k.key, key, sizeof k.key);
    k.useForRtcp = useForRtcp;
    return k;
}

}  // namespace

// Sending and receiving are keyed separately: the first argument of enableSrtp is true here and
// false in GIPSVE_EnableSRTPReceive, and the disabling calls use the same flag. A null key is
// refused before a record is built.
int VoiceEngineImpl::GIPSVE_EnableSRTPSend(int channel, int cipherType, int cipherKeyLength, int authType,
                                           int authKeyLength, int authTagLength, int securityLevel,
                                           const unsigned char key[30], bool useForRTCP) {
    if (!key) return fail(VE_INVALID_ARGUMENT, "EnableSRTPSend");
    auto k = keyRecord(cipherType, cipherKeyLength, authType, authKeyLength, authTagLength, securityLevel,
                       key, useForRTCP);
    const int r =
        channelResult(channel, "EnableSRTPSend", [&](VoiceChannel& c) { return c.enableSrtp(true, k); });
    std::memset(k.key, 0, sizeof k.key);
    return r;
}

int VoiceEngineImpl::GIPSVE_DisableSRTPSend(int channel) {
    return channelResult(channel, "DisableSRTPSend", [](VoiceChannel& c) {
        c.disableSrtp(true);
        return 0;
    });
}

int VoiceEngineImpl::GIPSVE_EnableSRTPReceive(int channel, int cipherType, int cipherKeyLength, int authType,
                                              int authKeyLength, int authTagLength, int securityLevel,
                                              const unsigned char key[30], bool useForRTCP) {
    if (!key) return fail(VE_INVALID_ARGUMENT, "EnableSRTPReceive");
    auto k = keyRecord(cipherType, cipherKeyLength, authType, authKeyLength, authTagLength, securityLevel,
                       key, useForRTCP);
    const int r =
        channelResult(channel, "EnableSRTPReceive", [&](VoiceChannel& c) { return c.enableSrtp(false, k); });
    std::memset(k.key, 0, sizeof k.key);
    return r;
}

int VoiceEngineImpl::GIPSVE_DisableSRTPReceive(int channel) {
    return channelResult(channel, "DisableSRTPReceive", [](VoiceChannel& c) {
        c.disableSrtp(false);
        return 0;
    });
}

}  // namespace kv::mediakit
