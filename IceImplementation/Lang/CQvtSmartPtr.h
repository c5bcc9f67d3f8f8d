#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

// Reference-counted strong and weak pointers that share one counter block per object.
//
// The block carries the object's address and the function that deletes it, captured where the first
// owner was made; a pointer to a base class, an interface or an incomplete type can therefore release
// the last reference and still destroy the whole object.
//
// MakeQvtSmartPtr<T>(...) builds the object and its block in one allocation: the object is then only
// destroyed when the last strong reference goes, and the memory is given back with the block.

class Object;

namespace qvt_detail {

// Counts the blocks alive in the process without a locked instruction per block: each thread adds to a
// slot of its own, which only it writes, and the sum is taken over all slots. A slot outlives its
// thread and passes to the next new thread with its count, so blocks freed on another thread than the
// one that made them still cancel out.
class BlockTally {
  public:
    static void Add(int64_t delta) noexcept {
        if (Slot* slot = t_slot) {
            slot->count.store(slot->count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
        } else {
            AddFirst(delta);
        }
    }
    static int64_t Sum();

    struct Slot {
        std::atomic<int64_t> count{0};
        bool taken = false;
    };

  private:
    // Takes a slot for this thread, or counts apart when the thread is already past its exit.
    static void AddFirst(int64_t delta) noexcept;
    // Gives the slot back when the thread ends.
    struct ThreadEnd;

    static inline thread_local Slot* t_slot = nullptr;
};

class CCounter {
  public:
    using Deleter = void (*)(void*);

    // The block of a first owner, or a block of its own for an empty pointer of one kind. With
    // `inlineObject` the object lives in the same allocation, right behind the block, and `deleter` only
    // destroys it; such an object holds one weak reference to its block from birth (a library object
    // through its self pointer), which the release that destroys it gives back once it is gone, so the
    // memory cannot be freed under a running destructor.
    CCounter(int32_t strong, int32_t weak, void* object = nullptr, Deleter deleter = nullptr,
             bool inlineObject = false)
        : m_state(Pack(strong, weak)),
          m_object(object),
          m_deleter(deleter),
          m_shared(false),
          m_inlineObject(inlineObject) {
        BlockTally::Add(1);
    }
    CCounter(const CCounter&) = delete;
    CCounter& operator=(const CCounter&) = delete;

    // The block every empty pointer of one kind starts with. Such a block never carries an object, so
    // nothing can tell one holder from many: it counts nothing, is never dead and is never freed, and it
    // reports the counts a block of its own would have (one reference of its kind).
    static CCounter* EmptyBlock(bool weak);

    // A promotion from a weak pointer may meet a dead block; the caller then sees IsDead and must still
    // release the reference it took.
    void AddStrong() {
        if (m_shared) return;
        m_state.fetch_add(kStrongOne, std::memory_order_acq_rel);
    }
    void AddWeak() {
        if (m_shared) return;
        m_state.fetch_add(kWeakOne, std::memory_order_relaxed);
    }

