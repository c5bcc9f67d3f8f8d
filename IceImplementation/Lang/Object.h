#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "CQvtCriticalSection.h"
#include "CQvtEvent.h"
#include "CQvtSmartPtr.h"

// Base of the library's objects: a lock, a monitor and a weak pointer to itself from which strong
// pointers that share the owners' counter block are made.
class Object {
  public:
    Object() = default;
    // A copy is a new object: its own lock, monitor and no owner.
    Object(const Object&);
    Object& operator=(const Object&) { return *this; }
    virtual ~Object();

    // "[Object:<address in signed decimal>]" unless a subclass says better.
    virtual std::string ToString() const;

    // Resets the monitor and waits at most `ms`: 0 when notified, -1 on time-out. The object's lock is
    // neither taken nor left here; test the condition under the lock, leave it, then wait.
    int32_t Wait(int32_t ms);
    int32_t Wait();
    // Wakes one waiting thread; a notification with nobody waiting is lost.
    void NotifyAll();

    // A strong pointer to this object that shares its owners' block. With no owner yet, `create` makes
    // the first one; without `create` that throws "Bad pointer to " + ToString().
    template <class T>
    CQvtSmartPtr<T, false> ThisPtr(bool create);

    // Holds the object's lock for the length of a scope. The lock is not recursive.
    class Synchronized {
      public:
        explicit Synchronized(const Object& object);
        ~Synchronized();
        Synchronized(const Synchronized&) = delete;
        Synchronized& operator=(const Synchronized&) = delete;

      private:
        const Object& m_object;
    };

  private:
    template <class O>
    friend void qvt_detail::AdoptInlineBlock(O* object, qvt_detail::CCounter* block);

    // Takes a strong reference on the self pointer's block; null when the object has no live owner.
    Object* PromoteSelf(qvt_detail::CCounter*& counter) const;
    qvt_detail::CCounter* AdoptFirstOwner();
    // Makes `block`, which already counts the self pointer's weak reference, this fresh object's.
    void AdoptBlock(qvt_detail::CCounter* block);
    [[noreturn]] void ThrowBadPointer() const;

    CQvtEvent m_monitor;
    mutable CQvtCriticalSection m_lock;
    CQvtSmartPtr<Object, true> m_self;
};

template <class O>
void qvt_detail::AdoptInlineBlock(O* object, qvt_detail::CCounter* block) {
    static_cast<Object*>(object)->AdoptBlock(block);
}

template <class T>
CQvtSmartPtr<T, false> Object::ThisPtr(bool create) {
    qvt_detail::CCounter* counter = nullptr;
    if (PromoteSelf(counter) == nullptr) {
        if (!create) ThrowBadPointer();
        counter = AdoptFirstOwner();
    }
    T* self = nullptr;
    if constexpr (std::is_same_v<T, Object>) {
        self = this;
    } else {
        self = dynamic_cast<T*>(this);
    }
    return CQvtSmartPtr<T, false>(self, counter, std::true_type{});
}

// A new object and its first owner. The object gets an allocation of its own, apart from its block, so
// its constructor may already hand out pointers to itself (the first one made there starts the owners'
// block) and its memory goes back with its last owner. MakeQvtSmartPtr saves an allocation where
// neither matters.
template <class T, class... Args>
CQvtSmartPtr<T, false> NewOwned(Args&&... args) {
    return (new T(std::forward<Args>(args)...))->template ThisPtr<T>(true);
}
