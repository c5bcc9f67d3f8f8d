#pragma once

// The runtime and STUN-stack types the ICE model stands on.

#include <mutex>
#include <string>

#include "CQvtCriticalSection.h"
#include "CQvtSmartPtr.h"
#include "IceLog.h"
#include "Object.h"
#include "Transport.h"
#include "TransportAddress.h"
