// The media client: DTMF texts, address and port settings, the log level, and a running leg on
// virtual devices (output volume, activation, the local sound and its clock).
#include "MediaClient.h"
#include "TempFolder.h"
#include "VLog.h"
#include "VProtocolPort.h"
#include "ZBData.h"

#include "support/ChannelSupport.h"
#include "support/LogSupport.h"
#include "support/Program.h"

#include "AudioHardware.h"
#include "WavFile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

bool mediaLayerStarted = false;

void startMediaLayer() {
    if (mediaLayerStarted) return;
    MediaClient::init();
    mediaLayerStarted = true;
}

// The machine's first interface address becomes the media address, in a namespace where the only
// interface besides loopback is one this test makes.
TEST(MediaClientAddress, FirstInterfaceAddressIsTheDefault) {
    if (mediaLayerStarted) GTEST_SKIP() << "the media layer already started in this process";
    if (::getuid() != 0 || legtest::runProgram({"ip", "-o", "link"}).find("2: ") != std::string::npos)
        GTEST_SKIP() << "needs root in a network namespace of its own (ctest runs it so)";
    // A veth pair: the dummy interface type is not available everywhere.
    legtest::runProgram({"ip", "link", "add", "kvtest0", "type", "veth", "peer", "name", "kvtest1"});
    legtest::runProgram({"ip", "addr", "add", "10.99.98.7/24", "dev", "kvtest0"});
    legtest::runProgram({"ip", "link", "set", "kvtest0", "up"});
    startMediaLayer();
    ZBInetAddr expected;
    ASSERT_TRUE(expected.readFromString("10.99.98.7"));
    char text[64] = {};
    MediaClient::FirstLocalIPAddr.writeToText(text, sizeof text - 1, false);
    EXPECT_TRUE(MediaClient::FirstLocalIPAddr == expected) << text;
    EXPECT_TRUE(MediaClient::LocalMediaIPAddr == expected);
    ASSERT_EQ(MediaClient::setLocalIP("127.0.0.1"), nullptr);
    ASSERT_EQ(MediaClient::setLocalIP("0.0.0.0"), nullptr);
    EXPECT_TRUE(MediaClient::LocalMediaIPAddr == expected);
    ASSERT_EQ(MediaClient::setLocalIP("127.0.0.1"), nullptr);
}

TEST(MediaClientText, DTMFTextGivesEventAndDuration) {
    struct Case {
        char const* text;
        int event;
        int ms;
    } const cases[] = {
        {"5", 5, 120},   {"12", 12, 120},    {"*", 10, 120},   {"#", 11, 120},
        {"D", 15, 120},  {"A", 12, 120},     {"d", 0, 120},    {"5-300", 5, 300},
        {"5-5", 5, 200}, {"5-1000", 5, 200}, {"5-10", 5, 10},  {"5-999", 5, 999},
        {"", 0, 120},    {"#-40", 11, 40},   {"300", 44, 120}, {"5-", 5, 200},
    };
    for (auto const& c : cases) {
        unsigned char event = 255;
        unsigned short ms = 0;
        MediaClient::parseDTMF(c.text, std::strlen(c.text), event, ms);
        EXPECT_EQ(int(event), c.event) << c.text;
        EXPECT_EQ(int(ms), c.ms) << c.text;
    }
}

TEST(MediaClientSettings, PortRangeAndAddressAreChecked) {
    startMediaLayer();
    struct Ports {
        long first, last;
        bool ok;
    } const ports[] = {{1, 65534, true}, {0, 10, false},   {10, 10, false}, {100, 65536, false},
                       {20, 10, false},  {1, 65535, false}};  // the pool keeps 65535 for RTCP
    for (auto const& p : ports) {
        ZTString const* error = MediaClient::setLocalPorts(p.first, p.last, false);
        EXPECT_EQ(error == nullptr, p.ok) << p.first << "-" << p.last;
        if (!p.ok) {
            EXPECT_EQ(error, MediaClient::BadLocalPortsError.get());
        }
    }
    ASSERT_EQ(MediaClient::setLocalPorts(50000, 50099, false), nullptr);

    ZBInetAddr loopback;
    loopback.setIPv4(0x7F000001);
    ASSERT_EQ(MediaClient::setLocalIP("127.0.0.1"), nullptr);
    EXPECT_TRUE(MediaClient::LocalMediaIPAddr == loopback);
    for (char const* any : {"0.0.0.0", "::"}) {
        ASSERT_EQ(MediaClient::setLocalIP(any), nullptr) << any;
        EXPECT_TRUE(MediaClient::LocalMediaIPAddr == MediaClient::FirstLocalIPAddr) << any;
    }
    for (char const* bad : {"127.0.0.1x", "", "localhost", "1.2.3"})
        EXPECT_EQ(MediaClient::setLocalIP(bad), MediaClient::BadLocalIPError.get()) << bad;
    ASSERT_EQ(MediaClient::setLocalIP("127.0.0.1"), nullptr);
}

