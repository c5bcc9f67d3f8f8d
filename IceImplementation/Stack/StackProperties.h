#pragma once

#include <cstdint>
#include <string>

// Keys of the process properties that tune the STUN stack and the ICE agent.
class StackProperties {
  public:
    StackProperties() = delete;

    static const std::string BIND_RETRIES;
    static const std::string FIRST_CTRAN_RETRANS_AFTER;
    static const std::string MAX_CTRAN_RETRANS_TIMER;
    static const std::string KEEP_CRANS_AFTER_A_RESPONSE;
    static const std::string MAX_CTRAN_RETRANSMISSIONS;
    static const std::string MAX_CHECK_LIST_SIZE;
    static const std::string SOFTWARE;
    static const std::string PROPAGATE_RECEIVED_RETRANSMISSIONS;
    static const std::string ALLOW_LINK_TO_GLOBAL_REACHABILITY;
    static const std::string ALWAYS_SIGN;
    static const std::string REQUIRE_MESSAGE_INTEGRITY;
    static const std::string TERMINATION_DELAY;
    static const std::string NOMINATION_TIMER;

    // The property without surrounding white space; "" when unset.
    static std::string GetString(const std::string& key);
    // `fallback` when the property is unset or blank, else its number (0 for a text without digits).
    static int32_t GetInt(const std::string& key, int32_t fallback);
};
