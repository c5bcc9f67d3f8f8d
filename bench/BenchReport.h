// How every benchmark ends: for each figure, what it is, ours, the anchor measured in the same run
// and how many times faster or slower ours is; then the machine's load average, for the machine is
// shared and a figure means little without the load it was taken under.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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

// The times of runs that may never finish. A run that did not complete has no time: counted as one
// (-1, 0) it would be the fastest of all and pull the median down, so it is counted beside the
// figures instead, and every figure is of the completed runs alone.
class RunTimes {
  public:
    void add(double time) { m_times.push_back(time); }
    void fail() { ++m_failed; }

    std::size_t completed() const { return m_times.size(); }
    std::size_t failed() const { return m_failed; }
    // Of the completed runs; 0 when none completed.
    double median() const { return at(0.5); }
    // " (min M, quartiles Q1 / Q3, max X)" of the completed runs; empty when none completed.
    std::string spread() const {
        if (m_times.empty()) return "";
        char text[96];
        std::snprintf(text, sizeof text, " (min %.1f, quartiles %.1f / %.1f, max %.1f)", at(0), at(0.25),
                      at(0.75), at(1));
        return text;
    }
    // ", F of N runs did not complete" when some failed; empty otherwise.
    std::string failures() const {
        if (m_failed == 0) return "";
        return ", " + std::to_string(m_failed) + " of " + std::to_string(m_failed + m_times.size()) +
               " runs did not complete";
    }

  private:
    // The value at a fraction of the sorted times, as index size x fraction (the last at 1).
    double at(double fraction) const {
        if (m_times.empty()) return 0;
        std::vector<double> sorted = m_times;
        std::sort(sorted.begin(), sorted.end());
        const auto index = std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()));
        return sorted[index];
    }

    std::vector<double> m_times;
    std::size_t m_failed = 0;
};

}  // namespace kvbench