TEST(MediaClientSettings, LogLevelOpensAndClosesTheLog) {
    logtest::TempLogFiles files("kvclientlog", "media.log", "media-old.log");
    ASSERT_FALSE(files.dir.empty());
    std::string const& path = files.logPath;
    MediaClient::setLogLevel(-1);
    MediaClient::setLogLevel(2);
    EXPECT_TRUE(fs::exists(path));
    fs::remove(path);
    MediaClient::setLogLevel(1);  // stays open: nothing is made again
    EXPECT_FALSE(fs::exists(path));
    MediaClient::setLogLevel(-1);
    MediaClient::setLogLevel(-2);
    EXPECT_EQ(globalLogLevel.load(), -2);
    EXPECT_FALSE(fs::exists(path));
    MediaClient::setLogLevel(-1);
}

// A leg on virtual devices of its own: a speaker writing a WAV file and a 1000 Hz microphone.
class MediaClientLeg : public ::testing::Test {
  protected:
    void SetUp() override {
        startMediaLayer();
        ASSERT_EQ(MediaClient::setLocalIP("127.0.0.1"), nullptr);
        ASSERT_FALSE(dir.empty());
        ::setenv("KV_AUDIO_DEVICES", devices().c_str(), 1);
        kv::audiodev::AudioHardware::reload();
        ZTString const* error = nullptr;
        client = MediaClient::createClient("leg1", "Leg Mic", "Leg Speaker", error);
        ASSERT_NE(client, nullptr) << error->getText();
    }
    void TearDown() override {
        if (client) {
            client->close();
            client->release();
        }
        MediaClient::clockShiftMs = 0;
        ::unsetenv("KV_AUDIO_DEVICES");
        kv::audiodev::AudioHardware::reload();
    }

    virtual std::string devices() const {
        return "Leg Speaker|8000||file:" + dir + "/speaker.wav;Leg Mic|8000|tone:1000:8000|";
    }

    kvsupport::TempFolder folder{"kvclient"};
    std::string const dir = folder.path();
    MediaClient* client = nullptr;
};

TEST_F(MediaClientLeg, LocalSoundPlaysFromTheFirstMillisecondsAndAcrossTheClockWrap) {
    auto const wav = chantest::wavFile(chantest::tone(600, 200));
    ZBData sound(wav.data(), wav.size(), doCopy);
    // The first case runs while the client clock is still below the 60 ms the position starts
    // behind it; the second just before the clock wraps.
    for (int64_t shift : {int64_t(0), int64_t(UINT32_MAX) - 30 - int64_t(client->getCurrentMilliseconds())}) {
        MediaClient::clockShiftMs = shift;
        ASSERT_EQ(client->playSoundToLocal(&sound, 0), nullptr);
        EXPECT_TRUE(chantest::waitUntil([&] { return !client->hasLocalSound(); }, 3000))
            << "a 200 ms sound never finished with the clock at " << client->getCurrentMilliseconds();
    }
}

TEST_F(MediaClientLeg, BadSoundKeepsTheOnePlaying) {
    auto const wav = chantest::wavFile(chantest::tone(600, 5000));
    ZBData sound(wav.data(), wav.size(), doCopy);
    ASSERT_EQ(client->playSoundToLocal(&sound, 0), nullptr);
    ZBData junk("not a sound at all", 18, doCopy);
    EXPECT_EQ(client->playSoundToLocal(&junk, 0), VWaveData::WaveFileFormatError.get());
    EXPECT_TRUE(client->hasLocalSound());
    EXPECT_EQ(client->playSoundToLocal(nullptr, 0), nullptr);
    EXPECT_FALSE(client->hasLocalSound());
}

TEST_F(MediaClientLeg, OutputVolumeStopsAndRestarts) {
    EXPECT_EQ(client->setOutVolume(0), nullptr);
    EXPECT_EQ(client->setOutVolume(0), nullptr);
    EXPECT_EQ(client->setOutVolume(2), nullptr);
    EXPECT_EQ(client->getOutVolume(), 2);
    EXPECT_EQ(client->setOutVolume(-5), nullptr);
}

TEST_F(MediaClientLeg, ActivationKeepsOneInput) {
    EXPECT_EQ(client->activateSession(), nullptr);
    EXPECT_EQ(client->activateSession(), nullptr);
    EXPECT_TRUE(client->isActivated());
    EXPECT_EQ(client->setInpVolume(1), nullptr);
    EXPECT_EQ(client->getInpVolume(), 1);
    client->deactivateSession();
    EXPECT_FALSE(client->isActivated());
    EXPECT_EQ(client->getInpVolume(), 0);
}

