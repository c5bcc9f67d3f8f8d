/*
 * Looks up process properties by the key constants below and returns them as trimmed text or as a
 * number.
 */
#include "StackProperties.h"

#include "Integer.h"
#include "QvtString.h"
#include "System.h"

// These strings are constructed at program start, in no fixed order relative to other source
// files, so static initializers elsewhere must not depend on them.
const std::string StackProperties::BIND_RETRIES = "Pellorin.BIND_RETRIES";
const std::string StackProperties::FIRST_CTRAN_RETRANS_AFTER = "Pellorin.FIRST_CTRAN_RETRANS_AFTER";
const std::string StackProperties::MAX_CTRAN_RETRANS_TIMER = "Pellorin.MAX_CTRAN_RETRANS_TIMER";
const std::string StackProperties::KEEP_CRANS_AFTER_A_RESPONSE = "Pellorin.KEEP_CRANS_AFTER_A_RESPONSE";
const std::string StackProperties::MAX_CTRAN_RETRANSMISSIONS = "Pellorin.MAX_RETRANSMISSIONS";
const std::string StackProperties::MAX_CHECK_LIST_SIZE = "Pellorin.MAX_CHECK_LIST_SIZE";
const std::string StackProperties::SOFTWARE = "Pellorin.SOFTWARE";
const std::string StackProperties::PROPAGATE_RECEIVED_RETRANSMISSIONS =
    "Pellorin.PROPAGATE_RECEIVED_RETRANSMISSIONS";
const std::string StackProperties::ALLOW_LINK_TO_GLOBAL_REACHABILITY =
    "Pellorin.ALLOW_LINK_TO_GLOBAL_REACHABILITY";
const std::string StackProperties::ALWAYS_SIGN = "Pellorin.ALWAYS_SIGN";
const std::string StackProperties::REQUIRE_MESSAGE_INTEGRITY = "Pellorin.REQUIRE_MESSAGE_INTEGRITY";
const std::string StackProperties::TERMINATION_DELAY = "Pellorin.TERMINATION_DELAY";
const std::string StackProperties::NOMINATION_TIMER = "Pellorin.NOMINATION_TIMER";

std::string StackProperties::GetString(const std::string& key) {
    return QvtString::Trim(System::GetProperty(key));
}

int32_t StackProperties::GetInt(const std::string& key, int32_t fallback) {
    const std::string text = GetString(key);
    // Trimming has already turned a blank value into an empty one, so both unset and blank give
    // the fallback. An explicit 0 is returned as 0, unlike in StunClientTransaction, which
    // replaces it with its default.
    return text.empty() ? fallback : Integer::ParseInt(text);
}
