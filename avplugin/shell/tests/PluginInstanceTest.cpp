// The instance and its scriptable object, linked in and driven by the fake browser: the start's
// checks, one facade for all instances, the event sink following the most recent live instance,
// the page functions, page calls from other threads, the properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "CVideoHome.h"
#include "Desktop.h"
#include "FakeBrowser.h"
#include "GIPSAV.h"
#include "GIPSAVPlugin.h"
#include "GIPSAVScriptable.h"
#include "LinkedPlugin.h"
#include "MainRunLoop.h"
#include "RecordingRender.h"
#include "VideoRenderFactory.h"

using namespace kvtest;
using quorvant::avcore::CVideoHome;

namespace {

// Loads the linked-in plug-in into a fake browser for each test and counts how often a facade is
// made. The plug-in's use count, factory and failed-start mark are static and outlive a test, so
// both ends of the fixture put them back.
class InstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GIPSAVPlugin::ResetFailedStart();
        // The count goes up before the throw, so made counts attempts, including the failed ones.
        // The factory captures this fixture, which is why TearDown has to take it out again.
        GIPSAVPlugin::SetFacadeFactory([this]() -> GIPSAV* {
            ++made;
            if (failStart) throw std::runtime_error("no engine");
            return new GIPSAV();
        });
        ASSERT_EQ(fake.load(linkedInPlugin()), NPERR_NO_ERROR);
        // Taken after the load, so that objects which exist before the first instance do not count
        // as left over.
        baseline = fake.liveObjects();
    }
    void TearDown() override {
        fake.unload();
        GIPSAVPlugin::SetFacadeFactory(nullptr);
        // A failed start leaves the use count at -1; without this reset the check for 0 below
        // would fail after such a test.
        GIPSAVPlugin::ResetFailedStart();
        EXPECT_EQ(GIPSAVPlugin::UseCount(), 0);
        EXPECT_EQ(fake.liveObjects(), baseline) << "every object made by the plug-in is gone";
    }

    // pdata is an untyped pointer, so it is first cast back to the NPlugin base and only then down
    // to the plug-in class, which lets the compiler adjust the address. It works only while the
    // instance lives: pdata is null after a refused start or after the end.
    GIPSAVScriptable* scriptableOf(NPP_t& npp) {
        return static_cast<GIPSAVPlugin*>(static_cast<NPlugin*>(npp.pdata))->scriptable();
    }
    // Runs the main loop until the condition holds, for five seconds at most, so a call that never
    // arrives fails the test instead of hanging it.
    bool pumpUntil(const std::function<bool()>& done) {
        return kv::appkit::MainRunLoop::main().runUntil(done, std::chrono::milliseconds(5000));
    }

    FakeBrowser fake;
    std::size_t baseline = 0;
    int made = 0;
    bool failStart = false;
};

TEST_F(InstanceTest, StartChecksTheBrowserFirst) {
    NPP_t npp{};
    fake.coreAnimation = false;
    EXPECT_EQ(fake.newInstance(npp), NPERR_INCOMPATIBLE_VERSION_ERROR);
    // No answer at all from the browser is refused just like a plain no.
    fake.coreAnimation.reset();
    EXPECT_EQ(fake.newInstance(npp), NPERR_INCOMPATIBLE_VERSION_ERROR);
    fake.coreAnimation = true;
    fake.drawingModelAnswer = NPERR_INVALID_PARAM;
    EXPECT_EQ(fake.newInstance(npp), NPERR_INVALID_PARAM);
    // A refused start leaves the instance data null and never reaches the factory, so the same NPP
    // can be used again for the good start below.
    EXPECT_EQ(npp.pdata, nullptr);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(GIPSAVPlugin::UseCount(), 0);

    fake.drawingModelAnswer = NPERR_NO_ERROR;
    ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
    auto values = fake.valuesSet();
    EXPECT_EQ(values[NPPVpluginDrawingModel], NPDrawingModelCoreAnimation);
    EXPECT_EQ(values[NPPVpluginEventModel], NPEventModelCocoa);
    EXPECT_TRUE(fake.urlRequests().empty()) << "no update host configured";
    EXPECT_EQ(fake.destroyInstance(npp), NPERR_NO_ERROR);
    EXPECT_EQ(npp.pdata, nullptr);
}

