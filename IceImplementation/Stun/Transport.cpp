/*
 * Converts transport values to their lower-case names and back.
 */
#include "Transport.h"

#include <cctype>
#include <stdexcept>

// Indexed by the TRANSPORT value, so the names must keep the order of the enumerators.
const char* const Transport::STRING_CANDIDATE_TYPE[5] = {"udp", "tcp", "tls", "dtls", "sctp"};

std::string Transport::ToString() const {
    if (m_value < UDP || m_value > SCTP) {
        return std::string();
    }
    return STRING_CANDIDATE_TYPE[m_value];
}

Transport Transport::Parse(const std::string& text) {
    std::string lower(text);
    for (char& c : lower) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // can yield, hence the inner cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    static const TRANSPORT order[] = {UDP, TCP, TLS, SCTP, DTLS};
    for (TRANSPORT t : order) {
        if (lower == STRING_CANDIDATE_TYPE[t]) {
            return Transport(t);
        }
    }
    throw std::runtime_error(text + " is not a currently supported Transport");
}
