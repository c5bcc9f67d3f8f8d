// The media channel with its processor thread on loopback: audio between two channels, datagrams
// the parser must refuse, sounds played to a peer, the keep-alive, the recorder across the clock's
// restart, and the peer operations' errors.
#include "support/ChannelSupport.h"

#include "VLog.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <mutex>

namespace {

using namespace chantest;

// The peer socket's packets for up to `ms`, stopping early once `count` came.
std::vector<RTPHeader> packetsAt(PeerSocket& peer, unsigned count, int ms) {
    std::vector<RTPHeader> got;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < count) {
        int const left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0) break;
        auto const d = peer.receive(left);
        RTPHeader h;
        if (!d.empty() && readRTP(d, h)) got.push_back(h);
    }
    return got;
}

// Steps the held clock through the sound the channel plays, slot by slot, the clock jumping
// `stallMs` on after `slotsBefore` slots as a starved processor sees it, until the sound ended.
void stepThroughTheSound(HeldClock& clock, VMediaChannel* channel, int slotsBefore, unsigned stallMs) {
    auto const stopped = [&] { return !channel->isPlaying(); };
    ASSERT_TRUE(clock.settle(channel, 60, stopped));
    for (int slot = 0; slot < slotsBefore; ++slot) ASSERT_TRUE(clock.step(channel, 60, stopped)) << slot;
    clock.advance(stallMs);
    for (int slot = 0; slot < 100 && channel->isPlaying(); ++slot)
        ASSERT_TRUE(clock.step(channel, 60, stopped)) << slot;
    ASSERT_FALSE(channel->isPlaying());
}

std::vector<int16_t> decodeULaw(std::vector<unsigned char> const& payload) {
    ZTWaveDescr const linear{16, 1, 8000};
    std::vector<unsigned char> pcm(payload.size() * 2);
    unsigned long room = pcm.size();
    ZTG711UDecode(payload.data(), payload.size(), pcm.data(), room, 8000, linear);
    return samplesOf(pcm.data(), pcm.size() - room);
}

TEST(MediaChannelCall, ToneGoesBothWaysBetweenTwoChannels) {
    Channel a, b;
    ASSERT_TRUE(a.channel && b.channel);
    a.pointAt(b.port(), "0 101", "a=rtpmap:101 telephone-event/8000\r\n");
    b.pointAt(a.port(), "0 101", "a=rtpmap:101 telephone-event/8000\r\n");
    a->startRecording();
    b->startRecording();
    std::thread toB([&] { feedRealTime(a.channel, tone(1000, 1200)); });
    std::thread toA([&] { feedRealTime(b.channel, tone(600, 1200)); });
    // a's level is read while b's tone comes: once nothing comes it falls to 0.
    int levelAtA = 0;
    auto const whole = [&](std::vector<int16_t> const& all) {
        levelAtA = std::max(levelAtA, a->getInputLevel(0));
        return all.size() >= 1200 * 8u;
    };
    auto const atB = collectRecordedUntil(b.channel, whole);
    auto const atA = collectRecordedUntil(a.channel, whole);
    toB.join();
    toA.join();
    ASSERT_GE(atB.size(), 8000u);
    ASSERT_GE(atA.size(), 8000u);
    // Most of each recording is the other side's tone.
    auto const loudB = loudPart(atB), loudA = loudPart(atA);
    EXPECT_GE(loudB.size(), 4800u);
    EXPECT_GE(loudA.size(), 4800u);
    EXPECT_GT(toneShare(loudB, 1000), 0.8);
    EXPECT_GT(toneShare(loudA, 600), 0.8);
    EXPECT_LT(toneShare(loudB, 600), 0.05);
    EXPECT_GT(levelAtA, 0);
}

