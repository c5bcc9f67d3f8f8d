// The NPAPI host: loading places, the call sequence a plug-in sees, browser functions, and the
// scripting-method calls judged by the variant a plug-in answers.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "MainRunLoop.h"

#include "TestSupport.h"

namespace {

using namespace quorvant::media;
using Lines = std::vector<std::string>;

// Matches whole lines, not substrings, so an expected journal entry has to be spelled out in full,
// arguments included.
bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Adds no set-up of its own, unlike CallTest below, so a test here picks its bundle and the moment
// it is loaded. That matters for the tests about failed loads and about calls made while nothing
// is loaded.
class HostTest : public kvtest::LoadedPluginTest {};

// Compares the whole journal instead of looking for single lines, so an extra, missing or
// reordered call fails too. The order at the end is the point: the instance is destroyed, then the
// scriptable object deallocated, and NP_Shutdown comes last.
TEST_F(HostTest, SetUpAndTearDownCallSequence) {
    loadGood();
    // Unloading has to come before the journal is read, or the last three expected lines would be
    // absent.
    plugin->Clear();
    Lines expected = {
        "NP_Initialize full table",
        "NP_GetEntryPoints",
        "NPP_New application/npKestrelvaneAV-plugin-GIPS:rtp:Kestrelvane AV Plugin/GIPS mode 1 main",
        "NPP_GetValue 15",
        "NPP_SetWindow 640x480 type 1",
        "setProperty onUserAction",
        "invoke SetIceCallback",
        "invoke GetVersion",
        "NPP_Destroy",
        "deallocate",
        "NP_Shutdown"};
    EXPECT_EQ(journal(), expected);
    // After unloading, the cached object and method identifiers must read as null, so that no
    // caller can reach into the bundle that has gone.
    EXPECT_EQ(plugin->scriptObject(), nullptr);
    EXPECT_EQ(plugin->methodId(Method_GetVersion), nullptr);
}

TEST_F(HostTest, ClearReallyUnmapsTheBundle) {
    // Asks the kernel which files are mapped into this process. The file is opened anew on each
    // call, so the answer reflects the present state.
    auto mapped = [] {
        std::ifstream maps("/proc/self/maps");
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function named text instead of reading the stream.
        std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        return text.find("good/KVaneAVPluginGIPS.bundle") != std::string::npos;
    };
    loadGood();
    // Shows that the searched path does appear while the plug-in is loaded. Without this check a
    // misspelled path would let the one after Clear pass for nothing.
    EXPECT_TRUE(mapped());
    plugin->Clear();
    EXPECT_FALSE(mapped());
}

TEST_F(HostTest, LoadingPlacesAreTriedInOrder) {
    struct Case {
        std::string first, second, third, version;
    };
    // The version tells which bundle won. An empty place is passed over (case 1), the first usable
    // place hides later ones (case 2), a bundle lacking an export gives way to the next (case 3),
    // and two places without a plug-in lead to the third (case 4).
    const std::vector<Case> cases = {
        {"", kvtest::pluginFolder("second"), kvtest::pluginFolder("good"), "2.0.0.2"},
        {kvtest::pluginFolder("good"), kvtest::pluginFolder("second"), "", "1.0.0.1"},
        {kvtest::pluginFolder("noshutdown"), kvtest::pluginFolder("second"), "", "2.0.0.2"},
        {m_dir, "/nonexistent", kvtest::pluginFolder("good"), "1.0.0.1"},
    };
    for (const auto& c : cases) {
        folders(c.first, c.second, c.third);
        ASSERT_TRUE(plugin->reinit("GIPS"));
        EXPECT_EQ(plugin->getVersion(), c.version);
    }
}

// NP_Initialize has succeeded by the time NPP_New fails, so the library needs its NP_Shutdown; no
// instance came into being, so there is nothing for NPP_Destroy.
TEST_F(HostTest, FailedNewIsShutDownWithoutDestroy) {
    folders(kvtest::pluginFolder("failnew"), "", "");
    EXPECT_THROW(plugin->reinit("GIPS"), std::runtime_error);
    Lines lines = journal();
    EXPECT_TRUE(contains(lines, "NP_Shutdown"));
    EXPECT_FALSE(contains(lines, "NPP_Destroy"));
    EXPECT_FALSE(plugin->isLoaded());
}

TEST_F(HostTest, FailedInitializeIsNotShutDown) {
    folders(kvtest::pluginFolder("failinit"), "", "");
    EXPECT_THROW(plugin->reinit("GIPS"), std::runtime_error);
    Lines lines = journal();
    // Proves that the bundle was reached and its initializer called; otherwise the absence of a
    // shutdown below would say nothing.
    EXPECT_TRUE(contains(lines, "NP_Initialize full table"));
    // Searching backwards from position 0 is a prefix test, so a shutdown line with further text
    // after the name is caught as well, which contains() would miss.
    for (const auto& line : lines) EXPECT_EQ(line.rfind("NP_Shutdown", 0), std::string::npos) << line;
    EXPECT_FALSE(plugin->isLoaded());
}

// The load runs on a second thread while this one keeps the main loop turning. Joining at once
// would leave work handed to the main thread with nobody to run it.
TEST_F(HostTest, LoadFailingOnAnotherThreadShutsDownOnTheMainThread) {
    folders(kvtest::pluginFolder("failnew"), "", "");
    std::atomic<bool> done{false};
    std::thread loader([&] {
        // The exception has to be caught inside the thread function: one that escapes it ends the
        // process through std::terminate.
        try {
            plugin->reinit("GIPS");
        } catch (const std::exception&) {
        }
        // Set after success and failure alike, so the wait below ends as soon as the load is over
        // and does not use up its 20 seconds.
        done = true;
    });
    kv::appkit::MainRunLoop::main().runUntil([&] { return done.load(); }, std::chrono::seconds(20));
    loader.join();
    EXPECT_TRUE(contains(journal(), "NP_Shutdown"));
    EXPECT_FALSE(plugin->isLoaded());
}

// Pins the complete message: the path tried, then the reason for that path. The two empty places
// leave no entry in it.
TEST_F(HostTest, ExportErrorNamesTheMissingFunction) {
    folders(kvtest::pluginFolder("noshutdown"), "", "");
    try {
        plugin->reinit("GIPS");
        // Reached only if reinit returns normally; without it the test would pass silently when
        // nothing is thrown.
        FAIL() << "loaded a bundle without NP_Shutdown";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to load library: no plug-in could be loaded; tried, in this order: " +
                      kvtest::pluginFolder("noshutdown") +
                      "/KVaneAVPluginGIPS.bundle/Contents/MacOS/KVaneAVPluginGIPS: Library doesn't export "
                      "NP_Shutdown function");
    }
    EXPECT_TRUE(journal().empty());  // nothing of it ran
    // The path of a place can still be asked for after its bundle was refused, so it does not
    // depend on a loaded plug-in.
    EXPECT_EQ(
        plugin->getLibraryPath(LibraryLoadingPlace_ExecutableFolder),
        kvtest::pluginFolder("noshutdown") + "/KVaneAVPluginGIPS.bundle/Contents/MacOS/KVaneAVPluginGIPS");
    // The one value outside the places that the enumeration can hold.
    EXPECT_EQ(plugin->getLibraryPath(static_cast<LibraryLoadingPlace>(0)), "");
}

