#pragma once

// The engine facade: one per process, from the first plug-in instance to the last. It owns the
// voice and video engines, the call legs, the RTP port range and pool, the codec orders, the audio
// settings, the conference list and the call recording, the performance options and the STUN
// settings with the IceHelper.
//
// Threads: everything runs on the host's main thread, except
//  - GetMaxCpuLoad(), read on the video engine's performance-monitor thread;
//  - the engine pointers, port range, local address and IceHelper, which the call legs and
//    channels also read on an ICE thread while the facade's main thread does not change them.
// The facade lock (m_lock) guards the conference list (and the stereo positions set from it) and the
// copy of the leg list that IsActiveCalls walks; it is never held while the page or an event sink
// runs, and never taken twice by one thread.
//
// Ownership: the facade owns both engines, the legs (shared with the conference list, the render
// and running operations), the echo-control object, the recording and the IceHelper. It borrows the
// event sink (AVCCallback), which its owner withdraws before it goes away.
//
// Sources, one per concern: GIPSAV.cpp (start-up and end, quality, layout, local address),
// GIPSAVLegs.cpp (legs), GIPSAVPorts.cpp (ports and codec lists), GIPSAVAudio.cpp (audio settings,
// log level, version, statistics), GIPSAVConference.cpp (conference, mute, recording limits),
// GIPSAVRecording.cpp (call recording), GIPSAVPerformance.cpp (performance options and resolution
// steps), GIPSAVStun.cpp (STUN settings) and GIPSAVNatType.cpp (NAT-type queries).

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "AVCCallback.h"
#include "CQvtSmartPtr.h"
#include "CodecDesc.h"
#include "GIPSVideoEngine.h"
#include "GIPSVoiceEngine.h"
#include "MediaDesc.h"
#include "SdpTypes.h"
#include "SocketAddress.h"

class IceHelper;
class StunDiscoveryReport;

namespace quorvant::avcore {
class CMediaLeg;
class CAudioQuality;
class CRecordCallFile;
class NATTypeBackground;
using CMediaLegPtr = std::shared_ptr<CMediaLeg>;
using CMediaLegList = std::list<CMediaLegPtr>;
}  // namespace quorvant::avcore

// Layout of the pictures that the page asks for; 0 means "not set" and changes nothing.
enum VideoLayout {
    VIDEO_LAYOUT_NONE = 0,
    VIDEO_LAYOUT_SINGLE = 1,
    VIDEO_LAYOUT_PIP = 2,
    VIDEO_LAYOUT_SIDE_BY_SIDE = 3
};

// Failures of the facade that carry one message text.
class PluginException : public std::exception {
  public:
    explicit PluginException(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

  private:
    std::string m_message;
};
// The engine refused an operation or a value is out of its range.
class PluginEngineException : public PluginException {
  public:
    using PluginException::PluginException;
};
// The operation needs a state the plug-in is not in (a recording without an active call).
class PluginInvalidStateException : public PluginException {
  public:
    using PluginException::PluginException;
};
// A recording limit text that cannot be read.
class PluginLimitException : public PluginException {
  public:
    using PluginException::PluginException;
};

class GIPSAV {
  public:
    // Starts both engines with noise suppression, echo control and gain control on and the port
    // range 50000 to 50100. On any failure everything made so far is released and deleted, and a
    // plain std::exception is thrown.
    GIPSAV();
    // Stops the recording, drops the legs, destroys the video home (and its render), releases and
    // deletes the video engine, then terminates and deletes the voice engine, and drops STUN.
    virtual ~GIPSAV();
    GIPSAV(const GIPSAV&) = delete;
    GIPSAV& operator=(const GIPSAV&) = delete;

    // ---- Engines, read directly by the legs, channels and the video home ----
    GIPSVoiceEngine* GetVoiceEngine() const { return m_voiceEngine; }
    GIPSVideoEngine* GetVideoEngine() const { return m_videoEngine; }
    GIPSVEBase* GetVEBase() const { return m_veBase; }
    GIPSViEBase* GetViEBase() const { return m_vieBase; }

    // ---- Event sink, quality, layout, local address ----
    void SetCallback(AVCCallback* callback) { m_callback = callback; }
    AVCCallback* GetCallback() const { return m_callback; }
    // A non-zero quality is stored and stops the configured codec order of that media from applying.
    void SetAudioQuality(quorvant::avcore::AVQuality& quality);
    quorvant::avcore::AVQuality GetAudioQuality() const { return m_audioQuality; }
    // Also sets the render's video size: VGA for qualities 1 to 3, QVGA for any other.
    void SetVideoQuality(quorvant::avcore::AVQuality& quality);
    quorvant::avcore::AVQuality GetVideoQuality() const { return m_videoQuality; }
    void SetVideoLayout(VideoLayout layout);
    VideoLayout GetVideoLayout() const { return m_videoLayout; }
    // Empty text clears the local address; any other text must be an address literal (its parse
    // error propagates and the previous address stays).
    void setLocalIP(const std::string& address);
    quorvant::util::SocketAddressPtr GetLocalAddress() const { return m_localAddress; }

