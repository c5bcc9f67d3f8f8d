// The README's conference recipe through three bridges: a holds a call with b and one with c, and
// attaches both legs to its mixer; each recording then holds the tones of the two others, read from
// what each side's speaker really played.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BridgeTestSupport.h"
#include "WavFile.h"

using kvdriver::BridgeLink;
using kvdriver::Reply;
using namespace std::chrono_literals;

namespace {

// The share of the recording's power at `hz` (0..1), over blocks of 100 ms weighed by their power: a
// mixer that adds or drops a frame shifts a tone's phase, which a filter over the whole recording
// would count as the tone cancelling itself.
double ShareOf(const kv::audiodev::WavImage& wav, double hz) {
    const std::size_t block = static_cast<std::size_t>(wav.format.sampleRate / 10);
    double tone = 0, total = 0;
    for (std::size_t at = 0; block > 0 && at + block <= wav.mono.size(); at += block) {
        const std::vector<double> x(wav.mono.begin() + static_cast<long>(at),
                                    wav.mono.begin() + static_cast<long>(at + block));
        double power = 0;
        for (double v : x) power += v * v;
        tone += bridgetest::ToneShare(x, hz, wav.format.sampleRate) * power;
        total += power;
    }
    return total <= 0 ? 0 : tone / total;
}

class BridgeConference : public bridgetest::CallTest {};

TEST_F(BridgeConference, TheRecipeMixesEachParticipantIntoTheOthersCalls) {
    MakeFolder("kv-conference");
    struct Party {
        const char* name;
        double hz;
        const char* ports;
        std::unique_ptr<BridgeLink> bridge;
    };
    std::vector<Party> parties;
    parties.push_back({"a", 440, "47100 47199", nullptr});
    parties.push_back({"b", 1000, "47200 47299", nullptr});
    parties.push_back({"c", 700, "47300 47399", nullptr});
    for (Party& p : parties) {
        const std::string tone = "tone:" + std::to_string(static_cast<int>(p.hz));
        p.bridge =
            Start(p.name, {{"KV_AUDIO_INPUT", tone},
                           {"KV_AUDIO_OUTPUT", "file:" + (dir / (std::string(p.name) + ".wav")).string()}});
        bridgetest::Ok(*p.bridge, "SetLocalIP", {"127.0.0.1"});
        const std::string ports = p.ports;
        bridgetest::Ok(*p.bridge, "SetLocalPorts", {ports.substr(0, 5), ports.substr(6), "false"});
    }
    BridgeLink& a = *parties[0].bridge;
    // a's leg call1 with b, call2 with c; each participant has one ordinary call, named call1.
    for (auto [leg, peer] :
         {std::pair{"call1", parties[1].bridge.get()}, std::pair{"call2", parties[2].bridge.get()}}) {
        bridgetest::Ok(a, "CreateLeg", {leg});
        bridgetest::Ok(*peer, "CreateLeg", {"call1"});
        Reply offer = a.request("GetLocalSDP", {leg});
        ASSERT_EQ(offer.code, 200) << offer.text;
        bridgetest::Ok(*peer, "SetRemoteSDP", {"call1"}, offer.data);
        Reply answer = peer->request("GetLocalSDP", {"call1"});
        ASSERT_EQ(answer.code, 200) << answer.text;
        bridgetest::Ok(a, "SetRemoteSDP", {leg}, answer.data);
        bridgetest::Ok(a, "Activate", {leg});
        bridgetest::Ok(*peer, "Activate", {"call1"});
    }
    bridgetest::Ok(a, "AttachToMixer", {"call1"});
    bridgetest::Ok(a, "AttachToMixer", {"call2"});
    // Three seconds of conference; the events that come meanwhile are read.
    for (int i = 0; i < 6; ++i) a.pumpEvents(500ms);
    for (Party& p : parties) {
        for (const char* leg : {"call1", "call2"}) {
            if (p.bridge.get() == &a || std::string(leg) == "call1")
                bridgetest::Ok(*p.bridge, "DestroyLeg", {leg});
        }
        EXPECT_EQ(p.bridge->finish(10s), 0) << p.name;
    }
    for (const Party& p : parties) {
        SCOPED_TRACE(p.name);
        const kv::audiodev::WavImage heard =
            kv::audiodev::readWavFile((dir / (std::string(p.name) + ".wav")).string());
        for (const Party& other : parties) {
            if (&other == &p) continue;
            EXPECT_GT(ShareOf(heard, other.hz), 0.1) << p.name << " does not hear " << other.name;
        }
        EXPECT_LT(ShareOf(heard, p.hz), 0.01) << p.name << " hears itself";
        EXPECT_LT(ShareOf(heard, 1500), 0.01) << "a tone nobody sends";
    }
}

}  // namespace
