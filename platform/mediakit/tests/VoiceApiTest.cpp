// The kit's conventions: results, last-error codes, interface references, texts and limits.
#include "TestSupport.h"

#include <sys/socket.h>

#include <cstring>
#include <string>

using namespace kvtest;

// Two interfaces are held, so the first Delete is refused and leaves the pointer alone. Each
// release answers with the references still held, 1 and then 0, after which Delete succeeds and
// clears the caller's pointer.
TEST(VoiceApi, EngineIsNotDeletedWhileInterfacesAreHeld) {
    GIPSVoiceEngine* e = GIPSVoiceEngine::Create();
    ASSERT_NE(e, nullptr);
    GIPSVEBase* base = GIPSVEBase::GIPSVE_GetInterface(e);
    GIPSVECodec* codec = GIPSVECodec::GIPSVE_GetInterface(e);
    EXPECT_FALSE(GIPSVoiceEngine::Delete(e, false));
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(codec->GIPSVE_Release(), 1);
    EXPECT_EQ(base->GIPSVE_Release(), 0);
    EXPECT_TRUE(GIPSVoiceEngine::Delete(e, false));
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(GIPSVEBase::GIPSVE_GetInterface(nullptr), nullptr);
}

TEST(VoiceApi, ChannelOperationsBeforeInitAndOnUnknownChannelsFailWithTheirCodes) {
    GIPSVoiceEngine* e = GIPSVoiceEngine::Create();
    GIPSVEBase* base = GIPSVEBase::GIPSVE_GetInterface(e);
    // Nothing has initialised this engine yet, which is the reason the code must give.
    EXPECT_EQ(base->GIPSVE_CreateChannel(), -1);
    EXPECT_EQ(base->GIPSVE_LastError(), VE_NOT_INITED);
    // A reference still held would make the Delete below refuse.
    base->GIPSVE_Release();
    GIPSVoiceEngine::Delete(e, false);

    Engine eng;
    // The calls are only stored here and run in the loop further down, once channel 0 exists. They
    // capture by reference, so the interfaces, c and ssrc must outlive the table.
    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
    };
    auto codec = eng.get<GIPSVECodec>();
    auto rtcp = eng.get<GIPSVERTP_RTCP>();
    GIPS_CodecInst c{};
    unsigned ssrc;
    const Case cases[] = {
        {"StartSend unknown", [&] { return eng.base->GIPSVE_StartSend(77); }, VE_CHANNEL_NOT_VALID},
        {"DeleteChannel unknown", [&] { return eng.base->GIPSVE_DeleteChannel(77); }, VE_CHANNEL_NOT_VALID},
        {"GetCodec past end", [&] { return codec->GIPSVE_GetCodec(codec->GIPSVE_NumOfCodecs(), c); },
         VE_INVALID_ARGUMENT},
        {"GetRemoteSSRC unknown", [&] { return rtcp->GIPSVE_GetRemoteSSRC(-5, ssrc); }, VE_CHANNEL_NOT_VALID},
        {"multicast", [&] { return eng.base->GIPSVE_SetLocalReceiver(0, 40000, -1, nullptr, "239.1.1.1"); },
         VE_FUNC_NOT_SUPPORTED},
        {"source by name", [&] { return eng.base->GIPSVE_SetSendSource(0, "localhost"); },
         VE_INVALID_IP_ADDRESS},
        {"source of unknown", [&] { return eng.base->GIPSVE_SetSendSource(77, "127.0.0.1"); },
         VE_CHANNEL_NOT_VALID},
    };
    // The multicast and by-name cases have the number 0 written into them. Without that channel
    // they could fail as an unknown channel and never reach the argument they are meant to test.
    ASSERT_EQ(eng.base->GIPSVE_CreateChannel(), 0);
    for (const auto& k : cases) {
        EXPECT_EQ(k.call(), -1) << k.what;
        // Read straight after the failing call, before another one can replace the code.
        EXPECT_EQ(eng.base->GIPSVE_LastError(), k.code) << k.what;
    }
}

TEST(VoiceApi, StartingTwiceAnswersAlreadyListeningOrSending) {
    Engine eng;
    const int port = freePortPair(), peer = freePortPair();
    const int ch = eng.call(port, peer);
    ASSERT_EQ(eng.base->GIPSVE_StartReceive(ch), 0);
    // A refused second start must not disturb the first: the stop further down still answers 0.
    EXPECT_EQ(eng.base->GIPSVE_StartReceive(ch), -1);
    EXPECT_EQ(eng.base->GIPSVE_LastError(), 8012);
    ASSERT_EQ(eng.base->GIPSVE_StartSend(ch), 0);
    EXPECT_EQ(eng.base->GIPSVE_StartSend(ch), -1);
    EXPECT_EQ(eng.base->GIPSVE_LastError(), 8018);
    // Stop, then start again: the engine's own state follows.
    EXPECT_EQ(eng.base->GIPSVE_StopReceive(ch), 0);
    // Answers 0 again rather than 8012, so the stop has really cleared the listening state.
    EXPECT_EQ(eng.base->GIPSVE_StartReceive(ch), 0);
}

