// Private to the date sources: what the calendar, the writers and the readers share.
#pragma once

#include "ZTDate.h"

namespace ztdate {

constexpr unsigned kNoTime = 0xFFFFFFFFu;

// The clock, or the time a test fixed in ZTDate::nowOverride.
unsigned now();

inline ZBDateTime fieldsOf(unsigned t) {
    ZBDateTime d;
    d.setTimeStamp(t);
    return d;
}

}  // namespace ztdate
