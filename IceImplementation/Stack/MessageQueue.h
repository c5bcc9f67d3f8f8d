#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "CQvtSmartPtr.h"
#include "Message.h"
#include "Object.h"
#include "RawMessage.h"

// Raw messages from every connector of a stack, waiting for a processor. Bounded: when full, a
// new message is dropped, so a flood costs CPU but never memory.
class MessageQueue : public Object {
  public:
    static constexpr size_t kDefaultCapacity = 1024;

    explicit MessageQueue(size_t capacity = kDefaultCapacity) : m_capacity(capacity) {}

    // False when the queue was full and the message was dropped.
    bool Add(const CQvtSmartPtr<RawMessage>& message);
    // Appends, in order, as many as fit with one wake-up, and leaves `messages` empty; answers
    // how many were dropped.
    size_t Add(std::vector<CQvtSmartPtr<RawMessage>>& messages);
    // Waits at most about 280 ms; an empty pointer when nothing came.
    CQvtSmartPtr<RawMessage> Remove();
    // Waits like Remove, then takes every queued message at once, oldest first, in place of what
    // `into` held.
    void RemoveAll(std::vector<CQvtSmartPtr<RawMessage>>& into);
    void WaitWhileEmpty();
    int GetSize() const;
    bool IsEmpty() const;
    size_t GetDroppedCount() const;
    // Wakes every waiting processor at once (used when stopping them).
    void WakeAll();

  private:
    // A condition variable with a predicate: the pulse monitor loses a notification that falls
    // between a processor's test and its wait, which left a message lying for up to 40 ms.
    mutable std::mutex m_lock;
    std::condition_variable m_notEmpty;
    // Oldest first. Taken whole by swapping with the taker's vector, so the two buffers change
    // hands and a busy queue allocates nothing.
    std::vector<CQvtSmartPtr<RawMessage>> m_queue;
    size_t m_capacity;
    size_t m_dropped = 0;
    unsigned m_wakeAll = 0;
};