TEST_F(HostTest, AudioOnlyPluginLoadsWithoutCallbacks) {
    // The other plug-in kind is told apart by its version and by a MIME type without the GIPS
    // suffix seen in the set-up sequence above.
    loadGood("KVS");
    EXPECT_EQ(plugin->getVersion(), "9.0.0.9");
    Lines lines = journal();
    EXPECT_TRUE(contains(lines, "NPP_New application/npKestrelvaneAV-plugin:rtp:Kestrelvane AV mode 1 main"));
    // Neither is asked of a plug-in that says it does not have them, so it has nothing to report.
    EXPECT_FALSE(contains(lines, "invoke GetStatus"));
    EXPECT_FALSE(contains(lines, "invoke SetIceCallback"));
}

// The coordinates must arrive untouched: y stays 450 in the 480 high window and is not flipped to
// 30. The leading 2 in the journal line is the value of NPCocoaEventMouseDown.
TEST_F(HostTest, CocoaEventsReachTheInstance) {
    NPCocoaEvent event{};
    event.type = NPCocoaEventMouseDown;
    event.data.mouse.buttonNumber = 1;
    event.data.mouse.pluginX = 10;
    event.data.mouse.pluginY = 450;
    plugin->SendCocoaEvent(&event);  // nothing loaded: dropped
    loadGood();
    // A null event must be ignored even with an instance there to receive it.
    plugin->SendCocoaEvent(nullptr);
    plugin->SendCocoaEvent(&event);
    EXPECT_TRUE(contains(journal(), "NPP_HandleEvent 2 button 1 at 10,450"));
}

