/*
 * Reduces a series of timings to rank statistics, formats numbers as text, and gathers the results
 * for a markdown table. Report::row and Report::note store what they are given and echo it on
 * stdout at once, so progress shows during a run; writeMarkdown later writes the stored rows in
 * the order they came, then the notes.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace bench {

Stats statsOf(std::vector<double> v)
{
    Stats s;
    s.n = v.size();
    // An empty series keeps the zero defaults with n = 0; the ranks, back() and the mean below all
    // need at least one value.
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    // Nearest rank, without interpolation. With 10 values, p50 gives ceil(5) - 1 = index 4, and
    // p99 gives ceil(9.9) - 1 = index 9, the same value as max.
    auto rank = [&](double p) { return v[size_t(std::max(0.0, std::ceil(p / 100.0 * double(v.size())) - 1))]; };
    s.p50 = rank(50);
    s.p99 = rank(99);
    s.p999 = rank(99.9);
    s.max = v.back();
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / double(v.size());
    return s;
}

std::string fmt(double v, int decimals)
{
    std::ostringstream o;
    o << std::fixed << std::setprecision(decimals) << v;
    return o.str();
}

std::string joined(std::initializer_list<double> values, int decimals)
{
    std::string out;
    for (double v : values)
        out += (out.empty() ? "" : " / ") + fmt(v, decimals);
    return out;
}

std::string listed(const std::vector<double>& values, int decimals)
{
    std::string out;
    for (double v : values)
        out += (out.empty() ? "" : ", ") + fmt(v, decimals);
    return out;
}

void Report::row(const std::string& measure, const std::string& bridge, const std::string& limit,
                 const std::string& ratio, const std::string& target, const std::string& met)
{
    m_rows.push_back({measure, bridge, limit, ratio, target, met});
    std::cout << "  " << measure << ": " << bridge << " (limit " << limit << ", ratio " << ratio << ", target "
              << target << ": " << met << ")\n";
}

void Report::note(const std::string& text)
{
    m_notes.push_back(text);
    std::cout << "  note: " << text << "\n";
}

void Report::writeMarkdown(const std::string& path) const
{
    std::ofstream md(path);
    md << "| Measure | Bridge | Limit (same run) | Ratio | Target | Result |\n|---|---|---|---|---|---|\n";
    for (const Row& r : m_rows)
        md << "| " << r.measure << " | " << r.bridge << " | " << r.limit << " | " << r.ratio << " | " << r.target
           << " | " << r.met << " |\n";
    // The blank line ends the markdown table; without it the first note would run on from the last
    // row.
    if (!m_notes.empty())
        md << "\n";
    for (const std::string& n : m_notes)
        md << "- " << n << "\n";
}

} // namespace bench