    // Releases one strong reference; true when it was the last one. `deleteObject` tells the caller
    // whether it must delete the object: only the release that made the block dead does, so a strong
    // pointer promoted from a dead block deletes nothing. The block may be gone on return, except when it
    // holds its object inline: the object's own weak reference keeps it until the object is destroyed.
    bool Decrement(bool* deleteObject = nullptr) {
        if (m_shared) {
            if (deleteObject != nullptr) *deleteObject = false;
            return true;
        }
        // Both counts and the dead mark change in one step, so exactly one release sees the block reach
        // no references at all, and only the release that marks it dead owns the object.
        uint64_t old = m_state.load(std::memory_order_relaxed);
        uint64_t next = 0;
        bool owner = false;
        do {
            next = old - kStrongOne;
            owner = false;
            if (StrongOf(next) == 0) {
                owner = (old & kDeadBit) == 0;
                next |= kDeadBit;
            }
        } while (
            !m_state.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
        const bool last = StrongOf(next) == 0;
        const bool freeBlock = last && WeakOf(next) == 0;
        if (deleteObject != nullptr) *deleteObject = owner;
        if (freeBlock) Free(this);
        return last;
    }

    // Releases a strong reference and destroys the object when that was its last owner.
    void ReleaseStrong() {
        if (m_inlineObject && m_state.load(std::memory_order_acquire) == Pack(1, 1)) {
            ReleaseSoleOwner();
            return;
        }
        void* const object = m_object;
        const Deleter deleter = m_deleter;
        const bool inlineObject = m_inlineObject;
        bool owner = false;
        if (!Decrement(&owner) || !owner || object == nullptr || deleter == nullptr) {
            return;
        }
        deleter(object);
        if (inlineObject) {
            // The destroyed object's weak reference, left for this moment.
            WeakDecrement();
        }
    }

    // The only strong reference, and no weak one but the object's own: nothing else can reach the block,
    // so no other thread can change the counts and none of the locked steps is needed.
    void ReleaseSoleOwner() {
        m_state.store(kDeadBit | Pack(0, 1), std::memory_order_relaxed);
        m_deleter(m_object);
        if (m_state.load(std::memory_order_acquire) == (kDeadBit | Pack(0, 1))) {
            Free(this);
        } else {
            // The destructor handed out a weak reference after all; the last holder frees the block.
            WeakDecrement();
        }
    }

    // Releases one weak reference; true when both counts are now zero and the block has been freed.
    bool WeakDecrement() {
        if (m_shared) return true;
        const uint64_t next = m_state.fetch_sub(kWeakOne, std::memory_order_acq_rel) - kWeakOne;
        // No strong reference left means the block is already dead, and nobody can promote any more.
        const bool freeBlock = StrongOf(next) == 0 && WeakOf(next) == 0;
        if (freeBlock) Free(this);
        return freeBlock;
    }

    // Read by every dereference; set by the last strong release before the object is deleted.
    bool IsDead() const { return (m_state.load(std::memory_order_acquire) & kDeadBit) != 0; }

    void* GetObject() const { return m_object; }
    bool HoldsObjectInline() const { return m_inlineObject; }
    Deleter GetDeleter() const { return m_deleter; }

    int32_t StrongCount() const {
        return static_cast<int32_t>(StrongOf(m_state.load(std::memory_order_acquire)));
    }
    int32_t WeakCount() const {
        return static_cast<int32_t>(WeakOf(m_state.load(std::memory_order_acquire)));
    }

    // Number of blocks allocated and not yet freed in the process (the shared empty blocks are not
    // among them); lets tests see that every block is freed exactly once.
    static int64_t LiveBlocks() { return BlockTally::Sum(); }

  private:
    friend struct SharedEmptyBlock;

    struct SharedTag {};
    constexpr CCounter(SharedTag, int32_t strong, int32_t weak)
        : m_state(Pack(strong, weak)),
          m_object(nullptr),
          m_deleter(nullptr),
          m_shared(true),
          m_inlineObject(false) {}

    // One word: strong count in the low half, weak count in the high half, the dead mark on top.
    static constexpr uint64_t kStrongOne = 1;
    static constexpr uint64_t kWeakOne = uint64_t{1} << 32;
    static constexpr uint64_t kDeadBit = uint64_t{1} << 63;
    static constexpr uint64_t kCountMask = 0x7FFFFFFF;
    static constexpr uint64_t Pack(int32_t strong, int32_t weak) {
        return (static_cast<uint64_t>(weak) & kCountMask) << 32 |
               (static_cast<uint64_t>(strong) & kCountMask);
    }
    static constexpr uint32_t StrongOf(uint64_t state) { return static_cast<uint32_t>(state & kCountMask); }
    static constexpr uint32_t WeakOf(uint64_t state) {
        return static_cast<uint32_t>((state >> 32) & kCountMask);
    }

    ~CCounter() { BlockTally::Add(-1); }

    // Out of line, so the compiler does not follow a shared block into a free it can never reach.
    [[gnu::noinline]] static void Free(CCounter* block) {
        if (block->m_inlineObject) {
            // The allocation began with the block and carried the (already destroyed) object behind it.
            block->~CCounter();
            ::operator delete(static_cast<void*>(block));
        } else {
            delete block;
        }
    }

    std::atomic<uint64_t> m_state;
    void* const m_object;       // the whole object, as its first owner saw it
    Deleter const m_deleter;    // null for blocks that never owned an object
    bool const m_shared;        // one of the two empty blocks that are never freed
    bool const m_inlineObject;  // the object shares this block's allocation
};

// Storage for a shared empty block that is built before any other static object and never destroyed,
// so that empty pointers in static objects of any translation unit can rely on it.
struct SharedEmptyBlock {
    constexpr SharedEmptyBlock(int32_t strong, int32_t weak) : block(CCounter::SharedTag{}, strong, weak) {}
    ~SharedEmptyBlock() {}
    union {
        CCounter block;
    };
};

// Const because nothing ever writes to them: every changing operation returns early on a shared block.
inline constinit const SharedEmptyBlock g_emptyStrongBlock{1, 0};
inline constinit const SharedEmptyBlock g_emptyWeakBlock{0, 1};

inline CCounter* CCounter::EmptyBlock(bool weak) {
    return const_cast<CCounter*>(weak ? &g_emptyWeakBlock.block : &g_emptyStrongBlock.block);
}

template <class T>
void DeleteAs(void* object) {
    delete static_cast<T*>(object);
}

template <class T>
void DestroyAs(void* object) {
    static_cast<T*>(object)->~T();
}

// Where the object starts in an allocation shared with its block.
template <class T>
constexpr size_t InlineObjectOffset() {
    return (sizeof(CCounter) + alignof(T) - 1) / alignof(T) * alignof(T);
}

// Gives a library object that was built together with its block that block as its first owner's
// (defined with Object, which grants it access).
template <class O>
void AdoptInlineBlock(O* object, CCounter* block);

}  // namespace qvt_detail

template <class T, bool weak>
class CQvtSmartPtr;

template <class T, class... Args>
CQvtSmartPtr<T, false> MakeQvtSmartPtr(Args&&... args);

template <class T, bool weak = false>
class CQvtSmartPtr {
  public:
    using CCounter = qvt_detail::CCounter;