TEST_F(HostTest, Identifiers) {
    loadGood();
    NPIdentifier id = NPN_GetStringIdentifierProc("GetVersion");
    // The same name has to yield the same identifier wherever it is asked for, because identifiers
    // are compared as plain pointers.
    EXPECT_EQ(id, plugin->methodId(Method_GetVersion));
    NPUTF8* name = NPN_UTF8FromIdentifierProc(id);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "GetVersion");
    // The returned name is a copy owned by the caller, to be given back through the browser's own
    // free function.
    NPN_MemFreeProc(name);
    // StringIdentifier computes an identifier without recording its name, so the way back from it
    // finds nothing and answers null.
    EXPECT_EQ(NPN_UTF8FromIdentifierProc(StringIdentifier("NeverAsked")), nullptr);
    NPIdentifier one = NPN_GetIntIdentifierProc(1);
    // The exact value is pinned: an integer identifier is derived from the number and is no
    // address, so it must never be dereferenced.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(one), 0x9E3779B1u);
    EXPECT_FALSE(NPN_IdentifierIsStringProc(one));
    EXPECT_TRUE(NPN_IdentifierIsStringProc(id));
    EXPECT_EQ(NPN_IntFromIdentifierProc(NPN_GetIntIdentifierProc(-42)), -42);
    NPIdentifier ids[2] = {nullptr, nullptr};
    const NPUTF8* names[2] = {"A", "B"};
    NPN_GetStringIdentifiersProc(names, 2, ids);
    EXPECT_EQ(ids[1], StringIdentifier("B"));
}

