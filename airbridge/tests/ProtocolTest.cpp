// Line protocol: tokens, requests, data blocks and the form of every reply.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "AIRCommand.h"
#include "AIRCommandInterpreter.h"
#include "MediaPlugin.h"

using quorvant::airplugin::AIRCommand;
using quorvant::airplugin::AIRCommandInterpreter;

namespace {

// Copies the list filled by getParameters into a vector, so that it can be compared directly with
// the expected parameters of a case.
std::vector<std::string> params(const AIRCommand& c) {
    std::list<std::string> list;
    c.getParameters(list);
    return {list.begin(), list.end()};
}

// The tag and name are expected values for refused lines too, because a refusal is answered with
// whatever tag was read.
struct ParseCase {
    std::string line;
    bool ok;
    std::string tag;
    std::string name;
    std::vector<std::string> params;
};

TEST(AIRCommandParse, TokensQuotesAndFaults) {
    // One space separates tokens, so two in a row enclose an empty parameter and a trailing one
    // promises a token that is missing. Quotes matter only at the start of a token, and
    // backslashes escape only inside quotes. A tag that cannot be echoed reads as empty while the
    // name is still parsed. ASYNC is refused as a tag since event lines begin with it; the match
    // is exact, so Async passes.
    const std::vector<ParseCase> cases = {
        {"t1 GetVersion", true, "t1", "GetVersion", {}},
        {"t1 SetLocalIP \"a b\"", true, "t1", "SetLocalIP", {"a b"}},
        {"t1 X \"q\\\"uote\" \"back\\\\slash\"", true, "t1", "X", {"q\"uote", "back\\slash"}},
        {"t1 X mid\"quote back\\slash", true, "t1", "X", {"mid\"quote", "back\\slash"}},
        {"t1 X  second", true, "t1", "X", {"", "second"}},
        // a tag is echoed at the head of replies: it must stay one word of visible characters
        {"\"tag with space\" X", false, "", "X", {}},
        {"t\r1 X", false, "", "X", {}},
        {"t\t1 X", false, "", "X", {}},
        {std::string("t\0"
                     "1 X",
                     5),
         false,
         "",
         "X",
         {}},
        {"t\x7f X", false, "", "X", {}},
        {"ASYNC X", false, "", "X", {}},
        {"\"ASYNC\" X", false, "", "X", {}},
        {"\"\tq\" X \"open", false, "", "X", {}},
        {"Async t\"1", true, "Async", "t\"1", {}},
        {"t1 X \"\"", true, "t1", "X", {""}},
        {"t1 X ", false, "t1", "X", {}},
        {"t1 X \"open", false, "t1", "X", {}},
        {"t1 X \"closed\"x", false, "t1", "X", {}},
        {"t1 X \"", false, "t1", "X", {}},
        {"t1 X \"a\\\"", false, "t1", "X", {}},
        {"\"\" X", false, "", "X", {}},
        {"t1", false, "t1", "", {}},
        {"t1 X a\rb", true, "t1", "X", {"a\rb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        AIRCommand command;
        EXPECT_EQ(command.parse(c.line), c.ok);
        EXPECT_EQ(command.tag(), c.tag);
        EXPECT_EQ(command.name(), c.name);
        // The parameters of a refused line are left unchecked: what parse leaves in them is not
        // part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(params(command), c.params);
        }
    }
}

// For the three commands that carry data the last parameter is the byte count and must be a
// positive decimal number. In "PlayToLocal leg 1 -3" that is -3, so the line is refused despite
// the valid 1 before it.
TEST(AIRCommandParse, DataBlockCounts) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"t2 SetRemoteSDP leg1 10", true},
        {"t2 SetRemoteSDP leg1 0", false},
        {"t2 SetRemoteSDP leg1 ten", false},
        {"t2 SetRemoteSDP", false},
        {"t2 PlayToLocal leg 1 -3", false},
        {"t2 PlayToRemote 7", true},
        // the whole token is the count: no thousands separators, nothing after the digits
        {"t2 SetRemoteSDP leg1 1,000", false},
        {"t2 SetRemoteSDP leg1 1.000", false},
        {"t2 SetRemoteSDP leg1 10x", false},
        {"t2 SetRemoteSDP leg1 1000", true},
    };
    for (const auto& [line, ok] : cases) {
        SCOPED_TRACE(line);
        AIRCommand command;
        EXPECT_EQ(command.parse(line), ok);
    }
}