TEST_F(MediaClientLeg, DTMFBeyondTheQueueIsRefused) {
    ZBData digit("5-999", 5, doCopy);
    ZTString const* error = nullptr;
    for (int i = 0; i < 30 && !error; ++i) error = client->sendDTMF(digit);
    EXPECT_EQ(error, VMediaChannel::DTMFQueueFullError.get());
}

TEST_F(MediaClientLeg, DescriptionsInBothFormsAndBadOnesRefused) {
    ZBMutableData xml, text;
    client->getLocalSDP(xml, true, false);
    client->getLocalSDP(text, false, false);
    std::string const x(xml.chars(), xml.length), t(text.chars(), text.length);
    EXPECT_EQ(x.rfind("<sdp ", 0), 0u) << x;
    EXPECT_NE(t.find("m=audio "), std::string::npos) << t;
    ZBData garbage("<sdp", 4, doCopy);
    EXPECT_NE(client->setRemoteSDP(garbage, true), nullptr);
    ZBData sdp(t.data(), t.size(), doCopy);
    EXPECT_EQ(client->setRemoteSDP(sdp, false), nullptr);
}

// The XML form reads a section address as address, colon, port. Without the port it is port 0, a
// section that exchanges no audio (as "m=audio 0" in the text form); a port or address that is there
// but out of range is refused, as the text form refuses its port: taken as no address, the leg would
// send nothing at all.
TEST_F(MediaClientLeg, XMLSectionAddressesWithoutAPortAreReadAsPortZeroAndOutOfRangeRefused) {
    struct Row {
        char const* ip;
        char const* address;  // what the section holds; NULL when the description is refused
        unsigned port;
    } const rows[] = {
        {"[127.0.0.1]:5000", "127.0.0.1", 5000},
        {"127.0.0.1:65535", "127.0.0.1", 65535},
        {"[::1]:5000", "::1", 5000},
        {"[127.0.0.1]", "127.0.0.1", 0},
        {"127.0.0.1", "127.0.0.1", 0},
        {"[::1]", "::1", 0},
        {nullptr, "0.0.0.0", 0},
        {"[127.0.0.1]:99999", nullptr, 0},
        {"[127.0.0.1]:-1", nullptr, 0},
        {"[127.0.0.1]:65536", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"[999.1.1.1]:5000", nullptr, 0},
        {"[999.1.1.1]", nullptr, 0},
        {"garbage", nullptr, 0},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.ip ? row.ip : "no address");
        std::string xml = "<sdp origUser=\"peer\" sessionID=\"1\" sessionVersion=\"1\"><media ";
        if (row.ip) xml += "ip=\"" + std::string(row.ip) + "\" ";
        xml += "media=\"audio\" protocol=\"RTP/AVP\"><codec id=\"0\" name=\"PCMU/8000\" /></media></sdp>";
        ZTString const* error = nullptr;
        legtest::Ref<ZTXML> element(ZTXML::parseText(xml.data(), xml.size(), true, error));
        ASSERT_NE(element.get(), nullptr);
        legtest::Ref<VSDP> sdp(VSDP::convertFromXML(element.get(), error));
        ZBData bytes(xml.data(), xml.size(), doCopy);
        ZTString const* const taken = client->setRemoteSDP(bytes, true);
        if (!row.address) {
            EXPECT_EQ(sdp.get(), nullptr);
            ASSERT_NE(taken, nullptr);
            EXPECT_STREQ(taken->getText(), "SDP m-line syntax error");
            continue;
        }
        ASSERT_NE(sdp.get(), nullptr) << error->getText();
        ASSERT_EQ(sdp->media.count(), 1u);
        ZBInetPair const& read = sdp->mediaAt(0)->addressPort;
        ZBInetAddr expected;
        ASSERT_TRUE(expected.readFromString(row.address));
        EXPECT_TRUE(static_cast<ZBInetAddr const&>(read.address) == expected);
        EXPECT_EQ(read.port, row.port);
        EXPECT_EQ(taken, nullptr) << taken->getText();
    }
}

// A close that gives up waiting for a starved processor: the thread goes on later with the client's
// channel and devices, which stay until it ends; then the client goes, and its channel with it.
TEST_F(MediaClientLeg, ACloseThatGivesUpLeavesTheThreadWhatItUses) {
    uint32_t const channels = VMediaChannel::activeChannels();
    MediaClient::holdProcessorsForTest = true;
    ASSERT_TRUE(chantest::waitUntil([] { return MediaClient::processorsHeldForTest.load() == 1; }, 10000));
    unsigned const wait = MediaClient::closeWaitSeconds;
    MediaClient::closeWaitSeconds = 0;
    client->close();
    client->release();
    client = nullptr;
    MediaClient::closeWaitSeconds = wait;
    EXPECT_EQ(VMediaChannel::activeChannels(), channels) << "freed while its thread still runs";
    MediaClient::holdProcessorsForTest = false;
    EXPECT_TRUE(chantest::waitUntil([&] { return VMediaChannel::activeChannels() == channels - 1; }, 10000));
    EXPECT_EQ(MediaClient::processorsHeldForTest.load(), 0);
}

