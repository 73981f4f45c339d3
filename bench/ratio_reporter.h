// The console report of a benchmark run that also keeps each benchmark's
// real time per iteration, so that the program can print its ratios to the
// platform tool afterwards.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.run_name.args.empty() ? run.run_name.function_name
                                                : run.run_name.function_name + "/" + run.run_name.args] =
                    run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // "name" or "name/args": real time per iteration, in the run's unit.
    std::map<std::string, double> times;
};