TEST(AIRCommandReply, EnvelopeKeepsEveryReplyOnOneLine) {
    // Only single words of letters, digits and underscores stay bare; "-1" is quoted although it
    // has no space. Empty text becomes a pair of quotes so that the field does not vanish, and
    // line breaks become escapes, because a raw one would end the reply early.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"OK", "OK"},
        {"QVGA_2", "QVGA_2"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"-1", "\"-1\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line1\r\nline2", "\"line1\\r\\nline2\""},
        {"word\n", "\"word\\n\""},
    };
    for (const auto& [text, enveloped] : cases) {
        EXPECT_EQ(AIRCommand::envelopment(text), enveloped) << text;
    }
}

TEST(AIRCommandReply, CodesDefaultTextsAndUnknownTag) {
    AIRCommand command;
    std::list<std::string> replies;
    // Answered before anything was parsed, so there is no tag yet and "unknown" takes its place.
    command.assemblingResponse(400, replies);
    ASSERT_TRUE(command.parse("t9 GetVersion"));
    command.assemblingOkResponse(replies);
    command.assemblingResponse(500, replies);
    command.assemblingResponse(501, replies);
    command.assemblingResponse(404, replies);
    // A code without a default text still gets a text field, an empty quoted one.
    command.assemblingResponse(302, replies);
    command.assemblingResponse(200, "with space", replies);
    std::list<std::string> expected = {"unknown 400 \"bad request\"",
                                       "t9 200 OK",
                                       "t9 500 \"internal server error\"",
                                       "t9 501 \"method is not implemented\"",
                                       "t9 404 \"method is not found\"",
                                       "t9 302 \"\"",
                                       "t9 200 \"with space\""};
    // The calls append to the one list and never clear it, so this checks their order as well.
    EXPECT_EQ(replies, expected);
}

TEST(AIRCommandReply, DataReplyCountsBytesAfterTrimmingLineBreaks) {
    AIRCommand command;
    ASSERT_TRUE(command.parse("t1 GetVersion"));
    // Line breaks are trimmed at both ends only: "\r\nab\ncd\r\n" leaves "ab\ncd", announced as 5
    // bytes with the inner break counted. Text made of nothing but breaks still gets a block, of 0
    // bytes, whereas text that was empty from the start is answered by the plain OK alone.
    const std::vector<std::pair<std::string, std::list<std::string>>> cases = {
        {"1.2.3", {"t1 201 5", "1.2.3", "t1 200 OK"}},
        {"\r\nab\ncd\r\n", {"t1 201 5", "ab\ncd", "t1 200 OK"}},
        {"\r\n\n", {"t1 201 0", "", "t1 200 OK"}},
        {"", {"t1 200 OK"}},
    };
    for (const auto& [text, expected] : cases) {
        std::list<std::string> replies;
        command.assemblingDataResponse(text, replies);
        EXPECT_EQ(replies, expected);
    }
}

