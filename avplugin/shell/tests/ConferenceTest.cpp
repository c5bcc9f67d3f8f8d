// Legs, the conference mix and its stereo positions, muting, statistics of a live call and call
// recording, on real call legs of one facade on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CMediaLeg.h"
#include "CVideoHome.h"
#include "FacadeTestSupport.h"
#include "GIPSAV.h"
#include "KvMediaProbe.h"
#include "LegSupport.h"
#include "NullRender.h"
#include "VoEInterface.h"

namespace {

using kv::mediakit::probe::MixView;
using quorvant::avcore::CMediaLegPtr;
using quorvant::avcore::ve_interface_ptr;

using facadetest::MessageOf;

// Drives real call legs of one facade and checks them from several sides: what the facade answers,
// what a leg says of itself, and what the voice engine's mix holds for the leg's audio channel,
// read through a probe. The base fixture makes legs by id and can connect two of them. LiveCall
// starts a call between two legs before its tests run, and Recording adds a temporary home folder
// where the recorded files are inspected. Media moves in the background, so tests that depend on
// it poll with a deadline instead of reading once.
class FacadeLegs : public ::testing::Test {
  protected:
    CMediaLegPtr Leg(const std::string& id) { return page.Leg(id); }

    // A failed probe is reported with EXPECT because ASSERT needs a function returning void. The
    // caller still receives a view, so one failed read can show up again as a wrong pan or
    // scaling.
    MixView Mix(const CMediaLegPtr& leg) {
        MixView view;
        EXPECT_TRUE(kv::mediakit::probe::mixView(av.GetVoiceEngine(), leg->GetAudioChannelId(), view));
        return view;
    }
    std::pair<float, float> Pan(const CMediaLegPtr& leg) {
        const MixView view = Mix(leg);
        return {view.panLeft, view.panRight};
    }
    // Descriptions both ways and media started on both legs.
    void Call(const CMediaLegPtr& offerer, const CMediaLegPtr& answerer) {
        page.Exchange(*offerer, *answerer);
        // The exchange has to come first and starts no media by itself. IsActiveCalls turns true
        // with the first Activate, even when the other leg has not started.
        offerer->Activate(false);
        answerer->Activate(false);
    }