// b's tone is heard at a until b stops sending, held by a, or goes with its channel: a's level then
// falls to 0 within a fraction of a second, as the audio/video plug-in's does, rather than stay at
// what the last packet left.
TEST(MediaChannelCall, InputLevelFallsToZeroWhenNothingMoreComes) {
    for (bool const peerGoes : {false, true}) {
        SCOPED_TRACE(peerGoes ? "b's channel goes" : "a holds b");
        Channel a;
        auto b = std::make_unique<Channel>();
        ASSERT_TRUE(a.channel && b->channel);
        a.pointAt(b->port(), "0");
        b->pointAt(a.port(), "0");
        std::atomic<bool> feeding{true};
        std::thread microphone([&, channel = b->channel] {
            auto const slice = tone(1000, 20);
            auto next = std::chrono::steady_clock::now();
            while (feeding) {
                channel->sendLocalStream(reinterpret_cast<char const*>(slice.data()), slice.size());
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
        });
        EXPECT_TRUE(waitUntil([&] { return a->getInputLevel(0) > 0; }, 10000)) << "b's tone never heard";
        if (peerGoes) {
            feeding = false;
            microphone.join();
            b.reset();
        } else {
            // The descriptions a's hold makes: b takes a's, which only sends, and sends no more.
            EXPECT_TRUE(a->setPeerLocalHold(0, true));
            b->pointAt(a.port(), "0", "a=sendonly\r\n");
        }
        EXPECT_TRUE(waitUntil([&] { return a->getInputLevel(0) == 0; }, 10000))
            << "level " << a->getInputLevel(0) << " with nothing heard";
        // Nothing came for a while: a's thread has taken all there was, and nothing more comes.
        uint32_t const received = a.received();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(a.received(), received) << "b still sends";
        EXPECT_EQ(a->getInputLevel(0), 0);
        if (!peerGoes) {
            feeding = false;
            microphone.join();
        }
    }
}

TEST(MediaChannelCall, DigitsReachTheOwner) {
    Owner owner;
    Channel a, b(&owner);
    ASSERT_TRUE(a.channel && b.channel);
    a.pointAt(b.port(), "0 101", "a=rtpmap:101 telephone-event/8000\r\n");
    b.pointAt(a.port(), "0 101", "a=rtpmap:101 telephone-event/8000\r\n");
    a->enqueueDTMF(0, 9, 160);
    ASSERT_TRUE(waitUntil([&] { return owner.digits.load() == 1; }));
    EXPECT_EQ(owner.lastCode.load(), 9);
    EXPECT_GE(owner.lastDuration.load(), 140u);
    EXPECT_LE(owner.lastDuration.load(), 200u);
}

// An owner that, told anything, asks the channel something from a thread of its own and waits a
// bounded time for the answer, as an owner handing its work to its own thread does. Told under the
// channel's lock, it would wait in vain.
struct AskingOwner : Owner {
    ~AskingOwner() override {
        for (auto& t : late) t.join();
    }
    void ask() {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::thread asker([this, answered] {
            (void)channel.load()->isPlaying();
            *answered = true;
        });
        if (waitUntil([&] { return answered->load(); }, 3000)) {
            asker.join();
            ++answers;
        } else {
            ++unanswered;
            std::lock_guard<std::mutex> g(lateLock);
            late.push_back(std::move(asker));  // it gets its answer once the callback returned
        }
    }
    void playingFinished(int n) override {
        Owner::playingFinished(n);
        ask();
    }
    void dtmfReceived(int code, unsigned durationMs, unsigned peerId) override {
        Owner::dtmfReceived(code, durationMs, peerId);
        ask();
    }
    std::atomic<VMediaChannel*> channel{nullptr};
    std::atomic<int> answers{0}, unanswered{0};
    std::mutex lateLock;
    std::vector<std::thread> late;
};

TEST(MediaChannelOwner, TheOwnerMayCallTheChannelWhileItIsTold) {
    AskingOwner owner;
    Channel a, b(&owner);
    ASSERT_TRUE(a.channel && b.channel);
    owner.channel = b.channel;
    a.pointAt(b.port(), "0 101", "a=rtpmap:101 telephone-event/8000\r\n");
    b.pointAt(a.port(), "0 101", "a=rtpmap:101 telephone-event/8000\r\n");
    a->enqueueDTMF(0, 4, 100);
    auto const file = wavFile(tone(1000, 300));
    ZBData bytes(file.data(), file.size(), doCopy);
    ASSERT_EQ(b->playWave(&bytes, 0, 0), nullptr);
    ASSERT_TRUE(waitUntil([&] { return owner.digits.load() == 1 && owner.finished.load() == 1; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return owner.answers.load() + owner.unanswered.load() == 2; }, 10000));
    EXPECT_EQ(owner.unanswered.load(), 0);
    EXPECT_EQ(owner.lastCode.load(), 4);
}

// Datagrams handed to a channel that has no thread, as the fuzzer does.
struct BareChannel {
    BareChannel() : held(new VMediaChannel), channel(*held.get()) {
        startChannels();
        EXPECT_EQ(channel.createPeer(0, nullptr), nullptr);
        Ref<VSDP> sdp(parseSDP(offer(port, "0")));
        EXPECT_EQ(channel.processPeerRemoteSDP(sdp.get(), 0, true), nullptr);
        from.address.setIPv4(0x7F000001);
        from.port = port;
    }
    unsigned received() { return channel.peerForTest(0)->getPacketsReceived(); }
    unsigned short const port = 4000;
    Ref<VMediaChannel> held;
    VMediaChannel& channel;
    ZBInetPair from;
};

TEST(MediaChannelParsing, LengthsTheParserTakesAndRefuses) {
    struct Row {
        char const* what;
        size_t length;
        unsigned char first;  // version, padding, extension, CSRC count
        bool taken;
    } const rows[] = {
        {"eleven bytes", 11, 0x80, false},
        {"fixed header and 160 bytes", 172, 0x80, true},
        {"fifteen CSRCs and 160 bytes", 12 + 60 + 160, 0x8F, true},
        {"fifteen CSRCs announced, one byte short of them", 12 + 59, 0x8F, false},
        {"the longest datagram taken", 1024, 0x80, true},
        {"a datagram the receive cut", 1025, 0x80, false},
    };
    BareChannel bare;
    uint16_t sequence = 1;
    for (Row const& row : rows) {
        std::vector<unsigned char> d(std::max<size_t>(row.length, 12), 0xFF);
        d[0] = row.first;
        d[1] = 0;
        d[2] = static_cast<unsigned char>(sequence >> 8);
        d[3] = static_cast<unsigned char>(sequence);
        for (size_t i = 4; i < 12 && i < d.size(); ++i) d[i] = static_cast<unsigned char>(i);
        ++sequence;
        unsigned const before = bare.received();
        bare.channel.receiveRTP(d.data(), row.length, bare.from);
        EXPECT_EQ(bare.received() - before, row.taken ? 1u : 0u) << row.what;
    }
    // From an address no peer has: dropped.
    ZBInetPair stranger = bare.from;
    stranger.port = 4002;
    std::vector<unsigned char> d(172, 0xFF);
    d[0] = 0x80;
    d[1] = 0;
    unsigned const before = bare.received();
    bare.channel.receiveRTP(d.data(), d.size(), stranger);
    EXPECT_EQ(bare.received(), before);
    // RTCP with broken lengths only logs.
    unsigned char const rtcp[][8] = {{0x81, 202, 0, 9, 1, 2, 3, 4}, {0x81, 202, 0, 0, 1, 2, 3, 4}};
    for (auto const& p : rtcp) {
        ZBInetPair control = bare.from;
        control.port = 4001;
        bare.channel.receiveRTCP(p, sizeof p, control);
        bare.channel.receiveRTCP(p, 2, control);
    }
}

TEST(MediaChannelPeers, OperationsOnPeersAndTheirErrors) {
    BareChannel bare;
    VMediaChannel& c = bare.channel;
    EXPECT_EQ(c.createPeer(0, nullptr), VMediaChannel::DuplicateMediaLegIDError);
    EXPECT_EQ(c.removePeer(0, nullptr), VMediaChannel::UnknownMediaLegIDError);
    EXPECT_EQ(c.removePeer(5, " (gone)"), VMediaChannel::UnknownMediaLegIDError);
    EXPECT_EQ(c.mutePeer(5, true), VMediaChannel::UnknownMediaLegIDError);
    EXPECT_EQ(c.processPeerRemoteSDP(nullptr, 0, true), VMediaChannel::SDPDataMissingError);
    EXPECT_EQ(c.processPeerRemoteSDP(nullptr, 3, true), VMediaChannel::PeerNotFoundError);
    ZTString const* error = nullptr;
    EXPECT_EQ(c.composePeerLocalSDP(3, false, error), nullptr);
    EXPECT_EQ(error, VMediaChannel::PeerNotFoundError);
    Ref<VSDP> local(c.composePeerLocalSDP(0, false, error));
    ASSERT_NE(local.get(), nullptr);
    EXPECT_NE(composeSDP(local.get()).find("m=audio"), std::string::npos);
    EXPECT_FALSE(c.supportsRTPDTMF(0));
    EXPECT_FALSE(c.supportsRTPDTMF(3));
    EXPECT_FALSE(c.setPeerLocalHold(3, true));
    EXPECT_TRUE(c.setPeerLocalHold(0, true));
    EXPECT_FALSE(c.setPeerLocalHold(0, true));
    EXPECT_EQ(c.getPacketTime(), 20u);
    for (unsigned id = 1; id < 1000; ++id) ASSERT_EQ(c.createPeer(id, nullptr), nullptr) << id;
    EXPECT_EQ(c.createPeer(1000, nullptr), VMediaChannel::TooManyMediaLegsError);
    EXPECT_EQ(c.removePeer(999, nullptr), nullptr);
    EXPECT_FALSE(c.hasPeer(999));
    EXPECT_EQ(c.createPeer(1000, nullptr), nullptr);
}

TEST(MediaChannelStream, OverrunWhenTheRingIsFull) {
    BareChannel bare;  // no thread reads the ring
    std::vector<char> second(320);
    int stored = 0;
    while (bare.channel.sendLocalStream(second.data(), second.size()) == nullptr) ++stored;
    EXPECT_EQ(stored, 15999 / 320);
    EXPECT_EQ(bare.channel.sendLocalStream(second.data(), second.size()),
              VMediaChannel::MediaChannelOverrunError);
    bare.channel.setLocalMute(true);  // a muted stream takes and drops
    EXPECT_EQ(bare.channel.sendLocalStream(second.data(), second.size()), nullptr);
}

TEST(MediaChannelSending, MutedStreamSendsOneSilencePacketEvery200ms) {
    PeerSocket peer;
    HeldClock clock;
    Channel a;
    ASSERT_TRUE(a.channel);
    a->setLocalMute(true);
    a.pointAt(peer.port, "0");
    // Muted, the sender's timer follows the clock to the slot it stands in.
    for (int slot = 0; slot < 45; ++slot)
        ASSERT_TRUE(clock.step(a.channel, -20, [] { return false; })) << slot;
    auto const got = packetsAt(peer, 5, 3000);
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(uint32_t(got[i].timestamp - got[i - 1].timestamp), 1600u) << i;
        EXPECT_EQ(uint16_t(got[i].sequence - got[i - 1].sequence), 1u);
        ASSERT_EQ(got[i].payload.size(), 160u);
        EXPECT_EQ(got[i].payload[0], 0xFF);  // mu-law silence
    }
}

