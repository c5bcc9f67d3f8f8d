// SRTP, conference, call recording and sound streams of the voice engine.
#include "TestSupport.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

using namespace kvtest;
namespace probe = kv::mediakit::probe;

namespace {

// Members are initialised in declaration order, so both engines and both ports must stay above chA
// and chB, whose initialisers use them. The ports are given crosswise, and each microphone has its
// own tone: 700 Hz heard at b can only have come from a, 1100 Hz heard at a only from b.
struct Pair {
    Engine a{"tone:700:8000"};
    Engine b{"tone:1100:8000"};
    int portA = freePortPair();
    int portB = freePortPair();
    int chA = a.call(portA, portB);
    int chB = b.call(portB, portA);
};

// The two ends must be given the keys crosswise, one end's sendKey being the other's recvKey.
// ASSERT_EQ needs a void function and leaves only this helper when it fails, so the test body runs
// on after that.
void enableSrtp(Engine& e, int ch, const unsigned char* sendKey, const unsigned char* recvKey, int tag,
                bool rtcp) {
    auto enc = e.get<GIPSVEEncryption>();
    ASSERT_EQ(enc->GIPSVE_EnableSRTPSend(ch, 1, 30, 3, 20, tag, 3, sendKey, rtcp), 0);
    ASSERT_EQ(enc->GIPSVE_EnableSRTPReceive(ch, 1, 30, 3, 20, tag, 3, recvKey, rtcp), 0);
}

// Builds a mono 16-bit PCM WAV in memory, a 44-byte header and then two bytes a sample. With 8000
// Hz and 200 ms, n is 1600 and the image is 3244 bytes.
std::vector<uint8_t> toneWav(int rate, int ms, double hz) {
    const int n = rate * ms / 1000;
    std::vector<uint8_t> w(44 + 2 * size_t(n));
    // WAV numbers are little-endian; shifting the bytes out gives that order on any host.
    auto put32 = [&](size_t o, uint32_t v) {
        for (int i = 0; i < 4; ++i) w[o + size_t(i)] = uint8_t(v >> (8 * i));
    };
    std::memcpy(w.data(), "RIFF", 4);
    // The RIFF size leaves out its own tag and length field, so an image of 3244 bytes states
    // 3236.
    put32(4, uint32_t(w.size() - 8));
    std::memcpy(w.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    // Two 16-bit fields in one write: format 1 (PCM) in the low half, one channel in the high
    // half. Offset 32 is filled the same way with 2 bytes a frame and 16 bits a sample.
    put32(20, 1 | (1 << 16));
    put32(24, uint32_t(rate));
    put32(28, uint32_t(rate * 2));
    put32(32, 2 | (16 << 16));
    std::memcpy(w.data() + 36, "data", 4);
    put32(40, uint32_t(2 * n));
    for (int i = 0; i < n; ++i) {
        // The peak of 9000 stays well inside the int16_t range, so the sine is not clipped and
        // holds no other tones.
        const int16_t s = int16_t(9000 * std::sin(2 * M_PI * hz * i / rate));
        w[44 + 2 * size_t(i)] = uint8_t(s);
        w[45 + 2 * size_t(i)] = uint8_t(uint16_t(s) >> 8);
    }
    return w;
}

// Serves a WAV image, again on each Rewind until `passes` are used up.
class WavStream : public InStream {
  public:
    // The first pass needs no Rewind, so only passes - 1 are left to grant: with 3 passes two
    // Rewinds succeed and the third returns -1.
    WavStream(std::vector<uint8_t> bytes, int passes) : bytes_(std::move(bytes)), passesLeft_(passes - 1) {}
    int Read(void* buf, int len) override {
        reads++;
        // The last Read of a pass may be short, and the ones after it return 0 until a Rewind puts
        // pos_ back to the start.
        const size_t n = std::min(size_t(len), bytes_.size() - pos_);
        std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += n;
        return int(n);
    }
    int Rewind() override {
        if (passesLeft_ <= 0) return -1;
        --passesLeft_;
        pos_ = 0;
        rewinds++;
        return 0;
    }
    // Atomic because the tests look at them while the engine may be reading on another thread.
    std::atomic<int> reads{0}, rewinds{0};

  private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
    int passesLeft_;
};

// Collects what the engine writes. The mutex covers bytes, which the tests read while a recording
// may still be growing it; writes is atomic and can be read without the lock.
class Recorder : public OutStream {
  public:
    bool Write(const void* buf, int len) override {
        std::lock_guard<std::mutex> lock(m);
        const auto* p = static_cast<const uint8_t*>(buf);
        bytes.insert(bytes.end(), p, p + len);
        writes++;
        return true;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(m);
        return bytes.size();
    }
    std::mutex m;
    std::vector<uint8_t> bytes;
    std::atomic<int> writes{0};
};

// Both keys are 30 bytes, the length enableSrtp passes with them. They must differ, or the test
// with mismatched keys would have nothing to refuse.
const unsigned char kKey1[30] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F,
                                 0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39, 0x0E, 0xC6, 0x75, 0xAD,
                                 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};
const unsigned char kKey2[30] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05,
                                 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

}  // namespace