    legtest::Page page;
    // Bound to the facade that page holds, so it must stay declared after page: members are
    // initialized in the order of their declaration.
    GIPSAV& av = *page.av;
};

MATCHER_P2(PanIs, left, right, "") {
    // Compares with a tolerance because pans are floats and a computed 0.72 may differ from the
    // literal in its last bits. The empty description above lets gmock build the failure text from
    // the matcher's name and values.
    return std::fabs(arg.first - left) < 1e-6 && std::fabs(arg.second - right) < 1e-6;
}

TEST_F(FacadeLegs, TableOfLegs) {
    auto a = Leg("a");
    auto b = Leg("b");
    // Ids are unique: a second creation throws and leaves the first leg in the table, as the next
    // lookup shows.
    EXPECT_EQ(MessageOf([&] { Leg("a"); }), "Leg already created");
    EXPECT_EQ(av.getLeg("a"), a);
    EXPECT_EQ(av.getLeg("A"), nullptr) << "ids compare exactly";
    quorvant::avcore::CMediaLegList legs;
    av.getLegs(legs);
    EXPECT_EQ(legs, (quorvant::avcore::CMediaLegList{a, b}));
    EXPECT_EQ(av.getActiveLeg(), nullptr);
    EXPECT_FALSE(av.IsActiveCalls());
    page.Exchange(*a, *b);
    EXPECT_FALSE(av.IsActiveCalls()) << "descriptions alone start no media";
    // One started leg is enough to count as an active call; a is never activated here.
    b->Activate(false);
    EXPECT_TRUE(av.IsActiveCalls());
    // Destroying an unknown id throws, whereas looking one up with getLeg gives null.
    EXPECT_EQ(MessageOf([&] { av.destroyLeg("nobody"); }), "No leg found");
    // b is the one leg with running media, so destroying it without a Deactivate must also end the
    // active state.
    av.destroyLeg("b");
    EXPECT_EQ(av.getLeg("b"), nullptr);
    EXPECT_FALSE(av.IsActiveCalls());
}

TEST_F(FacadeLegs, ConferenceSpreadsMembersOverTheStereoField) {
    auto a = Leg("a");
    auto b = Leg("b");
    auto c = Leg("c");
    a->AttachToMixer(false);
    b->AttachToMixer(false);
    // With two members the first to join gets 0.28 left and 0.72 right, and the second gets the
    // mirror image. The two sides add up to 1.
    EXPECT_THAT(Pan(a), PanIs(0.28f, 0.72f));
    EXPECT_THAT(Pan(b), PanIs(0.72f, 0.28f));
    // A third member moves those already there. The left shares become 0.20, 0.50 and 0.80 in
    // order of joining, so a goes from 0.28 to 0.20 and b from 0.72 to the middle.
    c->AttachToMixer(false);
    EXPECT_THAT(Pan(a), PanIs(0.20f, 0.80f));
    EXPECT_THAT(Pan(b), PanIs(0.50f, 0.50f));
    EXPECT_THAT(Pan(c), PanIs(0.80f, 0.20f));
    EXPECT_TRUE(av.IsInConference("b"));

    // Neither a repeated member nor an unknown id throws or takes a place. If either were counted,
    // the spread would be that of four members and the pans below would shift.
    av.AddToConference("a");
    av.AddToConference("nobody");
    EXPECT_THAT(Pan(a), PanIs(0.20f, 0.80f)) << "a member added again keeps its place";
    EXPECT_THAT(Pan(c), PanIs(0.80f, 0.20f));

    // Leaving closes the gap: a returns to its two-member pan, and c moves up into the second
    // place with 0.72 left.
    b->DetachFromMixer();
    EXPECT_FALSE(av.IsInConference("b"));
    EXPECT_THAT(Pan(a), PanIs(0.28f, 0.72f));
    EXPECT_THAT(Pan(c), PanIs(0.72f, 0.28f));

    av.destroyLeg("a");
    EXPECT_FALSE(av.IsInConference("a")) << "a destroyed leg leaves the conference";
    // A single remaining member is not panned. It gets full gain on both sides, so here the two
    // values do not add up to 1.
    EXPECT_THAT(Pan(c), PanIs(1.0f, 1.0f));
}

// One rule: the conference's mute reaches its members and the legs made while it lasts (they join
// the conference's state, whichever way it goes); every other leg keeps the state its user gave it.
TEST_F(FacadeLegs, ConferenceMuteLeavesSeparateCallsAsTheyWere) {
    enum class Made { BeforeTheMute, DuringTheMute };
    // One leg and what is expected of it. The row says how the leg is prepared, and the last two
    // fields give its mute state while the conference is muted and after that mute ends.
    struct Row {
        const char* id;
        bool member;
        Made made;
        bool userMutes;  // its user mutes it, before the conference's mute or while it lasts
        bool mutedDuring;
        bool mutedAfter;
    };
    // Compare "late" with "lateClosed": both are made during the mute and are muted then, but
    // after it ends only the one its user muted stays so. "open" exists before the mute and is no
    // member, so it is never touched.
    const Row rows[] = {
        {"member", true, Made::BeforeTheMute, false, true, false},
        {"open", false, Made::BeforeTheMute, false, false, false},
        {"closed", false, Made::BeforeTheMute, true, true, true},
        {"late", false, Made::DuringTheMute, false, true, false},
        {"lateClosed", false, Made::DuringTheMute, true, true, true},
    };
    std::map<std::string, CMediaLegPtr> legs;
    // Joins the conference before applying the user's mute, and keeps the leg under its id for the
    // checks below.
    auto make = [&](const Row& row) {
        CMediaLegPtr leg = Leg(row.id);
        if (row.member) leg->AttachToMixer(false);
        if (row.userMutes) av.SetMute(row.id, true);
        legs[row.id] = leg;
    };
    // A further member besides the row "member", with no mute of its own, so it follows the
    // conference's mute exactly.
    auto second = Leg("second");
    second->AttachToMixer(false);
    for (const Row& row : rows)
        if (row.made == Made::BeforeTheMute) make(row);
    EXPECT_EQ(MessageOf([&] { av.SetMute("nobody", true); }), "No leg found");

    // SetMute accepts this id in place of a leg's id and then acts on the conference. An ordinary
    // unknown id throws, as checked just above.
    av.SetMute("CONF_MIX", true);
    EXPECT_TRUE(av.IsConferenceMuted());
    for (const Row& row : rows)
        if (row.made == Made::DuringTheMute) make(row);
    EXPECT_TRUE(second->IsMute());
    for (const Row& row : rows) EXPECT_EQ(legs[row.id]->IsMute(), row.mutedDuring) << row.id;

    av.SetMute("CONF_MIX", false);
    EXPECT_FALSE(av.IsConferenceMuted());
    EXPECT_FALSE(second->IsMute());
    for (const Row& row : rows) {
        EXPECT_EQ(legs[row.id]->IsMute(), row.mutedAfter) << row.id;
        MixView view;
        // Stops the test when the probe fails, since comparing a view that was not filled would
        // prove nothing about the engine.
        ASSERT_TRUE(
            kv::mediakit::probe::mixView(av.GetVoiceEngine(), legs[row.id]->GetAudioChannelId(), view));
        EXPECT_EQ(view.muted, row.mutedAfter) << row.id << ": the engine's mix agrees";
    }
}

TEST_F(FacadeLegs, OutputVolumeScalesEveryLegAndTheRendersControl) {
    auto a = Leg("a");
    auto b = Leg("b");
    // Handed over by SetRender and not deleted here: the video home ends its render when the
    // facade goes. The facade lives until the fixture is destroyed, so the pointer can still be
    // read below.
    auto* render = new facadetest::NullRender();
    quorvant::avcore::CVideoHome::GetInstance()->SetRender(render);
    // One call feeds two scales: the render receives 75 unchanged, while the mix of each leg's
    // channel gets a scaling of 3.0.
    av.SetOutputVolume(75);
    EXPECT_NEAR(Mix(a).scaling, 3.0f, 1e-5);
    EXPECT_NEAR(Mix(b).scaling, 3.0f, 1e-5);
    EXPECT_EQ(render->volume, 75);
}

// Two legs of one facade calling each other on loopback.
class LiveCall : public FacadeLegs {
  protected:
    void SetUp() override {
        a = Leg("a");
        b = Leg("b");
        Call(a, b);
        // A fatal failure in SetUp makes gtest skip the test body, so tests on this fixture run
        // only with audio active on both legs.
        ASSERT_TRUE(a->IsAudioActive());
        ASSERT_TRUE(b->IsAudioActive());
    }
    // Waits (bounded) until `leg`'s statistics text holds `line`.
    std::string StatisticsWith(const std::string& legId, const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text = av.GetLegStatistics(legId);
        // Asks again every 50 ms for up to 10 seconds. On a timeout the last text is still
        // returned, so the caller's own assertion fails and can print it.
        while (text.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            text = av.GetLegStatistics(legId);
        }
        return text;
    }
    CMediaLegPtr a;
    CMediaLegPtr b;
};

TEST_F(LiveCall, StatisticsTextOfALiveChannel) {
    // Waits for the receive codec line, which may be missing from the text right after the call
    // starts.
    const std::string text = StatisticsWith("a", "AUDIO_CODEC_RX: ");
    // rfind with position 0 can match only at the start, so this is a prefix test. The searches
    // below begin with a newline to tie each label to the start of a line.
    EXPECT_EQ(text.rfind("STATISTICS: a\nSN_RX: ", 0), 0u) << text;
    EXPECT_NE(text.find("\nSN_TX: "), std::string::npos) << text;
    EXPECT_NE(text.find("\nAUDIO_CODEC_RX: "), std::string::npos) << text;
    EXPECT_NE(text.find("\nAUDIO_CODEC_TX: "), std::string::npos) << text;
    EXPECT_NE(text.find("\nAUDIO_BYTES_SENT: "), std::string::npos) << text;
    EXPECT_EQ(text.find("VIDEO_"), std::string::npos) << "no video channel, no video lines";
    EXPECT_EQ(text.back(), '\n');
    // The received byte count grows while the call runs.
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received == 0 && std::chrono::steady_clock::now() < deadline) {
        const std::string now = av.GetLegStatistics("a");
        const auto at = now.find("AUDIO_BYTES_RECEIVED: ");
        // 22 is the length of the label "AUDIO_BYTES_RECEIVED: ". For a line ending in 1600 the
        // pointer lands on the 1, and atoi stops at the line break.
        if (at != std::string::npos) received = std::atoi(now.c_str() + at + 22);
        if (received == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(received, 0);
}

TEST_F(FacadeLegs, VideoLinesComeFromTheVideoEngine) {
    // Video channel numbers count on their own and meet the audio channels' numbers: the video
    // lines must not be another call's audio.
    quorvant::avcore::CVideoHome::GetInstance()->SetUseVideo(true, &av);
    auto a = Leg("a");
    auto b = Leg("b");
    Call(a, b);
    ASSERT_TRUE(b->IsVideoChannelActive());
    GIPSVideoCodec sent{};
    ASSERT_EQ(GIPSViECodec::GIPSViE_GetInterface(av.GetVideoEngine())
                  ->GIPSViE_GetSendCodec(b->GetVideoChannelId(), sent),
              0);
    // The expected name comes from the video engine's own send codec, so the test does not depend
    // on which codec was negotiated. Both the receive and the send line must carry it.
    const std::string name(sent.plName);
    std::string text = av.GetLegStatistics("b");
    EXPECT_NE(text.find("\nVIDEO_CODEC_RX: " + name + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nVIDEO_CODEC_TX: " + name + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("VIDEO_PACKET_LOSS"), std::string::npos) << text;
    // PCMU and G722 are audio codecs. They would appear here if the video channel's number were
    // looked up in the voice engine.
    EXPECT_EQ(text.find("VIDEO_CODEC_RX: PCMU"), std::string::npos) << text;
    EXPECT_EQ(text.find("VIDEO_CODEC_RX: G722"), std::string::npos) << text;
}

TEST_F(LiveCall, StatisticsUsersSwitchTheMetrics) {
    ve_interface_ptr<GIPSVEVQE> vqe(av.GetVoiceEngine());
    // Starts as true, so the EXPECT_FALSE below also proves that the call wrote the value.
    bool enabled = true;
    ASSERT_EQ(vqe->GIPSVE_GetMetricsStatus(enabled), 0);
    EXPECT_FALSE(enabled);
    // The metrics are shared by the legs, so users are counted: two starts and one stop leave one
    // user and the metrics on, and the second stop switches them off.
    av.StartLegStatistics("a");
    av.StartLegStatistics("b");
    av.StopLegStatistics("a");
    ASSERT_EQ(vqe->GIPSVE_GetMetricsStatus(enabled), 0);
    EXPECT_TRUE(enabled) << "one user left";
    av.StopLegStatistics("b");
    ASSERT_EQ(vqe->GIPSVE_GetMetricsStatus(enabled), 0);
    EXPECT_FALSE(enabled);
}

// ---- Recording ----

std::string Shell(const std::string& command) {
    // Returns the command's standard output without trailing line breaks and spaces, so "16000\n"
    // compares equal to "16000". A command that cannot be run gives an empty text, and the exit
    // status is not looked at.
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class Recording : public LiveCall {
  protected:
    bool Exists(const std::string& path) {
        struct stat info {};
        // lstat does not follow links, so a link counts as existing even when its target is
        // missing.
        return lstat(path.c_str(), &info) == 0;
    }
    // A member of this class, so it is made after the base's facade and before SetUp. HOME
    // therefore changes while the facade already exists, and recordings must use its value at the
    // time they start.
    facadetest::TemporaryHome m_temporaryHome{"kv-recording"};
    // Refers to the path inside the object above and must stay declared after it.
    const std::string& m_home = m_temporaryHome.path();
};

TEST_F(Recording, RecordsThePlainNameInTheHomeFolder) {
    av.StartRecording("call-one", "T:1m");
    const std::string path = m_home + "/call-one.wav";
    // At least half a second of audio reaches the writer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat info {};
    // The 44 is the WAV header. Mono audio at 16000 samples of 2 bytes makes 32000 bytes a second,
    // so 16000 bytes are the half second that the duration check below asks for.
    while ((stat(path.c_str(), &info) != 0 || info.st_size < 16000 + 44) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stopped before soxi reads the file, so that the header describes the finished recording.
    av.StopRecording();
    EXPECT_EQ(Shell("soxi -r '" + path + "'"), "16000");
    EXPECT_EQ(Shell("soxi -c '" + path + "'"), "1");
    EXPECT_EQ(Shell("soxi -b '" + path + "'"), "16");
    EXPECT_GE(std::atof(Shell("soxi -D '" + path + "'").c_str()), 0.5);
}

TEST_F(Recording, RefusesNamesOutsideTheFolderAndExistingFiles) {
    const std::string existing = m_home + "/kept.wav";
    {
        // The block closes the stream, so the text is on disk before a recording tries the same
        // name.
        std::ofstream out(existing);
        out << "precious";
    }
    const std::string outside = m_home + "/../kv-recording-outside.wav";
    struct Row {
        const char* name;
        const char* error;
    };
    // Names with a path separator, and "..", are refused as names. "kept" and "kept.wav" pass that
    // check but lead to the same existing file, since the ending is added only when it is missing.
    const Row rows[] = {
        {"../x", "Invalid file name"}, {"/etc/x", "Invalid file name"}, {"a/b", "Invalid file name"},
        {"..", "Invalid file name"},   {"kept", "Can't create file"},   {"kept.wav", "Can't create file"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MessageOf([&] { av.StartRecording(row.name, "T:1"); }), row.error) << row.name;
    std::ifstream in(existing);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious") << "an existing file is never emptied";
    EXPECT_FALSE(Exists(m_home + "/../x.wav"));
    EXPECT_FALSE(Exists("/etc/x.wav"));

    // A link planted under the name is not followed.
    const std::string target = m_home + "/target";
    // The link points to a file that does not exist. Opening it the usual way for writing would
    // create the target, so the missing target afterwards shows that the link was not followed.
    ASSERT_EQ(symlink(target.c_str(), (m_home + "/link.wav").c_str()), 0);
    EXPECT_EQ(MessageOf([&] { av.StartRecording("link.wav", "T:1"); }), "Can't create file");
    EXPECT_FALSE(Exists(target));
}

// A recording that cannot start leaves the running one writing; a generated name that is taken
// (names come from the clock's second) gets a suffix instead of a refusal.
TEST_F(Recording, ARefusedNameLeavesTheRunningRecordingRunning) {
    const std::string running = m_home + "/running.wav";
    auto sizeOf = [](const std::string& path) {
        struct stat info {};
        // A missing file has size -1, so grows also works before the file exists: its appearance,
        // even with 0 bytes, already counts as growth.
        return stat(path.c_str(), &info) == 0 ? int64_t(info.st_size) : int64_t(-1);
    };
    auto grows = [&](const std::string& path) {
        // Measures from the size at the moment of the call, so the check after the refusal needs
        // bytes written since then and cannot pass on earlier ones.
        const int64_t before = sizeOf(path);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sizeOf(path) <= before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sizeOf(path) > before;
    };
    av.StartRecording("running", "T:1m");
    ASSERT_TRUE(grows(running));
    {
        std::ofstream out(m_home + "/kept.wav");
        out << "precious";
    }
    EXPECT_EQ(MessageOf([&] { av.StartRecording("kept", "T:1m"); }), "Can't create file");
    EXPECT_TRUE(grows(running)) << "the refused name stopped the running recording";

    // Every name the clock can give during the next seconds is taken.
    const std::time_t now = std::time(nullptr);
    // Takes three names, for now and the two seconds after it, so a start within that time meets a
    // taken name even if the clock moves on meanwhile.
    for (std::time_t t = now; t < now + 3; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
        // The temporary stream closes at the end of the statement, which leaves the file complete
        // on disk.
        std::ofstream(m_home + "/rec-" + stamp + ".wav") << "taken";
    }
    EXPECT_EQ(MessageOf([&] { av.StartRecording("", "T:1m"); }), "");
    // The -- keeps grep from reading the pattern as an option. The names taken above end in
    // two-digit seconds, such as -01.wav, and so do not match -1.wav; only the suffixed name
    // counts.
    const std::string listing = Shell("ls '" + m_home + "' | grep -c -- '-1.wav$'");
    EXPECT_EQ(listing, "1") << Shell("ls '" + m_home + "'");
    av.StopRecording();
    // The folder is quoted but the star is not, so the shell expands it to the single suffixed
    // file.
    EXPECT_EQ(Shell("soxi -r \"$(ls '" + m_home + "'/*-1.wav)\""), "16000");
}

TEST_F(Recording, EmptyNameIsGeneratedAndOnlyWithActiveCalls) {
    av.StartRecording("", "S:1");
    av.StopRecording();
    const std::string listing = Shell("ls '" + m_home + "'");
    EXPECT_EQ(listing.rfind("rec-", 0), 0u) << listing;
    EXPECT_NE(listing.find(".wav"), std::string::npos) << listing;

    av.StartRecording("running", "T:1");
    // Ends the media on both legs while the recording still runs; the legs themselves remain until
    // they are destroyed below.
    a->Deactivate();
    b->Deactivate();
    ASSERT_FALSE(av.IsActiveCalls());
    EXPECT_EQ(MessageOf([&] { av.StartRecording("second", "T:1"); }), "Plugin don't has active calls");
    // The message alone would not fix the exception's type, which is checked separately here.
    EXPECT_THROW(av.StartRecording("second", "T:1"), PluginInvalidStateException);
    EXPECT_FALSE(Exists(m_home + "/second.wav"));
    // StopRecording is not called for this file, so destroying the legs is what has to finish it.
    av.destroyLeg("a");
    av.destroyLeg("b");
    EXPECT_EQ(Shell("soxi -r '" + m_home + "/running.wav'"), "16000")
        << "the last leg's end stops the recording and completes its file";
}

}  // namespace