TEST_F(InstanceTest, AFailedEngineStartFailsEveryLaterInstance) {
    failStart = true;
    NPP_t first{}, second{};
    EXPECT_EQ(fake.newInstance(first), NPERR_GENERIC_ERROR);
    EXPECT_EQ(GIPSAVPlugin::UseCount(), -1);
    // The factory would succeed from here on, so the second failure can come only from the
    // remembered first one.
    failStart = false;
    EXPECT_EQ(fake.newInstance(second), NPERR_GENERIC_ERROR);
    EXPECT_EQ(made, 1) << "no second attempt";
    EXPECT_EQ(second.pdata, nullptr);
}

TEST_F(InstanceTest, InstancesShareOneFacadeAndEventsFollowTheLatestLiveOne) {
    NPP_t a{}, b{}, c{};
    ASSERT_EQ(fake.newInstance(a), NPERR_NO_ERROR);
    ASSERT_EQ(fake.newInstance(b), NPERR_NO_ERROR);
    // Kept to compare with later: the same pointer after b has gone shows that the facade was not
    // rebuilt for a.
    GIPSAV* facade = GIPSAVPlugin::Facade();
    ASSERT_NE(facade, nullptr);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(GIPSAVPlugin::UseCount(), 2);
    // Facade and video home each hold the scriptable object through a different base class, hence
    // the two casts of the same object.
    EXPECT_EQ(facade->GetCallback(), static_cast<AVCCallback*>(scriptableOf(b)));
    EXPECT_EQ(CVideoHome::GetInstance()->GetScriptableObject(),
              static_cast<IUserActionSink*>(scriptableOf(b)));

    // The latest instance goes: events go back to the one still alive.
    GIPSAVScriptable* older = scriptableOf(a);
    fake.destroyInstance(b);
    EXPECT_EQ(GIPSAVPlugin::Facade(), facade);
    EXPECT_EQ(facade->GetCallback(), static_cast<AVCCallback*>(older));
    EXPECT_EQ(CVideoHome::GetInstance()->GetScriptableObject(), static_cast<IUserActionSink*>(older));

    fake.destroyInstance(a);
    EXPECT_EQ(GIPSAVPlugin::Facade(), nullptr);
    EXPECT_EQ(GIPSAVPlugin::UseCount(), 0);

    // With no instance left the facade is gone, so this start has to call the factory a second
    // time, unlike the start of b.
    ASSERT_EQ(fake.newInstance(c), NPERR_NO_ERROR);
    EXPECT_EQ(made, 2) << "a new facade after the last instance went";
    fake.destroyInstance(c);
}

