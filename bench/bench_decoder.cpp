// Records per second of the value decoder on 512-byte blocks, as the data
// loop hands them over (each block alone, and through the Assembler that
// carries cut records over), next to a bare strtod loop over the same fields.
//   bench_decoder [--markdown FILE] [Google Benchmark flags]
#include "protocol/valuerecords.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kBlockSize = 512;
constexpr int kBlocks = 64;

// A continuous stream of records cut into blocks the way recv delivers a
// busy link: the last record of a block is usually split.
struct Blocks {
    std::vector<std::string> data;   // each kBlockSize bytes plus a NUL for the bare loop
    double recordsPerPass = 0;       // records the decoder sees in all blocks
    double wholeRecordsPerPass = 0;  // whole records the Assembler hands over in all blocks

    Blocks()
    {
        std::string stream;
        for (int i = 0; stream.size() < size_t(kBlockSize * kBlocks); ++i) {
            const double k = double(i % 977);
            stream += valuerecords::formatRecord(i % 7 == 0 ? 1 : 0, 1.25 + k * 0.013, -3.5 + k * 0.021,
                                                 4.0 + k * 0.0011, 0.5 - k * 0.003, 12.0 + k * 0.37);
        }
        for (int b = 0; b < kBlocks; ++b) {
            data.push_back(stream.substr(size_t(b * kBlockSize), kBlockSize));
            valuerecords::forEachRecord(data.back().data(), kBlockSize,
                                        [this](const valuerecords::Record&) { recordsPerPass += 1; });
        }
        // The second pass, as the benchmark loops: the first pass's cut last
        // record joins the start of the first block.
        valuerecords::Assembler a;
        for (int pass = 0; pass < 2; ++pass) {
            for (const std::string& block : data)
                a.feed(block.data(), kBlockSize,
                       [this, pass](const valuerecords::Record&) { wholeRecordsPerPass += pass; });
        }
    }
};

const Blocks& blocks()
{
    static const Blocks b;
    return b;
}

void setRates(benchmark::State& state, double recordsPerPass = blocks().recordsPerPass)
{
    const double passes = double(state.iterations()) / kBlocks;
    state.counters["records/s"] = benchmark::Counter(passes * recordsPerPass, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlockSize);
}

// What DecodeValuesBuffer does, without the lock.
void decoder(benchmark::State& state)
{
    const Blocks& b = blocks();
    valuerecords::Measurement m;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& block = b.data[i++ % kBlocks];
        valuerecords::forEachRecord(block.data(), kBlockSize,
                                    [&m](const valuerecords::Record& r) { valuerecords::apply(r, m); });
        benchmark::DoNotOptimize(m);
    }
    setRates(state);
}

// The data loop's way: the blocks in order through one Assembler, which keeps
// each block's cut last record for the next and hands over whole ones only.
void assembler(benchmark::State& state)
{
    const Blocks& b = blocks();
    valuerecords::Assembler a;
    valuerecords::Measurement m;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& block = b.data[i++ % kBlocks];
        a.feed(block.data(), kBlockSize, [&m](const valuerecords::Record& r) { valuerecords::apply(r, m); });
        benchmark::DoNotOptimize(m);
    }
    setRates(state, b.wholeRecordsPerPass);
}

// The same with the bridge's shared state: one mutex per record, the values
// copied in and out, and the recognition flag stored sequentially consistent.
struct Shared {
    std::mutex mutex;
    double x = 0, z = 0, width = 0, zDiff = 0, area = 0;
    bool scannerOk = false;
    std::atomic<bool> recognitionOk {false};
};

void decoderLocked(benchmark::State& state)
{
    const Blocks& b = blocks();
    Shared s;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& block = b.data[i++ % kBlocks];
        valuerecords::forEachRecord(block.data(), kBlockSize, [&s](const valuerecords::Record& r) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.scannerOk = true;
            valuerecords::Measurement m;
            m.value[valuerecords::X] = s.x;
            m.value[valuerecords::Z] = s.z;
            m.value[valuerecords::Width] = s.width;
            m.value[valuerecords::ZDiff] = s.zDiff;
            m.value[valuerecords::Area] = s.area;
            valuerecords::apply(r, m);
            s.x = m.value[valuerecords::X];
            s.z = m.value[valuerecords::Z];
            s.width = m.value[valuerecords::Width];
            s.zDiff = m.value[valuerecords::ZDiff];
            s.area = m.value[valuerecords::Area];
            s.recognitionOk.store(m.recognitionOk, std::memory_order_seq_cst);
        });
        benchmark::DoNotOptimize(s.x);
    }
    setRates(state);
}

// The floor: walk the block once, convert field 0 with strtol and fields 1
// to 5 with strtod in place, no copies, no callbacks.
void bareStrtod(benchmark::State& state)
{
    const Blocks& b = blocks();
    double v[5] = {0, 0, 0, 0, 0};
    bool recognised = false;
    size_t i = 0;
    for (auto _ : state) {
        const char* p = b.data[i++ % kBlocks].c_str();
        const char* const end = p + kBlockSize;
        while (p < end) {
            long status = 0;
            for (int field = 0; p < end && *p != ';'; ++field) {
                char* q = const_cast<char*>(p);
                if (field == 0)
                    status = std::strtol(p, &q, 10);
                else if (field <= 5)
                    v[field - 1] = std::strtod(p, &q);
                p = q;
                while (p < end && *p != ',' && *p != ';')
                    ++p;
                if (p < end && *p == ',')
                    ++p;
            }
            recognised = status == 0 && v[1] != 0.0;
            if (p < end)
                ++p;
        }
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(recognised);
    }
    setRates(state);
}

BENCHMARK(decoder)->Name("valuerecords forEachRecord+apply");
BENCHMARK(assembler)->Name("valuerecords Assembler+apply");
BENCHMARK(decoderLocked)->Name("valuerecords with a mutex per record");
BENCHMARK(bareStrtod)->Name("bare strtod loop");

// Keeps the median (or the single run) of each benchmark's records/s.
class Collector : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> rate;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            const auto it = r.counters.find("records/s");
            if (it == r.counters.end())
                continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            rate[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

std::string millions(double v)
{
    std::ostringstream o;
    o << std::fixed << std::setprecision(2) << v / 1e6 << " M";
    return o.str();
}

} // namespace

int main(int argc, char** argv)
{
    std::string markdown;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--markdown") == 0 && i + 1 < argc)
            markdown = argv[++i];
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const double limit = collector.rate["bare strtod loop"];
    if (!markdown.empty() && limit > 0) {
        std::ofstream md(markdown);
        for (const char* name : {"valuerecords forEachRecord+apply", "valuerecords Assembler+apply",
                                 "valuerecords with a mutex per record"}) {
            const double r = collector.rate[name];
            std::ostringstream ratio;
            ratio << std::fixed << std::setprecision(2) << r / limit << "×";
            md << "| Decoder records per second, " << name << ", 512-byte blocks | " << millions(r) << " | "
               << millions(limit) << " (bare strtod loop) | " << ratio.str()
               << " | — (stream: 1,000 records/s) | " << (r > 1000 ? "met" : "MISSED") << " |\n";
        }
    }
    return 0;
}