// The parameters are the tag length and whether RTCP is protected too; two values of each make
// four runs.
class SrtpCall : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(SrtpCall, MatchingKeysCarryTheToneAndReports) {
    const auto [tag, rtcp] = GetParam();
    Pair p;
    enableSrtp(p.a, p.chA, kKey1, kKey2, tag, rtcp);
    enableSrtp(p.b, p.chB, kKey2, kKey1, tag, rtcp);
    p.a.start(p.chA);
    p.b.start(p.chB);
    auto rtcpB = p.b.get<GIPSVERTP_RTCP>();
    // All three conditions must hold in one poll: the tone in each direction, and a CNAME at B,
    // which shows that a report from A got through. The name is cleared for every poll, so an
    // empty one means that none has come yet.
    EXPECT_TRUE(waitUntil([&] {
        char name[256] = {};
        rtcpB->GIPSVE_GetRemoteRTCP_CNAME(p.chB, name);
        return probe::toneLevel(p.b.engine, p.chB, 700) > 1000 &&
               probe::toneLevel(p.a.engine, p.chA, 1100) > 1000 && name[0] != 0;
    }));
    probe::Counters c{};
    probe::counters(p.b.engine, p.chB, c);
    EXPECT_EQ(c.srtpFailures, 0u);
    EXPECT_EQ(c.srtcpFailures, 0u);
}

INSTANTIATE_TEST_SUITE_P(TagsAndRtcp, SrtpCall,
                         ::testing::Combine(::testing::Values(4, 10), ::testing::Values(false, true)));

TEST(SrtpCallErrors, MismatchedKeysAreCountedAndSilent) {
    Pair p;
    enableSrtp(p.a, p.chA, kKey1, kKey2, 10, false);
    enableSrtp(p.b, p.chB, kKey2, kKey2, 10, false);  // expects kKey1 from A, gets it wrong
    p.a.start(p.chA);
    p.b.start(p.chB);
    probe::Counters c{};
    // Waiting for refused packets first gives the next two checks their meaning. Without it, no
    // packets and no tone could just mean that nothing had reached B yet.
    ASSERT_TRUE(waitUntil([&] {
        probe::counters(p.b.engine, p.chB, c);
        return c.srtpFailures > 20;
    }));
    EXPECT_EQ(c.rtpReceived, 0u);
    EXPECT_LT(probe::toneLevel(p.b.engine, p.chB, 700), 10.0);
    // The other direction is fine.
    EXPECT_TRUE(waitUntil([&] { return probe::toneLevel(p.a.engine, p.chA, 1100) > 1000; }));
}

