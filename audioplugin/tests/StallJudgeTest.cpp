// A receiving media client whose own thread the machine now and then does not run: a relay of the
// test's sends it a sender's 20 ms packets at their pace over loopback, and every few seconds the
// client's thread stands still for a while (the speaker's device goes on meanwhile). What its speaker
// played is found sample for sample on the wire the relay carried: no loud audio cut, none played
// twice, and the delay from the relay to the ear at the end where it was before the first stall:
// a stall's delay is given back, in speech in its pauses, in music that never pauses by its pitch
// periods, and none of it stays.
#include "AudioHardware.h"
#include "MediaClient.h"
#include "OSThread.h"
#include "TempFolder.h"
#include "VoicedSpeech.h"
#include "WavFile.h"
#include "ZTCodec.h"

#include "support/ChannelJudge.h"
#include "support/ChannelSupport.h"
#include "support/LegSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace stalltest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using chantest::kRate;

constexpr unsigned kPacket = 160;
constexpr unsigned kPacketMs = 20;
// Loud audio a stall may leave unplayed, all stalls together (ms).
constexpr double kMostCutMs = 60;
// How far the delay over the call's last seconds may stand from where it stood before the first
// stall (ms).
constexpr double kDelayWithinMs = 30;
constexpr unsigned kEndMs = 5000;  // the call's last seconds, judged for the delay

enum class Sound { speech, music };

struct StallRow {
    char const* what;
    Sound sound;
    unsigned stallMs, everyMs;
    unsigned callMs;
};

// One receiving client on virtual devices of its own (a speaker writing a WAV file, a silent
// microphone), its far side the relay's socket.
struct Receiver {
    Receiver(std::string const& name, std::string const& wav, StallRow const& r) : row(r), wavPath(wav) {
        unsigned const n = row.callMs * kRate / 1000;
        unsigned const seed = row.stallMs + row.everyMs;
        sent = row.sound == Sound::music ? kv::testsupport::chordMusic(kRate, n, seed)
                                         : kv::testsupport::voicedSpeech(kRate, n, seed);
        ZTString const* error = nullptr;
        client = MediaClient::createClient(name.c_str(), (name + " Mic").c_str(), (name + " Speaker").c_str(),
                                           error);
        EXPECT_NE(client, nullptr) << (error ? error->getText() : "");
        if (!client) return;
        ZBMutableData sdp;
        client->getLocalSDP(sdp, false, false);
        std::string const text(sdp.chars(), sdp.length);
        port = static_cast<unsigned short>(std::stoi(text.substr(text.find("m=audio ") + 8)));
        std::string const offer = legtest::offer(relay.port, "0");
        EXPECT_EQ(client->setRemoteSDP(ZBData(offer.data(), offer.size(), doCopy), false), nullptr);
        EXPECT_EQ(client->activateSession(), nullptr);
    }
    ~Receiver() { close(); }
    void close() {
        if (!client) return;
        client->close();
        client->release();
        client = nullptr;
    }
    // Packet `p` of the sender, through the relay to the client at `atMs` of the call.
    void send(unsigned p, unsigned atMs) {
        std::vector<unsigned char> payload(kPacket);
        for (unsigned k = 0; k < kPacket; ++k)
            payload[k] = encodeUTable[unsigned(uint16_t(sent[p * kPacket + k])) >> 2];
        hop.take(legtest::buildRTP(0, uint16_t(p), 5000 + p * kPacket, 0x5EED, payload), atMs);
        for (auto const& d : hop.due(atMs)) relay.sendTo(port, d.datagram);
    }

    StallRow row;
    std::string wavPath;
    std::vector<int16_t> sent;
    legtest::PeerSocket relay;
    chantest::Hop hop;
    MediaClient* client = nullptr;
    unsigned short port = 0;
};