TEST_F(InstanceTest, PageFunctionsAreKeptUntilTheInstanceEnds) {
    NPP_t npp{};
    ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
    NPObject* object = fake.scriptableObject(npp);
    NPObject* first = FakeBrowser::asNPObject(fake.newPageFunction());
    NPObject* second = FakeBrowser::asNPObject(fake.newPageFunction());

    EXPECT_TRUE(fake.setProperty(object, "onUserAction", Obj(first)));
    // One reference is the test's own from newPageFunction, the other is the plug-in's. Replacing
    // the function below must bring the count back to 1.
    EXPECT_EQ(first->referenceCount, 2u);
    EXPECT_TRUE(fake.setProperty(object, "onUserAction", Obj(second)));
    EXPECT_EQ(first->referenceCount, 1u) << "the first function is released";
    EXPECT_FALSE(fake.getProperty(object, "onUserAction").ok) << "never handed back";
    EXPECT_FALSE(fake.setProperty(object, "onUserAction", Int(3)));
    EXPECT_EQ(fake.exceptions().back(), "Object expected");

    // The first function is now stored again, this time for ICE events, while the second one
    // serves user actions. Each should then see its own kind of call only.
    auto r = fake.invoke(object, "SetIceCallback", {Obj(first)});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.type, NPVariantType_Void);
    EXPECT_EQ(fake.invoke(object, "SetIceCallback").exception, std::string("1 parameters expected, got 0"));
    EXPECT_EQ(fake.invoke(object, "SetIceCallback", {Str("f")}).exception, std::string("Object expected"));

    GIPSAVScriptable* s = scriptableOf(npp);
    // These calls come from the main thread and reach the page at once, so the records are checked
    // without running the loop.
    s->CallUserAction("HoldButton", "leg1", "");
    EXPECT_TRUE(s->CallICEEvent("leg1", "ICE_ESTABLISHED"));
    ASSERT_EQ(fake.callsOf(FakeBrowser::asPageObject(second)).size(), 1u);
    EXPECT_EQ(fake.callsOf(FakeBrowser::asPageObject(second))[0].args,
              (std::vector<std::string>{"HoldButton", "leg1", ""}));
    ASSERT_EQ(fake.callsOf(FakeBrowser::asPageObject(first)).size(), 1u);
    EXPECT_EQ(fake.callsOf(FakeBrowser::asPageObject(first))[0].args,
              (std::vector<std::string>{"leg1", "ICE_ESTABLISHED"}));

    // Null clears without a call.
    EXPECT_TRUE(fake.setProperty(object, "onUserAction", Null()));
    EXPECT_EQ(second->referenceCount, 1u);

    // The bridge stores the object as its own callbacks: the instance's end still frees it.
    EXPECT_TRUE(fake.setProperty(object, "onUserAction", Obj(object)));
    EXPECT_TRUE(fake.invoke(object, "SetIceCallback", {Obj(object)}).ok);
    // With the test's own reference gone, the object is held by its own two callbacks. If the
    // instance's end did not drop them, this cycle would keep the object alive and TearDown would
    // count it above the baseline.
    FakeBrowser::ReleaseObject(object);
    fake.destroyInstance(npp);
    EXPECT_EQ(first->referenceCount, 1u);
    FakeBrowser::ReleaseObject(first);
    FakeBrowser::ReleaseObject(second);
}

TEST_F(InstanceTest, PageCallsFromOtherThreadsArriveOnTheMainThreadInOrder) {
    NPP_t npp{};
    ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
    NPObject* object = fake.scriptableObject(npp);
    PageObject* actions = fake.newPageFunction();
    PageObject* ice = fake.newPageFunction();
    ASSERT_TRUE(fake.setProperty(object, "onUserAction", Obj(FakeBrowser::asNPObject(actions))));
    ASSERT_TRUE(fake.invoke(object, "SetIceCallback", {Obj(FakeBrowser::asNPObject(ice))}).ok);
    GIPSAVScriptable* s = scriptableOf(npp);

    // The index travels as the second argument, so that the order of arrival can be read from the
    // page's record.
    std::thread engine([s] {
        for (int i = 0; i < 20; ++i) s->CallUserAction("MenuItem", std::to_string(i), "");
        s->OnIceEvent("leg1", "ICE_FAIL");
    });
    // Joined without running the main loop: all calls have been handed over by now, but none has
    // had a chance to run, which makes the check for an empty record meaningful.
    engine.join();
    EXPECT_TRUE(fake.callsOf(actions).empty()) << "nothing is called off the main thread";
    // Waits for both functions, since the ICE event takes its own route through OnIceEvent and is
    // recorded by the other function.
    ASSERT_TRUE(
        pumpUntil([&] { return fake.callsOf(actions).size() == 20 && fake.callsOf(ice).size() == 1; }));
    auto calls = fake.callsOf(actions);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(calls[static_cast<std::size_t>(i)].onMainThread);
        EXPECT_EQ(calls[static_cast<std::size_t>(i)].args[1], std::to_string(i));
    }
    EXPECT_TRUE(fake.callsOf(ice)[0].onMainThread);

    // A call handed over just before the instance ends never reaches the page.
    std::thread late([s] { s->CallUserAction("EndCallButton", "", ""); });
    // The join makes sure that the call is already waiting when the instance is destroyed, and the
    // loop does not run in between.
    late.join();
    FakeBrowser::ReleaseObject(object);
    NPP_t keep{};
    ASSERT_EQ(fake.newInstance(keep), NPERR_NO_ERROR);  // keeps the facade while the first goes
    fake.pluginFuncs().destroy(&npp, nullptr);          // no purge: the plug-in must cope itself
    // Served in order: once a later marker has run, the handed-over call has had its turn.
    bool marker = false;
    kv::appkit::MainRunLoop::main().post([&marker] { marker = true; });
    ASSERT_TRUE(pumpUntil([&] { return marker; }));
    // Still the 20 calls from the loop above; a 21st would be the late one reaching a page whose
    // instance has ended.
    EXPECT_EQ(fake.callsOf(actions).size(), 20u);
    fake.destroyInstance(keep);
    // The test's own references have to go as well, or TearDown would find more live objects than
    // at the start.
    FakeBrowser::ReleaseObject(FakeBrowser::asNPObject(actions));
    FakeBrowser::ReleaseObject(FakeBrowser::asNPObject(ice));
}

