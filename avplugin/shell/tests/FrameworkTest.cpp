// The NPAPI layer on its own, with a test module: the browser table, the instance gates, the
// method and property dispatch with its script exceptions, the typed reads and the window walk.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "FakeBrowser.h"
#include "LinkedPlugin.h"
#include "NPScriptable.h"
#include "NPlugin.h"

using namespace kvtest;

namespace {

// Runs the NPAPI layer against a fake browser with a small plugin linked into the test. The plugin
// makes one scriptable object in Init and hands it out through GetValue; the object's table leads
// from a name to a method or getter, whose result or exception travels back to the fake browser as
// a script would see it. Process-wide variables steer and count this: one sets Init's answer, the
// others count entries into echo and living plugin instances. The fixture loads the module, makes
// an instance and fetches the object, then undoes this in reverse and checks that nothing is left.
int g_entered = 0;
// Outlives a single test, so whoever changes it must set it back; the fixture also resets it
// before each of its tests.
NPError g_initAnswer = NPERR_NO_ERROR;
// Raised in the plugin's constructor and lowered in its destructor, so 0 means that each instance
// made was also destroyed.
int g_liveInstances = 0;

class TestScriptable : public NPScriptable {
  public:
    explicit TestScriptable(NPP npp) : NPScriptable(npp) {}

    // Shared by all instances and not const, because Init calls init on its entries.
    static NPScriptableEntry table[];
    static uint32_t tableSize;

    const NPScriptableEntry* getPropTable() const override { return table; }
    uint32_t getPropTableSize() const override { return tableSize; }

    bool echo(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
        // Counts before the argument is read, so a call whose argument has the wrong type is
        // counted too, while one refused for its argument count is not.
        ++g_entered;
        // args[0] is read without a check here: the table asks for at least one argument, and the
        // layer refuses a shorter call before it gets this far.
        result.setString(args[0].getString());
        return true;
    }
    bool number(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
        result.setInt(args[0].getNumber());
        return true;
    }
    bool flag(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
        result.setBool(args[0].getBool());
        return true;
    }
    bool object(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
        // The value is dropped; the call matters for its type check, which throws when the
        // argument is no object.
        args[0].getObject();
        result.setNull();
        return true;
    }
    // Throws something that is not a std::exception, so there is no message to pass on and the
    // layer has to name the method instead.
    bool throwsOther(const NPVariantExt*, uint32_t, NPVariantExt&) { throw 42; }
    bool throwsStd(const NPVariantExt*, uint32_t, NPVariantExt&) { throw std::runtime_error("went wrong"); }
    bool hostname(const NPVariantExt*, uint32_t, NPVariantExt& result) {
        // The dotted path is walked from the window object: first location, then its hostname.
        return getWindowProperty("location.hostname", result);
    }
    bool newObject(const NPVariantExt*, uint32_t, NPVariantExt& result) { return newJSObject(result); }
    bool getAnswer(NPVariantExt& result) {
        result.setInt(42);
        return true;
    }
};

// Turns a pointer to a TestScriptable method into the base class's method pointer type that the
// table stores. This holds as long as the table is used with TestScriptable objects only.
#define M(f) static_cast<NPScriptableEntry::Method>(&TestScriptable::f)
// An entry gives the name, the method, the number of arguments it needs and, for a property, a
// getter. "answer" has no method and is thus a property only; "twoNeeded" leads to echo but asks
// for two arguments, so the count check can be seen apart from the method.
NPScriptableEntry TestScriptable::table[] = {
    {{"echo"}, M(echo), 1},
    {{"number"}, M(number), 1},
    {{"flag"}, M(flag), 1},
    {{"object"}, M(object), 1},
    {{"throwsOther"}, M(throwsOther), 0},
    {{"throwsStd"}, M(throwsStd), 0},
    {{"hostname"}, M(hostname), 0},
    {{"newObject"}, M(newObject), 0},
    {{"twoNeeded"}, M(echo), 2},
    {{"answer"}, nullptr, 0, static_cast<NPScriptableEntry::Getter>(&TestScriptable::getAnswer)},
};
#undef M
// Must come after the table's definition: the class declares the array without a length, and
// sizeof needs the complete type.
uint32_t TestScriptable::tableSize = sizeof(TestScriptable::table) / sizeof(TestScriptable::table[0]);

class TestPlugin : public NPlugin {
  public:
    explicit TestPlugin(NPP npp) : NPlugin(npp) { ++g_liveInstances; }
    ~TestPlugin() override {
        // Gives back the plugin's own reference to the object made in Init.
        NPN_ReleaseObject(m_object);
        --g_liveInstances;
    }
    using NPlugin::Init;
    NPError Init(char*, uint16_t, int16_t, char**, char**, NPSavedData*) {
        // Refuses before the object is made, so a failed Init leaves an instance without one.
        if (g_initAnswer != NPERR_NO_ERROR) return g_initAnswer;
        // Runs before the object is made, so that its table is ready by the first lookup. It runs
        // again for each new instance, on the same entries.
        for (uint32_t i = 0; i < TestScriptable::tableSize; ++i) TestScriptable::table[i].init();
        TestScriptable* s = NPScriptable::newInstance<TestScriptable>(m_npp);
        // Init succeeds even when no object could be made; GetValue then answers with an error.
        m_object = s ? s->npobject() : nullptr;
        return NPERR_NO_ERROR;
    }
    NPError GetValue(NPPVariable variable, void* value) override {
        // Other variables are refused, as is this one when there is no object. The reference
        // handed out is an additional one that the receiver must release, as TearDown does.
        if (variable != NPPVpluginScriptableNPObject || !m_object) return NPERR_GENERIC_ERROR;
        *static_cast<NPObject**>(value) = NPN_RetainObject(m_object);
        return NPERR_NO_ERROR;
    }