TEST(AIRCommandNames, CodesRoundTripAndMatchCaseSensitively) {
    // Going to the name and back catches a code without a name as well as two codes sharing one,
    // since the second of them would come back as the first.
    for (int code = 0; code < quorvant::airplugin::AIRCommandCode_Count; ++code) {
        EXPECT_EQ(AIRCommand::commandToInt(AIRCommand::intToCommand(code)), code);
    }
    EXPECT_EQ(AIRCommand::commandToInt("getversion"), -1);
    // End is not a command in the table; it has a meaning only as the closing line of a data
    // block, which IsEnd recognizes.
    EXPECT_EQ(AIRCommand::commandToInt("End"), -1);
    AIRCommand c;
    EXPECT_FALSE(c.isGipsOnly(AIRCommand::commandToInt("Reinit")));
    EXPECT_FALSE(c.isGipsOnly(AIRCommand::commandToInt("GetVersion")));
    EXPECT_TRUE(c.isGipsOnly(AIRCommand::commandToInt("GetUseVideo")));
    EXPECT_TRUE(c.isGipsOnly(AIRCommand::commandToInt("SetCodecOrder")));
}

// The first token must equal the block's tag and the second must be exactly End; further words are
// ignored. Data lines that merely resemble a closing line, such as "x End of data" or "t2 Ending",
// therefore stay data.
TEST(IsEnd, OnlyTheBlocksOwnTagCloses) {
    using quorvant::airplugin::IsEnd;
    EXPECT_TRUE(IsEnd("t2 End", "t2"));
    EXPECT_TRUE(IsEnd("t2 End extra", "t2"));
    EXPECT_FALSE(IsEnd("x End of data", "t2"));
    EXPECT_FALSE(IsEnd("t2 Ending", "t2"));
    EXPECT_FALSE(IsEnd("t2", "t2"));
    EXPECT_FALSE(IsEnd("\"t2", "t2"));
}

// The interpreter with a host that has no plug-in: every command that reaches the host is answered
// "Plugin object is failed", which is enough to see that it ran and with which tag.
class InterpreterTest : public ::testing::Test {
  protected:
    // Starts with an empty list each time, so the result holds the replies to this one line. The
    // second argument is the expected return value, checked here to keep the tests short.
    std::list<std::string> run(const std::string& line, bool expected) {
        std::list<std::string> replies;
        EXPECT_EQ(interpreter.command(line, replies), expected) << line;
        return replies;
    }
    // One interpreter serves all lines of a test, so an open block carries over from one run() to
    // the next. GoogleTest builds a new fixture for each test, which keeps that state from leaking
    // between tests.
    AIRCommandInterpreter interpreter{quorvant::media::CMediaPlugin::Instance()};
};

// With no tag to answer to, the line is refused by the return value alone.
TEST_F(InterpreterTest, EmptyLineIsRefusedSilently) {
    EXPECT_TRUE(run("", false).empty());
}

TEST_F(InterpreterTest, MalformedLinesAreAnsweredWithTheTagAsRead) {
    EXPECT_EQ(run("t1 X \"open", false), std::list<std::string>{"t1 400 \"bad command format\""});
    // An empty tag cannot head a reply, so the refusal is sent under "unknown".
    EXPECT_EQ(run("\"\" X", false), std::list<std::string>{"unknown 400 \"bad command format\""});
    EXPECT_EQ(run("t1 SetRemoteSDP leg 0", false), std::list<std::string>{"t1 400 \"bad command format\""});
}

TEST_F(InterpreterTest, DataBlockRunsOnItsClosingLine) {
    // The two data lines hold 5 and 13 bytes of text, which makes up the declared 18. Even then
    // nothing runs until the closing line arrives, and that line is the one that gets the reply.
    EXPECT_TRUE(run("t2 SetRemoteSDP leg1 18", true).empty());
    EXPECT_TRUE(run("abcde", true).empty());
    EXPECT_TRUE(run("x End of data", true).empty());  // data, not the closing line
    EXPECT_EQ(run("t2 End", true), std::list<std::string>{"t2 500 \"Plugin object is failed\""});
}

