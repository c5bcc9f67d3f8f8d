#pragma once

#include <cstdint>
#include <string>

// The agent's processing state, also the value type of every ICE property event (pair events carry
// CandidatePairState numbers in it unchanged).
class IceProcessingState {
  public:
    enum ICE_PROCESSING_STATE_TYPE : int32_t {
        WAITING = 0,
        RUNNING = 1,
        COMPLETED = 2,
        FAILED = 3,
        TERMINATED = 4,
    };

    static const char* const ICE_PROCESSING_STATE_TYPE_STRING[5];

    IceProcessingState(int32_t value = WAITING) : m_value(value) {}  // NOLINT: implicit by design

    bool operator==(int32_t value) const { return m_value == value; }
    bool operator!=(int32_t value) const { return m_value != value; }
    int32_t ToInt() const { return m_value; }

    // Values outside the table print as their number.
    std::string ToString() const;

  private:
    int32_t m_value;
};