    // ---- Legs ----
    // Throws std::runtime_error "Leg already created" for a known id; the leg's own failures
    // propagate and nothing is added. Without ICE the leg's audio port is bound here, so a range
    // with no free pair throws "All requested ports are busy". A leg made while the conference is muted
    // starts muted, and is unmuted with the conference unless its user set its mute in between.
    quorvant::avcore::CMediaLegPtr createLeg(const std::string& legId, const std::string& inputDevice,
                                             const std::string& outputDevice,
                                             quorvant::util::SocketAddressPtr proxyAddress);
    // Throws std::runtime_error "No leg found" for an unknown id.
    void destroyLeg(const std::string& legId);
    quorvant::avcore::CMediaLegPtr getLeg(const std::string& legId) const;
    void getLegs(quorvant::avcore::CMediaLegList& legs) const;
    quorvant::avcore::CMediaLegPtr getActiveLeg() const;
    bool IsActiveCalls();

    // ---- Ports ----
    void setPortRange(uint16_t minPort, uint16_t maxPort, bool rotate);
    uint16_t GetMinPort() const { return m_minPort; }
    uint16_t GetMaxPort() const { return m_maxPort; }
    bool IsPortRotation() const { return m_portRotation; }
    uint16_t getNextPort();
    // 0 when the pool is empty or rotation is on.
    uint16_t getNextUnusedPort();
    void addUnusedPort(uint16_t port);

    // ---- Codec orders and lists ----
    void setCodecOrder(const std::string& mediaType, const std::string& codecList);
    void getCodecOrder(int mediaType, quorvant::avcore::PayloadOrder& order) const;
    quorvant::avcore::CodecList availableCodecs(int mediaType);

    // ---- Audio devices and volumes (page volumes 1 to 100) ----
    // The engine level for a page volume, clamped to 0..255; the scale runs downwards.
    static unsigned VolumeToLevel(int volume);
    // The page volume for an engine level: 0 for 256 and above.
    static int LevelToVolume(unsigned level);
    std::list<std::string> GetRecordingDeviceNames();
    std::list<std::string> GetPlayoutDeviceNames();
    // Both setters throw PluginEngineException with the engine's last error when it refuses.
    void SetInputVolume(int volume);
    void SetOutputVolume(int volume);
    // Throws PluginEngineException "Error while get mic volume: %d".
    int GetInputVolume();
    // Empty when the engine cannot read it.
    std::optional<int> GetOutputVolume();

    // ---- Voice quality ----
    double GetVolumeAmplification() const { return m_volumeAmplification; }
    // 1.0 to 10.0; anything else (NaN included) throws PluginEngineException.
    void SetVolumeAmplification(double amplification);
    bool getUseNS();
    void setUseNS(bool on);
    bool getUseAGC();
    void setUseAGC(bool on);
    // True only while echo control is on in AEC mode.
    bool getUseAEC();
    void setUseAEC(bool on);
    std::string GetAECMode();
    void SetAECMode(const std::string& mode, const std::string& aesMode, const std::string& attenuation);
    quorvant::avcore::CAudioQuality* GetAudioQualityControl() const { return m_echoControl.get(); }

    // ---- Statistics, log level, version ----
    void StartLegStatistics(const std::string& legId);
    void StopLegStatistics(const std::string& legId);
    std::string GetLegStatistics(const std::string& legId);
    void setLogLevel(int level);
    std::string GetVersion();

    // ---- Conference, mute, recording ----
    bool IsInConference(const std::string& legId);
    void AddToConference(const std::string& legId);
    void RemoveFromConference(const std::string& legId);
    // "CONF_MIX" mutes or unmutes every microphone; any other id is a leg's own mute.
    void SetMute(const std::string& legId, bool mute);
    bool IsConferenceMuted() const { return m_conferenceMute; }
    // `fileName` is a plain file name inside the recordings folder (or empty for a generated name);
    // `limit` is "T|S:<size>[M|K|m|s]".
    void StartRecording(const std::string& fileName, const std::string& limit);
    void StopRecording();
    // The byte limit of a limit text at `rate` bytes per second; throws PluginLimitException.
    static int32_t ParseRecordingLimit(const std::string& limit, int rate);
    // Where recordings go: the user's home folder.
    static std::string RecordingFolder();

    // ---- Performance options and resolution steps ----
    std::string GetPerformanceControlOptions() const;
    void SetPerformanceControlOptions(const std::string& minResolution, int maxCpuLoad, int period);
    // Also read on the performance-monitor thread.
    int GetMaxCpuLoad() const { return m_maxCpuLoad.load(std::memory_order_relaxed); }
    int GetCpuControlPeriod() const { return m_cpuControlPeriod; }
    int ForcePerformanceAdaptation(bool up, bool remoteRequest);

