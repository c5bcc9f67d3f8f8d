#pragma once

#include <cstdint>
#include <string>

// The type of a candidate (RFC 5245 section 4.1.1.1). Relayed candidates exist only as a value: this
// agent never gathers them.
class CandidateType {
  public:
    enum CANDIDATE_TYPE : int32_t {
        HOST_CANDIDATE = 0,
        SERVER_REFLEXIVE_CANDIDATE = 1,
        PEER_REFLEXIVE_CANDIDATE = 2,
        RELAYED_CANDIDATE = 3,
    };

    static const char* const STRING_CANDIDATE_TYPE[4];

    CandidateType() = default;
    CandidateType(CANDIDATE_TYPE value) : m_value(value) {}  // NOLINT: implicit, callers pass enumerators

    operator CANDIDATE_TYPE() const { return m_value; }

    bool Equals(const CandidateType& other) const { return m_value == other.m_value; }
    bool Equals(CANDIDATE_TYPE value) const { return m_value == value; }

    std::string ToString() const;

    // Only the types this agent speaks are accepted; anything else (relay included) throws
    // std::runtime_error "<text> is not a currently supported CandidateType".
    static CandidateType Parse(const std::string& text);

  private:
    CANDIDATE_TYPE m_value = HOST_CANDIDATE;
};