// A key given again, after its direction was switched off or not (a new description names the key
// in force), keeps its context (RFC 3711 3.2.1): packets taken before are replays still. A
// fresh context would take them again, and a sender's would start its rollover counter over,
// encrypting again with the keystream it had used.
TEST(SrtpCallKeys, TheKeyInForceGivenAgainKeepsItsContext) {
    Engine a{"tone:700:8000"};
    Engine b{"tone:1100:8000"};
    // A's packets reach B through a socket of the test's, which keeps them.
    const int tap = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tap, 0);
    // The port is left at 0 so that the system picks a free one; getsockname reads it back, and
    // A's call is then pointed at it.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tap, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t atLength = sizeof at;
    ASSERT_EQ(::getsockname(tap, reinterpret_cast<sockaddr*>(&at), &atLength), 0);
    // A recv that gets nothing gives up after 200 ms, so the limit on tries in pass can end the
    // loop when A sends nothing.
    const timeval wait{0, 200000};
    ::setsockopt(tap, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const int portA = freePortPair(), portB = freePortPair();
    // Only the direction from A to B goes through the tap; B still sends straight to portA.
    const int chA = a.call(portA, ntohs(at.sin_port));
    const int chB = b.call(portB, portA);
    enableSrtp(a, chA, kKey1, kKey2, 10, false);
    enableSrtp(b, chB, kKey2, kKey1, 10, false);
    a.start(chA);
    b.start(chB);
    sockaddr_in toB = at;
    toB.sin_port = htons(uint16_t(portB));
    std::vector<std::vector<uint8_t>> kept;
    // The argument is the total that kept should reach, not a number to add. Each packet is stored
    // and forwarded unchanged, so sending a kept one later is an exact replay. The tries are
    // bounded at ten for each packet asked for, so pass(30) gives up after 300.
    auto pass = [&](size_t packets) {
        for (size_t tries = 0; kept.size() < packets && tries < packets * 10; ++tries) {
            uint8_t buf[2048];
            const ssize_t n = ::recv(tap, buf, sizeof buf, 0);
            if (n <= 0) continue;
            kept.emplace_back(buf, buf + n);
            ::sendto(tap, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&toB), sizeof toB);
        }
        return kept.size() >= packets;
    };
    ASSERT_TRUE(pass(30));
    probe::Counters c{};
    // 25 of the 30 forwarded packets are enough, which leaves room for a few lost or still on
    // their way.
    ASSERT_TRUE(waitUntil([&] {
        probe::counters(b.engine, chB, c);
        return c.rtpReceived >= 25;
    })) << c.rtpReceived;
    EXPECT_EQ(c.srtpFailures, 0u);

    // The key given again, as a call leg gives it for each description it takes: switched off,
    // then on with the same key.
    auto enc = b.get<GIPSVEEncryption>();
    // The first enable follows a disable, the second comes while the direction is already on, so
    // both ways of giving the key again are covered before the replay.
    ASSERT_EQ(enc->GIPSVE_DisableSRTPReceive(chB), 0);
    ASSERT_EQ(enc->GIPSVE_EnableSRTPReceive(chB, 1, 30, 3, 20, 10, 3, kKey1, false), 0);
    ASSERT_EQ(enc->GIPSVE_EnableSRTPReceive(chB, 1, 30, 3, 20, 10, 3, kKey1, false), 0);
    // These 20 were already sent to B once. The failure count stood at 0, so refusing each of them
    // brings it to 20.
    for (size_t i = 0; i < 20; ++i)
        ::sendto(tap, kept[i].data(), kept[i].size(), 0, reinterpret_cast<sockaddr*>(&toB), sizeof toB);
    EXPECT_TRUE(waitUntil([&] {
        probe::counters(b.engine, chB, c);
        return c.srtpFailures >= 20;
    })) << "replays refused: "
        << c.srtpFailures << " of 20";
    // And A's new packets go on being taken.
    const uint64_t before = c.rtpReceived;
    // Asks for 20 packets beyond those kept so far; 15 of them have to be counted by B below.
    ASSERT_TRUE(pass(kept.size() + 20));
    EXPECT_TRUE(waitUntil([&] {
        probe::counters(b.engine, chB, c);
        return c.rtpReceived >= before + 15;
    })) << c.rtpReceived - before;
    // Still exactly 20: a new packet refused after the key was given again would make it 21 or
    // more.
    EXPECT_EQ(c.srtpFailures, 20u);
    ::close(tap);
}