// A host may keep the object after the instance ended (and with it the facade, when it was the
// last): every method and property then fails with the same clear text and touches nothing.
TEST_F(InstanceTest, AnObjectKeptAfterItsInstanceEndedRefusesEverything) {
    NPP_t npp{};
    ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
    NPObject* object = fake.scriptableObject(npp);
    // Table and size are fetched while the instance lives, because scriptableOf goes through its
    // pdata. The object itself stays alive through the reference the test holds.
    const NPScriptableEntry* table = scriptableOf(npp)->getPropTable();
    const uint32_t size = scriptableOf(npp)->getPropTableSize();
    fake.destroyInstance(npp);
    ASSERT_EQ(GIPSAVPlugin::Facade(), nullptr) << "the facade went with its last instance";

    const std::string ended = GIPSAVScriptable::INSTANCE_ENDED;
    // Walks the plug-in's own table instead of a list of names, so an entry added later is covered
    // without a change here.
    for (uint32_t i = 0; i < size; ++i) {
        const NPScriptableEntry& entry = table[i];
        SCOPED_TRACE(entry.name);
        if (entry.method) {
            // Exactly the least number of arguments, so that the refusal cannot be a complaint
            // about the argument count.
            std::vector<NPVariant> args(entry.minArgs, Str("1"));
            auto r = fake.invoke(object, entry.name, args);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.exception, ended);
        }
        if (entry.getter) {
            auto r = fake.getProperty(object, entry.name);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.exception, ended);
            // The getter's failure is cleared first, so the text found below can come only from
            // the write. Read-only properties are written too and must give the same answer.
            fake.clearExceptions();
            EXPECT_FALSE(fake.setProperty(object, entry.name, Int(1)));
            ASSERT_FALSE(fake.exceptions().empty());
            EXPECT_EQ(fake.exceptions().back(), ended);
        }
    }
    EXPECT_TRUE(fake.hasMethod(object, "CreateLeg")) << "the names stay, so the host hears why";
    FakeBrowser::ReleaseObject(object);
}