// A sender's timer that fell far behind the clock (a microphone slower than this machine, a backlog
// sent late) and then stands still while nothing comes: the packet after the pause is stamped the
// time that passed after the one before it, never more. Moved to the clock at once, the stream
// would jump ahead of its own audio by all the timer was behind, and the peer would hold that as
// delay.
TEST(MediaChannelSending, ATimerFarBehindMovesOnByNoMoreThanTheTimeThatPassed) {
    for (unsigned pauseMs : {100u, 150u, 300u}) {
        SCOPED_TRACE("a pause of " + std::to_string(pauseMs) + " ms");
        PeerSocket peer;
        HeldClock clock;
        Channel a;
        ASSERT_TRUE(a.channel);
        a.pointAt(peer.port, "0");
        std::vector<unsigned char> const slice(320, 0x10);
        // One packet at the clock (whatever keep-alive went before it), then the clock 950 ms on
        // with nothing to send: the timer stands still, and the next packet goes out that far behind.
        // The first packet after the pause is judged, whether the audio or a keep-alive before it.
        auto const sendOne = [&](bool drain) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few of the processor's cycles
            while (drain && !peer.receive(0).empty()) {
            }
            EXPECT_EQ(a->sendLocalStream(reinterpret_cast<char const*>(slice.data()), slice.size()), nullptr);
            auto const got = packetsAt(peer, 1, 3000);
            return got.empty() ? RTPHeader{} : got.front();
        };
        sendOne(true);
        clock.advance(950);
        RTPHeader const before = sendOne(true);
        clock.advance(pauseMs);
        RTPHeader const after = sendOne(false);
        auto const stampedMs = uint32_t(after.timestamp - before.timestamp) / 8;
        EXPECT_EQ(uint16_t(after.sequence - before.sequence), 1u);
        EXPECT_LE(stampedMs, pauseMs + 20) << "the timestamps ran ahead of the time that passed";
        EXPECT_GE(stampedMs, 20u);
    }
}

