#pragma once

// The facade's tests run against this stand-in until the call leg is part of the tree: a leg that
// owns one real voice-engine channel and answers what the facade asks of a leg. Its helpers put
// that channel into the states the tests need.

#include <cstdint>

#include "CMediaLeg.h"

namespace standin {

// Binds the leg's channel to `localPort` on 127.0.0.1; false when the port is taken.
bool Bind(quorvant::avcore::CMediaLeg& leg, uint16_t localPort);
// Sends to `remotePort` on 127.0.0.1 and receives; the leg then counts as having active audio.
void Connect(quorvant::avcore::CMediaLeg& leg, uint16_t remotePort);
// Only the flag that IsAudioActive reports.
void SetAudioActive(quorvant::avcore::CMediaLeg& leg, bool active);
// Gives the leg a video channel on the facade's video engine that sends and receives the engine's
// first codec; the leg then has active video.
void AddVideoChannel(quorvant::avcore::CMediaLeg& leg);
// The last scaling UpdateVolumeScaling asked of the engine.
float LastVolumeScaling(const quorvant::avcore::CMediaLeg& leg);

} // namespace standin