class ClientStalls : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    void TearDown() override {
        MediaClient::holdProcessorsForTest = false;
        receivers.clear();
        OSThread::allowHighPriority = false;
    }

    // The rows' calls side by side, their clients' threads held at once: each row's stalls are the
    // first row's.
    void run(std::vector<StallRow> const& rows) {
        std::string devices;
        for (size_t r = 0; r < rows.size(); ++r) {
            std::string const name = "R" + std::to_string(r);
            devices +=
                name + " Speaker|8000||file:" + dir + "/" + name + ".wav;" + name + " Mic|8000|silence|;";
        }
        ::setenv("KV_AUDIO_DEVICES", devices.c_str(), 1);
        kv::audiodev::AudioHardware::reload();
        MediaClient::init();
        ASSERT_EQ(MediaClient::setLocalIP("127.0.0.1"), nullptr);
        // The clients' threads ask for the priority they ask for in a call: a busy machine then holds
        // them up no more than it holds up a user's, and the stalls are the test's.
        OSThread::allowHighPriority = true;
        for (size_t r = 0; r < rows.size(); ++r) {
            std::string const name = "R" + std::to_string(r);
            receivers.push_back(std::make_unique<Receiver>(name, dir + "/" + name + ".wav", rows[r]));
            ASSERT_NE(receivers.back()->client, nullptr);
        }
        StallRow const& pace = rows.front();
        unsigned callMs = 0;
        for (StallRow const& r : rows) callMs = std::max(callMs, r.callMs);
        auto const zero = Clock::now();
        // The stalls, on a thread of their own: the relay goes on at its pace meanwhile.
        std::thread staller([&] {
            for (unsigned at = pace.everyMs; at + pace.stallMs + kEndMs / 2 < callMs; at += pace.everyMs) {
                std::this_thread::sleep_until(zero + std::chrono::milliseconds(at));
                MediaClient::holdProcessorsForTest = true;
                std::this_thread::sleep_until(zero + std::chrono::milliseconds(at + pace.stallMs));
                MediaClient::holdProcessorsForTest = false;
            }
        });
        for (unsigned p = 0; (p + 1) * kPacketMs <= callMs; ++p) {
            // A packet leaves as its last sample is made.
            unsigned const atMs = (p + 1) * kPacketMs;
            std::this_thread::sleep_until(zero + std::chrono::milliseconds(atMs));
            for (auto& r : receivers)
                if ((p + 1) * kPacketMs <= r->row.callMs) r->send(p, atMs);
        }
        staller.join();
        // The last packets played out.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (auto& r : receivers) r->close();
    }

    kvsupport::TempFolder folder{"kvstalls"};
    std::string const dir = folder.path();
    std::vector<std::unique_ptr<Receiver>> receivers;
};

// Judged on each row: loud wire samples never played (at most 60 ms of them over all the stalls),
// none played twice, and the delay from the relay to the ear over the last five seconds (median)
// within 30 ms of where it stood in the second before the first stall.
TEST_F(ClientStalls, NothingLoudIsCutNorPlayedTwiceAndTheDelayComesBack) {
    std::vector<StallRow> const rows = {
        {"speech, the client still 150 ms every 3 s", Sound::speech, 150, 3000, 33000},
        {"music, the client still 150 ms every 3 s", Sound::music, 150, 3000, 33000},
    };
    run(rows);
    ASSERT_FALSE(HasFatalFailure());
    for (auto const& r : receivers) {
        SCOPED_TRACE(r->row.what);
        std::vector<int16_t> const heard = kv::audiodev::readWavFile(r->wavPath).mono;
        chantest::Moments const moments{r->row.everyMs, r->row.callMs - kEndMs, r->row.everyMs, 0,
                                        r->row.callMs - kEndMs};
        chantest::Verdict const v = chantest::judge(heard, r->hop, true, moments);
        double const cutMs = double(v.skipped) * 1000 / kRate;
        std::printf(
            "[ stalls   ] %s: %.1f ms of loud audio never played, %u samples played twice, %u spliced, "
            "relay to ear %.1f ms before the first stall and %.1f ms over the last %u s (off by up "
            "to %.1f ms), %u in pitch periods dropped or repeated\n",
            r->row.what, cutMs, v.playedTwice, v.spliced, v.earBeforeMs, v.earEndMs, kEndMs / 1000,
            v.worstAfterMs, v.scaled);
        EXPECT_LE(cutMs, kMostCutMs) << v.firsts;
        EXPECT_EQ(v.playedTwice, 0u) << v.firsts;
        EXPECT_NEAR(v.earEndMs, v.earBeforeMs, kDelayWithinMs) << v.firsts;
    }
}

}  // namespace stalltest
