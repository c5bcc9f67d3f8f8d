/*
 * Makes strings, numbers and error texts, and keeps one shared object per interned text so that
 * constants compare by address. Constants enter through newConstant and genError, which hold the
 * tables lock exclusively; the functions that make ordinary strings first look the text up under
 * the shared lock and create an object when it is not interned. genError also fills two tables
 * that map numeric codes to texts and back. Small integers come from an array that init publishes
 * and retire withdraws through an atomic pointer, without the lock.
 */
#include "ZTString.h"

#include "ZBArray.h"
#include "ZBData.h"
#include "ZBDictionary.h"
#include "ZBInitRetire.h"
#include "ZBText.h"
#include "ZTCharset.h"
#include "ZTMemory.h"

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

namespace {

// The interning table and the error-code tables. They are filled mostly at load time, but the
// unlisted-error registry adds to them at run time while other threads look texts up, and a
// growing table is reallocated under its readers: every access goes through this lock. It is made
// at load time with nothing allocated and never destroyed, so the destructors of other static
// objects may still take it, and a module that carries this library leaves nothing behind when it
// is unloaded.
class TablesLock {
  public:
    void lock() { pthread_rwlock_wrlock(&rw); }
    void unlock() { pthread_rwlock_unlock(&rw); }
    void lock_shared() { pthread_rwlock_rdlock(&rw); }
    void unlock_shared() { pthread_rwlock_unlock(&rw); }

  private:
    pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
};
static_assert(std::is_trivially_destructible_v<TablesLock>);

constinit TablesLock tables;

TablesLock& tablesLock() {
    return tables;
}

ZBSDictionary* ZTConstantStrings = nullptr;
ZBIntDictionary* ZTErrorCodesByNum = nullptr;
ZBSDictionary* ZTNumCodesByErrors = nullptr;
std::atomic<ZTArray*> ZTNumberFixedValues{nullptr};

// The caller must hold the tables lock, shared or exclusive. The result is the stored key itself,
// which is what makes equal constants share one address; length lets the caller look up a piece of
// text with no closing zero.
ZTString const* findConstantLocked(char const* bytes, unsigned long length) {
    if (!ZTConstantStrings) return nullptr;
    int i = ZTConstantStrings->findKeyWithLength(bytes, length);
    return i >= 0 ? ZTConstantStrings->keyAtIndex(unsigned(i)) : nullptr;
}

ZTString const* findConstant(char const* bytes, unsigned long length) {
    std::shared_lock<TablesLock> g(tablesLock());
    return findConstantLocked(bytes, length);
}

// The caller must hold the lock exclusively, since lookup and insertion have to be one step: two
// threads entering the same text would otherwise make two constants. The characters are not
// copied, so text has to outlive the table, as a string literal does.
ZTString const* newConstantLocked(char const* text) {
    if (!ZTConstantStrings) ZTConstantStrings = new ZBSDictionary;
    if (ZTString const* found = findConstantLocked(text, std::strlen(text))) return found;
    ZTString* s = new ZTString(text, ZTObject::modeConstant, dontCopy);
    ZTConstantStrings->setObjectForKeyNoRetain(s, s);
    return s;
}

ZBInitRetire numberInitRetire(&ZTNumber::init, &ZTNumber::retire);

}  // namespace

ZTStringConst const ZTString::ID{"ZTString"};
ZTStringConst const ZTString::emptyString{""};
ZTErrorConst const ZTAllocationError{"Allocation error"};
ZTStringConst const ZTNumber::ID{"ZTNumber"};

static ZTErrorRegistrar const stringErrors{&ZTAllocationError};
static ZTString const* const loadTimeStrings[] = {ZTString::ID.get(), ZTString::emptyString.get(),
                                                  ZTNumber::ID.get(), ZTObject::ID.get()};

// Two threads may both find the cache empty; newConstant then gives them the same pointer, so the
// second store changes nothing. The release store pairs with the acquire load, so a thread that
// sees the pointer also sees the finished string.
ZTString const* ZTStringConst::get() const {
    ZTString const* s = cached.load(std::memory_order_acquire);
    if (!s) {
        s = ZTString::newConstant(text);
        cached.store(s, std::memory_order_release);
    }
    return s;
}

ZTString const* ZTErrorConst::get() const {
    ZTString const* s = cached.load(std::memory_order_acquire);
    // A repeated genError with a nonzero code is logged as a duplicate; the cached pointer keeps
    // later calls away from it.
    if (!s) {
        s = ZTString::genError(text, code);
        cached.store(s, std::memory_order_release);
    }
    return s;
}

ZTErrorRegistrar::ZTErrorRegistrar(std::initializer_list<ZTErrorConst const*> errors) {
    for (ZTErrorConst const* e : errors) e->get();
}