TEST_F(InterpreterTest, EarlyClosingLineAbandonsTheBlock) {
    run("t2 SetRemoteSDP leg1 10", true);
    run("abc", true);
    // Only 3 of the 10 declared bytes have come. This reply text stands without quotes, unlike the
    // other replies with spaces in them.
    EXPECT_EQ(run("t2 End", false),
              std::list<std::string>{"t2 500 End received before all declared data was arrived"});
    // The interpreter is back to plain requests.
    EXPECT_EQ(run("t3 Nope", true), std::list<std::string>{"t3 501 \"method is not implemented\""});
}

TEST_F(InterpreterTest, OtherRequestAfterCompleteBlockIsRefusedAndDropsIt) {
    run("t2 SetRemoteSDP leg1 3", true);
    run("abc", true);
    // The 3 declared bytes are complete, so nothing but the closing line of t2 is acceptable now.
    // The refusal goes out under the tag of the intruding line, t3.
    EXPECT_EQ(run("t3 GetVersion", false), std::list<std::string>{"t3 400 \"unexpected command\""});
    // The rest of an undercounted block is the peer's text: taken up to the block's closing line,
    // never run, whatever it looks like.
    EXPECT_TRUE(interpreter.isInsideBlock());
    // "t3 End" carries the tag of the refused line, yet does not close anything: the block belongs
    // to t2, and its tag is the one that counts.
    for (const char* line : {"t9 DestroyLeg a", "exit", "x End", "t3 End"})
        EXPECT_TRUE(run(line, false).empty());
    // The block gets an answer of its own here, separate from the refusal sent to t3, so the peer
    // learns that t2 was never carried out.
    EXPECT_EQ(run("t2 End", false), std::list<std::string>{"t2 400 \"data longer than declared\""});
    EXPECT_FALSE(interpreter.isInsideBlock());
    EXPECT_EQ(run("t4 Nope", true), std::list<std::string>{"t4 501 \"method is not implemented\""});
}

TEST_F(InterpreterTest, ExitAndQuitInsideABlockAreData) {
    EXPECT_FALSE(interpreter.isInsideBlock());
    // The words exit and quit make up the declared 8 bytes, 4 each. A caller that ends its loop on
    // these words has to ask isInsideBlock() first.
    run("t2 SetRemoteSDP leg1 8", true);
    EXPECT_TRUE(interpreter.isInsideBlock());
    EXPECT_TRUE(run("exit", true).empty());
    EXPECT_TRUE(run("quit", true).empty());
    EXPECT_TRUE(interpreter.isInsideBlock());  // complete, its closing line still due
    EXPECT_EQ(run("t2 End", true), std::list<std::string>{"t2 500 \"Plugin object is failed\""});
    EXPECT_FALSE(interpreter.isInsideBlock());
}

TEST_F(InterpreterTest, DataOfARefusedBlockNeverRun) {
    // The second constructor argument is the size limit, set to 64 so that the last case,
    // declaring 65, is one byte too large.
    AIRCommandInterpreter small{quorvant::media::CMediaPlugin::Instance(), 64};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"t2 SetRemoteSDP leg 1,000", "t2 400 \"bad command format\""},
        {"t2 SetRemoteSDP leg ten", "t2 400 \"bad command format\""},
        {"t2 SetRemoteSDP", "t2 400 \"bad command format\""},
        {"t2 PlayToLocal a 1 \"x", "t2 400 \"bad command format\""},
        {"t2 PlayToRemote a 1 65", "t2 400 \"data block too large\""},
    };
    for (const auto& [request, reply] : cases) {
        SCOPED_TRACE(request);
        std::list<std::string> replies;
        EXPECT_FALSE(small.command(request, replies));
        EXPECT_EQ(replies, std::list<std::string>{reply});
        replies.clear();
        // The refused request has already been answered, so its data and even its closing line are
        // taken without another reply. The closing line matters all the same: it is what ends the
        // skipping.
        for (const char* line : {"v=0", "t5 DestroyLeg a", "quit", "t2 End"}) small.command(line, replies);
        EXPECT_TRUE(replies.empty());
        EXPECT_FALSE(small.isInsideBlock());
    }
    // A request whose tag cannot be matched to a closing line leaves nothing behind.
    std::list<std::string> replies;
    // This tag contains a space and is refused, so no closing line could ever match it. Skipping
    // data for it would swallow all later input.
    small.command("\"a b\" SetRemoteSDP leg 10", replies);
    EXPECT_FALSE(small.isInsideBlock());
}