    CQvtSmartPtr() : m_pointee(nullptr), m_counter(CCounter::EmptyBlock(weak)) {}

    // Makes this pointer the first owner of `object`. The caller guarantees that nobody owns it yet;
    // objects of the library get their first owner through Object::ThisPtr instead.
    explicit CQvtSmartPtr(T* object) requires(!weak)
        : m_pointee(object),
          m_counter(object ? new CCounter(1, 0, object, &qvt_detail::DeleteAs<T>)
                           : CCounter::EmptyBlock(false)) {}

    CQvtSmartPtr(const CQvtSmartPtr& other) : m_pointee(other.m_pointee), m_counter(other.m_counter) {
        AddOwnKind();
    }

    // Takes the reference over without touching the counts; the source is left empty.
    CQvtSmartPtr(CQvtSmartPtr&& other) noexcept : m_pointee(other.m_pointee), m_counter(other.m_counter) {
        other.m_pointee = nullptr;
        other.m_counter = CCounter::EmptyBlock(weak);
    }

    // Weak from strong, strong from weak (promotion) and up-casts to a base class or interface: same
    // block, the count of this pointer's kind goes up.
    template <class U, bool W>
    requires(std::is_convertible_v<U*, T*> && !(std::is_same_v<U, T> && W == weak))
        CQvtSmartPtr(const CQvtSmartPtr<U, W>& other)
        : m_pointee(other.m_pointee), m_counter(other.m_counter) {
        AddOwnKind();
    }

    // An up-cast that takes the reference over, as the move above.
    template <class U>
    requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>)
        CQvtSmartPtr(CQvtSmartPtr<U, weak>&& other)
    noexcept : m_pointee(other.m_pointee), m_counter(other.m_counter) {
        other.m_pointee = nullptr;
        other.m_counter = CCounter::EmptyBlock(weak);
    }

    ~CQvtSmartPtr() { Decrement(); }

    CQvtSmartPtr& operator=(const CQvtSmartPtr& other) {
        Assign(other.m_pointee, other.m_counter);
        return *this;
    }
    CQvtSmartPtr& operator=(CQvtSmartPtr&& other) noexcept {
        if (this != &other) {
            MoveFrom(other);
        }
        return *this;
    }
    template <class U>
    requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>) CQvtSmartPtr& operator=(
        CQvtSmartPtr<U, weak>&& other) noexcept {
        MoveFrom(other);
        return *this;
    }
    template <class U, bool W>
    requires(std::is_convertible_v<U*, T*> && !(std::is_same_v<U, T> && W == weak)) CQvtSmartPtr& operator=(
        const CQvtSmartPtr<U, W>& other) {
        Assign(other.m_pointee, other.m_counter);
        return *this;
    }

