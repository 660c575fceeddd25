// Benchmarks of the E-grid routines, the clip pass among them, at the
// driver's grid (201 x 159) and at two large ones (2049 x 2049, 4001 x 4001),
// beside a memcpy of the full field's bytes at the same size, and FILLV paired
// with a memcpy of its own output.
//
// FILLV and EFILL hand their console lines to a console that drops them: the
// figures are those of the routines, not of a stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "quelbrandt/egrid.hpp"

namespace {

using Index = std::int64_t;

// Takes each line and keeps nothing of it.
class Dropped final : public egrid::Console {
public:
    void write_line(std::string_view line, const egrid::Place&) override { benchmark::DoNotOptimize(line.data()); }
};

Index full_size(const benchmark::State& state) { return state.range(0) * state.range(1); }
Index compact_size(const benchmark::State& state) { return (state.range(0) + 1) / 2 * state.range(1); }
std::int32_t extent(const benchmark::State& state, std::size_t which) {
    return static_cast<std::int32_t>(state.range(which));
}

// Terrain-like heights: a quarter sea level (0.0), some below it, the rest up
// to 3000; no SPVAL. A fixed linear congruential sequence, so runs compare.
std::vector<float> heights(Index n) {
    std::vector<float> h(static_cast<std::size_t>(n));
    std::uint32_t x = 12345u;
    for (float& v : h) {
        x = x * 1664525u + 1013904223u;
        const std::uint32_t r = x >> 8;
        v = r % 4 == 0 ? 0.0f : static_cast<float>(r % 3050u) - 50.0f;
    }
    return h;
}

void set_bytes(benchmark::State& state, Index values) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * values *
                            static_cast<std::int64_t>(sizeof(float)));
}

void Memcpy(benchmark::State& state) {
    const Index n = full_size(state);
    const std::vector<float> source = heights(n);
    std::vector<float> target(static_cast<std::size_t>(n));
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), static_cast<std::size_t>(n) * sizeof(float));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, n);
}

// Bytes processed: the full field that FILLV writes, as for the memcpy.
void Fillv(benchmark::State& state) {
    std::vector<float> compact = heights(compact_size(state));
    std::vector<float> full(static_cast<std::size_t>(full_size(state)));
    const std::int32_t mode = 1;
    Dropped console;
    for (auto _ : state) {
        egrid::FILLV(compact.data(), full.data(), mode, extent(state, 0), extent(state, 1), console);
        benchmark::ClobberMemory();
    }
    set_bytes(state, full_size(state));
}

// FILLV and a memcpy of the full field it has just written, in turn, one
// pair an iteration. Timed apart, the two drift with the machine's memory
// bandwidth from one run to the next; within a pair they meet the same
// machine, so the ratio of the two times holds still where the times do not.
// The counters give the pairs' ratios FILLV / memcpy: their median and, as
// the spread, the tenth and the ninetieth percentile; beside them the median
// times. The reported time is FILLV's.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[at];
}

