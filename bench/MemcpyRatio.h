// Each benchmark runs next to a memcpy of the same bytes in the same run (the
// benchmark "Memcpy" with the same arguments): the figure that carries over
// between machines is their ratio, the memcpy's time divided by the
// benchmark's (the benchmark's throughput as a fraction of memcpy's).
//
// RunWithMemcpyRatios runs the benchmarks with the console reporter and ends
// with a table of those ratios, for the best and the median of the
// repetitions. With --benchmark_repetitions, the console shows the
// aggregates only; the table is computed from every repetition.
#pragma once

namespace bench {

int RunWithMemcpyRatios(int argc, char** argv);

} // namespace bench
