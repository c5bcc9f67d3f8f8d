// Dictionaries keyed by IP address.
#include "ZBData.h"
#include "ZBDictionary.h"
#include "ZBKeyedDictionary.inl"
#include "ZTString.h"

// Words read with the first byte least significant, compared from word 0 as unsigned numbers.
int ZBInetAddrKeys::order(Stored const& key, Probe probe) {
    unsigned char const* x = reinterpret_cast<unsigned char const*>(key.words);
    unsigned char const* y = reinterpret_cast<unsigned char const*>(probe.words);
    for (int k = 0; k < 4; ++k) {
        uint32_t u = 0, v = 0;
        for (int j = 3; j >= 0; --j) {
            u = u << 8 | x[4 * k + j];
            v = v << 8 | y[4 * k + j];
        }
        if (u != v) return u < v ? -1 : 1;
    }
    return 0;
}

void ZBInetAddrKeys::write(ZBMutableData& out, Stored const& key) {
    out.appendInetAddr(key, true);
}

template class ZBKeyedDictionary<ZBInetAddrKeys>;
