/*
 * Turns the numeric states of the ICE agent, its check lists and its candidate pairs into text,
 * and maps a check list's state onto the agent's. Each ToString uses the number as an index into
 * its table, so a table must keep the order of its enum.
 */
#include "CandidatePairState.h"
#include "CheckListState.h"
#include "IceProcessingState.h"

const char* const IceProcessingState::ICE_PROCESSING_STATE_TYPE_STRING[5] = {
    "Waiting", "Running", "Completed", "Failed", "Terminated"};

// The range test guards the table index: 3 gives "Failed", while 7 gives "7".
std::string IceProcessingState::ToString() const {
    if (m_value < WAITING || m_value > TERMINATED) return std::to_string(m_value);
    return ICE_PROCESSING_STATE_TYPE_STRING[m_value];
}

const char* const CheckListState::CHECK_LIST_STATE_TYPE_STRING[3] = {"Running", "Completed", "Failed"};

std::string CheckListState::ToString() const {
    if (m_value < RUNNING || m_value > FAILED) return std::to_string(static_cast<int32_t>(m_value));
    return CHECK_LIST_STATE_TYPE_STRING[m_value];
}

// Maps by name because the numbers differ: "Running" is index 0 in the check list table but 1 in
// the agent's.
IceProcessingState::ICE_PROCESSING_STATE_TYPE CheckListState::ToIceProcessingState() const {
    switch (m_value) {
        case RUNNING:
            return IceProcessingState::RUNNING;
        case COMPLETED:
            return IceProcessingState::COMPLETED;
        default:
            return IceProcessingState::FAILED;
    }
}

const char* const CandidatePairState::CANDIDATE_PAIR_STATE_STRING[5] = {"Waiting", "In-Progress", "Succeeded",
                                                                        "Failed", "Frozen"};

std::string CandidatePairState::ToString() const {
    if (m_value < WAITING || m_value > FROZEN) return std::to_string(static_cast<int32_t>(m_value));
    return CANDIDATE_PAIR_STATE_STRING[m_value];
}