// A channel takes two neighbouring ports, so with a on 5000 and 5001, b is refused at 5000 and at
// 5001 alike. Being refused must leave b usable, since it takes the port once a is gone.
TEST(VoiceApi, BusyPortIsToldApartAndFreedPortsCanBeBoundAgain) {
    Engine eng;
    const int port = freePortPair();
    const int a = eng.base->GIPSVE_CreateChannel();
    const int b = eng.base->GIPSVE_CreateChannel();
    ASSERT_EQ(eng.base->GIPSVE_SetLocalReceiver(a, port), 0);
    EXPECT_EQ(eng.base->GIPSVE_SetLocalReceiver(b, port), -1);
    EXPECT_EQ(eng.base->GIPSVE_LastError(), VE_SOCKET_ERROR_PORT_BUSY);
    // The RTCP port (port + 1) being taken counts as busy too.
    EXPECT_EQ(eng.base->GIPSVE_SetLocalReceiver(b, port + 1), -1);
    EXPECT_EQ(eng.base->GIPSVE_LastError(), VE_SOCKET_ERROR_PORT_BUSY);
    // Deleting the channel has to close its sockets at once, or the bind below would still find
    // the port busy.
    ASSERT_EQ(eng.base->GIPSVE_DeleteChannel(a), 0);
    EXPECT_EQ(eng.base->GIPSVE_SetLocalReceiver(b, port), 0) << eng.base->GIPSVE_LastError();
}

TEST(VoiceApi, VersionTextHasABlankAndALineFeed) {
    Engine eng;
    char v[1024];
    // Filled with a non-zero byte so that the terminating zero has to come from the engine.
    std::memset(v, 'x', sizeof v);
    ASSERT_EQ(eng.base->GIPSVE_GetVersion(v), 0);
    const std::string text(v);
    const auto blank = text.find(' ');
    const auto lf = text.find('\n');
    ASSERT_NE(blank, std::string::npos);
    ASSERT_NE(lf, std::string::npos);
    // Keeps the length below from wrapping, as positions are unsigned. At lf = blank + 3 the
    // length is 0; one less would turn it into a huge count.
    ASSERT_LT(blank + 2, lf);
    // Takes what lies between the first blank and the line feed, less the two characters just
    // before the line feed. With the blank at 3 and the line feed at 17 it is 11 characters from
    // position 4, the length of the expected text.
    EXPECT_EQ(text.substr(blank + 1, lf - 3 - blank), "1.0.0 Linux");
    EXPECT_EQ(text.back(), '\n');
}

TEST(VoiceApi, CodecListHasThePayloadTypesAndRatesTheCallersExpect) {
    Engine eng;
    auto codec = eng.get<GIPSVECodec>();
    struct Want {
        const char* name;
        int pt, freq;
    };
    // G722 is listed at its sampling rate of 16000, although its RTP clock runs at 8000; both
    // rates matter below.
    const Want wants[] = {{"PCMU", 0, 8000},
                          {"PCMA", 8, 8000},
                          {"G722", 9, 16000},
                          {"telephone-event", 101, 8000},
                          {"CN", 13, 8000}};
    const int n = codec->GIPSVE_NumOfCodecs();
    for (const auto& w : wants) {
        // Looked up by name, so the order of the list and further codecs in it do not matter.
        bool found = false;
        for (int i = 0; i < n; ++i) {
            GIPS_CodecInst c{};
            ASSERT_EQ(codec->GIPSVE_GetCodec(i, c), 0);
            if (std::strcmp(c.plname, w.name) == 0) {
                found = true;
                EXPECT_EQ(c.pltype, w.pt) << w.name;
                EXPECT_EQ(c.plfreq, w.freq) << w.name;
            }
        }
        EXPECT_TRUE(found) << w.name;
    }
    // Send codecs are checked: unknown names and packet sizes that are not whole 10 ms.
    const int ch = eng.base->GIPSVE_CreateChannel();
    GIPS_CodecInst bad{};
    std::strcpy(bad.plname, "G729");
    bad.plfreq = 8000;
    // 160 samples at 8 kHz are a whole 20 ms, which leaves the name as the reason for refusal.
    bad.pacsize = 160;
    EXPECT_EQ(codec->GIPSVE_SetSendCodec(ch, bad), -1);
    std::strcpy(bad.plname, "PCMU");
    // 100 samples at 8 kHz last 12.5 ms, so now only the packet size is wrong.
    bad.pacsize = 100;
    EXPECT_EQ(codec->GIPSVE_SetSendCodec(ch, bad), -1);
    EXPECT_EQ(eng.base->GIPSVE_LastError(), VE_INVALID_ARGUMENT);
    // The packet size the audio channel computes from a ptime (640 at 8 kHz, 80 ms) is taken.
    bad.pacsize = 640;
    EXPECT_EQ(codec->GIPSVE_SetSendCodec(ch, bad), 0);
    // G.722 under its RTP clock rate, as the facade lists it.
    GIPS_CodecInst g722{};
    std::strcpy(g722.plname, "G722");
    g722.pltype = 9;
    g722.plfreq = 8000;
    // Counted at the 8000 given here, 160 is 20 ms. The codec must be taken under this rate as
    // well as under the listed 16000.
    g722.pacsize = 160;
    EXPECT_EQ(codec->GIPSVE_SetSendCodec(ch, g722), 0);
}