TEST(MediaChannelSound, SoundGoesToThePeerAheadOfTheClockAndItsEndIsReported) {
    PeerSocket peer;
    Owner owner;
    Channel a(&owner);
    ASSERT_TRUE(a.channel);
    a.pointAt(peer.port, "0");
    auto const pcm = tone(1000, 500);
    auto const file = wavFile(pcm);
    ZBData bytes(file.data(), file.size(), doCopy);
    ASSERT_EQ(a->playWave(&bytes, 0, 0), nullptr);
    std::vector<int16_t> heard;
    uint32_t lastTimestamp = 0;
    bool first = true;
    unsigned loud = 0;
    while (loud < 25) {
        auto const got = packetsAt(peer, 1, 3000);
        ASSERT_EQ(got.size(), 1u) << loud;
        unsigned const now = a->getCurrentMilliseconds();
        // Never further ahead of the clock than the preplay and one packet.
        EXPECT_LE(int(got[0].timestamp / 8 - now), 60 + 20 + 5);
        // A keep-alive that went out before the sound started is no part of it.
        bool const silent = std::all_of(got[0].payload.begin(), got[0].payload.end(),
                                        [](unsigned char c) { return c == 0xFF; });
        if (first && silent) continue;
        if (!first) {
            // A stall the sender can catch up on leaves no gap; only a longer one (a loaded machine
            // starving the processor) makes it skip ahead.
            uint32_t const step = got[0].timestamp - lastTimestamp;
            if (step != 160u) {
                EXPECT_GE(step, 8u * VMediaChannel::kMaxCatchUpMs) << loud;
            }
        }
        first = false;
        lastTimestamp = got[0].timestamp;
        auto const s = decodeULaw(got[0].payload);
        if (toneShare(s, 1000) > 0.5) {
            ++loud;
            heard.insert(heard.end(), s.begin(), s.end());
        }
    }
    EXPECT_GT(toneShare(heard, 1000), 0.9);
    ASSERT_TRUE(waitUntil([&] { return !a->isPlaying(); }));
    // The owner is told once the channel's lock is released, a moment after the sound ends.
    EXPECT_TRUE(waitUntil([&] { return owner.finished.load() == 1; }));
}