  private:
    NPObject* m_object = nullptr;
};

}  // namespace

// This and the next three functions stand outside the unnamed namespace, because the layer calls
// them by name from its own source and needs them to have external linkage.
NPError InitPlugin() {
    return NPERR_NO_ERROR;
}
NPError ShutdownPlugin() {
    return NPERR_NO_ERROR;
}
const char* GetPluginMimeType() {
    return "application/x-test::Test";
}
void InitPluginDescriptor(NPPluginFuncs* f) {
    // The layer's entry points are templates on the plugin class, so this is where the module says
    // which class a new instance gets.
    f->newp = &NPlugin::NPP_New<TestPlugin>;
    f->destroy = &NPlugin::NPP_Destroy<TestPlugin>;
    f->getvalue = &NPlugin::NPP_GetValue<TestPlugin>;
    f->setwindow = &NPlugin::NPP_SetWindow<TestPlugin>;
}

namespace {

class FrameworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_entered = 0;
        g_initAnswer = NPERR_NO_ERROR;
        // The order is fixed: the module must be loaded before an instance can be made, and the
        // instance is what hands out the object.
        ASSERT_EQ(fake.load(linkedInPlugin()), NPERR_NO_ERROR);
        ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
        object = fake.scriptableObject(npp);
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        // The test's reference goes before the instance and the module. Keeping it would leave the
        // object alive and make the count below 2 instead of 1.
        FakeBrowser::ReleaseObject(object);
        fake.destroyInstance(npp);
        fake.unload();
        EXPECT_EQ(g_liveInstances, 0);
        EXPECT_EQ(fake.liveObjects(), 1u);  // the window object alone
    }

    FakeBrowser fake;
    // Zeroed, so pdata is null until an instance is attached.
    NPP_t npp{};
    NPObject* object = nullptr;
};