// With doCopy a null text becomes an empty string. With dontCopy the pointer is kept as it is, so
// it must not be null: the methods below read it unchecked.
ZTString::ZTString(char const* t, autoreleaseMode mode, ZTCopyMode copy) : ZTObject(mode) {
    if (copy == doCopy)
        text = ZTCopyCString(t ? t : "");
    else
        text = const_cast<char*>(t);
}

ZTString::ZTString(ZBData const& data, autoreleaseMode mode) : ZTObject(mode) {
    text = ZTCopyCString(reinterpret_cast<char const*>(data.bytes), data.length);
}

ZTString::~ZTString() {
    ZTFreeMem(&text);
}

ZTString const* ZTString::newConstant(char const* t) {
    std::unique_lock<TablesLock> g(tablesLock());
    return newConstantLocked(t);
}

// Text that is already interned yields the constant itself: newString("ZTNumber") returns the same
// pointer as ZTNumber::ID, so the result can be compared with constants by address.
ZTString const* ZTString::newString(char const* t) {
    if (!t) return nullptr;
    if (ZTString const* c = findConstant(t, std::strlen(t))) return c;
    return new ZTString(t, modeRetained, doCopy);
}

ZTString const* ZTString::newText(char const* bytes, unsigned long length) {
    if (length == 0) return emptyString;
    if (ZTString const* c = findConstant(bytes, length)) return c;
    return new ZTString(ZTCopyCString(bytes, length), modeRetained, dontCopy);
}

ZTString const* ZTString::newText(ZBData const& data) {
    return newText(reinterpret_cast<char const*>(data.bytes), data.length);
}

// Takes over buffer, which has to come from the allocator behind ZTFreeMem. If the text is
// interned the buffer is freed here, otherwise the new string keeps it; either way the caller must
// not touch it again.
ZTString const* ZTString::newStringDontCopy(char* buffer) {
    if (ZTString const* c = findConstant(buffer, std::strlen(buffer))) {
        ZTFreeMem(&buffer);
        return c;
    }
    return new ZTString(buffer, modeRetained, dontCopy);
}

ZTString const* ZTString::newNumericString(long long value) {
    ZBNumericString n;
    return newString(n.setSigned64(value));
}

unsigned long ZTString::getCString(char* buffer, unsigned long size) const {
    // With no room even for the closing zero, nothing is written. Otherwise "abcdef" with size 4
    // gives n = 3: the buffer holds "abc" and a zero, and 3 is returned.
    if (size == 0) return 0;
    unsigned long n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
    return n;
}

int ZTString::intValue() const {
    char const* p = text;
    return ZBText::readNumber(p);
}

long long ZTString::size64Value() const {
    char const* p = text;
    return ZBText::readSize64(p);
}

long long ZTString::centsValue() const {
    char const* p = text;
    return ZBText::readCents(p);
}

int ZTString::timeDeltaValue() const {
    char const* p = text;
    return ZBText::readTimeDelta(p);
}

bool ZTString::isMultiLine() const {
    return std::strchr(text, '\n') != nullptr;
}

int ZTString::calcLines() const {
    int n = 1;
    for (char const* p = text; *p; ++p)
        if (*p == '\n') ++n;
    return n;
}

bool ZTString::isEqualTo(ZTObject const* other) const {
    if (other == this) return true;
    if (!other || other->classID() != ID.get()) return false;
    return std::strcmp(text, static_cast<ZTString const*>(other)->text) == 0;
}

bool ZTString::isEqualToCString(char const* other) const {
    return other && std::strcmp(text, other) == 0;
}

bool ZTString::isEqualToText(char const* bytes, unsigned long length) const {
    return ZTEqualStringAndText(text, bytes, length) && !std::memchr(bytes, 0, length);
}

bool ZTString::isEqualToTextNoCase(char const* bytes, unsigned long length) const {
    return ZTEqualStringAndTextNoCase(text, bytes, length);
}

bool ZTString::isEqualToCStringNoCase(char const* other) const {
    return other && ZTEqualStringsNoCase(text, other);
}

int ZTString::compareNoCase(ZTString const* a, ZTString const* b) {
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    return ZTCompareStringsNoCase(a->text, b->text);
}