// A keep-alive after a second of nothing, then a second of tone started in the keep-alive's slot, with the
// processor starved for a while in the middle (the held clock jumps on without it): every sample of the sound
// reaches the peer once and in order, after the keep-alive and never under its timestamp.
TEST(MediaChannelSound, ASoundStaysWholeWhenTheSenderFallsBehind) {
    struct Row {
        char const* what;
        unsigned stallMs;
        bool skipsAhead;
    } const rows[] = {
        {"a stall it catches up on", 200, false},
        {"a stall too long to catch up on", 600, true},
        {"a stall past the timer's own limit", 1500, true},
    };
    auto const pcm = tone(1000, 1000);
    auto const file = wavFile(pcm);
    ZBData bytes(file.data(), file.size(), doCopy);
    ZTWaveDescr const linear{16, 1, 8000};
    std::vector<unsigned char> sound(pcm.size() / 2);
    unsigned long room = sound.size();
    ZTG711UEncode(pcm.data(), pcm.size(), sound.data(), room, 8000, linear);
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        PeerSocket peer;
        HeldClock clock;
        Owner owner;
        Channel a(&owner);
        ASSERT_TRUE(a.channel);
        a.pointAt(peer.port, "0");
        // A second with nothing to send: the timer moves to the clock and a keep-alive goes out.
        clock.advance(1100);
        auto const keepAlive = packetsAt(peer, 1, 3000);
        ASSERT_EQ(keepAlive.size(), 1u);
        ASSERT_EQ(a->playWave(&bytes, 0, 0), nullptr);
        ASSERT_NO_FATAL_FAILURE(stepThroughTheSound(clock, a.channel, 20, row.stallMs));
        EXPECT_TRUE(waitUntil([&] { return owner.finished.load() == 1; }));

        auto got = packetsAt(peer, 50, 3000);
        ASSERT_EQ(got.size(), 50u);
        EXPECT_TRUE(peer.receive(0).empty());
        got.insert(got.begin(), keepAlive.front());
        std::vector<unsigned char> heard;
        unsigned skips = 0;
        for (size_t i = 1; i < got.size(); ++i) {
            heard.insert(heard.end(), got[i].payload.begin(), got[i].payload.end());
            EXPECT_EQ(uint16_t(got[i].sequence - got[i - 1].sequence), 1u) << i;
            uint32_t const step = got[i].timestamp - got[i - 1].timestamp;
            if (step == 160u) continue;
            ++skips;
            EXPECT_TRUE(row.skipsAhead) << i << ": " << step;
            EXPECT_GT(step, 160u * 20) << i;
            EXPECT_EQ(step % 160, 0u) << i << ": off the sender's slot grid";
        }
        EXPECT_EQ(skips, row.skipsAhead ? 1u : 0u);
        EXPECT_TRUE(heard == sound) << "the sound went out whole and in order";
    }
}