TEST_F(HostTest, BrowserValuesAndNullArguments) {
    NPBool flag = 0;
    EXPECT_EQ(NPN_GetValueProc(nullptr, NPNVsupportsCoreAnimationBool, &flag), NPERR_NO_ERROR);
    EXPECT_EQ(flag, 1);
    // A marker value, so that the check after the failed query shows the output was left alone.
    void* window = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(NPN_GetValueProc(nullptr, NPNVWindowNPObject, &window), NPERR_GENERIC_ERROR);
    EXPECT_EQ(window, reinterpret_cast<void*>(0x1234));
    EXPECT_NE(NPN_GetValueProc(nullptr, NPNVsupportsCoreGraphicsBool, nullptr), NPERR_NO_ERROR);
    // From here on null arguments are passed on purpose: the calls must answer false or null, or
    // simply return, without touching memory.
    EXPECT_FALSE(NPN_InvokeProc(nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_FALSE(NPN_HasMethodProc(nullptr, nullptr, nullptr));
    EXPECT_EQ(NPN_RetainObjectProc(nullptr), nullptr);
    NPN_ReleaseObjectProc(nullptr);
    NPN_ReleaseVariantValueProc(nullptr);
    EXPECT_EQ(NPN_GetStringIdentifierProc(nullptr), nullptr);
    // A request for zero bytes gives null, whereas plain malloc may return a pointer.
    EXPECT_EQ(NPN_MemAllocProc(0), nullptr);
}

// Lives outside the test because deallocate is a plain C function pointer, and a lambda with
// captures does not convert to one.
std::atomic<int> g_deallocated{0};

TEST_F(HostTest, UnbalancedReleaseFreesOnce) {
    NPClass cls{};
    cls.structVersion = NP_CLASS_STRUCT_VERSION;
    // The class has no allocate function, so the host allocates the object itself; freeing it with
    // std::free requires that memory to come from malloc's family.
    cls.deallocate = [](NPObject* o) {
        ++g_deallocated;
        std::free(o);
    };
    g_deallocated = 0;
    NPObject* object = NPN_CreateObjectProc(nullptr, &cls);
    ASSERT_NE(object, nullptr);
    // The count goes from 1 at creation to 2 here, back to 1 with the release, and to 0 when the
    // variant holding the object is released, which is the moment deallocate runs.
    NPN_RetainObjectProc(object);
    NPN_ReleaseObjectProc(object);
    EXPECT_EQ(object->referenceCount, 1u);
    NPVariant v;
    OBJECT_TO_NPVARIANT(object, v);
    NPN_ReleaseVariantValueProc(&v);
    EXPECT_EQ(g_deallocated, 1);
    EXPECT_TRUE(NPVARIANT_IS_VOID(v));
}

// Three calls, one line of output. With two arguments, or with a number where the event name
// belongs, the call still reports success but writes nothing. The empty second argument leaves no
// trace in the line, not even a second space.
TEST_F(HostTest, InvokeDefaultBecomesAnEventLine) {
    NPVariant args[3];
    STRINGN_TO_NPVARIANT("CALL", 4, args[0]);
    STRINGN_TO_NPVARIANT("", 0, args[1]);
    STRINGN_TO_NPVARIANT("x", 1, args[2]);
    EXPECT_TRUE(NPN_InvokeDefaultProc(nullptr, nullptr, args, 3, nullptr));
    EXPECT_TRUE(NPN_InvokeDefaultProc(nullptr, nullptr, args, 2, nullptr));
    INT32_TO_NPVARIANT(5, args[0]);
    EXPECT_TRUE(NPN_InvokeDefaultProc(nullptr, nullptr, args, 3, nullptr));
    EXPECT_EQ(outputLines(), Lines{"ASYNC CALL x"});
}

TEST_F(HostTest, AsyncCallRunsOnTheMainLoop) {
    loadGood();
    plugin->createLeg("a", "", "");
    plugin->EnableSRTP("a");
    // The event arrives only once the loop has turned, so the journal must not be examined before
    // this wait has succeeded.
    ASSERT_TRUE(pumpUntil([&] { return contains(outputLines(), "ASYNC SRTP_ESTABLISHED a"); }));
    EXPECT_TRUE(contains(journal(), "async call on main thread"));
}

TEST_F(HostTest, QueuedAsyncCallsAreDroppedWhenThePluginGoes) {
    loadGood();
    // Static so that the lambda can use it without a capture and still convert to the function
    // pointer the call takes.
    static std::atomic<int> ran{0};
    ran = 0;
    NPN_PluginThreadAsyncCallProc(
        plugin->npp(), [](void*) { ++ran; }, nullptr);
    plugin->Clear();
    // Gives a call that survived Clear its chance to run; without this turn the zero below would
    // prove nothing.
    kv::appkit::MainRunLoop::main().pumpOnce();
    EXPECT_EQ(ran, 0);
}

TEST_F(HostTest, EventsFromPluginThreadsArriveWholeAndInOrder) {
    loadGood();
    plugin->createLeg("a", "", "");
    plugin->StartLegStatistics("a");
    plugin->Clear();  // joins the plug-in's threads
    Lines lines = outputLines();
    // Must be an ASSERT: the loop indexes 20 lines and would read past the end of a shorter list.
    ASSERT_EQ(lines.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(lines[static_cast<size_t>(i)], "ASYNC TICK a " + std::to_string(i));
}

// Scripting calls judged by what the plug-in answers.
class CallTest : public kvtest::LoadedPluginTest {
  protected:
    void SetUp() override {
        kvtest::LoadedPluginTest::SetUp();
        loadGood();
    }
    // Turns the outcome of a call into text. The "raised:" prefix keeps an exception with an empty
    // message distinct from "none"; exceptions not derived from std::runtime_error pass through
    // and fail the test.
    std::string error(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string("raised:") + e.what();
        }
        return "none";
    }
};

TEST_F(CallTest, ActionCalls) {
    struct Case {
        std::string answer, outcome;
    };
    // Even a successful answer counts as an error when it is a string of two or more characters:
    // "x" passes, "xy" is raised. Text ends at a NUL, so ab\0cd raises "ab". A refusal raises its
    // string if it has one, else a fixed message.
    const std::vector<Case> cases = {
        {"CreateLeg true string x", "none"},
        {"CreateLeg true string xy", "raised:xy"},
        {"CreateLeg true string ab\\0cd", "raised:ab"},
        {"CreateLeg true void", "none"},
        {"CreateLeg false string oops", "raised:oops"},
        {"CreateLeg false void", "raised:Failed to invoke createLeg method"},
    };
    for (const auto& c : cases) {
        script({c.answer});
        EXPECT_EQ(error([&] { plugin->createLeg("a", "", ""); }), c.outcome) << c.answer;
    }
}

TEST_F(CallTest, StatusBackedAndBareActions) {
    struct Case {
        // Holds more than one answer because a refused call may be followed by a GetStatus query.
        std::vector<std::string> answers;
        std::function<void(CMediaPlugin*)> call;
        std::string outcome;
    };
    // On refusal the first two methods ask GetStatus and raise what follows the semicolon:
    // "7;busy" gives "busy". Without status text the method's own message is used, and if
    // GetStatus is refused too, that is reported. SetUseVideo never asks, and ignores a returned
    // string.
    const std::vector<Case> cases = {
        {{"SetFullScreen true string xy"}, [](CMediaPlugin* p) { p->setFullScreen(true); }, "raised:xy"},
        {{"SetFullScreen true string x"}, [](CMediaPlugin* p) { p->setFullScreen(true); }, "none"},
        {{"SetFullScreen false void", "GetStatus true string 7;busy"},
         [](CMediaPlugin* p) { p->setFullScreen(true); },
         "raised:busy"},
        {{"ToggleFrames false void", "GetStatus true void"},
         [](CMediaPlugin* p) { p->toggleFrames(); },
         "raised:Failed to invoke ToggleFrames method"},
        {{"ToggleFrames false void", "GetStatus false void"},
         [](CMediaPlugin* p) { p->toggleFrames(); },
         "raised:Failed to invoke GetStatus method"},
        {{"SetUseVideo false void"},
         [](CMediaPlugin* p) { p->setUseVideo(true); },
         "raised:Failed to invoke setUseVideo method"},
        {{"SetUseVideo true string x"}, [](CMediaPlugin* p) { p->setUseVideo(true); }, "none"},
    };
    for (const auto& c : cases) {
        script(c.answers);
        EXPECT_EQ(error([&] { c.call(plugin); }), c.outcome) << c.answers[0];
    }
}

TEST_F(CallTest, QueriesReadOnlyTheirOwnType) {
    // A value of the wrong type is not converted: an int 1 is not "muted" and a double 3.5 reads
    // as level 0. GetSizePos is the exception and turns the int 7 into "7".
    script({"IsMute true int 1", "GetInputLevel true double 3.5", "GetVideoQuality true int 3",
            "GetSizePos true int 7"});
    EXPECT_FALSE(plugin->isMute("a"));
    EXPECT_EQ(plugin->getInputLevel("a"), 0);
    EXPECT_EQ(plugin->getVideoQuality(), 3);
    EXPECT_EQ(plugin->getSizePos(), "7");
    // The status is split at its first semicolon only, so "3;gone;away" raises "gone;away". A
    // one-character string is a proper result for a query.
    script({"IsMute false void", "GetStatus true string 3;gone;away", "GetSizePos true string x"});
    EXPECT_EQ(error([&] { plugin->isMute("a"); }), "raised:gone;away");
    EXPECT_EQ(plugin->getSizePos(), "x");
    // Nothing after the semicolon still raises, with an empty message.
    script({"IsMute false void", "GetStatus true string 3;"});
    EXPECT_EQ(error([&] { plugin->isMute("a"); }), "raised:");
}

TEST_F(CallTest, TheFourThatDiffer) {
    // A leg the plug-in holds, so that an answer too short to be a description stays an empty one.
    plugin->createLeg("a", "", "");
    script({"GetLocalSDP true string x", "GetStatus true string a\\0b"});
    EXPECT_EQ(plugin->getLocalSDP("a"), "");
    EXPECT_EQ(plugin->GetStatus(), "a");
    // No description for a leg the plug-in does not hold: the plug-in's answer for such a leg.
    script({"GetLocalSDP true null"});
    EXPECT_EQ(error([&] { plugin->getLocalSDP("nobody"); }), "raised:No leg found");
    // GetStatus is made to fail as well: had getLocalSDP consulted it, the message would name
    // GetStatus instead.
    script({"GetLocalSDP false void", "GetStatus false void"});
    EXPECT_EQ(error([&] { plugin->getLocalSDP("a"); }), "raised:Failed to invoke getLocalSDP method");
    EXPECT_EQ(error([&] { plugin->GetStatus(); }), "raised:Failed to invoke GetStatus method");
    // Here a string answer of a successful query is raised as an error, not returned as the
    // amplification.
    script({"GetVolumeAmplification true string Error!", "SetVolumeAmplification false void"});
    EXPECT_EQ(error([&] { plugin->GetVolumeAmplification(); }), "raised:Error!");
    std::string value = "1";
    EXPECT_EQ(error([&] { plugin->SetVolumeAmplification(value); }),
              "raised:Failed while invoke SetVolumeAmplification method");
}

TEST_F(CallTest, TextArgumentsEndAtTheirFirstNul) {
    // The explicit length is needed, since the constructor would otherwise stop at the NUL itself
    // and the test would pass "ab" from the start.
    plugin->setRemoteSdp("a", std::string("ab\0cd", 5));
    EXPECT_TRUE(contains(journal(), "SetRemoteSDP [a] [ab] [XML]"));
}

}  // namespace
