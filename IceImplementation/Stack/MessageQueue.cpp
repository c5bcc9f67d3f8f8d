#include "MessageQueue.h"

#include <chrono>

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

void MessageQueue::WaitWhileEmpty() {
    std::unique_lock<std::mutex> g(m_lock);
    unsigned wake = m_wakeAll;
    // Seven rounds of 40 ms, as before: a stopped processor still notices within ~280 ms.
    m_notEmpty.wait_for(g, std::chrono::milliseconds(280),
                        [&] { return !m_queue.empty() || m_wakeAll != wake; });
}

CQvtSmartPtr<RawMessage> MessageQueue::Remove() {
    WaitWhileEmpty();
    std::lock_guard<std::mutex> g(m_lock);
    if (m_queue.empty()) return CQvtSmartPtr<RawMessage>();
    CQvtSmartPtr<RawMessage> m = m_queue.front();
    m_queue.pop_front();
    return m;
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
        ++m_wakeAll;
    }
    m_notEmpty.notify_all();
}
