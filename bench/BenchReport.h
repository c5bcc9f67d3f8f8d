// How every benchmark ends: for each figure, what it is, ours, the anchor measured in the same run
// and how many times faster or slower ours is; then the machine's load average, for the machine is
// shared and a figure means little without the load it was taken under.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace kvbench {

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one.empty() ? std::string("unknown") : one + " " + five + " " + fifteen;
}

inline void PrintLoad() {
    std::printf("load average: %s (1, 5 and 15 minutes)\n", LoadAverage().c_str());
}

// A figure as a person reads it: whole above 100, three significant digits below.
inline std::string Figure(double value) {
    char text[32];
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.3g", value);
    return text;
}

// One closing line: "what: ours X unit, anchor Y unit: ours R times faster" (or "slower"), whether
// the figure is a time (lower is better) or a rate (higher is better). A caveat, when there is one,
// follows on a line of its own: what the anchor's figure does not say.
inline void PrintVerdict(const std::string& what, double ours, const std::string& anchor, double theirs,
                         const std::string& unit, bool higherIsBetter, const std::string& caveat = "") {
    std::string verdict = "no ratio";
    if (ours > 0 && theirs > 0) {
        const double ahead = higherIsBetter ? ours / theirs : theirs / ours;
        verdict = ahead >= 1 ? "ours " + Figure(ahead) + " times faster"
                             : "ours " + Figure(1 / ahead) + " times slower";
    }
    std::printf("%s: ours %s %s, %s %s %s: %s\n", what.c_str(), Figure(ours).c_str(), unit.c_str(),
                anchor.c_str(), Figure(theirs).c_str(), unit.c_str(), verdict.c_str());
    if (!caveat.empty()) std::printf("  (%s)\n", caveat.c_str());
}

// The closing line of a figure that has nothing to be measured against, and why.
inline void PrintNoAnchor(const std::string& what, double ours, const std::string& unit,
                          const std::string& why) {
    std::printf("%s: ours %s %s, no anchor (%s)\n", what.c_str(), Figure(ours).c_str(), unit.c_str(),
                why.c_str());
}

}  // namespace kvbench