void FillvPairedWithMemcpy(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    std::vector<float> compact = heights(compact_size(state));
    const auto n = static_cast<std::size_t>(full_size(state));
    std::vector<float> full(n);
    std::vector<float> copy(n);
    const std::int32_t mode = 1;
    const std::int32_t im = extent(state, 0);
    const std::int32_t jm = extent(state, 1);
    Dropped console;
    std::vector<double> ratios, fillv_times, memcpy_times;
    const auto one_pair = [&] {
        const auto t0 = Clock::now();
        egrid::FILLV(compact.data(), full.data(), mode, im, jm, console);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(copy.data(), full.data(), n * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        return std::pair{std::chrono::duration<double>(t1 - t0).count(),
                         std::chrono::duration<double>(t2 - t1).count()};
    };
    one_pair();  // both outputs touched and the code warm before the first pair counts
    for (auto _ : state) {
        const auto [fillv, copied] = one_pair();
        state.SetIterationTime(fillv);
        fillv_times.push_back(fillv);
        memcpy_times.push_back(copied);
        ratios.push_back(fillv / copied);
    }
    if (std::memcmp(copy.data(), full.data(), n * sizeof(float)) != 0) state.SkipWithError("the copy differs");
    state.counters["ratio"] = percentile(ratios, 0.5);
    state.counters["ratio_p10"] = percentile(ratios, 0.1);
    state.counters["ratio_p90"] = percentile(ratios, 0.9);
    state.counters["fillv_us"] = 1e6 * percentile(fillv_times, 0.5);
    state.counters["memcpy_us"] = 1e6 * percentile(memcpy_times, 0.5);
    set_bytes(state, full_size(state));
}

// A fixed number of pairs at each size, some 1.5 s of them at the larger two,
// so that every figure is the median of as many pairs.
void paired(benchmark::internal::Benchmark* b, std::int64_t im, std::int64_t pairs) {
    b->ArgNames({"im", "jm"})
        ->Args({im, im == 201 ? 159 : im})
        ->Iterations(pairs)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

// EFILL, MINMAX: on the compact field of the grid, as FILLV hands it over.
void Minmax(benchmark::State& state) {
    const std::vector<float> compact = heights(compact_size(state));
    const std::int32_t nx = static_cast<std::int32_t>((state.range(0) + 1) / 2);
    float vmin = 0, vmax = 0;
    for (auto _ : state) {
        egrid::MINMAX(compact.data(), nx, extent(state, 1), vmin, vmax);
        benchmark::DoNotOptimize(vmin);
        benchmark::DoNotOptimize(vmax);
    }
    set_bytes(state, compact_size(state));
}

void EfillNothingToFill(benchmark::State& state) {
    std::vector<float> compact = heights(compact_size(state));
    const std::int32_t nx = static_cast<std::int32_t>((state.range(0) + 1) / 2);
    Dropped console;
    for (auto _ : state) {
        egrid::EFILL(compact.data(), nx, extent(state, 1), console);
        benchmark::ClobberMemory();
    }
    set_bytes(state, compact_size(state));
}

// Eight SPVALs, planted again inside the timed loop before each call: eight
// stores, nothing next to the three passes over the field.
void EfillEightSpecials(benchmark::State& state) {
    const Index n = compact_size(state);
    std::vector<float> compact = heights(n);
    const std::int32_t nx = static_cast<std::int32_t>((state.range(0) + 1) / 2);
    std::vector<std::size_t> places;
    for (Index k = 0; k < 8; ++k) places.push_back(static_cast<std::size_t>((2 * k + 1) * n / 16));
    Dropped console;
    for (auto _ : state) {
        for (std::size_t p : places) compact[p] = egrid::SPVAL;
        egrid::EFILL(compact.data(), nx, extent(state, 1), console);
        benchmark::ClobberMemory();
    }
    if (compact[places[0]] == egrid::SPVAL) state.SkipWithError("the field was not filled");
    set_bytes(state, n);
}

// The clip pass on the output of FILLV with mode 0, negative V points kept.
// It works in place, so from the second iteration on nothing is left to clip;
// every value is still read and tested.
void ClipNegative(benchmark::State& state) {
    std::vector<float> compact = heights(compact_size(state));
    const Index n = full_size(state);
    std::vector<float> full(static_cast<std::size_t>(n));
    const std::int32_t mode = 0;
    Dropped console;
    egrid::FILLV(compact.data(), full.data(), mode, extent(state, 0), extent(state, 1), console);
    for (auto _ : state) {
        egrid::clip_negative(full.data(), n);
        benchmark::ClobberMemory();
    }
    set_bytes(state, n);
}

// COEFI at every point of the full field where its four samples fit in the row.
void CoefiSweep(benchmark::State& state) {
    const std::vector<float> full = heights(full_size(state));
    const std::int32_t im = extent(state, 0);
    const std::int32_t jm = extent(state, 1);
    for (auto _ : state) {
        float a = 0, b = 0, c = 0, d = 0;
        for (std::int32_t j = 1; j <= jm; ++j) {
            for (std::int32_t i = 1; i + 6 <= im; ++i) {
                egrid::COEFI(full.data(), im, jm, i, j, a, b, c, d);
                benchmark::DoNotOptimize(a);
                benchmark::DoNotOptimize(b);
                benchmark::DoNotOptimize(c);
                benchmark::DoNotOptimize(d);
            }
        }
    }
    set_bytes(state, full_size(state));
}

// The driver's grid; about the smallest full field that FILLV writes with
// streaming stores (16 MiB); and one well beyond the caches.
void grids(benchmark::internal::Benchmark* b) {
    b->ArgNames({"im", "jm"})->Args({201, 159})->Args({2049, 2049})->Args({4001, 4001})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(Memcpy)->Apply(grids);
BENCHMARK(Fillv)->Apply(grids);
BENCHMARK(FillvPairedWithMemcpy)->Apply([](benchmark::internal::Benchmark* b) { paired(b, 201, 2001); });
BENCHMARK(FillvPairedWithMemcpy)->Apply([](benchmark::internal::Benchmark* b) { paired(b, 2049, 301); });
BENCHMARK(FillvPairedWithMemcpy)->Apply([](benchmark::internal::Benchmark* b) { paired(b, 4001, 101); });
BENCHMARK(Minmax)->Apply(grids);
BENCHMARK(EfillNothingToFill)->Apply(grids);
BENCHMARK(EfillEightSpecials)->Apply(grids);
BENCHMARK(ClipNegative)->Apply(grids);
BENCHMARK(CoefiSweep)->Apply(grids);

}  // namespace

BENCHMARK_MAIN();
