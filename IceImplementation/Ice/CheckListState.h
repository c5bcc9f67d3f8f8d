#pragma once

#include <cstdint>
#include <string>

#include "IceProcessingState.h"

class CheckListState {
  public:
    enum CHECK_LIST_STATE_TYPE : int32_t { RUNNING = 0, COMPLETED = 1, FAILED = 2 };

    static const char* const CHECK_LIST_STATE_TYPE_STRING[3];

    CheckListState(CHECK_LIST_STATE_TYPE value = RUNNING) : m_value(value) {}  // NOLINT: implicit by design
    virtual ~CheckListState() = default;
    CheckListState(const CheckListState&) = default;
    CheckListState& operator=(const CheckListState&) = default;

    virtual std::string ToString() const;

    operator CHECK_LIST_STATE_TYPE() const { return m_value; }
    // How a check-list event reads as an agent state: anything but Running and Completed is Failed.
    IceProcessingState::ICE_PROCESSING_STATE_TYPE ToIceProcessingState() const;

    bool operator==(const CheckListState& other) const { return m_value == other.m_value; }
    bool operator==(CHECK_LIST_STATE_TYPE value) const { return m_value == value; }

  private:
    CHECK_LIST_STATE_TYPE m_value;
};
