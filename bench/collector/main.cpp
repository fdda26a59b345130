// The collector benchmarks share one executable: every file of this folder
// registers its own benchmarks.

#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
