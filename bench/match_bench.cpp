// Matcher against fnmatch: the same pattern and text, one match per
// iteration (the matcher's pattern compiled once, as a find does).
// Run: cmake -DCMAKE_BUILD_TYPE=Release -DGW_BUILD_BENCH=ON, build
// match_bench, run it.
#include <fnmatch.h>

#include <string>

#include <benchmark/benchmark.h>

#include "pattern.h"

namespace {

struct Case {
    const char* pattern;
    std::string text;
};

std::string hostileText(size_t n)
{
    return std::string(n, 'a');
}

const Case kCases[] = {
    {"*.Stats", "Device.Ethernet.Interface.3.Stats"},
    {"Counter.!(1)", "Counter.12"},
    {"+(errors|visits)", "visits"},
    {"*(*(?)|*(?)|*(?))*(*(?)|*(?)|*(?))*(*(?)|*(?)|*(?))x", hostileText(8)},
    {"*(*(?)|*(?)|*(?))*(*(?)|*(?)|*(?))*(*(?)|*(?)|*(?))x", hostileText(200)},
    {"!(*(*(?)|*(?))x)y", hostileText(200)},
};

void ours(benchmark::State& state)
{
    const Case& c = kCases[state.range(0)];
    dmbus::match::Pattern p;
    p.compile(c.pattern);
    for (auto _ : state)
        benchmark::DoNotOptimize(p.matches(c.text));
    state.SetLabel(std::string(c.pattern) + " / " + std::to_string(c.text.size()) + " bytes");
}

void glibc(benchmark::State& state)
{
    const Case& c = kCases[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(fnmatch(c.pattern, c.text.c_str(), FNM_EXTMATCH));
    state.SetLabel(std::string(c.pattern) + " / " + std::to_string(c.text.size()) + " bytes");
}

}  // namespace

BENCHMARK(ours)->DenseRange(0, 5);
// fnmatch on the hostile cases only where it ends at all (8 bytes).
BENCHMARK(glibc)->DenseRange(0, 3);
BENCHMARK_MAIN();
