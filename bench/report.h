// The benchmark's results: statistics of a series of timings and the table
// every phase adds its rows and notes to, written as markdown at the end.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace bench {

struct Stats {
    double p50 = 0, p99 = 0, p999 = 0, max = 0, mean = 0;
    size_t n = 0;
};

// Percentiles by rank (the smallest value with at least p % at or below it).
Stats statsOf(std::vector<double> v);

std::string fmt(double v, int decimals);
// "p50 / p99 / max" and the like, in the given decimals.
std::string joined(std::initializer_list<double> values, int decimals);
// "0.012, 0.014, …": every run of a short series.
std::string listed(const std::vector<double>& values, int decimals);

class Report
{
public:
    // One row of the table, echoed on stdout as it comes.
    void row(const std::string& measure, const std::string& bridge, const std::string& limit, const std::string& ratio,
             const std::string& target, const std::string& met);
    // A line below the table.
    void note(const std::string& text);
    void writeMarkdown(const std::string& path) const;

private:
    struct Row {
        std::string measure, bridge, limit, ratio, target, met;
    };
    std::vector<Row> m_rows;
    std::vector<std::string> m_notes;
};

} // namespace bench
