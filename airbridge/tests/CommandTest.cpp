// The command set, driven through the interpreter against the test plug-in loaded in this process.
#include <gtest/gtest.h>

#include "AIRCommandInterpreter.h"
#include "TestSupport.h"

namespace {

using List = std::list<std::string>;

// Feeds single command lines to the interpreter and compares the complete list of replies, with no
// bridge process or pipes between. A test first loads a plug-in, then sends its lines one after
// another. Legs, volumes and the loaded library persist from line to line within a test, so the
// order of the lines matters. Where the replies cannot show what the plug-in received, the test
// looks in the plug-in's journal.
class CommandTest : public kvtest::LoadedPluginTest {
  protected:
    // Starts from an empty list on each call, so an empty result means that this line was taken
    // without an answer, as happens inside a data block.
    List run(const std::string& line) {
        List replies;
        interpreter.command(line, replies);
        return replies;
    }
    // Bound to the host while the fixture is constructed, before the test body loads anything;
    // later loads and reloads must therefore be reachable through this same host object.
    quorvant::airplugin::AIRCommandInterpreter interpreter{quorvant::media::CMediaPlugin::Instance()};
};

TEST_F(CommandTest, RepliesOfEachKind) {
    loadGood();
    const std::vector<std::pair<std::string, List>> cases = {
        {"t1 GetVersion", {"t1 201 7", "1.0.0.1", "t1 200 OK"}},
        {"t1 CreateLeg a", {"t1 200 OK"}},
        {"t2 CreateLeg a", {"t2 500 \"Leg already created\""}},
        {"t3 IsMute a", {"t3 200 false"}},
        {"t4 GetInputLevel a", {"t4 200 \"-1\""}},
        {"t5 GetOutputVolume", {"t5 200 50"}},
        {"t6 SetOutputVolume a 500", {"t6 500 \"Invalid volume level\""}},
        {"t7 GetUseVideo", {"t7 200 true"}},
        {"t8 GetLegStatistics a", {"t8 200 \"rx 1\\r\\ntx \\\"2\\\" \\\\\""}},
        {"t9 GetLocalSDP a", {"t9 201 27", "<sdp leg=\"a\" format=\"xml\"/>", "t9 200 OK"}},
        {"t10 ListDevices audioInput", {"t10 200 \"\\\"Mic\\\";\""}},
        {"t11 SetCodecOrder 1", {"t11 501 \"method is not implemented\""}},
        {"t12 setcodecorder", {"t12 501 \"method is not implemented\""}},
        {"t13 SetAEC true", {"t13 200 OK"}},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(run(line), expected) << line;
}

TEST_F(CommandTest, ParameterChecks) {
    loadGood();
    run("t0 CreateLeg a");
    // Missing, surplus and malformed parameters all give 400, while the negative level in t2 is a
    // valid number. The accepted volume in t13 shows that t12 was refused for its "5,0" alone.
    const std::vector<std::pair<std::string, List>> cases = {
        {"t1 SetLogLevel 5x", {"t1 400 \"bad parameters\""}},
        {"t2 SetLogLevel -3", {"t2 200 OK"}},
        {"t3 GetUseVideo x", {"t3 400 \"bad parameters\""}},
        {"t4 CreateLeg", {"t4 400 \"bad parameters\""}},
        {"t5 AddMenuItem", {"t5 400 \"bad parameters\""}},
        {"t6 AddMenuItem cap x", {"t6 400 \"bad parameters\""}},
        {"t7 SetLocalPorts 1 2", {"t7 400 \"bad parameters\""}},
        {"t8 SetSizePos 1 2 3 four", {"t8 400 \"bad parameters\""}},
        // the whole token is the number: no thousands separators
        {"t9 SetLogLevel 1,000", {"t9 400 \"bad parameters\""}},
        {"t10 SetSizePos 1 2 3 4,0", {"t10 400 \"bad parameters\""}},
        {"t11 AddMenuItem cap 1,2", {"t11 400 \"bad parameters\""}},
        {"t12 SetOutputVolume a 5,0", {"t12 400 \"bad parameters\""}},
        {"t13 SetOutputVolume a 50", {"t13 200 OK"}},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(run(line), expected) << line;
}

TEST_F(CommandTest, FlagParameters) {
    loadGood();
    run("t0 CreateLeg a");
    // Of these spellings only FALSE, False and 0 clear the flag. Words such as "no" and "off", the
    // text "00" and even a quoted empty text set it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"FALSE", "false"}, {"False", "false"}, {"0", "false"}, {"no", "true"},
        {"off", "true"},    {"00", "true"},     {"1", "true"},  {"\"\"", "true"},
    };
    for (const auto& [value, shown] : cases) {
        // Must succeed before the query, which would otherwise report the state left by the
        // previous row.
        ASSERT_EQ(run("s SetMute a " + value), List{"s 200 OK"});
        EXPECT_EQ(run("q IsMute a"), List{"q 200 " + shown}) << value;
    }
}

TEST_F(CommandTest, FailuresAreNeverRepliedAsSuccess) {
    loadGood();
    run("t0 CreateLeg a");
    // The surplus words in t3 do not give 400 here, unlike those after GetUseVideo: the plug-in's
    // own error is the answer.
    const std::vector<std::pair<std::string, List>> cases = {
        // a text where a flag was due: the plug-in's error
        {"t1 IsMute nobody", {"t1 500 \"No leg found\""}},
        // invoke fails with the plug-in's own reason, which is the answer
        {"t2 GetAEC", {"t2 500 \"AEC unavailable\""}},
        {"t3 GetUseAEC x y", {"t3 500 \"AEC unavailable\""}},
        // invoke fails without a reason: the status explains it
        {"t4 ToggleFrames", {"t4 500 \"Not implemented\""}},
        {"t5 GetMuteRemote a", {"t5 500 \"Not implemented\""}},
        {"t6 IsMuteRemote a", {"t6 500 \"Not implemented\""}},
        // a number the plug-in answers is shown, not dropped
        {"t7 GetVideoLayout", {"t7 200 2"}},
        // no description, for a leg the plug-in does not hold: answered as every leg request is
        {"t8 GetLocalSDP nobody", {"t8 500 \"No leg found\""}},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(run(line), expected) << line;
}

TEST_F(CommandTest, VolumeAmplification) {
    loadGood();
    // Unlike the integer parameters, a gain may carry trailing text: "2.5dB" is taken as 2.5, and
    // "abc", with no leading number, as 0.
    EXPECT_EQ(run("t1 SetVolumeAmplification 2.5dB"), List{"t1 200 OK"});
    EXPECT_EQ(run("t2 GetVolumeAmplification"), List{"t2 200 \"2.500000\""});
    EXPECT_EQ(run("t3 SetVolumeAmplification abc"), List{"t3 200 OK"});
    EXPECT_EQ(run("t4 GetVolumeAmplification"), List{"t4 200 \"0.000000\""});
    // Values that no gain can be never reach the plug-in.
    for (const char* value : {"nan", "NaN", "-nan", "inf", "-Infinity", "1e999", "-1e400dB"}) {
        EXPECT_EQ(run(std::string("n SetVolumeAmplification ") + value), List{"n 400 \"bad parameters\""})
            << value;
    }
    // Still the 0 stored by t3, so none of the refused values replaced it.
    EXPECT_EQ(run("t4b GetVolumeAmplification"), List{"t4b 200 \"0.000000\""});
    // After 13 is set, reading the gain back fails, and the reply names the method that failed
    // instead of giving a number.
    run("t5 SetVolumeAmplification 13");
    EXPECT_EQ(run("t6 GetVolumeAmplification"),
              List{"t6 500 \"Failed to invoke GetVolumeAmplification method\""});
}

TEST_F(CommandTest, DataBlocksReachThePlugin) {
    loadGood();
    run("t0 CreateLeg a");
    // The declared 10 is met by two lines of 5 characters; line breaks are not counted, and the
    // plug-in gets the pieces joined. The answer comes only with the End line carrying the block's
    // tag.
    EXPECT_TRUE(run("t1 SetRemoteSDP a 10").empty());
    EXPECT_TRUE(run("abcde").empty());
    EXPECT_TRUE(run("fghij").empty());
    EXPECT_EQ(run("t1 End"), List{"t1 200 OK"});
    // Here 4 is passed on to the plug-in and 2 is the data length: the two quote characters, which
    // reach the plug-in as an empty text.
    EXPECT_TRUE(run("t2 PlayToLocal a 4 2").empty());
    EXPECT_TRUE(run("\"\"").empty());
    EXPECT_EQ(run("t2 End"), List{"t2 200 OK"});
    auto lines = journal();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SetRemoteSDP [a] [abcdefghij] [XML]"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PlayToLocal [a] [] [4]"), lines.end());
}

TEST_F(CommandTest, EventLinesFollowTheReplies) {
    loadGood();
    run("t0 CreateLeg a");
    // Taken before the command runs, so that the DTMF events it raises come out behind its reply
    // and not ahead of it.
    output.lockStdout();
    List replies = run("t1 SendDTMF a 12");
    output.writeReplies(replies);
    EXPECT_EQ(outputLines(), (std::vector<std::string>{"t1 200 OK", "ASYNC DTMF a 1", "ASYNC DTMF a 2"}));
}

TEST_F(CommandTest, AudioOnlyPluginServesOnlySharedCommands) {
    loadGood("KVS");
    EXPECT_EQ(plugin->type(), quorvant::media::LibraryType_KVS);
    EXPECT_EQ(run("t1 GetUseVideo"), List{"t1 400 \"GIPS plugin only\""});
    // With the GIPS library this command gives 501; the 400 here shows that the library type is
    // checked first.
    EXPECT_EQ(run("t2 SetCodecOrder"), List{"t2 400 \"GIPS plugin only\""});
    EXPECT_EQ(run("t3 GetVersion"), (List{"t3 201 7", "9.0.0.9", "t3 200 OK"}));
    EXPECT_EQ(run("t4 CreateLeg a"), List{"t4 200 OK"});
    EXPECT_EQ(run("t5 Reinit GIPS"), List{"t5 200 OK"});
    EXPECT_EQ(run("t6 GetVersion"), (List{"t6 201 7", "1.0.0.1", "t6 200 OK"}));
}

TEST_F(CommandTest, FailedReinitLeavesNothingLoaded) {
    loadGood();
    // Changing the folders takes effect at the next Reinit, which then finds no bundle in this
    // one.
    folders(m_dir, "", "");
    const std::string why = "no plug-in could be loaded; tried, in this order: " + m_dir +
                            "/KVaneAVPluginGIPS.bundle/Contents/MacOS/KVaneAVPluginGIPS: ";
    const List reinit = run("t1 Reinit");
    ASSERT_EQ(reinit.size(), 1u);
    // Only the start is compared, since the text after the path is the loader's own reason. A
    // result of 0 from rfind means that the reply begins with the expected text.
    EXPECT_EQ(reinit.front().rfind("t1 500 \"Failed to load library: " + why, 0), 0u) << reinit.front();
    const List answer = run("t2 CreateLeg a");
    ASSERT_EQ(answer.size(), 1u);
    // The reason found by the failed Reinit is kept and repeated to later commands.
    EXPECT_EQ(answer.front().rfind("t2 500 \"Plugin object is failed: " + why, 0), 0u) << answer.front();
    EXPECT_EQ(run("t3 IsMute a"), List{"t3 500 \"isMute method is not defined\""});
    folders(kvtest::pluginFolder("good"), "", "");
    EXPECT_EQ(run("t5 Reinit GIPS"), List{"t5 200 OK"});
}

TEST_F(CommandTest, NoHostIsAnInternalError) {
    // Without a host the command must still get a tagged 500 reply.
    quorvant::airplugin::AIRCommandInterpreter bare(nullptr);
    List replies;
    bare.command("t1 GetVersion", replies);
    EXPECT_EQ(replies, List{"t1 500 \"media plugin is not initialized\""});
}

}  // namespace
