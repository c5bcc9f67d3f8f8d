/*
 * Builds random big integers of a bounded bit length and writes them as text in a radix from 2 to
 * 36 by repeated division.
 */
#include "BigInteger.h"

#include <algorithm>
#include <stdexcept>

const char* const BigInteger::s_digits = "0123456789abcdefghijklmnopqrstuvwxyz";

BigInteger::BigInteger(int32_t bits, Random& random)
    : CryptoPP::Integer(random, static_cast<size_t>(bits > 0 ? bits : 0)) {}

std::string BigInteger::ToString(int32_t radix, size_t minDigits) const {
    if (radix < 2 || radix > 36) throw std::invalid_argument("radix out of range");
    CryptoPP::Integer rest = AbsoluteValue();
    std::string digits;
    const auto base = static_cast<CryptoPP::word>(radix);
    // Digits come out least significant first: 26 in radix 16 gives 'a', then '1'. The test stands
    // last so that zero still yields one '0'.
    do {
        CryptoPP::word remainder = 0;
        CryptoPP::Integer quotient;
        CryptoPP::Integer::Divide(remainder, quotient, rest, base);
        digits += s_digits[remainder];
        rest.swap(quotient);
    } while (!rest.IsZero());
    if (digits.size() < minDigits) digits.append(minDigits - digits.size(), '0');
    // Added after the padding, so -5 with three digits is "500-" here and "-005" once reversed.
    if (IsNegative()) digits += '-';
    std::reverse(digits.begin(), digits.end());
    return digits;
}
