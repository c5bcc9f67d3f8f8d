#include "AIRCommandInterpreter.h"

#include <stdexcept>

namespace quorvant::airplugin {

bool AIRCommandInterpreter::command(const std::string& line, std::list<std::string>& replies) {
    if (line.empty()) return false;
    if (m_pending.isWaitData()) {
        // Only the block's own closing line ends it early; anything else is data, even when it
        // happens to hold the word End.
        if (IsEnd(line, m_pending.tag())) {
            replies.push_back(m_pending.tag() + " 500 End received before all declared data was arrived");
            m_pending.clear();
            return false;
        }
        m_pending.appendData(line);
        return true;
    }
    AIRCommand request;
    try {
        if (!request.parse(line)) {
            request.assemblingResponse(400, "bad command format", replies);
            m_pending.clear();
            return false;
        }
        if (!m_pending.isNeedData()) {
            if (request.isNeedData()) {
                m_pending = request;
                return true;
            }
            m_pending.clear();
            return request.call(m_plugin, replies);
        }
        if (request.tag() == m_pending.tag() && request.isEnd()) {
            AIRCommand block = m_pending;
            m_pending.clear();
            return block.call(m_plugin, replies);
        }
        request.assemblingResponse(400, "unexpected command", replies);
        m_pending.clear();
        return false;
    } catch (const std::exception& e) {
        request.assemblingResponse(500, e.what(), replies);
        m_pending.clear();
        return false;
    }
}

}  // namespace quorvant::airplugin