// Holds one exclusive lock over all three tables and so has to call newConstantLocked: newConstant
// would try to take the same lock again. The first entry wins in each table separately. If code 5
// belongs to A and B is then registered with 5, the clash is logged, 5 still leads to A, and B
// leads to 5.
ZTString const* ZTString::genError(char const* t, unsigned code) {
    std::unique_lock<TablesLock> g(tablesLock());
    ZTString const* error = newConstantLocked(t);
    if (code == 0) return error;
    if (!ZTErrorCodesByNum) ZTErrorCodesByNum = new ZBIntDictionary;
    if (ZTString const* old = ZTErrorCodesByNum->stringForKey(int(code)))
        ZTLog(ZTLogError, "ZTString::genError: duplicate code(%d): %@->%s", int(code), old, t);
    else
        ZTErrorCodesByNum->setConstObjectForKey(error, int(code));
    if (!ZTNumCodesByErrors) ZTNumCodesByErrors = new ZBSDictionary;
    if (ZTNumber const* old = ZTNumCodesByErrors->numberForCKey(t))
        ZTLog(ZTLogError, "ZTString::genError: duplicate code(%@): %d->%d", error, int(old->intValue()),
              int(code));
    else
        ZTNumCodesByErrors->setObjectForKeyNoRetain(new ZTNumber(static_cast<long long>(code), modeRetained),
                                                    error);
    return error;
}

ZTString const* ZTString::findError(char const* t) {
    if (!t) return nullptr;
    return findConstant(t, std::strlen(t));
}

ZTString const* ZTErrorCodeByNumericCode(unsigned code) {
    std::shared_lock<TablesLock> g(tablesLock());
    return ZTErrorCodesByNum ? ZTErrorCodesByNum->stringForKey(int(code)) : nullptr;
}

// Zero means that there is no code, whether the error is null or its text has none. The lookup
// goes by text, so a string that is equal but not interned finds its code as well.
unsigned ZTNumericCodeByErrorCode(ZTString const* error) {
    if (!error) return 0;
    std::shared_lock<TablesLock> g(tablesLock());
    if (!ZTNumCodesByErrors) return 0;
    ZTNumber const* n = ZTNumCodesByErrors->numberForCKey(error->getText());
    return n ? unsigned(n->signed64Value()) : 0;
}

void ZTObject::releaseConstStrings() {
    std::unique_lock<TablesLock> g(tablesLock());
    delete ZTConstantStrings;
    ZTConstantStrings = nullptr;
    delete ZTErrorCodesByNum;
    ZTErrorCodesByNum = nullptr;
    delete ZTNumCodesByErrors;
    ZTNumCodesByErrors = nullptr;
}

ZTString const* ZTString::classID() const {
    return ID;
}

void ZTString::dumpAsText(ZBMutableData& out) const {
    out.appendDumpedCString(text);
}

// --- numbers ---

ZTNumber::ZTNumber(long long v, autoreleaseMode mode) : ZTObject(mode), isFloat(false) {
    value.integer = v;
}
ZTNumber::ZTNumber(float v, autoreleaseMode mode) : ZTObject(mode), isFloat(true) {
    value.real = v;
}

ZTNumber const* ZTNumber::newNumber(long long v, autoreleaseMode mode) {
    // The array holds these values at index v + 20: -20 is at 0, 5 at 25 and 99 at 119, so init
    // has to add them in rising order.
    if (v >= -20 && v <= 99) {
        if (ZTArray* cache = ZTNumberFixedValues.load(std::memory_order_acquire))
            return static_cast<ZTNumber const*>(cache->objectAtIndex(unsigned(v + 20)));
    }
    return new ZTNumber(v, mode);
}

long long ZTNumber::signed64Value() const {
    return isFloat ? static_cast<long long>(value.real) : value.integer;
}

float ZTNumber::floatValue() const {
    return isFloat ? value.real : static_cast<float>(value.integer);
}

int ZTNumber::intValue() const {
    // An integer is cut to its low 32 bits: 4294967301, which is 2^32 + 5, gives 5.
    return isFloat ? static_cast<int>(value.real) : static_cast<int>(static_cast<uint32_t>(value.integer));
}

bool ZTNumber::isEqualTo(ZTObject const* other) const {
    if (!other || other->classID() != ID.get()) return false;
    ZTNumber const* n = static_cast<ZTNumber const*>(other);
    if (isFloat) return n->floatValue() == value.real;
    return n->signed64Value() == value.integer;
}

ZTString const* ZTNumber::classID() const {
    return ID;
}

void ZTNumber::dumpAsText(ZBMutableData& out) const {
    out.appendSymbol('#');
    out.appendSigned64(signed64Value());
}

void ZTNumber::init() {
    if (ZTNumberFixedValues.load()) return;
    ZTArray* cache = new ZTArray(120, modeRetained);
    for (long long v = -20; v <= 99; ++v) cache->addObjectNoRetain(new ZTNumber(v, modeConstant));
    // Published after all 120 numbers are in, so a thread that loads the pointer sees a full
    // array.
    ZTNumberFixedValues.store(cache, std::memory_order_release);
}

void ZTNumber::retire() {
    // The pointer is taken out first, so later calls of newNumber make their own objects and a
    // second retire finds nothing to release.
    ZTArray* cache = ZTNumberFixedValues.exchange(nullptr);
    if (cache) cache->release();
}