// Valid indices run from 0 to the count less one, so asking at the count itself must fail, for
// names and for selecting a device alike.
TEST(VoiceApi, DeviceListsEndWithMinusOneAndNamesFit) {
    Engine eng;
    auto hw = eng.get<GIPSVEHardware>();
    int recs = 0, outs = 0;
    ASSERT_EQ(hw->GIPSVE_GetNumOfRecordingDevices(recs), 0);
    ASSERT_EQ(hw->GIPSVE_GetNumOfPlayoutDevices(outs), 0);
    // The call with recs - 1 further down needs at least one recording device to have a valid
    // index.
    EXPECT_GE(recs, 1);
    EXPECT_GE(outs, 1);
    char name[128], guid[128];
    for (int i = 0; i < recs; ++i) {
        EXPECT_EQ(hw->GIPSVE_GetRecordingDeviceName(i, name, guid), 0);
        // Below 128 the name and its terminating zero both fit the buffer.
        EXPECT_LT(std::strlen(name), 128u);
    }
    EXPECT_EQ(hw->GIPSVE_GetRecordingDeviceName(recs, name, guid), -1);
    EXPECT_EQ(hw->GIPSVE_GetPlayoutDeviceName(outs, name, guid), -1);
    EXPECT_EQ(hw->GIPSVE_SetRecordingDevice(recs, 2), -1);
    EXPECT_EQ(hw->GIPSVE_SetRecordingDevice(recs - 1, 2), 0);
    EXPECT_EQ(hw->GIPSVE_SetPlayoutDevice(0), 0);
}

TEST(VoiceApi, VolumeLevelsAndMutes) {
    Engine eng;
    auto vol = eng.get<GIPSVEVolumeControl>();
    unsigned level = 0;
    for (unsigned v : {0u, 128u, 256u}) {
        ASSERT_EQ(vol->GIPSVE_SetMicVolume(v), 0);
        ASSERT_EQ(vol->GIPSVE_GetMicVolume(level), 0);
        EXPECT_EQ(level, v);
    }
    // As unsigned, -3 becomes 4294967293, which is what a caller's negative level turns into.
    EXPECT_EQ(vol->GIPSVE_SetSpeakerVolume(unsigned(-3)), -1);
    EXPECT_EQ(eng.base->GIPSVE_LastError(), VE_INVALID_ARGUMENT);
    ASSERT_EQ(vol->GIPSVE_GetSpeakerVolume(level), 0);
    // No speaker volume was set successfully before, so this is the level the engine started with,
    // untouched by the refused call.
    EXPECT_EQ(level, 255u);

    const int ch = eng.base->GIPSVE_CreateChannel();
    // Starts as the opposite of the expected answer, so the false has to come from the engine.
    bool muted = true;
    ASSERT_EQ(vol->GIPSVE_GetInputMute(ch, muted), 0);
    EXPECT_FALSE(muted);
    // Channel -1 stands for all channels, and the mute must also show on one asked about by its
    // own number.
    ASSERT_EQ(vol->GIPSVE_SetInputMute(-1, true), 0);
    vol->GIPSVE_GetInputMute(ch, muted);
    EXPECT_TRUE(muted);
    const int later = eng.base->GIPSVE_CreateChannel();
    vol->GIPSVE_GetInputMute(later, muted);
    EXPECT_TRUE(muted) << "a mute of all channels covers channels made afterwards";
    // The pan is refused with 1.5 on one side, while the channel scaling below takes a factor as
    // large as 6.
    EXPECT_EQ(vol->GIPSVE_SetOutputVolumePan(ch, 0.2f, 1.5f), -1);
    EXPECT_EQ(vol->GIPSVE_SetChannelOutputVolumeScaling(ch, 6.0f), 0);
}