TEST(MediaChannelSound, SlotsInterruptionAndTheMicrophoneWhileASoundPlays) {
    PeerSocket peer;
    Owner owner;
    Channel a(&owner);
    ASSERT_TRUE(a.channel);
    a.pointAt(peer.port, "0");
    auto const file = wavFile(tone(1000, 3000));
    ZBData bytes(file.data(), file.size(), doCopy);
    ASSERT_EQ(a->playWave(&bytes, 0, 0), nullptr);
    ASSERT_EQ(a->playWave(&bytes, 0, 0), nullptr);  // glued behind it
    EXPECT_EQ(a->playWave(&bytes, 0, 0), VMediaChannel::WaveSlotBusyError);
    unsigned char const junk[12] = {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'u', 'n', 'd', '!'};
    ZBData bad(junk, sizeof junk, doCopy);
    EXPECT_EQ(a->playWave(&bad, 0, 0), VWaveData::WaveFileFormatError);
    EXPECT_TRUE(a->playFinal());  // the waiting sound makes it refuse, but it answers true
    // The microphone keeps writing while the sound plays: the ring never overruns.
    auto const mic = tone(300, 1500);
    feedRealTime(a.channel, mic);
    a->interruptPlaying();  // drops only the waiting sound
    EXPECT_TRUE(a->isPlaying());
    a->interruptPlaying();  // the current one ends in the next cycle
    ASSERT_TRUE(waitUntil([&] { return !a->isPlaying(); }));
    // The owner is told once the channel's lock is released, a moment after the sound ends.
    EXPECT_TRUE(waitUntil([&] { return owner.finished.load() == 1; }));
    // What the microphone wrote during the sound does not go out in a burst ahead of the clock.
    while (!peer.receive(0).empty()) {
    }
    std::vector<unsigned char> chunk(320, 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(a->sendLocalStream(reinterpret_cast<char const*>(chunk.data()), 320), nullptr);
    auto const got = packetsAt(peer, 10, 2000);
    for (auto const& h : got) EXPECT_LE(int(h.timestamp / 8 - a->getCurrentMilliseconds()), 60 + 20 + 5);
}

// Digits, a sound, a quiet spell and the peer's hold, in every order on one channel: whatever the
// order, the stream's sequence numbers go up by one, its timestamps never go back and stay on the
// 20 ms slot grid, and no audio is stamped inside a digit that went before it.
TEST(MediaChannelSending, TimestampsNeverGoBackWhateverTheOrderOfDigitsSoundsQuietAndHold) {
    std::string const events = "a=rtpmap:101 telephone-event/8000\r\n";
    auto const file = wavFile(tone(1000, 200));
    ZBData bytes(file.data(), file.size(), doCopy);
    std::string order = "dhqs";  // digit, hold, quiet, sound
    do {
        SCOPED_TRACE(order);
        PeerSocket peer;
        Channel a;
        ASSERT_TRUE(a.channel);
        a.pointAt(peer.port, "0 101", events);
        std::vector<RTPHeader> got;
        auto const drain = [&] {
            for (auto d = peer.receive(0); !d.empty(); d = peer.receive(0)) {
                RTPHeader h;
                if (readRTP(d, h)) got.push_back(h);
            }
        };
        auto const clockPasses = [&](unsigned ms) {
            unsigned const from = a->getCurrentMilliseconds();
            EXPECT_TRUE(waitUntil([&] { return a->getCurrentMilliseconds() - from >= ms; }));
        };
        for (char const step : order) {
            switch (step) {
                case 'd': {
                    drain();
                    size_t const before = got.size();
                    ASSERT_EQ(a->enqueueDTMF(0, 5, 100), nullptr);
                    auto const ended = [&] {
                        drain();
                        return std::any_of(got.begin() + long(before), got.end(), [](RTPHeader const& h) {
                            return h.payloadType == 101 && h.payload.size() >= 4 && (h.payload[1] & 0x80);
                        });
                    };
                    ASSERT_TRUE(waitUntil(ended, 10000));
                    break;
                }
                case 's':
                    ASSERT_EQ(a->playWave(&bytes, 0, 0), nullptr);
                    ASSERT_TRUE(waitUntil([&] { return !a->isPlaying(); }, 10000));
                    break;
                case 'q':
                    clockPasses(200);
                    break;
                case 'h':
                    a.pointAt(peer.port, "0 101", events + "a=sendonly\r\n");
                    clockPasses(200);
                    a.pointAt(peer.port, "0 101", events);
                    break;
            }
        }
        clockPasses(100);
        drain();
        ASSERT_FALSE(got.empty());
        // Audio after a digit starts where the digit's duration ends.
        uint32_t audioFrom = got[0].timestamp;
        for (size_t i = 0; i < got.size(); ++i) {
            RTPHeader const& h = got[i];
            EXPECT_EQ(h.timestamp % 160, 0u) << i << ": off the slot grid";
            if (i > 0) {
                EXPECT_EQ(h.ssrc, got[i - 1].ssrc) << i;
                EXPECT_EQ(uint16_t(h.sequence - got[i - 1].sequence), 1u) << i;
                EXPECT_GE(int32_t(h.timestamp - got[i - 1].timestamp), 0) << i << ": the timestamp went back";
            }
            if (h.payloadType == 101 && h.payload.size() >= 4) {
                audioFrom = h.timestamp + (unsigned(h.payload[2]) << 8 | h.payload[3]);
            } else {
                EXPECT_GE(int32_t(h.timestamp - audioFrom), 0) << i << ": audio inside the digit before it";
                audioFrom = h.timestamp;
            }
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(MediaChannelSound, LoopAndOffsetFromThePageAtTheirLimits) {
    PeerSocket peer;
    Owner owner;
    Channel a(&owner);
    ASSERT_TRUE(a.channel);
    a.pointAt(peer.port, "0");
    auto const file = wavFile(tone(1000, 100));
    ZBData bytes(file.data(), file.size(), doCopy);
    struct Row {
        int loopMs, offsetMs;
    } const rows[] = {{INT_MAX, INT_MIN}, {INT_MIN, INT_MAX}, {-1, 50}, {250, -20}};
    for (Row const& row : rows) {
        SCOPED_TRACE(std::to_string(row.loopMs) + "/" + std::to_string(row.offsetMs));
        ASSERT_EQ(a->playWave(&bytes, row.loopMs, row.offsetMs), nullptr);
        EXPECT_EQ(packetsAt(peer, 5, 3000).size(), 5u);
        a->interruptPlaying();  // long and endless loops end here
        ASSERT_TRUE(waitUntil([&] { return !a->isPlaying(); }, 3000));
    }
}

TEST(MediaChannelRecording, RecordingKeepsGoingWhenTheClockStartsAgain) {
    Channel a, b;
    ASSERT_TRUE(a.channel && b.channel);
    a.pointAt(b.port(), "0");
    b.pointAt(a.port(), "0");
    // One second before the channel clock's 10-hour restart.
    unsigned const now = b->getCurrentMilliseconds();
    VMediaChannel::clockShiftMs += int64_t(36000000) - now - 1000;
    b->startRecording();
    std::thread toB([&] { feedRealTime(a.channel, tone(1000, 3000)); });
    auto const atB = collectRecorded(b.channel, 2600);
    toB.join();
    unsigned const after = b->getCurrentMilliseconds();
    VMediaChannel::clockShiftMs = 0;
    // The clock did start again, and recording went on from there rather than stalling near the
    // 10-hour mark; the bounds leave room for a slow (sanitized, loaded) run.
    EXPECT_LT(after, 60000u);
    ASSERT_GE(atB.size(), 2600u * 8);
    // The last second was recorded after the restart and holds the tone.
    auto const late = loudPart(std::vector<int16_t>(atB.end() - 8000, atB.end()));
    EXPECT_GE(late.size(), 3200u);
    EXPECT_GT(toneShare(late, 1000), 0.8);
    EXPECT_LT(b->getRecordingPosition(), 60000u);
}

// b records a's 1 s sound while the machine stalls both channels for a while (the held clock jumps
// on without them): a's sender catches up with a burst of late packets, and b's recorder either finds
// them behind where it already read or takes them as a backlog. Either way b's recording holds the
// whole sound: a stall may delay it, never cut it short.
TEST(MediaChannelRecording, AStallDelaysARecordedSoundButNeverCutsIt) {
    struct Row {
        char const* what;
        unsigned stallMs;
    } const rows[] = {{"no stall", 0}, {"a stall of 100 ms", 100}, {"a stall of 250 ms", 250}};
    auto const file = wavFile(tone(1000, 1000));
    ZBData bytes(file.data(), file.size(), doCopy);
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        HeldClock clock;
        Channel a, b;
        ASSERT_TRUE(a.channel && b.channel);
        a.pointAt(b.port(), "0");
        b.pointAt(a.port(), "0");
        b->startRecording();
        ASSERT_EQ(a->playWave(&bytes, 0, 0), nullptr);
        ASSERT_NO_FATAL_FAILURE(stepThroughTheSound(clock, a.channel, 10, row.stallMs));
        // The recorder reads 60 ms behind the clock: the clock goes on until it read the sound's end.
        std::vector<int16_t> heard;
        auto const collect = [&] {
            ZBMutableData out;
            if (b->readLocalStream(out)) {
                auto const got = samplesOf(reinterpret_cast<unsigned char const*>(out.bytes), out.length);
                heard.insert(heard.end(), got.begin(), got.end());
            }
        };
        for (int slot = 0; slot < 40; ++slot) {
            clock.advance(20);
            ASSERT_TRUE(waitUntil(
                [&] { return int(b->getCurrentMilliseconds() - b->getRecordingPosition()) <= 60; }, 30000))
                << slot;
            collect();
        }
        auto const loud = loudPart(heard);
        EXPECT_GE(loud.size(), 8000u - 2 * 160) << "of the 8000 samples of the sound";
        EXPECT_GT(toneShare(loud, 1000), 0.8);
    }
}

TEST(MediaChannelRecording, WAVFileOfWhatWasRecorded) {
    Channel a, b;
    ASSERT_TRUE(a.channel && b.channel);
    a.pointAt(b.port(), "8");
    b.pointAt(a.port(), "8");
    b->startRecording();
    feedRealTime(a.channel, tone(1000, 600));
    ASSERT_TRUE(waitUntil([&] { return b.received() >= 25; }));
    ZBMutableData wav;
    b->stopRecording(&wav);
    ASSERT_GT(wav.length, 44u);
    auto const* p = reinterpret_cast<unsigned char const*>(wav.bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(p), 4), "RIFF");
    EXPECT_EQ(p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24, wav.length - 8);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(p) + 36, 4), "data");
    EXPECT_EQ(p[24] | p[25] << 8, 8000);
    EXPECT_EQ(p[34], 16);
    ZBMutableData rest;
    EXPECT_FALSE(b->readLocalStream(rest));
    EXPECT_EQ(rest.length, 0u);
    EXPECT_EQ(b->getRecordingPosition(), 0u);
}

}  // namespace
