/*
 * Passes raw messages from receiving threads to processors through one vector under one mutex.
 * Adding never waits: it stores what fits and counts the rest as dropped. Taking waits for a
 * limited time and may come back with nothing, so callers are expected to loop.
 */
#include "MessageQueue.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>

bool MessageQueue::Add(const CQvtSmartPtr<RawMessage>& message) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_queue.size() >= m_capacity) {
            ++m_dropped;
            return false;
        }
        m_queue.push_back(message);
    }
    m_notEmpty.notify_one();
    return true;
}

size_t MessageQueue::Add(std::vector<CQvtSmartPtr<RawMessage>>& messages) {
    if (messages.empty()) return 0;
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // With a capacity of 1024, 1000 queued and 30 arriving, room is 24: the first 24 are moved
        // in and 6 are dropped.
        const size_t room = m_capacity > m_queue.size() ? m_capacity - m_queue.size() : 0;
        const size_t taken = std::min(room, messages.size());
        m_queue.insert(m_queue.end(), std::make_move_iterator(messages.begin()),
                       std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(taken)));
        dropped = messages.size() - taken;
        m_dropped += dropped;
    }
    messages.clear();  // the dropped ones go outside the lock
    // One processor takes the whole queue; the others stay asleep.
    m_notEmpty.notify_one();
    return dropped;
}

void MessageQueue::WaitWhileEmpty() {
    std::unique_lock<std::mutex> g(m_lock);
    // Compared with the counter later, so a WakeAll during the wait ends it even though the queue
    // is still empty.
    unsigned wake = m_wakeAll;
    // Seven rounds of 40 ms, as before: a stopped processor still notices within ~280 ms.
    m_notEmpty.wait_for(g, std::chrono::milliseconds(280),
                        [&] { return !m_queue.empty() || m_wakeAll != wake; });
}

CQvtSmartPtr<RawMessage> MessageQueue::Remove() {
    WaitWhileEmpty();
    std::lock_guard<std::mutex> g(m_lock);
    // The lock was let go after the wait, so another processor may have emptied the queue by now.
    if (m_queue.empty()) return CQvtSmartPtr<RawMessage>();
    CQvtSmartPtr<RawMessage> m = std::move(m_queue.front());
    m_queue.erase(m_queue.begin());
    return m;
}

void MessageQueue::RemoveAll(std::vector<CQvtSmartPtr<RawMessage>>& into) {
    into.clear();  // what the caller held goes outside the lock
    WaitWhileEmpty();
    std::lock_guard<std::mutex> g(m_lock);
    // `into` was cleared above; otherwise its old messages would land in the queue.
    into.swap(m_queue);
}

int MessageQueue::GetSize() const {
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<int>(m_queue.size());
}

bool MessageQueue::IsEmpty() const {
    return GetSize() == 0;
}

size_t MessageQueue::GetDroppedCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_dropped;
}

void MessageQueue::WakeAll() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Changed under the lock, so a waiter cannot miss it between its test and its sleep.
        ++m_wakeAll;
    }
    m_notEmpty.notify_all();
}
