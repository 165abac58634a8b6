// Throughput of the data checksum (rule 2, rom_xor_words) over a 24 MiB
// region, beside plain read sweeps of the same memory that bound what any
// checksum can reach. Prints the checksum's share of the faster sweep. On an
// x86-64 host rom_xor_words runs its AVX2 copy when the CPU has one; the
// same loop built for the baseline (the portable form, what the device's
// compiler gets) is timed beside it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "image/rom_format.h"
#include "image/rom_xor_loop.h"

namespace {

constexpr uint32_t kRegionBytes = 24u << 20;

// The region, filled once. Its bytes stay below 0x80 so that the memchr
// sweep for 0xFF reads all of them.
const std::vector<uint8_t> &region() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out(kRegionBytes + 64);
        uint32_t state = 12345;
        for (uint8_t &b : out) {
            state = state * 1103515245u + 12345u;
            b = static_cast<uint8_t>((state >> 16) & 0x7F);
        }
        return out;
    }();
    return bytes;
}

void BM_RomXorWords(benchmark::State &state) {
    const uint8_t *start = region().data() + state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rom_xor_words(start, kRegionBytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRegionBytes);
}

// The checksum's loop built for the baseline, without the load-time choice.
__attribute__((noinline)) uint32_t portable_xor_words(const uint8_t *start, uint32_t length) {
    return rom_xor_words_loop(start, length);
}

void BM_RomXorWordsPortable(benchmark::State &state) {
    const uint8_t *start = region().data() + state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(portable_xor_words(start, kRegionBytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRegionBytes);
}

// Which copy rom_xor_words runs here.
const char *dispatched_copy() {
#if defined(__x86_64__) && !defined(__AVX2__)
    return __builtin_cpu_supports("avx2") ? "AVX2 copy" : "baseline copy";
#else
    return "single copy";
#endif
}

// Sum of 64-bit words with independent accumulators, so that the compiler
// vectorises it the same way it vectorises the checksum (with the same AVX2
// copy on x86-64).
#if defined(__x86_64__) && !defined(__AVX2__)
__attribute__((target_clones("avx2", "default")))
#endif
__attribute__((noinline)) uint64_t
sum_words(const uint8_t *start, size_t length) {
    uint64_t lane[8] = {};
    size_t at = 0;
    for (; at + 64 <= length; at += 64) {
        for (size_t k = 0; k < 8; ++k) {
            uint64_t word;
            std::memcpy(&word, start + at + 8 * k, sizeof word);
            lane[k] += word;
        }
    }
    uint64_t total = 0;
    for (uint64_t value : lane) {
        total += value;
    }
    return total;
}

void BM_SweepSum64(benchmark::State &state) {
    const uint8_t *start = region().data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sum_words(start, kRegionBytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRegionBytes);
}

void BM_SweepMemchr(benchmark::State &state) {
    const uint8_t *start = region().data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(start, 0xFF, kRegionBytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRegionBytes);
}

// Many short repetitions, randomly interleaved (see main), so that load from
// other processes on the machine hits all benchmarks alike.
constexpr int kRepetitions = 15;
constexpr double kMinSeconds = 0.1;

BENCHMARK(BM_RomXorWords)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(kRepetitions)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RomXorWordsPortable)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(kRepetitions)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepSum64)->Repetitions(kRepetitions)->MinTime(kMinSeconds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepMemchr)->Repetitions(kRepetitions)->MinTime(kMinSeconds)->Unit(benchmark::kMicrosecond);

// Console output as usual, and the median bytes/second of every benchmark
// kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run> &reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end() || run.error_occurred) {
                continue;
            }
            // "BM_Name" or "BM_Name/arg", without the repetition suffix.
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                name += "/" + run.run_name.args;
            }
            // Keep the median of repeated runs, or the single run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                median_[name] = rate->second.value;
            } else if (run.run_type == Run::RT_Iteration) {
                single_[name] = rate->second.value;
            }
        }
    }

    double rate(const std::string &name) const {
        if (auto it = median_.find(name); it != median_.end()) {
            return it->second;
        }
        auto it = single_.find(name);
        return it == single_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> median_;
    std::map<std::string, double> single_;
};

}  // namespace

int main(int argc, char **argv) {
    // Defaults first, so that the command line overrides them.
    std::vector<char *> args{argv[0]};
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave);
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);

    const double xor_aligned = reporter.rate("BM_RomXorWords/0");
    const double xor_unaligned = reporter.rate("BM_RomXorWords/1");
    const double portable_aligned = reporter.rate("BM_RomXorWordsPortable/0");
    const double portable_unaligned = reporter.rate("BM_RomXorWordsPortable/1");
    const double sweep = std::max(reporter.rate("BM_SweepSum64"), reporter.rate("BM_SweepMemchr"));
    if (xor_aligned > 0 && sweep > 0) {
        constexpr double kGiB = 1u << 30;
        std::printf("\nrule 2 checksum over %u MiB, read sweep %.2f GiB/s:\n", kRegionBytes >> 20, sweep / kGiB);
        std::printf("  rom_xor_words (%s): %.2f GiB/s (start+1: %.2f GiB/s), %.1f %% of the sweep\n", dispatched_copy(),
                    xor_aligned / kGiB, xor_unaligned / kGiB, 100.0 * xor_aligned / sweep);
        std::printf("  portable loop (baseline build): %.2f GiB/s (start+1: %.2f GiB/s), %.1f %% of the sweep\n",
                    portable_aligned / kGiB, portable_unaligned / kGiB, 100.0 * portable_aligned / sweep);
        std::printf("goal: checksum >= 80 %% of the sweep\n");
    }
    return 0;
}
