// How every benchmark ends: our figure beside the anchor measured in the same run, their ratio,
// and the machine's load average, for the machine is shared and a figure means little without the
// load it was taken under.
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

// One closing line: "what: ours X, anchor Y, anchor/ours = R" where R above 1 means ours is
// ahead, whether the figure is a time (lower is better) or a rate (higher is better).
inline void PrintVerdict(const std::string& what, double ours, const std::string& anchor, double theirs,
                         const std::string& unit, bool higherIsBetter) {
    const double ratio = higherIsBetter ? (theirs > 0 ? ours / theirs : 0) : (ours > 0 ? theirs / ours : 0);
    const std::string ratioName = higherIsBetter ? "ours/" + anchor : anchor + "/ours";
    std::printf("%s: ours %s %s, %s %s %s, %s = %s (above 1: ours ahead)\n", what.c_str(),
                Figure(ours).c_str(), unit.c_str(), anchor.c_str(), Figure(theirs).c_str(), unit.c_str(),
                ratioName.c_str(), Figure(ratio).c_str());
}

}  // namespace kvbench