TEST(FrameworkModule, BrowserTableIsCheckedBeforeItIsKept) {
    FakeBrowser fake;
    EXPECT_EQ(NP_Initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    // Clears the kept table, so the null check on getvalue below cannot be upset by a table from
    // an earlier load.
    NPBrowserForget();
    // A table that ends before setexception would be read past its end.
    NPNetscapeFuncs shortTable = fake.table();
    // The offset of setexception equals the size of a table that ends right before it, the largest
    // one that must still be refused.
    shortTable.size = static_cast<uint16_t>(offsetof(NPNetscapeFuncs, setexception));
    EXPECT_EQ(NP_Initialize(&shortTable), NPERR_INVALID_FUNCTABLE_ERROR);
    // A refused table must not be copied even in part.
    EXPECT_EQ(browser.getvalue, nullptr);
    NPNetscapeFuncs exact = fake.table();
    // One pointer more and setexception just fits, so this is the smallest accepted table. Members
    // behind it stay null in the copy, as pushpopupsenabledstate shows.
    exact.size = static_cast<uint16_t>(offsetof(NPNetscapeFuncs, setexception) + sizeof(void*));
    EXPECT_EQ(NP_Initialize(&exact), NPERR_NO_ERROR);
    EXPECT_NE(browser.setexception, nullptr);
    EXPECT_EQ(browser.pushpopupsenabledstate, nullptr);
    EXPECT_STREQ(NP_GetMIMEDescription(), "application/x-test::Test");
    NP_Shutdown();
}

TEST(FrameworkModule, GatesRefuseMissingInstancesAndDropFailedOnes) {
    FakeBrowser fake;
    ASSERT_EQ(fake.load(linkedInPlugin()), NPERR_NO_ERROR);
    // A null instance is refused before a plugin is made.
    EXPECT_EQ(fake.pluginFuncs().newp(nullptr, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    NPP_t npp{};
    // The plugin object already exists when its Init fails, so the layer has to delete it and
    // leave pdata null; the next checks look at both.
    g_initAnswer = NPERR_INCOMPATIBLE_VERSION_ERROR;
    EXPECT_EQ(fake.newInstance(npp), NPERR_INCOMPATIBLE_VERSION_ERROR);
    EXPECT_EQ(npp.pdata, nullptr);
    EXPECT_EQ(g_liveInstances, 0);
    g_initAnswer = NPERR_NO_ERROR;
    EXPECT_EQ(fake.destroyInstance(npp), NPERR_NO_ERROR);  // no instance: nothing to do
    NPWindow window{};
    // Unlike destroy, which treats a missing instance as nothing to do, setwindow reports it as an
    // error.
    EXPECT_EQ(fake.pluginFuncs().setwindow(&npp, &window), NPERR_INVALID_INSTANCE_ERROR);
    fake.unload();
}

TEST_F(FrameworkTest, MethodsAreFoundByIdentifierAndCountsAreChecked) {
    auto r = fake.invoke(object, "echo", {Str("hi")});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "hi");

    // The count is compared before the method runs, so the message comes from the layer and echo
    // is not entered.
    r = fake.invoke(object, "echo", {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exception, "1 parameters expected, got 0");
    r = fake.invoke(object, "twoNeeded", {Str("a")});
    EXPECT_EQ(r.exception, "2 parameters expected, got 1");
    // Only the first call, with "hi", got into echo; the two refused ones left the counter alone.
    EXPECT_EQ(g_entered, 1);

    // A property called as a method, an unknown name, the object called itself: false, no exception.
    for (const char* name : {"answer", "nothing"}) {
        // A plain false without an exception tells these cases apart from a refused argument
        // count, which does set one.
        r = fake.invoke(object, name, {});
        EXPECT_FALSE(r.ok) << name;
        EXPECT_FALSE(r.exception) << name;
    }
    r = fake.invokeDefault(object, {Str("x")});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.exception);
    EXPECT_TRUE(fake.hasMethod(object, "echo"));
    EXPECT_FALSE(fake.hasMethod(object, "answer"));
    EXPECT_TRUE(fake.hasProperty(object, "answer"));
    EXPECT_FALSE(fake.hasProperty(object, "echo"));

    EXPECT_EQ(fake.getProperty(object, "answer").intValue, 42);
    EXPECT_FALSE(fake.getProperty(object, "echo").ok);
    // The property has a getter only, so setting and removing it both fail.
    EXPECT_FALSE(fake.setProperty(object, "answer", Int(1)));
    EXPECT_FALSE(fake.removeProperty(object, "answer"));
}

TEST_F(FrameworkTest, ExceptionsBecomeScriptExceptions) {
    struct Case {
        const char* method;
        NPVariant arg;
        const char* exception;
    };
    // The two throwing methods need no arguments but get one here and still run: the count in the
    // table is a minimum, and surplus arguments are accepted.
    const Case cases[] = {
        {"echo", Int(1), "String expected"}, {"number", Str("1"), "Number expected"},
        {"flag", Int(1), "Bool expected"},   {"object", Bool(true), "Object expected"},
        {"throwsStd", Null(), "went wrong"}, {"throwsOther", Null(), "Exception in throwsOther"},
    };
    for (const auto& c : cases) {
        auto r = fake.invoke(object, c.method, {c.arg});
        EXPECT_FALSE(r.ok) << c.method;
        EXPECT_EQ(r.exception, std::string(c.exception)) << c.method;
        EXPECT_EQ(r.type, NPVariantType_Void) << "a refused call leaves the result untouched";
    }
}

TEST_F(FrameworkTest, NumbersSaturateAndNaNIsZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        NPVariant in;
        int32_t out;
    };
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Values beyond the int32
    // range stop at its nearest end: 1e12 becomes 2147483647. The range has to be checked before
    // converting, because C++ leaves an out-of-range conversion from double to int undefined.
    const Case cases[] = {
        {Int(-7), -7},
        {Dbl(2.9), 2},
        {Dbl(-2.9), -2},
        {Dbl(nan), 0},
        {Dbl(1e12), std::numeric_limits<int32_t>::max()},
        {Dbl(-1e12), std::numeric_limits<int32_t>::min()},
        {Dbl(inf), std::numeric_limits<int32_t>::max()},
        {Dbl(-inf), std::numeric_limits<int32_t>::min()},
        {Dbl(2147483647.5), std::numeric_limits<int32_t>::max()},
    };
    for (const auto& c : cases) {
        auto r = fake.invoke(object, "number", {c.in});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.intValue, c.out) << c.in.value.doubleValue;
    }
}

