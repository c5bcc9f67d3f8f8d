#include "Object.h"

Object::Object(const Object&) : Object() {}

Object::~Object() {
    // A thread still waiting on this object wakes with 0 rather than sleeping on a freed monitor.
    m_monitor.Unlock(0);
    if (m_self.m_counter->HoldsObjectInline()) {
        // This memory is the block's: the release that is destroying the object gives the self pointer's
        // weak reference back when the destructor is done.
        m_self.m_pointee = nullptr;
        m_self.m_counter = qvt_detail::CCounter::EmptyBlock(true);
    }
}

std::string Object::ToString() const {
    return "[Object:" + std::to_string(reinterpret_cast<intptr_t>(this)) + "]";
}

int32_t Object::Wait(int32_t ms) {
    m_monitor.Reset();
    return m_monitor.Wait(ms);
}

int32_t Object::Wait() {
    return Wait(600000);
}

void Object::NotifyAll() {
    m_monitor.Unlock(0);
}

Object::Synchronized::Synchronized(const Object& object) : m_object(object) {
    m_object.m_lock.Enter();
}

Object::Synchronized::~Synchronized() {
    m_object.m_lock.Leave();
}

Object* Object::PromoteSelf(qvt_detail::CCounter*& counter) const {
    qvt_detail::CCounter* self = m_self.m_counter;
    if (self->IsDead() || m_self.m_pointee == nullptr) return nullptr;
    self->AddStrong();
    // The last owner may have let go between the test and the increment: then the block is dead and
    // the object is being destroyed, so the reference just taken must be given back.
    if (self->IsDead()) {
        self->Decrement();
        return nullptr;
    }
    counter = self;
    return m_self.m_pointee;
}

qvt_detail::CCounter* Object::AdoptFirstOwner() {
    // An object whose owners are gone is being destroyed; a second owner would delete it twice.
    if (m_self.m_pointee != nullptr) ThrowBadPointer();
    auto* counter = new qvt_detail::CCounter(1, 1, this, &qvt_detail::DeleteAs<Object>);
    // The self pointer's weak reference is already counted in the new block; the empty block it held
    // before needs no release.
    m_self = CQvtSmartPtr<Object, true>(this, counter, std::true_type{});
    return counter;
}

void Object::AdoptBlock(qvt_detail::CCounter* block) {
    m_self = CQvtSmartPtr<Object, true>(this, block, std::true_type{});
}

void Object::ThrowBadPointer() const {
    throw std::runtime_error("Bad pointer to " + ToString());
}
