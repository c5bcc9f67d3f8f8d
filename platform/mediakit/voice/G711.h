#pragma once
// ITU-T G.711 mu-law and A-law, segment arithmetic as in the Recommendation.
#include <cstddef>
#include <cstdint>

namespace kv::mediakit::voice {

uint8_t linearToUlaw(int16_t pcm);
int16_t ulawToLinear(uint8_t code);
uint8_t linearToAlaw(int16_t pcm);
int16_t alawToLinear(uint8_t code);

void encodeUlaw(const int16_t* in, size_t n, uint8_t* out);
void decodeUlaw(const uint8_t* in, size_t n, int16_t* out);
void encodeAlaw(const int16_t* in, size_t n, uint8_t* out);
void decodeAlaw(const uint8_t* in, size_t n, int16_t* out);

}  // namespace kv::mediakit::voice