    // Null once the object is gone, for strong and weak pointers alike.
    T* get() const { return m_counter->IsDead() ? nullptr : m_pointee; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    bool IsNull() const { return get() == nullptr; }

    template <class U>
    bool InstanceOf() const {
        T* object = get();
        return object != nullptr && dynamic_cast<const U*>(object) != nullptr;
    }

    // Drops the current reference and starts over with a fresh empty block of this pointer's kind.
    void Empty() {
        Decrement();
        m_pointee = nullptr;
        m_counter = CCounter::EmptyBlock(weak);
    }

    CCounter* GetCounter() const { return m_counter; }

    // Pointers are equal when they point to the same live object (or both read null).
    template <class U, bool W>
    bool operator==(const CQvtSmartPtr<U, W>& other) const {
        return get() == other.get();
    }
    bool operator==(std::nullptr_t) const { return get() == nullptr; }

  private:
    template <class U, bool W>
    friend class CQvtSmartPtr;
    friend class Object;
    template <class U, class... Args>
    friend CQvtSmartPtr<U, false> MakeQvtSmartPtr(Args&&... args);

    // Takes over an already counted reference.
    CQvtSmartPtr(T* pointee, CCounter* counter, std::true_type /*adopt*/)
        : m_pointee(pointee), m_counter(counter) {}

    void AddOwnKind() {
        if constexpr (weak) {
            m_counter->AddWeak();
        } else {
            m_counter->AddStrong();
        }
    }

    template <class U>
    void MoveFrom(CQvtSmartPtr<U, weak>& other) {
        // Empty the source first: releasing this pointer's object may destroy the source with it.
        CQvtSmartPtr moved(other.m_pointee, other.m_counter, std::true_type{});
        other.m_pointee = nullptr;
        other.m_counter = CCounter::EmptyBlock(weak);
        if (moved.m_counter != m_counter) {
            std::swap(m_pointee, moved.m_pointee);
            std::swap(m_counter, moved.m_counter);
        }
        // `moved` now holds this pointer's old reference, or the surplus one on a shared block, and
        // releases it here.
    }

    template <class U>
    void Assign(U* pointee, CCounter* counter) {
        if (counter == m_counter) return;
        Decrement();
        m_pointee = pointee;
        m_counter = counter;
        AddOwnKind();
    }

    // The release step of destruction and assignment; the block may be freed here, so the pointer
    // must be destroyed or given a new block right after.
    void Decrement() {
        if constexpr (weak) {
            m_counter->WeakDecrement();
        } else {
            m_counter->ReleaseStrong();
        }
        m_pointee = nullptr;
        m_counter = nullptr;
    }

    T* m_pointee;
    CCounter* m_counter;
};

// Orders map keys by the objects they point to; both keys must point to live objects.
template <class T>
struct SmartPtrLess {
    bool operator()(const CQvtSmartPtr<T>& a, const CQvtSmartPtr<T>& b) const { return *a < *b; }
};

// The object and its counter block in one allocation, like std::make_shared: one allocation instead of
// two for every object made here, and no search for the first owner. A library object gets the block as
// its first owner's, so ThisPtr shares it.
template <class T, class... Args>
CQvtSmartPtr<T, false> MakeQvtSmartPtr(Args&&... args) {
    using qvt_detail::CCounter;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "over-aligned objects need their own block");
    constexpr size_t offset = qvt_detail::InlineObjectOffset<T>();
    void* memory = ::operator new(offset + sizeof(T));
    T* object = nullptr;
    try {
        object = ::new (static_cast<unsigned char*>(memory) + offset) T(std::forward<Args>(args)...);
    } catch (...) {
        ::operator delete(memory);
        throw;
    }
    auto* block = ::new (memory) CCounter(1, 1, object, &qvt_detail::DestroyAs<T>, true);
    if constexpr (std::is_base_of_v<Object, T>) {
        qvt_detail::AdoptInlineBlock(object, block);
    }
    return CQvtSmartPtr<T, false>(object, block, std::true_type{});
}
