#include "AIROutput.h"

namespace quorvant::airplugin {

void AIROutput::put(const std::string& line) {
    m_out << line << '\n';
    m_out.flush();
}

void AIROutput::writeReady() {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    put("READY");
    m_ready = true;
    if (!m_stdoutLocked) {
        for (const auto& line : m_asyncEvents) put(line);
        m_asyncEvents.clear();
    }
}

void AIROutput::lockStdout() {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    m_stdoutLocked = true;
}

bool AIROutput::isStdoutLocked() const {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    return m_stdoutLocked;
}

void AIROutput::writeReplies(const std::list<std::string>& replies) {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    for (const auto& line : replies) put(line);
    m_stdoutLocked = false;
    if (m_ready) {
        for (const auto& line : m_asyncEvents) put(line);
        m_asyncEvents.clear();
    }
}

void AIROutput::writeLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    put(line);
}

void AIROutput::event(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_asyncLock);
    if (m_stdoutLocked || !m_ready) {
        m_asyncEvents.push_back(line);
    } else {
        put(line);
    }
}

}  // namespace quorvant::airplugin
