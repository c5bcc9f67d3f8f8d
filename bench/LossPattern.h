// Which packets a path loses, the same for every benchmark that loses them: at random or in bursts,
// from a fixed seed, the first two seconds and the last one of 20 ms packets spared, so that each
// receiver has settled and the end is judged.
#pragma once

#include <random>
#include <vector>

namespace kvbench {

struct Loss {
    const char* what;
    double percent;  // of the packets
    unsigned burstMin, burstMax;
};

inline std::vector<bool> LossesOf(Loss const& loss, unsigned packets) {
    std::mt19937 random(unsigned(loss.percent * 100) + loss.burstMax);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<bool> lost(packets, false);
    double const meanBurst = (loss.burstMin + loss.burstMax) / 2.0;
    for (unsigned p = 100; p + 50 < packets; ++p) {
        if (u(random) * 100 * meanBurst >= loss.percent) continue;
        unsigned const burst = loss.burstMin + unsigned(u(random) * (loss.burstMax - loss.burstMin + 1));
        for (unsigned k = 0; k < burst && p + k + 50 < packets; ++k) lost[p + k] = true;
        p += burst;
    }
    return lost;
}

}  // namespace kvbench
