// The two call-leg operations that an audio channel calls, for tests that drive channels without a
// leg (they pass none, so these never run). Remove this file from the channel tests once the call
// leg itself is part of avcore: the linker would then find both.
#include <cstdlib>

#include "CMediaLeg.h"

namespace quorvant::avcore {

void CMediaLeg::UpdateLocalIp(util::SocketAddressPtr) { std::abort(); }
void CMediaLeg::UpdateSessionVersion() { std::abort(); }

} // namespace quorvant::avcore
