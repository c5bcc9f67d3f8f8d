// The figures of runs some of which never completed: a failure has no time, so it can neither be
// the fastest run nor move the median; it is counted beside them.
#include <gtest/gtest.h>

#include "BenchReport.h"

namespace {

struct Runs {
    const char* what;
    std::vector<double> times;  // a negative entry is a run that did not complete
    double median;
    std::string spread;
    std::string failures;
};

kvbench::RunTimes Take(const std::vector<double>& times) {
    kvbench::RunTimes runs;
    for (double t : times) {
        if (t < 0) {
            runs.fail();
        } else {
            runs.add(t);
        }
    }
    return runs;
}

TEST(RunTimes, RunsThatNeverCompletedStayOutOfTheFiguresAndAreCounted) {
    const std::vector<Runs> cases = {
        {"all completed", {30, 10, 20, 40}, 30, " (min 10.0, quartiles 20.0 / 40.0, max 40.0)", ""},
        {"failures first",
         {-1, -1, 25, 15, 35},
         25,
         " (min 15.0, quartiles 15.0 / 35.0, max 35.0)",
         ", 2 of 5 runs did not complete"},
        {"most failed",
         {-1, -1, -1, 50},
         50,
         " (min 50.0, quartiles 50.0 / 50.0, max 50.0)",
         ", 3 of 4 runs did not complete"},
        {"none completed", {-1, -1}, 0, "", ", 2 of 2 runs did not complete"},
    };
    for (const Runs& c : cases) {
        const kvbench::RunTimes runs = Take(c.times);
        EXPECT_EQ(runs.median(), c.median) << c.what;
        EXPECT_EQ(runs.spread(), c.spread) << c.what;
        EXPECT_EQ(runs.failures(), c.failures) << c.what;
        EXPECT_EQ(runs.completed() + runs.failed(), c.times.size()) << c.what;
    }
}

}  // namespace
