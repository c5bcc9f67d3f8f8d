/*
 * Wraps the state of a candidate pair in a small copyable value that compares directly with the
 * enumerators.
 */
#pragma once

#include <cstdint>
#include <string>

class CandidatePairState {
  public:
    enum CANDIDATE_PAIR_STATE : int32_t {
        // These numbers travel outside the class: ToInt puts them into the pair events, and
        // CheckList compares them when it looks for a pair in a given state.
        WAITING = 0,
        IN_PROGRESS = 1,
        SUCCEEDED = 2,
        FAILED = 3,
        FROZEN = 4,
    };

    static const char* const CANDIDATE_PAIR_STATE_STRING[5];

    // The default makes a newly built pair start out Frozen.
    CandidatePairState(CANDIDATE_PAIR_STATE value = FROZEN) : m_value(value) {}  // NOLINT: implicit by design
    virtual ~CandidatePairState() = default;
    CandidatePairState(const CandidatePairState&) = default;
    CandidatePairState& operator=(const CandidatePairState&) = default;

    virtual std::string ToString() const;
    int32_t ToInt() const { return m_value; }

    bool Equals(CANDIDATE_PAIR_STATE value) const { return m_value == value; }
    bool operator==(const CandidatePairState& other) const { return m_value == other.m_value; }
    bool operator!=(CANDIDATE_PAIR_STATE value) const { return m_value != value; }

  private:
    CANDIDATE_PAIR_STATE m_value;
};
