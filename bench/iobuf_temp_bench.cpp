// Filling a temp record must cost time linear in its size: 1, 4 and 16 MiB
// are written in 4 KiB pieces, and the summary prints each time and its cost
// per MiB, which must stay flat (at most twice that of 1 MiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "runtime/iobuf.h"

namespace {

constexpr double kLimit = 2.0;
std::map<int, std::vector<double>> times;  // by MiB

void fill(size_t total) {
  static unsigned char piece[4096];
  ovk::iobuf* t = ovk::iobuf_temp();
  for (size_t done = 0; done < total; done += sizeof piece)
    if (ovk::iobuf_write(t, piece, sizeof piece)) std::abort();
  benchmark::DoNotOptimize(t->d.data);
  if (ovk::iobuf_close(t)) std::abort();
}

void BM_TempFill(benchmark::State& state) {
  int mib = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    fill(size_t(mib) << 20);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(t);
    times[mib].push_back(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{mib} << 20));
}
BENCHMARK(BM_TempFill)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (times.size() < 3) return 0;
  double base = median(times[1]);
  bool ok = true;
  std::printf("\n");
  for (auto& [mib, v] : times) {
    double t = median(v), per = t / mib;
    ok &= per <= kLimit * base;
    std::printf("temp fill %2d MiB: %8.3f ms, %.3f ms per MiB\n", mib, t * 1e3, per * 1e3);
  }
  std::printf("cost per MiB at most %.1f times that of 1 MiB: %s\n", kLimit, ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