TEST_F(FrameworkTest, TextResultsFollowTheBrowsersAllocator) {
    // An empty text is a zero-length allocation, which this browser answers with null.
    auto r = fake.invoke(object, "echo", {Str("")});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.type, NPVariantType_String);
    EXPECT_TRUE(r.text.empty());

    // Now a text with characters gets null from the allocator. Here null does mean failure, so the
    // call reports it and leaves the result void.
    fake.memAllocFails = true;
    r = fake.invoke(object, "echo", {Str("lost")});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exception, std::string("Out of memory"));
    EXPECT_EQ(r.type, NPVariantType_Void);
    // Restored before TearDown, which still works with the same fake browser.
    fake.memAllocFails = false;
}

TEST_F(FrameworkTest, WindowPropertiesAreWalkedByPath) {
    PageObject* location = fake.newPageObject();
    fake.setPageProperty(location, "hostname", Str("example.test"));
    fake.setPageProperty(fake.window(), "location", Obj(FakeBrowser::asNPObject(location)));
    // The window's property keeps the object alive from here on, so the test gives up its own
    // reference.
    FakeBrowser::ReleaseObject(FakeBrowser::asNPObject(location));
    auto r = fake.invoke(object, "hostname");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "example.test");

    // A step in the middle of the path that is no object stops the walk with a type error, while a
    // null there, as below, is reported as a missing property.
    fake.setPageProperty(fake.window(), "location", Str("not an object"));
    r = fake.invoke(object, "hostname");
    EXPECT_EQ(r.exception, std::string("Object expected"));
    fake.setPageProperty(fake.window(), "location", Null());
    r = fake.invoke(object, "hostname");
    EXPECT_EQ(r.exception, std::string("Object has no such property"));

    r = fake.invoke(object, "newObject");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.type, NPVariantType_Object);
    // The result carries a reference that belongs to the caller. Without this release the object
    // would still be alive when TearDown counts.
    FakeBrowser::ReleaseObject(r.object);
}

TEST(FrameworkWindow, WithoutAWindowObjectPageValuesFail) {
    FakeBrowser fake;
    // Set before the module is loaded. Loading and making an instance must still work, since only
    // the page calls need the window.
    fake.hasWindow = false;
    ASSERT_EQ(fake.load(linkedInPlugin()), NPERR_NO_ERROR);
    NPP_t npp{};
    ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
    NPObject* object = fake.scriptableObject(npp);
    // Both methods start from the window object, one to walk a path and one to make a new object,
    // so they fail with the same message.
    for (const char* method : {"hostname", "newObject"}) {
        auto r = fake.invoke(object, method);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.exception, std::string("No window object"));
    }
    // There is no fixture here, so the test undoes its steps itself, in the same order as
    // TearDown.
    FakeBrowser::ReleaseObject(object);
    fake.destroyInstance(npp);
    fake.unload();
}

}  // namespace