TEST_F(InstanceTest, PropertiesReadAndWriteTheFacade) {
    NPP_t npp{};
    ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
    NPObject* object = fake.scriptableObject(npp);
    GIPSAV* facade = GIPSAVPlugin::Facade();

    // The quality is the one expected after the write, whether the write was accepted or not.
    struct Case {
        NPVariant value;
        bool accepted;
        int quality;
    };
    // The rows build on each other, so their order matters. "3" sets 3 and 1 sets 1; then 7 is
    // refused and 1 stays. An accepted write need not change the value either: 0 and 2.0 are both
    // taken, yet the quality still reads 1.
    const Case cases[] = {
        {Str("3"), true, 3}, {Int(1), true, 1},     {Int(7), false, 1},  {Bool(true), true, 1},
        {Int(0), true, 1},   {Str("-1"), false, 1}, {Dbl(2.0), true, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fake.setProperty(object, "AudioQuality", c.value), c.accepted);
        // Read once from the facade and once through the property, so that a getter which answers
        // from a copy of its own would be noticed.
        EXPECT_EQ(static_cast<int>(facade->GetAudioQuality()), c.quality);
        EXPECT_EQ(fake.getProperty(object, "AudioQuality").intValue, c.quality);
    }

    for (const char* name : {"UseAEC", "UseNS", "UseAGC"}) {
        EXPECT_TRUE(fake.setProperty(object, name, Bool(false))) << name;
        auto r = fake.getProperty(object, name);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.type, NPVariantType_Bool);
        EXPECT_FALSE(r.boolValue) << name;
        // A number is not converted to a Bool: 1 is refused although the switch is off at this
        // point. The loop leaves each switch on.
        EXPECT_FALSE(fake.setProperty(object, name, Int(1))) << name;
        EXPECT_EQ(fake.exceptions().back(), "Bool expected");
        EXPECT_TRUE(fake.setProperty(object, name, Bool(true)));
        EXPECT_TRUE(fake.getProperty(object, name).boolValue);
    }

    // The codec list: one page object per codec, id being name and clock rate joined by "/".
    auto codecs = fake.getProperty(object, "availableCodecs");
    ASSERT_TRUE(codecs.ok);
    ASSERT_EQ(codecs.type, NPVariantType_Object);
    auto* list = FakeBrowser::asPageObject(codecs.object);
    auto text = [&](PageObject* o, const char* name) {
        auto v = fake.pageProperty(o, name);
        return v && NPVARIANT_IS_STRING(*v)
                   ? std::string(v->value.stringValue.UTF8Characters, v->value.stringValue.UTF8Length)
                   : std::string("<none>");
    };
    std::vector<std::string> ids;
    // The list is read like a script array, by the names "0", "1" and so on, up to the first one
    // that is absent. An empty list ends the loop at once and is caught by the search for PCMU
    // below.
    for (int i = 0;; ++i) {
        auto element = fake.pageProperty(list, std::to_string(i));
        if (!element) break;
        ASSERT_TRUE(NPVARIANT_IS_OBJECT(*element));
        auto* codec = FakeBrowser::asPageObject(element->value.objectValue);
        auto freq = fake.pageProperty(codec, "freq");
        ASSERT_TRUE(freq && NPVARIANT_IS_INT32(*freq));
        auto type = fake.pageProperty(codec, "type");
        ASSERT_TRUE(type && NPVARIANT_IS_INT32(*type));
        // For example, the name "PCMU" with a freq of 8000 has to give the id "PCMU/8000".
        EXPECT_EQ(text(codec, "id"), text(codec, "name") + "/" + std::to_string(freq->value.intValue));
        ids.push_back(text(codec, "id"));
    }
    EXPECT_NE(std::find(ids.begin(), ids.end(), "PCMU/8000"), ids.end());
    // The list came back with a reference that belongs to the test; keeping it would upset the
    // live-object count in TearDown.
    FakeBrowser::ReleaseObject(codecs.object);

    auto version = fake.getProperty(object, "version");
    EXPECT_TRUE(version.ok);
    EXPECT_EQ(version.text, fake.invoke(object, "GetVersion").text);
    EXPECT_NE(version.text.find("Plugin build: "), std::string::npos) << version.text;
    // The version can be neither removed nor written.
    EXPECT_FALSE(fake.removeProperty(object, "version"));
    EXPECT_FALSE(fake.setProperty(object, "version", Str("1")));

    FakeBrowser::ReleaseObject(object);
    fake.destroyInstance(npp);
}

