#include "AIRCommandInterpreter.h"

#include <stdexcept>

namespace quorvant::airplugin {

namespace {

const char* const kBadFormat = "bad command format";
const char* const kUnexpected = "unexpected command";
const char* const kLineTooLong = "request line too long";
const char* const kBlockTooLarge = "data block too large";
const char* const kDataTooLong = "data longer than declared";

}  // namespace

bool AIRCommandInterpreter::command(const std::string& line, std::list<std::string>& replies) {
    if (line.empty()) return false;
    if (m_block == Block::Receiving) return takeData(line, replies);
    if (m_block == Block::Dropped) {
        if (IsEnd(line, m_pending.tag())) {
            if (!m_owedReply.empty()) m_pending.assemblingResponse(400, m_owedReply, replies);
            closeBlock();
        }
        return false;
    }
    if (m_block == Block::Complete && IsEnd(line, m_pending.tag())) {
        AIRCommand block = std::move(m_pending);
        closeBlock();
        return run(block, replies);
    }
    AIRCommand request;
    try {
        const bool parsed = request.parse(line);
        if (m_block == Block::Complete) {
            // More lines than the count covered: most likely a client that counted characters where
            // bytes were due, so the rest of a peer's description follows. None of it may run.
            request.assemblingResponse(400, parsed ? kUnexpected : kBadFormat, replies);
            drop(kDataTooLong);
            return false;
        }
        if (!parsed) return refuse(request, kBadFormat, replies);
        if (request.isNeedData()) {
            if (request.dataLength() > m_maxBytes) return refuse(request, kBlockTooLarge, replies);
            m_pending = std::move(request);
            m_block = Block::Receiving;
            return true;
        }
        return run(request, replies);
    } catch (const std::exception& e) {
        request.assemblingResponse(500, e.what(), replies);
        closeBlock();
        return false;
    }
}

bool AIRCommandInterpreter::commandTooLong(const std::string& prefix, std::list<std::string>& replies) {
    if (m_block == Block::Receiving) {
        drop(kBlockTooLarge);
        return false;
    }
    if (m_block == Block::Dropped) return false;
    AIRCommand request;
    request.parse(prefix);
    if (m_block == Block::Complete) {
        request.assemblingResponse(400, kLineTooLong, replies);
        drop(kDataTooLong);
        return false;
    }
    return refuse(request, kLineTooLong, replies);
}

bool AIRCommandInterpreter::takeData(const std::string& line, std::list<std::string>& replies) {
    // Only the block's own closing line ends it early; anything else is data, even when it happens
    // to hold the word End, or to be "exit".
    if (IsEnd(line, m_pending.tag())) {
        replies.push_back(m_pending.tag() + " 500 End received before all declared data was arrived");
        closeBlock();
        return false;
    }
    if (m_pending.data().size() + line.size() > m_maxBytes) {
        drop(kBlockTooLarge);
        return false;
    }
    // A line that carries the block past its count is refused as the line after a complete block
    // is: whether the surplus came on a line of its own or at the end of the last one, the client
    // counted wrong, and the command must not run on a text other than the one declared.
    if (m_pending.data().size() + line.size() > m_pending.dataLength()) {
        drop(kDataTooLong);
        return false;
    }
    m_pending.appendData(line);
    if (!m_pending.isWaitData()) m_block = Block::Complete;
    return true;
}

bool AIRCommandInterpreter::refuse(AIRCommand& request, const std::string& text,
                                   std::list<std::string>& replies) {
    request.assemblingResponse(400, text, replies);
    // The data of a refused block still follow it: they are a peer's text and must not run as
    // requests. They are thrown away up to the block's closing line, which needs a tag to match.
    if (!request.tag().empty() && request.isNeedData()) {
        m_pending = std::move(request);
        m_pending.dropData();
        m_block = Block::Dropped;
        m_owedReply.clear();
    } else {
        closeBlock();
    }
    return false;
}

void AIRCommandInterpreter::drop(const std::string& owedReply) {
    m_pending.dropData();
    m_block = Block::Dropped;
    m_owedReply = owedReply;
}

void AIRCommandInterpreter::closeBlock() {
    m_pending.clear();
    m_pending.dropData();
    m_block = Block::None;
    m_owedReply.clear();
}

}  // namespace quorvant::airplugin
