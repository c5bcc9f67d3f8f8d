// The closing lines of the benchmarks written with Google Benchmark: its table, then ours beside the
// anchor (BenchReport.h).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BenchReport.h"

namespace kvbench {

// Google Benchmark's table, coloured only on a terminal (a file gets no escape codes), without the
// library's note that it was built for debugging (that is Debian's build of the library, not
// ours), keeping each benchmark's time per operation (the median when repeated) for the verdicts.
class AnchorReporter : public benchmark::ConsoleReporter {
  public:
    AnchorReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    bool ReportContext(const Context& context) override {
        std::ostringstream said;
        std::ostream* errors = &GetErrorStream();
        SetErrorStream(&said);
        const bool ok = ConsoleReporter::ReportContext(context);
        SetErrorStream(errors);
        std::istringstream lines(said.str());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Library was built as DEBUG") == std::string::npos) *errors << line << '\n';
        }
        return ok;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            if (!median && m_fromMedian.count(name)) continue;
            if (median) m_fromMedian.insert(name);
            m_ns[name] = run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            m_realNs[name] =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [counter, value] : run.counters) m_counters[name][counter] = value.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Nanoseconds per operation of a benchmark by its name (with "/arguments"); 0 when it did not run.
    double ns(const std::string& name) const {
        auto it = m_ns.find(name);
        return it == m_ns.end() ? 0 : it->second;
    }
    double counter(const std::string& name, const std::string& counterName) const {
        auto it = m_counters.find(name);
        if (it == m_counters.end()) return -1;
        auto c = it->second.find(counterName);
        return c == it->second.end() ? -1 : c->second;
    }
    // The verdict of ours against the anchor, in time per operation; nothing when either was left out.
    void compare(const std::string& what, const std::string& ours, const std::string& anchorName,
                 const std::string& anchor) const {
        if (ns(ours) <= 0 || ns(anchor) <= 0) return;
        const double larger = std::max(ns(ours), ns(anchor));
        const double scale = larger >= 1e6 ? 1e6 : larger >= 1e4 ? 1e3 : 1;
        PrintVerdict(what, ns(ours) / scale, anchorName, ns(anchor) / scale,
                     scale == 1e6   ? "ms"
                     : scale == 1e3 ? "us"
                                    : "ns",
                     false);
    }

    // The closing line of a figure with no anchor, and why; `realTime` for a benchmark timed by the
    // clock on the wall (UseRealTime). Nothing when it did not run.
    void alone(const std::string& what, const std::string& ours, const std::string& why,
               bool realTime = false) const {
        const auto& times = realTime ? m_realNs : m_ns;
        auto it = times.find(ours);
        if (it == times.end() || it->second <= 0) return;
        const double ns = it->second;
        const double scale = ns >= 1e6 ? 1e6 : ns >= 1e4 ? 1e3 : 1;
        PrintNoAnchor(what, ns / scale, scale == 1e6 ? "ms" : scale == 1e3 ? "us" : "ns", why);
    }

  private:
    std::map<std::string, double> m_ns;
    std::map<std::string, double> m_realNs;
    std::map<std::string, std::map<std::string, double>> m_counters;
    std::set<std::string> m_fromMedian;
};

// A benchmark program's main: the table, then `verdicts` (the reporter's compare lines), then the
// load average.
template <typename Verdicts>
int RunWithVerdicts(int argc, char** argv, Verdicts verdicts) {
    benchmark::Initialize(&argc, argv);
    AnchorReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    verdicts(reporter);
    PrintLoad();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kvbench