TEST_F(InterpreterTest, LinesAndBlocksAboveTheLimitAreRefused) {
    AIRCommandInterpreter small{quorvant::media::CMediaPlugin::Instance(), 16};
    std::list<std::string> replies;
    // commandTooLong is given the beginning of an overlong line; the tag is still read from it, so
    // the refusal can name its request.
    EXPECT_FALSE(small.commandTooLong("t1 CreateLeg xxxxx", replies));
    EXPECT_EQ(replies, std::list<std::string>{"t1 400 \"request line too long\""});
    // Declared within the limit, but the data run past it.
    replies.clear();
    // The declared 10 is below the limit of 16. The first line brings 9 bytes of text and is
    // taken; the second adds 8, which makes at least 17 and turns the block into one to be
    // skipped.
    EXPECT_TRUE(small.command("t2 SetRemoteSDP a 10", replies));
    EXPECT_TRUE(small.command("abcdefghi", replies));
    EXPECT_FALSE(small.command("jklmnopq", replies));
    EXPECT_FALSE(small.command("more", replies));
    EXPECT_TRUE(replies.empty());
    // Being refused midway, the block is answered when it closes; until then the replies stay
    // empty, so the peer never gets an answer in the middle of its data.
    small.command("t2 End", replies);
    EXPECT_EQ(replies, std::list<std::string>{"t2 400 \"data block too large\""});
    // A data line above the limit does the same.
    replies.clear();
    small.command("t3 SetRemoteSDP a 10", replies);
    // The return value is false at once, but the reply again waits for the closing line.
    EXPECT_FALSE(small.commandTooLong("0123456789abcdef", replies));
    small.command("t3 End", replies);
    EXPECT_EQ(replies, std::list<std::string>{"t3 400 \"data block too large\""});
    // A too long request line that opens a block keeps its data from running.
    replies.clear();
    // The count is missing from this line, yet the command name shows that data will follow, so
    // lines are skipped up to "t4 End". The three calls together yield a single reply.
    small.commandTooLong("t4 SetRemoteSDP a", replies);
    small.command("t5 DestroyLeg a", replies);
    small.command("t4 End", replies);
    EXPECT_EQ(replies, std::list<std::string>{"t4 400 \"request line too long\""});
    EXPECT_FALSE(small.isInsideBlock());
}

TEST_F(InterpreterTest, RequestsWithTagsThatCannotBeEchoedAreRefused) {
    // The literal with the NUL is split so that the 1 after it is not read as part of the octal
    // escape, and its length of 15 is given because the NUL would otherwise end the string.
    for (const std::string& line : {std::string("t\r1 CreateLeg a"), std::string("t\t1 CreateLeg a"),
                                    std::string("t\0"
                                                "1 CreateLeg a",
                                                15),
                                    std::string("\"t 1\" CreateLeg a"), std::string("ASYNC CreateLeg a"),
                                    std::string("\"t\n1\" SetRemoteSDP a 3")}) {
        // The tag as sent is not repeated in the reply: a line break or space in it would garble
        // the line, and a leading ASYNC would pass for an event.
        EXPECT_EQ(run(line, false), std::list<std::string>{"unknown 400 \"bad command format\""});
        // Matters for the last line, which names a command with data: having no usable tag, it
        // must not leave the interpreter waiting for a closing line.
        EXPECT_FALSE(interpreter.isInsideBlock());
    }
}

}  // namespace