TEST_F(InstanceTest, InstanceValuesEventsAndStreams) {
    NPP_t npp{};
    ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
    // Calls the plug-in's function table directly, as a browser would, to see the raw return
    // values.
    const NPPluginFuncs& f = fake.pluginFuncs();
    const char* name = nullptr;
    EXPECT_EQ(f.getvalue(&npp, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    EXPECT_STREQ(name, "Kestrelvane AV Plugin/GIPS");
    NPBool flag = 0;
    EXPECT_EQ(f.getvalue(&npp, NPPVpluginTransparentBool, &flag), NPERR_NO_ERROR);
    EXPECT_EQ(flag, 1);
    // A variable the plug-in does not answer gives an error, and the output argument is then not
    // looked at.
    EXPECT_EQ(f.getvalue(&npp, NPPVpluginTimerInterval, &flag), NPERR_GENERIC_ERROR);

    NPWindow window{};
    window.type = NPWindowTypeWindow;
    // No layer was requested in this test, so there is no render to pass the window to; the call
    // must succeed all the same.
    EXPECT_EQ(f.setwindow(&npp, &window), NPERR_NO_ERROR);

    // An event answers 1 when it was taken and 0 when not; a null event counts as not taken.
    EXPECT_EQ(f.event(&npp, nullptr), 0);
    NPCocoaEvent event{};
    event.type = NPCocoaEventKeyDown;
    EXPECT_EQ(f.event(&npp, &event), 0);
    event.type = NPCocoaEventMouseDown;
    EXPECT_EQ(f.event(&npp, &event), 1) << "mouse events are answered even with no render";
    event.type = NPCocoaEventScrollWheel;
    EXPECT_EQ(f.event(&npp, &event), 0);

    // Starts at 0, which differs from NP_NORMAL, so the check below proves that the plug-in wrote
    // the type.
    uint16_t type = 0;
    NPStream stream{};
    EXPECT_EQ(f.newstream(&npp, const_cast<char*>("text/plain"), &stream, 0, &type), NPERR_NO_ERROR);
    EXPECT_EQ(type, NP_NORMAL);
    EXPECT_EQ(f.writeready(&npp, &stream), 2048);
    EXPECT_EQ(f.write(&npp, &stream, 0, 0, const_cast<char*>("")), 0);
    EXPECT_EQ(f.destroystream(&npp, &stream, NPRES_DONE), NPERR_NO_ERROR);
    fake.destroyInstance(npp);
}

TEST_F(InstanceTest, TheLayerRequestInstallsARenderThatGetsTheInstancesInput) {
    RecordingRender* render = nullptr;
    // Only the address of this variable matters: it is what the plug-in must hand on to the
    // browser as the layer.
    static int layerStandIn = 0;
    // The lambda holds references to locals of this test, so the factory is removed again before
    // the test returns. The render pointer is kept for looking only; the test never deletes it.
    quorvant::avcore::SetVideoRenderFactory([&](void** layer) -> quorvant::avcore::IVideoRender* {
        render = new RecordingRender();
        if (layer) *layer = &layerStandIn;
        return render;
    });
    NPP_t npp{};
    ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
    const NPPluginFuncs& f = fake.pluginFuncs();
    void* layer = nullptr;
    ASSERT_EQ(f.getvalue(&npp, NPPVpluginCoreAnimationLayer, &layer), NPERR_NO_ERROR);
    EXPECT_EQ(layer, &layerStandIn);
    ASSERT_NE(render, nullptr);
    // The request has installed the render in the video home and given it the shared facade, which
    // is where the following events find it.
    EXPECT_EQ(CVideoHome::GetInstance()->GetRender(), render);
    EXPECT_EQ(render->facade, GIPSAVPlugin::Facade());

    NPWindow window{};
    window.type = NPWindowTypeDrawable;
    // The height matters for the mouse events below, since y is turned round within it.
    window.width = 320;
    window.height = 240;
    EXPECT_EQ(f.setwindow(&npp, &window), NPERR_NO_ERROR);
    EXPECT_EQ(render->contextRect.width, 320);
    EXPECT_EQ(render->contextRect.height, 240);

    // Differs from the position inside the events, so the record shows which of the two the menu
    // call uses.
    kv::appkit::Desktop::setMouseLocation({5, 6});
    auto mouse = [&](NPCocoaEventType type, int button = 0) {
        NPCocoaEvent e{};
        e.type = type;
        e.data.mouse.pluginX = 10;
        e.data.mouse.pluginY = 40;
        e.data.mouse.buttonNumber = button;
        return f.event(&npp, &e);
    };
    auto key = [&](NPCocoaEventType type) {
        NPCocoaEvent e{};
        e.type = type;
        e.data.key.keyCode = 53;
        return f.event(&npp, &e);
    };
    // y grows upwards from the bottom of the plug-in area.
    EXPECT_EQ(mouse(NPCocoaEventMouseDown), 1);
    // Button 1 asks for the menu at the desktop's mouse location, hence "menu 5,6" below. Button 2
    // is answered with 1 too but leaves no entry in the record.
    EXPECT_EQ(mouse(NPCocoaEventMouseDown, 1), 1);
    EXPECT_EQ(mouse(NPCocoaEventMouseDown, 2), 1);
    EXPECT_EQ(mouse(NPCocoaEventMouseUp), 1);
    EXPECT_EQ(mouse(NPCocoaEventMouseMoved), 1);
    EXPECT_EQ(mouse(NPCocoaEventMouseDragged), 1);
    EXPECT_EQ(mouse(NPCocoaEventMouseEntered), 1);
    EXPECT_EQ(mouse(NPCocoaEventMouseExited), 1);
    EXPECT_EQ(key(NPCocoaEventKeyUp), 1);
    EXPECT_EQ(key(NPCocoaEventKeyDown), 0);
    // The events carry (10, 40) in an area 240 high, so y becomes 240 - 40 = 200. A drag is
    // recorded as a move, which is why "moved" stands there twice. The key entry comes from the
    // key-up; the key-down is not taken.
    EXPECT_EQ(render->input,
              (std::vector<std::string>{"down 10,200", "menu 5,6", "up 10,200", "moved 10,200",
                                        "moved 10,200", "entered 10,200", "exited 10,200", "key 53"}));

    // In the window mode the render's own window has the mouse (a host may hand the same event to
    // both); full screen and a render without a frame take none either. Keys still pass.
    const std::vector<std::function<void()>> swallowing = {
        [&] { render->mode = quorvant::avcore::RENDERING_MODE_WINDOW; },
        [&] { render->fullScreen = true; },
        [&] { render->windowFrame = false; },
    };
    for (const auto& change : swallowing) {
        // Puts all three settings back before one is changed, so that each round tests a single
        // cause.
        render->mode = quorvant::avcore::RENDERING_MODE_PLUGIN;
        render->fullScreen = false;
        render->windowFrame = true;
        change();
        render->input.clear();
        // Mouse events are still answered with 1 although the render gets none of them; only the
        // key shows up in the record.
        EXPECT_EQ(mouse(NPCocoaEventMouseDown), 1);
        EXPECT_EQ(mouse(NPCocoaEventMouseMoved), 1);
        EXPECT_EQ(key(NPCocoaEventKeyUp), 1);
        EXPECT_EQ(render->input, (std::vector<std::string>{"key 53"}));
    }

    // Must come before the end of the test, as the factory refers to the local render pointer and
    // would otherwise be called by a later test.
    quorvant::avcore::SetVideoRenderFactory(nullptr);
    fake.destroyInstance(npp);  // the last instance: the facade and the video home take the render along
}

}  // namespace