    // ---- STUN settings ----
    void SetUseStun(bool use, const std::string& host);
    void SetStunServer(const std::string& host);
    void SetStunPort(int port);
    bool GetUseStun() const { return m_useStun; }
    std::string GetStunServer() const { return m_stunHost; }
    int GetStunPort() const { return m_stunPort; }
    // Null while STUN is off or no host is set; then legs run without ICE.
    IceHelper* GetIceHelper() const { return m_iceHelper.get(); }

    // ---- NAT-type queries ----
    std::string GetNATType(const std::string& servers, bool sync);
    std::string ProcessNATServers(const std::string& servers);
    // The facade's end: its deferred queries still waiting or running report nothing.
    void EndNatQueries();
    // The module's end: cancels the deferred query running on the worker and waits for it.
    static void AwaitNatQueries();
    CQvtSmartPtr<StunDiscoveryReport, false> GetNATType(const std::string& server);
    static int GetWeight(const std::string& type);
    static std::string GetWorstType(const std::string& a, const std::string& b);

  private:
    // Start-up steps and their roll-back.
    void StartEngines();
    void ReleaseEngines();

    // STUN: a server text read into `host` and `port` (a port out of range throws); the settings
    // stored with the helper they need, or nothing changed when the helper cannot be made.
    static void SetStunHostBody(const std::string& text, std::string& host, int& port);
    void UpdateIce(bool use, const std::string& host, int port);

    // Conference: sets every member's stereo position; called with m_lock held.
    void UpdatePanoramaLocked();

    // Resolution steps.
    int IncreaseResolution(bool remoteRequest);
    int DecreaseResolution(bool remoteRequest);
    int ChangeResolution(bool up, bool remoteRequest);

    // 1. Engines, held for the facade's lifetime.
    GIPSVoiceEngine* m_voiceEngine = nullptr;
    GIPSVideoEngine* m_videoEngine = nullptr;
    GIPSVEBase* m_veBase = nullptr;
    GIPSViEBase* m_vieBase = nullptr;
    // 2. RTP port range.
    uint16_t m_minPort = 50000;
    uint16_t m_maxPort = 50100;
    uint16_t m_nextPort = 50000;
    bool m_portRotation = true;
    // 3. Call legs in creation order.
    quorvant::avcore::CMediaLegList m_legs;
    // 4. Configured local address; empty when none.
    quorvant::util::SocketAddressPtr m_localAddress;
    // 5. Engine trace files, set by the first log-level change.
    std::shared_ptr<const std::string> m_traceFile;
    std::shared_ptr<const std::string> m_encryptedTraceFile;
    // 6. Guards m_conference and the walk of IsActiveCalls.
    std::mutex m_lock;
    // 7. Conference members in joining order.
    quorvant::avcore::CMediaLegList m_conference;
    // 8.
    quorvant::avcore::AVQuality m_audioQuality = quorvant::avcore::AV_QUALITY_HIGH;
    // 9. Owned.
    std::unique_ptr<quorvant::avcore::CAudioQuality> m_echoControl;
    // 10, 11.
    quorvant::avcore::AVQuality m_videoQuality = quorvant::avcore::AV_QUALITY_LOW;
    VideoLayout m_videoLayout = VIDEO_LAYOUT_PIP;
    // 12. Ports given back, ascending, no duplicates, never 0.
    std::list<uint16_t> m_unusedPorts;
    // 13.
    int32_t m_statisticsUsers = 0;
    // 14.
    bool m_audioOrderSet = false;
    bool m_videoOrderSet = false;
    quorvant::avcore::PayloadOrder m_audioOrder;
    quorvant::avcore::PayloadOrder m_videoOrder;
    // 15. Borrowed.
    AVCCallback* m_callback = nullptr;
    // 16.
    bool m_conferenceMute = false;
    // The legs made while the conference is muted, which their users have not muted or unmuted
    // since: they were muted for the conference and go with it when it is unmuted.
    std::set<std::string> m_mutedWithConference;
    // 17.
    std::shared_ptr<quorvant::avcore::CRecordCallFile> m_recording;
    // 18.
    double m_volumeAmplification = 6.0;
    // The page's last volume of each direction and the engine level it became: volumes 99 and 100
    // share level 0, so the level alone cannot tell which the page set.
    struct PageVolume {
        int volume = 0;
        unsigned level = 0;
    };
    std::optional<PageVolume> m_inputVolume;
    std::optional<PageVolume> m_outputVolume;
    // The page volume for an engine level: the one the page set while the level is still its own.
    static int ReadVolume(const std::optional<PageVolume>& set, unsigned level);
    // 19.
    bool m_useStun = false;
    std::string m_stunHost;
    int m_stunPort = 3478;
    std::unique_ptr<IceHelper> m_iceHelper;
    // 20.
    std::shared_ptr<const std::string> m_iceLogFile;
    // 21. The link to this facade's deferred NAT-type queries.
    std::shared_ptr<quorvant::avcore::NATTypeBackground> m_natBackground;
    // 22. Performance options.
    std::string m_minResolution = "QVGA";
    // Read on the performance-monitor thread.
    std::atomic<int> m_maxCpuLoad{85};
    int m_cpuControlPeriod = 25000;
};