TEST(SrtpCallErrors, KeyRecordsTheKitDoesNotSupportAreRefused) {
    Engine e;
    const int ch = e.base->GIPSVE_CreateChannel();
    auto enc = e.get<GIPSVEEncryption>();
    struct Case {
        int cipher, cipherLen, auth, authLen, tag, level;
    };
    // Each case changes one field of the accepted record {1, 30, 3, 20, 10, 3}: the cipher, its
    // key length, the tag length, the authentication and the level. A refusal can therefore be put
    // down to that field alone.
    for (const Case& k : {Case{2, 30, 3, 20, 10, 3}, Case{1, 16, 3, 20, 10, 3}, Case{1, 30, 3, 20, 8, 3},
                          Case{1, 30, 1, 20, 10, 3}, Case{1, 30, 3, 20, 10, 7}}) {
        EXPECT_EQ(enc->GIPSVE_EnableSRTPSend(ch, k.cipher, k.cipherLen, k.auth, k.authLen, k.tag, k.level,
                                             kKey1, false),
                  -1);
        // Read right after the refused call, before another call on this engine can set a
        // different error.
        EXPECT_EQ(e.base->GIPSVE_LastError(), VE_SRTP_ERROR);
    }
    // The record itself is valid here, so it is the null key that is refused. Switching off a
    // direction that was never on still succeeds.
    EXPECT_EQ(enc->GIPSVE_EnableSRTPSend(ch, 1, 30, 3, 20, 10, 3, nullptr, false), -1);
    EXPECT_EQ(enc->GIPSVE_DisableSRTPSend(ch), 0);
}

TEST(Conference, MembersHearEachOtherThroughTheMixer) {
    Engine hub{"silence"};
    Engine b{"tone:700:8000"};
    Engine c{"tone:1100:8000"};
    // The hub has a channel and a port pair for each member: h1 talks to b, h2 to c. B and C have
    // no direct path, so either can hear the other only through the hub.
    const int ph1 = freePortPair(), ph2 = freePortPair(), pb = freePortPair(), pc = freePortPair();
    const int h1 = hub.call(ph1, pb), h2 = hub.call(ph2, pc);
    const int chB = b.call(pb, ph1), chC = c.call(pc, ph2);
    for (auto [e, ch] : {std::pair{&hub, h1}, {&hub, h2}, {&b, chB}, {&c, chC}}) e->start(ch);
    // Not yet in conference: B hears only the hub's silence.
    ASSERT_TRUE(waitUntil([&] { return probe::toneLevel(hub.engine, h1, 700) > 1000; }));
    // Checked once B's tone has reached the hub, so media is already flowing when C's tone is
    // found missing at B.
    EXPECT_LT(probe::toneLevel(b.engine, chB, 1100), 100.0);
    ASSERT_EQ(hub.base->GIPSVE_SetConferenceStatus(h1, true, true, true), 0);
    ASSERT_EQ(hub.base->GIPSVE_SetConferenceStatus(h2, true, true, true), 0);
    // Each tone now crosses two links: C's 1100 Hz comes in on h2 and goes out to B on h1, and B's
    // 700 Hz goes the other way.
    EXPECT_TRUE(waitUntil([&] {
        return probe::toneLevel(b.engine, chB, 1100) > 500 && probe::toneLevel(c.engine, chC, 700) > 500;
    }));
    // Panning a member hard left halves it in the mono mix, scaling 0 silences it.
    auto vol = hub.get<GIPSVEVolumeControl>();
    // Only h2 is scaled, so in the hub's own playout (channel -1) C's 1100 Hz must vanish while
    // B's 700 Hz stays.
    ASSERT_EQ(vol->GIPSVE_SetChannelOutputVolumeScaling(h2, 0.0f), 0);
    EXPECT_TRUE(waitUntil([&] {
        return probe::toneLevel(hub.engine, -1, 1100) < 50 && probe::toneLevel(hub.engine, -1, 700) > 1000;
    }));
}

TEST(InputMute, AMutedChannelKeepsSendingSilenceUntilUnmuted) {
    Pair p;
    p.a.start(p.chA);
    p.b.start(p.chB);
    auto vol = p.a.get<GIPSVEVolumeControl>();
    ASSERT_TRUE(waitUntil([&] { return probe::toneLevel(p.b.engine, p.chB, 700, 100) > 1000; }));
    ASSERT_EQ(vol->GIPSVE_SetInputMute(p.chA, true), 0);
    EXPECT_TRUE(waitUntil([&] { return probe::toneLevel(p.b.engine, p.chB, 700, 100) < 20; }));
    // Still sending: packets go on arriving, only without the microphone in them.
    probe::Counters before{}, now{};
    // Counted from the moment the tone has gone. Ten more packets must arrive, and the level is
    // checked again after them, so the silence cannot come from a stream that stopped.
    probe::counters(p.b.engine, p.chB, before);
    EXPECT_TRUE(waitUntil([&] {
        probe::counters(p.b.engine, p.chB, now);
        return now.rtpReceived >= before.rtpReceived + 10;
    }));
    EXPECT_LT(probe::toneLevel(p.b.engine, p.chB, 700, 100), 20.0);
    ASSERT_EQ(vol->GIPSVE_SetInputMute(p.chA, false), 0);
    EXPECT_TRUE(waitUntil([&] { return probe::toneLevel(p.b.engine, p.chB, 700, 100) > 1000; }));
}

