// The end-to-end loss bench's reading of the plug-ins' descriptions (each has its own form of the
// audio address) and its count of the holes a listener hears.
#include "ListenerJudge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace kvlistener;

TEST(ListenerJudge, TheAudioAddressIsFoundAndMovedInEitherPluginsDescription) {
    struct Case {
        const char* what;
        std::string xml;
        int port;
    };
    std::vector<Case> const cases = {
        {"audio/video plug-in: the address after the kind",
         "<sdp><media media=\"audio\" ip=\"127.0.0.1:47100\" protocol=\"RTP/AVP\"><codec id=\"0\" "
         "name=\"PCMU/8000\" /></media></sdp>",
         47100},
        {"audio-only plug-in: the address before the kind, in brackets",
         "<sdp ip=\"127.0.0.1\" origUser=\"a\"><media direction=\"sendrecv\" ip=\"[127.0.0.1]:50000\" "
         "media=\"audio\" protocol=\"RTP/AVP\"><codec id=\"0\" name=\"PCMU/8000\" /></media></sdp>",
         50000},
        {"video first: the audio's own address",
         "<sdp><media media=\"video\" ip=\"127.0.0.1:47102\"></media><media media=\"audio\" "
         "ip=\"127.0.0.1:47104\"></media></sdp>",
         47104},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AudioPort(c.xml), c.port);
        std::string const moved = WithAudioPort(c.xml, 40000);
        EXPECT_EQ(AudioPort(moved), 40000) << moved;
        EXPECT_EQ(moved.size(), c.xml.size()) << "only the port changes: " << moved;
    }
    EXPECT_EQ(AudioPort("<sdp><media media=\"audio\"></media></sdp>"), -1);
}

TEST(ListenerJudge, OneCodecAndTheTelephoneEventsAreKept) {
    std::string const xml =
        "<media media=\"audio\"><codec id=\"9\" name=\"G722/8000\" /><codec id=\"0\" name=\"PCMU/8000\" />"
        "<codec id=\"8\" name=\"PCMA/8000\" /><codec id=\"101\" name=\"telephone-event/8000\" /></media>";
    EXPECT_EQ(OnlyCodec(xml, "PCMU/8000"),
              "<media media=\"audio\"><codec id=\"0\" name=\"PCMU/8000\" /><codec id=\"101\" "
              "name=\"telephone-event/8000\" /></media>");
    EXPECT_EQ(OnlyCodec(xml, "G722/8000"),
              "<media media=\"audio\"><codec id=\"9\" name=\"G722/8000\" /><codec id=\"101\" "
              "name=\"telephone-event/8000\" /></media>");
}

TEST(ListenerJudge, AHoleIsTenMillisecondsOfSilenceWhereTheSpeechSounds) {
    struct Case {
        const char* what;
        unsigned rate;
        std::vector<std::pair<size_t, size_t>> silent;  // runs [from, to) played silent
        bool cleanQuiet;                                // the clean decode is quiet there too
        unsigned holes;
    };
    std::vector<Case> const cases = {
        {"10 ms at 8 kHz", 8000, {{100, 180}}, false, 1},
        {"9.9 ms at 8 kHz", 8000, {{100, 179}}, false, 0},
        {"10 ms at 16 kHz", 16000, {{100, 260}}, false, 1},
        {"5 ms at 16 kHz", 16000, {{100, 180}}, false, 0},
        {"two runs apart", 8000, {{100, 180}, {200, 300}}, false, 2},
        {"silent where the speech pauses too", 8000, {{100, 180}}, true, 0},
        {"a run up to the end", 8000, {{320, 400}}, false, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int16_t> played(400), clean(400);
        for (size_t i = 0; i < played.size(); ++i) {
            played[i] = int16_t(i % 2 ? 3000 : -3000);
            clean[i] = c.cleanQuiet ? int16_t(i % 3) : played[i];
        }
        for (auto [from, to] : c.silent)
            for (size_t i = from; i < to; ++i) played[i] = int16_t(i % 2 ? 8 : -8);
        EXPECT_EQ(HolesIn(played.data(), clean.data(), played.size(), c.rate), c.holes);
    }
}

}  // namespace
