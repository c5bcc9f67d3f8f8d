// The scripting object's pieces without a browser: numbers from Int32 slots, String results in
// browser memory, and the NPObject part of an object with a virtual interface.
#include "NPNBrowser.h"
#include "ScriptablePluginObject.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>

namespace {

bool failAllocations = false;
std::map<std::string, int> names;

void* memAlloc(uint32_t size) {
    return failAllocations || size == 0 ? nullptr : std::malloc(size);
}

NPIdentifier identifier(const NPUTF8* name) {
    auto it = names.emplace(name, int(names.size()) + 1).first;
    return reinterpret_cast<NPIdentifier>(static_cast<intptr_t>(it->second * 16));
}

class Scriptable : public ::testing::Test {
  protected:
    void SetUp() override {
        NPNetscapeFuncs table{};
        table.size = sizeof table;
        table.memalloc = memAlloc;
        table.memfree = std::free;
        table.getstringidentifier = identifier;
        NPNKeepTable(&table);
        failAllocations = false;
    }
    void TearDown() override { NPNForgetTable(); }
};

TEST_F(Scriptable, Int32SlotsTruncateSaturateAndTakeNaNAsZero) {
    struct Case {
        NPVariant value;
        int32_t expected;
    };
    auto dbl = [](double d) {
        NPVariant v;
        DOUBLE_TO_NPVARIANT(d, v);
        return v;
    };
    NPVariant i;
    INT32_TO_NPVARIANT(-7, i);
    const Case cases[] = {
        {i, -7},
        {dbl(3.9), 3},
        {dbl(-3.9), -3},
        {dbl(2147483647.5), INT32_MAX},
        {dbl(1e12), INT32_MAX},
        {dbl(-1e12), INT32_MIN},
        {dbl(std::numeric_limits<double>::infinity()), INT32_MAX},
        {dbl(-std::numeric_limits<double>::infinity()), INT32_MIN},
        {dbl(std::nan("")), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(IntArgument(c.value), c.expected) << c.value.value.doubleValue;
}

TEST_F(Scriptable, StringResultsInBrowserMemory) {
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    // A browser that answers NULL for no bytes: the empty text is (NULL, 0).
    ASSERT_TRUE(SetStringResult("", 0, &result));
    EXPECT_EQ(result.type, NPVariantType_String);
    EXPECT_EQ(result.value.stringValue.UTF8Characters, nullptr);
    EXPECT_EQ(result.value.stringValue.UTF8Length, 0u);

    ASSERT_TRUE(SetStringResult("1.0.8.0", 7, &result));
    EXPECT_EQ(std::string(result.value.stringValue.UTF8Characters, result.value.stringValue.UTF8Length),
              "1.0.8.0");
    std::free(const_cast<NPUTF8*>(result.value.stringValue.UTF8Characters));

    // No memory for a longer text: refused, the result left as it was.
    failAllocations = true;
    VOID_TO_NPVARIANT(result);
    EXPECT_FALSE(SetStringResult("text", 4, &result));
    EXPECT_EQ(result.type, NPVariantType_Void);
}

TEST_F(Scriptable, TheNPObjectPartIsReachedThroughItsOwnAddress) {
    NPP_t npp{};
    NPObject* object = sScriptablePluginObject_NPClass.allocate(&npp, &sScriptablePluginObject_NPClass);
    ASSERT_NE(object, nullptr);
    // What a browser does with a new object: it writes the class and count into the NPObject part.
    object->_class = &sScriptablePluginObject_NPClass;
    object->referenceCount = 1;
    auto* full = static_cast<ScriptablePluginObjectBase*>(object);
    EXPECT_NE(static_cast<void*>(full), static_cast<void*>(object)) << "the virtual table comes first";
    EXPECT_TRUE(object->_class->hasMethod(object, identifier("GetVersion")));
    EXPECT_FALSE(object->_class->hasMethod(object, identifier("getVersion")));
    EXPECT_FALSE(object->_class->hasProperty(object, identifier("onUserAction")));
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    // No instance data: the call answers false and leaves the result alone.
    EXPECT_FALSE(object->_class->invoke(object, identifier("GetVersion"), nullptr, 0, &result));
    EXPECT_EQ(result.type, NPVariantType_Void);
    object->_class->deallocate(object);
}

}  // namespace