TEST(FileStreams, SoundPlayedAsMicrophoneReachesThePeerAndEndsAfterItsPasses) {
    Pair p;
    // Three passes of 200 ms make 600 ms of sound, at 1500 Hz to tell it from both microphones.
    WavStream stream(toneWav(8000, 200, 1500), 3);
    p.a.start(p.chA);
    p.b.start(p.chB);
    auto file = p.a.get<GIPSVEFile>();
    ASSERT_EQ(file->GIPSVE_StartPlayingFileAsMicrophone(p.chA, &stream, false, FILE_WAV, 1.0f), 0);
    EXPECT_EQ(file->GIPSVE_IsPlayingFileAsMicrophone(p.chA), 1);
    // The 700 Hz level has to drop as well: the sound takes the microphone's place and is not
    // mixed with it.
    EXPECT_TRUE(waitUntil([&] {
        return probe::toneLevel(p.b.engine, p.chB, 1500, 100) > 1000 &&
               probe::toneLevel(p.b.engine, p.chB, 700, 100) < 200;
    }));
    ASSERT_TRUE(waitUntil([&] { return file->GIPSVE_IsPlayingFileAsMicrophone(p.chA) == 0; }));
    // Three passes need two granted rewinds. The third request is refused and not counted, and
    // that ends the playing.
    EXPECT_EQ(stream.rewinds.load(), 2);
    // After the sound the microphone is back.
    EXPECT_TRUE(waitUntil([&] { return probe::toneLevel(p.b.engine, p.chB, 700, 100) > 1000; }));
    EXPECT_EQ(file->GIPSVE_StartPlayingFileAsMicrophone(99, &stream, false, FILE_WAV, 1.0f), -1);
}

TEST(FileStreams, LocalSoundIsMixedIntoThePlayout) {
    Engine e{"silence"};
    const int ch = e.base->GIPSVE_CreateChannel();
    // 100 passes of 300 ms are 30 s of sound, so the tone goes away below because of the stop and
    // not because the stream ran out.
    WavStream stream(toneWav(16000, 300, 900), 100);
    auto file = e.get<GIPSVEFile>();
    ASSERT_EQ(file->GIPSVE_StartPlayingFileLocally(ch, &stream, FILE_WAV, 1.0f, 0, 0), 0);
    // A channel that is already playing a local file refuses a second start.
    EXPECT_EQ(file->GIPSVE_StartPlayingFileLocally(ch, &stream, FILE_WAV, 1.0f, 0, 0), -1);
    EXPECT_TRUE(waitUntil([&] { return probe::toneLevel(e.engine, -1, 900, 100) > 1000; }));
    ASSERT_EQ(file->GIPSVE_StopPlayingFileLocally(ch), 0);
    EXPECT_EQ(file->GIPSVE_IsPlayingFileLocally(ch), 0);
    // Taken after the stop has returned and compared once the tone has faded from the playout,
    // which gives a late Read time to show itself.
    const int reads = stream.reads.load();
    EXPECT_TRUE(waitUntil([&] { return probe::toneLevel(e.engine, -1, 900, 100) < 10; }));
    EXPECT_EQ(stream.reads.load(), reads) << "no Read after the stop returned";
}

