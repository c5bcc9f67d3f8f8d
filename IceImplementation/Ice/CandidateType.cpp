/*
 * Converts candidate types to their SDP names and back.
 */
#include "CandidateType.h"

#include <stdexcept>

// Indexed by the enum value, so the order must follow CANDIDATE_TYPE: 1 gives "srflx".
const char* const CandidateType::STRING_CANDIDATE_TYPE[4] = {"host", "srflx", "prflx", "relay"};

std::string CandidateType::ToString() const {
    // Keeps a value outside the table from indexing past it; 7 prints as "7".
    if (m_value < HOST_CANDIDATE || m_value > RELAYED_CANDIDATE)
        return std::to_string(static_cast<int32_t>(m_value));
    return STRING_CANDIDATE_TYPE[m_value];
}

CandidateType CandidateType::Parse(const std::string& text) {
    if (text == "prflx") return PEER_REFLEXIVE_CANDIDATE;
    if (text == "srflx") return SERVER_REFLEXIVE_CANDIDATE;
    if (text == "host") return HOST_CANDIDATE;
    throw std::runtime_error(text + " is not a currently supported CandidateType");
}
