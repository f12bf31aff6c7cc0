// Digest throughput: 256 MiB through md_write for each algorithm, and the
// same bytes through OpenSSL's libcrypto in the same run. The runs of all
// benchmarks are interleaved at random and repeated; the summary at the end
// gives ovk's best throughput as a ratio of OpenSSL's best, with the goal.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "crypto/md.h"

namespace {

using namespace ovk;

// Each table row becomes two benchmarks, one through an md handle and one through an EVP context,
// which hash the same generated megabyte over and over. A reporter watches the results go to the
// console and keeps the highest rate per benchmark name. After the run, main pairs the two names
// of each row and prints their ratio beside the row's goal, so the "ovk/" and "openssl/" prefixes
// must agree between registration and lookup.
constexpr size_t TOTAL = size_t{256} << 20;
constexpr size_t CHUNK = size_t{1} << 20;

// The goal is the smallest acceptable ovk / OpenSSL ratio, so higher is stricter.
struct algo_row {
  int algo;
  const char* label;
  const EVP_MD* (*openssl)();
  double goal;
};
const algo_row algos[] = {
    {DIGEST_ALGO_SHA1, "SHA1", EVP_sha1, 0.9},
    {DIGEST_ALGO_SHA256, "SHA256", EVP_sha256, 0.9},
    {DIGEST_ALGO_SHA224, "SHA224", EVP_sha224, 0.8},
    {DIGEST_ALGO_SHA512, "SHA512", EVP_sha512, 0.9},
    {DIGEST_ALGO_SHA384, "SHA384", EVP_sha384, 0.9},
    {DIGEST_ALGO_MD5, "MD5", EVP_md5, 0.8},
    {DIGEST_ALGO_RIPEMD160, "RIPEMD160", EVP_ripemd160, 0.8},
};

const std::vector<unsigned char>& input() {
  static std::vector<unsigned char> buf = [] {
    std::vector<unsigned char> b(CHUNK);
    uint32_t x = 0x12345678;
    for (auto& c : b) {
      // The unsigned arithmetic wraps modulo 2^32 by design. The top byte is used because the low
      // bits of such a generator repeat after very few steps.
      x = x * 1103515245 + 12345;
      c = static_cast<unsigned char>(x >> 24);
    }
    return b;
  }();
  return buf;
}

void bm_ovk(benchmark::State& state, int algo) {
  const auto& in = input();
  for (auto _ : state) {
    // A fresh handle per iteration, since md_final ends the digest; opening it is timed too, but
    // is spread over 256 MiB.
    md_ptr h(md_open(algo, 0));
    for (size_t done = 0; done < TOTAL; done += CHUNK) md_write(h.get(), in.data(), CHUNK);
    md_final(h.get());
    benchmark::DoNotOptimize(md_read(h.get(), algo));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

void bm_openssl(benchmark::State& state, const EVP_MD* md) {
  const auto& in = input();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    // Starts the digest afresh in the same context, which lets one allocation serve all
    // iterations.
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (size_t done = 0; done < TOTAL; done += CHUNK) EVP_DigestUpdate(ctx, in.data(), CHUNK);
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

// Keeps the best throughput of every benchmark while the console shows them.
class best_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> best;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With repetitions the library also reports aggregates such as mean and standard deviation;
      // these are not measurements and must not enter the maximum.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // The bare registered name, such as "ovk/SHA1", without the suffixes for minimum time and
      // repetitions that the full name carries; main's lookups depend on that.
      std::string name = r.run_name.function_name;
      // A name seen for the first time starts at 0, so its first rate always replaces it.
      best[name] = std::max(best[name], static_cast<double>(it->second));
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& a : algos) {
    benchmark::RegisterBenchmark((std::string("ovk/") + a.label).c_str(), bm_ovk, a.algo)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3)
        ->Repetitions(7);
    benchmark::RegisterBenchmark((std::string("openssl/") + a.label).c_str(), bm_openssl,
                                 a.openssl())
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3)
        ->Repetitions(7);
  }
  best_reporter reporter;
  ovk::bench::run_interleaved(argc, argv, &reporter);

  std::printf("\n%-10s %12s %12s %7s %6s\n", "digest", "ovk MB/s", "OpenSSL MB/s", "ratio",
              "goal");
  bool all_met = true;
  for (const auto& a : algos) {
    double o = reporter.best[std::string("ovk/") + a.label];
    double s = reporter.best[std::string("openssl/") + a.label];
    // A lookup of a benchmark that gave no result yields 0; skipping the row avoids dividing by
    // it.
    if (!o || !s) continue;
    double ratio = o / s;
    // At 420 against 500 MB/s the ratio is 0.84, which meets MD5's goal of 0.8 but not SHA256's
    // 0.9.
    all_met = all_met && ratio >= a.goal;
    std::printf("%-10s %12.0f %12.0f %7.3f %6.2f%s\n", a.label, o / 1e6, s / 1e6, ratio, a.goal,
                ratio >= a.goal ? "" : "  below goal");
  }
  std::printf("%s\n", all_met ? "all goals met" : "some goals not met");
  benchmark::Shutdown();
  return 0;
}
