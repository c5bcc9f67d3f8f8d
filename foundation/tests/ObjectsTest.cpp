/*
 * Checks the base object's numbering, reference counts and live object count, and the autorelease
 * pools that drop references when they are destroyed. Most pool tests open a pool in an inner
 * scope, so its destructor runs before the log and the live count are examined. Several tests
 * misuse the API on purpose and look for the warning on stderr. The live count is always compared
 * with a value taken beforehand.
 */
#include "OSThread.h"
#include "ZBArray.h"
#include "ZTObject.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(ObjectModel, NumbersAndConstants) {
    ZTObject* a = new ZTObject;
    EXPECT_GT(a->getUID(), 0u);
    EXPECT_EQ(a->getRefCount(), 1);
    EXPECT_FALSE(a->isConstant());
    EXPECT_TRUE(ZTObject::nullObject->isConstant());
    EXPECT_EQ(ZTObject::nullObject->getUID(), 0u);
    a->release();

    // The number set here is the last one used: the next object gets 0xFFFFFFFF, and after the
    // wrap numbering resumes at 0x10000. This keeps clear of 0, the number of the constant
    // nullObject.
    ZTObject::setNextObjUIDNumber(0xFFFFFFFEu);
    ZTObject* last = new ZTObject;
    ZTObject* wrapped = new ZTObject;
    ZTObject* after = new ZTObject;
    EXPECT_EQ(last->getUID(), 0xFFFFFFFFu);
    EXPECT_EQ(wrapped->getUID(), 0x10000u);
    EXPECT_EQ(after->getUID(), 0x10001u);
    last->release();
    wrapped->release();
    after->release();
}

TEST(ObjectModel, ConstantRetainReleaseChangeNothing) {
    ZTObject const* c = ZTObject::nullObject;
    c->retain();
    c->release();
    // One release more than the retains would destroy an ordinary object; a constant keeps its
    // fixed count.
    c->release();
    EXPECT_EQ(c->getRefCount(), ZTObject::kConstantCount);
}

TEST(ObjectModel, LiveCountFollowsReleases) {
    int before = ZTObject::getNObjects();
    ZTObject* o = new ZTObject;
    o->retain();
    EXPECT_EQ(ZTObject::getNObjects(), before + 1);
    o->release();
    // The count follows objects, not references, so it drops only with the last release.
    EXPECT_EQ(ZTObject::getNObjects(), before + 1);
    o->release();
    EXPECT_EQ(ZTObject::getNObjects(), before);
}

TEST(ObjectModel, AreEqualOrNIL) {
    ZTString const* s = ZTString::newString("areEqual text");
    EXPECT_TRUE(ZTObject::areEqualOrNIL(nullptr, nullptr));
    EXPECT_FALSE(ZTObject::areEqualOrNIL(s, nullptr));
    EXPECT_FALSE(ZTObject::areEqualOrNIL(nullptr, s));
    EXPECT_TRUE(ZTObject::areEqualOrNIL(s, s));
    s->release();
}

TEST(AutoreleasePool, ReleasesWhenDestroyedAndGrowsBy20) {
    int before = ZTObject::getNObjects();
    {
        ZBAutoreleasePool pool;
        // The pool holds the only reference, so nothing else has to release these objects.
        for (int i = 0; i < 45; ++i) new ZTObject(ZTObject::modeAutoreleased);
        EXPECT_EQ(pool.count(), 45u);
        // Room is added 20 entries at a time: 45 objects need 20, 40, then 60.
        EXPECT_EQ(pool.getCapacity(), 60u);
        EXPECT_EQ(ZTObject::getNObjects(), before + 45);
    }
    EXPECT_EQ(ZTObject::getNObjects(), before);
}

TEST(AutoreleasePool, TwiceIsRefusedUnlessChecksAreOff) {
    ZBAutoreleasePool pool;
    ZTObject* o = new ZTObject;
    // The second reference balances the second pool entry made below, so the pool can release the
    // object twice.
    o->retain();
    o->autorelease();
    CaptureStderr();
    o->autorelease();
    EXPECT_NE(GetCapturedStderr().find("ZTObject::autoreleasing an autoreleased object"), std::string::npos);
    EXPECT_EQ(pool.count(), 1u);
    // The switch is static and affects every object, so it must be turned on again for later
    // tests.
    ZTObject::checkAutorelease = false;
    o->autorelease();
    ZTObject::checkAutorelease = true;
    EXPECT_EQ(pool.count(), 2u);
}

TEST(AutoreleasePool, LastReleaseOfPooledObjectIsKept) {
    CaptureStderr();
    {
        ZBAutoreleasePool pool;
        ZTObject* o = new ZTObject(ZTObject::modeAutoreleased);
        // This drops the only reference while the pool still lists the object. The object is kept
        // at count 0 rather than freed, so the next line may still read it, and the pool reports
        // it when it closes.
        o->release();
        EXPECT_EQ(o->getRefCount(), 0);
    }
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("releasing an autoreleased object"), std::string::npos);
    EXPECT_NE(log.find("already released"), std::string::npos);
}

TEST(AutoreleasePool, NoPoolLeaksWithWarning) {
    // Pools belong to a thread, so a fresh thread starts with none. The refused autorelease leaves
    // the count at 1, and the test has to release the object itself.
    std::thread t([] {
        ZTObject* o = new ZTObject;
        CaptureStderr();
        o->autorelease();
        EXPECT_NE(GetCapturedStderr().find("no pool in place, just leaking"), std::string::npos);
        EXPECT_EQ(o->getRefCount(), 1);
        o->release();
    });
    t.join();
}

TEST(AutoreleasePool, AbandonedInnerPoolIsDestroyedFirst) {
    int before = ZTObject::getNObjects();
    CaptureStderr();
    {
        auto* outer = new ZBAutoreleasePool;
        new ZTObject(ZTObject::modeAutoreleased);
        auto* inner = new ZBAutoreleasePool;
        new ZTObject(ZTObject::modeAutoreleased);
        delete outer;              // inner is still open
        ::operator delete(inner);  // already destroyed by the outer pool
    }
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Abandoned pool"), std::string::npos);
    EXPECT_NE(log.find("Pool Dump ---"), std::string::npos);
    EXPECT_EQ(ZTObject::getNObjects(), before);
}

TEST(ObjectModel, CopyConstructorLogsAndLinksNothing) {
    ZTObject* o = new ZTObject;
    int before = ZTObject::getNObjects();
    CaptureStderr();
    {
        // A copy gets a special count and stays out of the live count, both when made and when
        // destroyed.
        ZTObject copy(*o);
        EXPECT_EQ(copy.getRefCount(), ZTObject::kCopiedCount);
        EXPECT_EQ(ZTObject::getNObjects(), before);
    }
    EXPECT_NE(GetCapturedStderr().find("ZTObject: Bad constructor called"), std::string::npos);
    o->release();
}
