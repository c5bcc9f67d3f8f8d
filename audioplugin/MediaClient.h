// One media leg of the audio-only plug-in: an RTP channel with its first peer, an output device, an
// input device while the leg is activated, a local sound player and a processor thread that moves
// audio between them every 20 ms. The static members hold what is process-wide: the media layer's
// start and stop, the local media address, the port range, the log level, device lists, the version.
//
// Every member but processor() is called on the host's thread. The client lock ("MediaClient")
// guards the input, the local sound with its position and the closed flag; its condition value is 1
// while the processor thread runs. The thread holds a reference to the client until it ends, so a
// close() that stops waiting for it leaves it everything it uses: the host must close a client
// before it releases it, or the thread never ends.
#pragma once

#include "AudioDevice.h"
#include "VMediaChannel.h"
#include "VWaveData.h"
#include "ZBData.h"
#include "ZBInetAddr.h"
#include "ZBLock.h"
#include "ZTObject.h"
#include "ZTString.h"

#include <atomic>
#include <cstdint>

class MediaClient : public ZTObject {
  public:
    // Media layer start and stop (library start and stop).
    static void init();
    static void retire();

    // A running client (one reference for the caller), or NULL with `error` set.
    static MediaClient* createClient(char const* name, char const* inputDevice, char const* outputDevice,
                                     ZTString const*& error);

    static ZTString const* setLocalIP(char const* text);
    static ZTString const* setLocalPorts(long first, long last, bool rotate);
    static bool listDevices(char const* kind, ZBMutableData& out);
    static void setLogLevel(short level);
    static char const* getVersion();

    ~MediaClient() override;
    MediaClient(MediaClient const&) = delete;
    MediaClient& operator=(MediaClient const&) = delete;
    ZTString const* classID() const override;

    void close();
    ZTString const* activateSession();
    void deactivateSession();
    void getLocalSDP(ZBMutableData& out, bool asXML, bool offerAll);
    ZTString const* setRemoteSDP(ZBData const& bytes, bool asXML);
    ZTString const* setOutVolume(short volume);
    unsigned short getOutVolume();
    ZTString const* setInpVolume(short volume);
    unsigned short getInpVolume();
    int getInpLevel();
    ZTString const* sendDTMF(ZBData const& digits);
    ZTString const* setHold(bool hold);
    ZTString const* playSoundToLocal(ZBData const* sound, int loopMs);
    ZTString const* playSoundToRemote(ZBData const* sound, int loopMs);

    void log(int level, char const* format, ...) const;
    // Milliseconds since the client was made, on a monotonic clock (wraps after 49 days; compare
    // two readings only by their signed difference).
    unsigned getCurrentMilliseconds() const;

    // The event and duration a DTMF text stands for.
    static void parseDTMF(char const* text, unsigned long length, unsigned char& event, unsigned short& ms);

    // Test seams: the channel, and a shift added to every client clock reading.
    VMediaChannel* channelForTest() const { return channel; }
    bool isActivated();
    bool hasLocalSound();
    static std::atomic<int64_t> clockShiftMs;
    // Longest wait of close() for the processor thread.
    static unsigned closeWaitSeconds;
    // While set, every processor thread stands at the start of its cycle, as one the machine starves
    // does; processorsHeldForTest counts those standing there.
    static std::atomic<bool> holdProcessorsForTest;
    static std::atomic<int> processorsHeldForTest;

    static ZTStringConst const ID;
    static ZTErrorConst const BadLocalIPError, BadLocalPortsError, BadVolumeError;
    static ZBInetAddr LocalMediaIPAddr;
    static ZBInetAddr FirstLocalIPAddr;

  private:
    explicit MediaClient(char const* name);
    static void starter(ZTObject* self);
    void processor();
    void playLocalSoundUnderLock(ZBMutableData& work);
    // Received audio to the speaker (outside the lock).
    void playReceived(ZBMutableData& work);
    // Waits for the cycle after the one that started at `cycleStart`, refilling the speaker meanwhile
    // when it runs low; answers that cycle's start.
    int64_t waitForNextCycle(int64_t cycleStart, bool replaced, ZBMutableData& work);
    int64_t clockMs() const;

    ZBLock lock;
    ZTString const* name;
    ZTString const* inputDeviceName = nullptr;
    VMediaChannel* channel = nullptr;
    AudioOut* output = nullptr;
    AudioInp* input = nullptr;
    // Written under the lock; the processor also reads them while it drains received audio unlocked.
    std::atomic<bool> closed{false};
    std::atomic<bool> outputStopped{true};
    short inputVolume = -1;
    VWaveData* localSound = nullptr;
    uint32_t localSoundPosition = 0;
    int64_t startMs;
};