// Two legs in a call, each on virtual devices of its own: the first leg's speaker writes a WAV file,
// the second leg's microphone is a tone the first leg receives all the time.
class MediaClientCall : public MediaClientLeg {
  protected:
    void SetUp() override {
        MediaClientLeg::SetUp();
        if (HasFatalFailure()) return;
        ZTString const* error = nullptr;
        peer = MediaClient::createClient("peer", "Peer Mic", "Peer Speaker", error);
        ASSERT_NE(peer, nullptr) << error->getText();
        ZBMutableData offer, answer;
        client->getLocalSDP(offer, false, false);
        ASSERT_EQ(peer->setRemoteSDP(ZBData(offer.bytes, offer.length, doCopy), false), nullptr);
        peer->getLocalSDP(answer, false, false);
        ASSERT_EQ(client->setRemoteSDP(ZBData(answer.bytes, answer.length, doCopy), false), nullptr);
        ASSERT_EQ(client->activateSession(), nullptr);
        ASSERT_EQ(peer->activateSession(), nullptr);
    }
    void TearDown() override {
        if (peer) {
            peer->close();
            peer->release();
        }
        MediaClientLeg::TearDown();
    }
    std::string devices() const override {
        return "Leg Speaker|8000||file:" + dir +
               "/speaker.wav;Leg Mic|8000|silence|;Peer Speaker|8000||null;Peer Mic|8000|tone:1000:8000|";
    }
    // Closes the first leg; answers what its speaker played.
    std::vector<int16_t> played() {
        client->close();
        client->release();
        client = nullptr;
        return kv::audiodev::readWavFile(dir + "/speaker.wav").mono;
    }

    MediaClient* peer = nullptr;
};

// A sound whose samples are 20000, 20001, ...: each played sample tells which one it is. The first
// leg hears the peer's tone before, during and after it, so received audio waits behind the sound.
TEST_F(MediaClientCall, ALocalSoundIsPlayedWholeDuringACall) {
    constexpr unsigned kSamples = 4000;  // 500 ms
    std::vector<unsigned char> pcm;
    for (unsigned i = 0; i < kSamples; ++i) {
        auto const v = static_cast<uint16_t>(20000 + i);
        pcm.push_back(static_cast<unsigned char>(v));
        pcm.push_back(static_cast<unsigned char>(v >> 8));
    }
    auto const wav = chantest::wavFile(pcm);
    ZBData sound(wav.data(), wav.size(), doCopy);
    auto const received = [&] {
        uint32_t r = 0, l = 0, o = 0;
        client->channelForTest()->peerCounts(0, r, l, o);
        return r;
    };
    // Some 600 ms of the peer's tone come in before each round and after the last, so received audio
    // plays on the speaker when the sound starts and is due when it ends.
    auto const hearTheCall = [&] {
        uint32_t const from = received();
        return chantest::waitUntil([&] { return received() >= from + 30; }, 10000);
    };
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(hearTheCall());
        ASSERT_EQ(client->playSoundToLocal(&sound, 0), nullptr);
        ASSERT_TRUE(chantest::waitUntil([&] { return !client->hasLocalSound(); }, 5000));
    }
    ASSERT_TRUE(hearTheCall());
    std::vector<int16_t> const heard = played();
    // Each round's sound: the samples that follow their predecessor, counted once per round.
    unsigned whole = 0, rounds = 0, inOrder = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
        int const v = heard[i] - 20000;
        if (v < 0 || v >= int(kSamples)) continue;
        if (v == 0) ++rounds;
        if (i > 0 && heard[i - 1] - 20000 == v - 1) ++inOrder;
        if (v == int(kSamples) - 1 && i >= kSamples - 1 && heard[i - kSamples + 1] == 20000) ++whole;
    }
    EXPECT_EQ(rounds, 2u);
    EXPECT_EQ(inOrder, 2 * (kSamples - 1)) << "samples of the sound missing";
    EXPECT_EQ(whole, 2u) << "a round of the sound that did not play whole and without a gap";
}

TEST_F(MediaClientLeg, CreationFailureLeavesNothing) {
    ZTString const* error = nullptr;
    EXPECT_EQ(MediaClient::createClient("leg2", nullptr, "No Such Speaker", error), nullptr);
    EXPECT_EQ(error, AudioOutDeviceUnknownError.get());
}

}  // namespace
