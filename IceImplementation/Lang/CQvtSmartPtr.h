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

namespace qvt_detail {

class CCounter {
public:
    using Deleter = void (*)(void*);

    // The block of a first owner, or a block of its own for an empty pointer of one kind.
    CCounter(int32_t strong, int32_t weak, void* object = nullptr, Deleter deleter = nullptr)
        : m_strong(strong), m_weak(weak), m_object(object), m_deleter(deleter), m_shared(false) {
        s_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    CCounter(const CCounter&) = delete;
    CCounter& operator=(const CCounter&) = delete;

    // The block every empty pointer of one kind starts with. Such a block never carries an object, so
    // nothing can tell one holder from many: it counts nothing, is never dead and is never freed, and it
    // reports the counts a block of its own would have (one reference of its kind).
    static CCounter* EmptyBlock(bool weak);

    void AddStrong() {
        if (m_shared) return;
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_strong;
    }
    void AddWeak() {
        if (m_shared) return;
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_weak;
    }

    // Releases one strong reference; true when it was the last one. `deleteObject` tells the caller
    // whether it must delete the object: only the release that made the block dead does, so a strong
    // pointer promoted from a dead block deletes nothing. The block may be gone on return.
    bool Decrement(bool* deleteObject = nullptr) {
        if (m_shared) {
            if (deleteObject != nullptr) *deleteObject = false;
            return true;
        }
        bool last = false;
        bool freeBlock = false;
        bool owner = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (--m_strong == 0) {
                last = true;
                owner = !m_dead.load(std::memory_order_relaxed);
                m_dead.store(true, std::memory_order_release);
                freeBlock = (m_weak == 0);
            }
        }
        if (deleteObject != nullptr) *deleteObject = owner;
        if (freeBlock) Free(this);
        return last;
    }

    // Releases one weak reference; true when both counts are now zero and the block has been freed.
    bool WeakDecrement() {
        if (m_shared) return true;
        bool freeBlock = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (--m_weak == 0 && m_strong == 0) {
                m_dead.store(true, std::memory_order_release);
                freeBlock = true;
            }
        }
        if (freeBlock) Free(this);
        return freeBlock;
    }

    // Read without the lock by every dereference; set under the lock before the object is deleted.
    bool IsDead() const { return m_dead.load(std::memory_order_acquire); }

    void* GetObject() const { return m_object; }
    Deleter GetDeleter() const { return m_deleter; }

    int32_t StrongCount() const {
        if (m_shared) return m_strong;
        std::lock_guard<std::mutex> hold(m_lock);
        return m_strong;
    }
    int32_t WeakCount() const {
        if (m_shared) return m_weak;
        std::lock_guard<std::mutex> hold(m_lock);
        return m_weak;
    }

    // Number of blocks allocated and not yet freed in the process (the shared empty blocks are not
    // among them); lets tests see that every block is freed exactly once.
    static int64_t LiveBlocks() { return s_liveBlocks.load(std::memory_order_relaxed); }

private:
    friend struct SharedEmptyBlock;

    struct SharedTag {};
    constexpr CCounter(SharedTag, int32_t strong, int32_t weak)
        : m_strong(strong), m_weak(weak), m_object(nullptr), m_deleter(nullptr), m_shared(true) {}

    ~CCounter() { s_liveBlocks.fetch_sub(1, std::memory_order_relaxed); }

    // Out of line, so the compiler does not follow a shared block into a free it can never reach.
    [[gnu::noinline]] static void Free(CCounter* block) { delete block; }

    std::atomic<bool> m_dead{false};
    int32_t m_strong;
    int32_t m_weak;
    mutable std::mutex m_lock;
    void* const m_object;       // the whole object, as its first owner saw it
    Deleter const m_deleter;    // null for blocks that never owned an object
    bool const m_shared;        // one of the two empty blocks that are never freed

    static inline std::atomic<int64_t> s_liveBlocks{0};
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

}  // namespace qvt_detail

template <class T, bool weak = false>
class CQvtSmartPtr {
public:
    using CCounter = qvt_detail::CCounter;

    CQvtSmartPtr() : m_pointee(nullptr), m_counter(CCounter::EmptyBlock(weak)) {}

    // Makes this pointer the first owner of `object`. The caller guarantees that nobody owns it yet;
    // objects of the library get their first owner through Object::ThisPtr instead.
    explicit CQvtSmartPtr(T* object)
        requires(!weak)
        : m_pointee(object),
          m_counter(object ? new CCounter(1, 0, object, &qvt_detail::DeleteAs<T>) : CCounter::EmptyBlock(false)) {}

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
    CQvtSmartPtr(CQvtSmartPtr<U, weak>&& other) noexcept : m_pointee(other.m_pointee), m_counter(other.m_counter) {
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
        requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>)
    CQvtSmartPtr& operator=(CQvtSmartPtr<U, weak>&& other) noexcept {
        MoveFrom(other);
        return *this;
    }
    template <class U, bool W>
        requires(std::is_convertible_v<U*, T*> && !(std::is_same_v<U, T> && W == weak))
    CQvtSmartPtr& operator=(const CQvtSmartPtr<U, W>& other) {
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
            void* object = m_counter->GetObject();
            CCounter::Deleter deleter = m_counter->GetDeleter();
            bool owner = false;
            if (m_counter->Decrement(&owner) && owner && object != nullptr && deleter != nullptr) {
                deleter(object);
            }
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
