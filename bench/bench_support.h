// Shared start-up of the benchmarks that compare ovk with OpenSSL.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <vector>

namespace ovk::bench {

// Runs the registered benchmarks in random order, so that a change of the
// machine's load hits ovk and OpenSSL alike. `defaults` are flags put
// before the command line's own, which come later and win.
inline void run_interleaved(int argc, char** argv, benchmark::BenchmarkReporter* reporter,
                            std::initializer_list<const char*> defaults = {}) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  std::vector<char*> extra{interleave};
  for (const char* d : defaults) extra.push_back(const_cast<char*>(d));
  args.insert(args.begin() + 1, extra.begin(), extra.end());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks(reporter);
}

}  // namespace ovk::bench