TEST(FileStreams, StopWaitsForAReadInFlightAndMayBeCalledFromIt) {
    Engine e{"silence"};
    const int ch = e.base->GIPSVE_CreateChannel();
    // The 20 ms sleep keeps a Read open long enough for the test to catch it. inRead is set first
    // and cleared last, so it is true for the whole of Read, including a stop made from inside it.
    struct SlowStream : InStream {
        GIPSVEFile* file = nullptr;
        int channel = 0;
        std::atomic<bool> inRead{false}, stopFromRead{false};
        std::atomic<int> reads{0};
        int Read(void* buf, int len) override {
            inRead = true;
            ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::memset(buf, 0, size_t(len));
            // This stop runs inside the very Read it would otherwise wait for; waiting here would
            // deadlock, so the engine has to let this call return.
            if (stopFromRead) file->GIPSVE_StopPlayingFileLocally(channel);
            inRead = false;
            return len;
        }
    } slow;
    auto file = e.get<GIPSVEFile>();
    slow.file = file.p;
    slow.channel = ch;
    ASSERT_EQ(file->GIPSVE_StartPlayingFileLocally(ch, &slow, FILE_PCM_16KHZ, 1.0f, 0, 0), 0);
    ASSERT_TRUE(waitUntil([&] { return slow.inRead.load(); }));
    ASSERT_EQ(file->GIPSVE_StopPlayingFileLocally(ch), 0);
    // If the stop had returned with the Read still sleeping, inRead would be true here.
    EXPECT_FALSE(slow.inRead.load());

    // Set between the stop and the next start, while no Read is running, so the first Read of the
    // new playback already makes the stop.
    slow.stopFromRead = true;
    ASSERT_EQ(file->GIPSVE_StartPlayingFileLocally(ch, &slow, FILE_PCM_16KHZ, 1.0f, 0, 0), 0);
    EXPECT_TRUE(waitUntil([&] { return file->GIPSVE_IsPlayingFileLocally(ch) == 0; }));
}

TEST(Recording, CallIsRecordedAfterAHeaderAreaAndStopsWhenToldTo) {
    Pair p;
    p.a.start(p.chA);
    p.b.start(p.chB);
    Recorder rec;
    GIPS_CodecInst l16{};
    std::strcpy(l16.plname, "L16");
    l16.plfreq = 16000;
    l16.channels = 1;
    l16.rate = 32000;
    auto file = p.a.get<GIPSVEFile>();
    ASSERT_EQ(file->GIPSVE_StartRecordingCall(&rec, &l16), 0);
    EXPECT_EQ(file->GIPSVE_StartRecordingCall(&rec, &l16), -1);
    // 32000 bytes after the 44 of the header area are 16000 samples, one second at 16 kHz. The
    // tail of 8000 samples taken below relies on at least that much being there.
    ASSERT_TRUE(waitUntil([&] { return rec.size() > 44 + 32000; }));
    ASSERT_EQ(file->GIPSVE_StopRecordingCall(), 0);
    const int writes = rec.writes.load();
    std::vector<int16_t> samples;
    {
        // The first 44 bytes are left zero for a header to be written later. Samples follow low
        // byte first, so 0x34 0x12 becomes 0x1234, and the test on i + 1 drops an odd last byte.
        std::lock_guard<std::mutex> lock(rec.m);
        EXPECT_TRUE(std::all_of(rec.bytes.begin(), rec.bytes.begin() + 44, [](uint8_t b) { return b == 0; }));
        for (size_t i = 44; i + 1 < rec.bytes.size(); i += 2)
            samples.push_back(int16_t(rec.bytes[i] | (rec.bytes[i + 1] << 8)));
    }
    // Both sides are in it: our 700 Hz microphone and the peer's 1100 Hz.
    std::vector<int16_t> tail(samples.end() - 8000, samples.end());
    // Only the last half second is measured, so the start of the call, when the peer's tone may
    // not have arrived yet, does not count.
    EXPECT_GT(probe::toneLevel(tail, 700, 16000), 1000);
    EXPECT_GT(probe::toneLevel(tail, 1100, 16000), 1000);
    EXPECT_TRUE(waitUntil([&] { return probe::toneLevel(p.a.engine, p.chA, 1100, 50) > 0; }));
    // The call is still running here, so an unchanged count shows that the stop ended the writing,
    // not the end of the audio.
    EXPECT_EQ(rec.writes.load(), writes);

    GIPS_CodecInst opus{};
    std::strcpy(opus.plname, "opus");
    opus.plfreq = 48000;
    // No recording is running any more, so this refusal is about the codec and not about a second
    // start.
    EXPECT_EQ(file->GIPSVE_StartRecordingCall(&rec, &opus), -1);
}
