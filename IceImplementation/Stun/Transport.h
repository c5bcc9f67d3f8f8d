#pragma once

#include <cstdint>
#include <string>

// Transport protocol of an address. Only UDP ever goes on the network; the other values exist so that
// candidate lines naming them can be parsed and printed.
class Transport {
  public:
    enum TRANSPORT : int32_t { UDP = 0, TCP = 1, TLS = 2, DTLS = 3, SCTP = 4 };

    static const char* const STRING_CANDIDATE_TYPE[5];

    Transport() = default;
    virtual ~Transport() = default;
    Transport(TRANSPORT value) : m_value(value) {}  // NOLINT: implicit by design, callers pass enumerators
    Transport(const Transport& other) = default;
    Transport& operator=(const Transport& other) = default;

    virtual std::string ToString() const;

    // Throws std::runtime_error "<text> is not a currently supported Transport".
    static Transport Parse(const std::string& text);

    TRANSPORT GetValue() const { return m_value; }

    bool Equals(const Transport& other) const { return m_value == other.m_value; }
    bool operator==(const Transport& other) const { return m_value == other.m_value; }
    bool operator!=(const Transport& other) const { return m_value != other.m_value; }
    bool operator!=(TRANSPORT value) const { return m_value != value; }
    bool operator<(const Transport& other) const { return m_value < other.m_value; }

  private:
    TRANSPORT m_value = UDP;
};