TEST(VoiceApi, VoiceQualityModesAreKeptAsSet) {
    Engine eng;
    auto vqe = eng.get<GIPSVEVQE>();
    bool on = false;
    // None of these is a value expected below, so each one checked must have been written by the
    // getter.
    int mode = -1, aes = -1, att = -1;
    // What the facade does at start-up: mode 0 keeps the default.
    ASSERT_EQ(vqe->GIPSVE_SetECStatus(true, 0, 0, 28), 0);
    vqe->GIPSVE_GetECStatus(on, mode, aes, att);
    EXPECT_TRUE(on);
    // The mode reads back as the default that 0 was resolved to, not as the 0 passed in.
    EXPECT_EQ(mode, 1);
    ASSERT_EQ(vqe->GIPSVE_SetECStatus(true, 4, 2, 32), 0);
    vqe->GIPSVE_GetECStatus(on, mode, aes, att);
    EXPECT_EQ(mode, 4);
    EXPECT_EQ(aes, 2);
    EXPECT_EQ(att, 32);
    ASSERT_EQ(vqe->GIPSVE_SetECStatus(true, 5, 0, 28), 0);  // AECM
    vqe->GIPSVE_GetECStatus(on, mode, aes, att);
    EXPECT_EQ(mode, 5);
    EXPECT_EQ(vqe->GIPSVE_SetECStatus(true, 9, 0, 28), -1);
    // An attenuation of 40 is refused, where 28 and 32 were taken above.
    EXPECT_EQ(vqe->GIPSVE_SetECStatus(true, 3, 0, 40), -1);
    ASSERT_EQ(vqe->GIPSVE_SetNSStatus(true, 0), 0);
    ASSERT_EQ(vqe->GIPSVE_GetNSStatus(on, mode), 0);
    EXPECT_TRUE(on);
    // Switching the gain control off still stores the mode given with it, which is read back as 1.
    ASSERT_EQ(vqe->GIPSVE_SetAGCStatus(false, 1), 0);
    ASSERT_EQ(vqe->GIPSVE_GetAGCStatus(on, mode), 0);
    EXPECT_FALSE(on);
    EXPECT_EQ(mode, 1);

    // Only the results of the metric getters are judged, so these stay without initial values.
    // Speech metrics fail while metrics are off and succeed once they are on, even with no call
    // running.
    int a, b, c, d;
    EXPECT_EQ(vqe->GIPSVE_GetEchoMetrics(a, b, c, d), -1) << "metrics are off";
    EXPECT_EQ(vqe->GIPSVE_GetSpeechMetrics(a, b), -1);
    ASSERT_EQ(vqe->GIPSVE_SetMetricsStatus(true), 0);
    ASSERT_EQ(vqe->GIPSVE_GetMetricsStatus(on), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(vqe->GIPSVE_GetSpeechMetrics(a, b), 0);
    EXPECT_EQ(vqe->GIPSVE_GetNoiseMetrics(a, b), 0);
}

// The channel is fresh, with no destination set and nothing started. The two ways of sending must
// fail with different codes: one because the channel is not sending, the other because it has no
// sockets yet.
TEST(VoiceApi, ExtraRtpAndRawPacketsNeedADestination) {
    Engine eng;
    const int ch = eng.base->GIPSVE_CreateChannel();
    auto rtcp = eng.get<GIPSVERTP_RTCP>();
    auto net = eng.get<GIPSVENetwork>();
    const char zeros[8] = {};
    EXPECT_EQ(rtcp->GIPSVE_InsertExtraRTPPacket(ch, 0, false, zeros, 8), -1);
    EXPECT_EQ(eng.base->GIPSVE_LastError(), VE_NOT_SENDING);
    // Starts at -1 to show that a failed send still sets the count, to 0.
    int sent = -1;
    EXPECT_EQ(net->GIPSVE_SendUDPPacket(ch, zeros, 8, sent, true), -1);
    EXPECT_EQ(eng.base->GIPSVE_LastError(), VE_SOCKETS_NOT_INITED);
    EXPECT_EQ(sent, 0);
}
