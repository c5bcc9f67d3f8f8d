#pragma once

#include <cstdint>
#include <string>

#include "CQvtSmartPtr.h"
#include "Transport.h"
#include "TransportAddress.h"

namespace quorvant::avcore {

// The fields of one ICE candidate as the "candidate" attribute carries them.
struct IceCandidateLine {
    std::string foundation;
    int componentId = 0;
    Transport transport;
    int64_t priority = 0;
    CQvtSmartPtr<TransportAddress> address;
    std::string type; // "host", "srflx", "prflx" or "relay"
    CQvtSmartPtr<TransportAddress> relatedAddress; // empty unless reflexive
};

} // namespace quorvant::avcore
