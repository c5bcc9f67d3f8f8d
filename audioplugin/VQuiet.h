// Where sound is quiet enough to skip, repeat or drop unheard: the playout moves its delay there and
// the speaker gives back the delay its ring made there. One threshold for both, so that what one
// takes for a pause the other does too.
#pragma once

// A peak of about -36 dBFS: below speech, above a microphone's hiss.
inline constexpr int kQuietPeak = 512;
