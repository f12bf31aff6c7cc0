// Modular exponentiation with secret-sized exponents (as long as the
// modulus) at the RSA-CRT half sizes and full sizes, against OpenSSL's
// BN_mod_exp on the same numbers in the same run. The summary gives
// OpenSSL's time over ovk's for each size: 1.0 is parity, the goal is at
// least 0.5.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"

namespace {

using namespace ovk;

struct operands {
  BIGNUM *base, *exp, *mod;
  mpi_ptr b, e, m, e_secret;
};

mpi_ptr from_bn(const BIGNUM* x, bool secure) {
  std::vector<unsigned char> buf(static_cast<size_t>(BN_num_bytes(x)));
  BN_bn2bin(x, buf.data());
  mpi_ptr a(secure ? mpi_alloc_secure(0) : mpi_alloc(0));
  mpi_set_from_bytes(a.get(), buf.data(), static_cast<unsigned>(buf.size()), 0);
  mpi_normalize(a.get());
  return a;
}

operands make_operands(int bits) {
  operands o{BN_new(), BN_new(), BN_new(), nullptr, nullptr, nullptr, nullptr};
  BN_rand(o.mod, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  BN_rand(o.exp, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
  BN_rand_range(o.base, o.mod);
  o.b = from_bn(o.base, false);
  o.e = from_bn(o.exp, false);
  o.m = from_bn(o.mod, false);
  o.e_secret = from_bn(o.exp, true);
  return o;
}

std::map<int, operands>& all_operands() {
  static std::map<int, operands> ops;
  return ops;
}

void bench_ovk(benchmark::State& state, int bits, bool secure) {
  operands& o = all_operands().at(bits);
  mpi_ptr r(mpi_alloc(0));
  for (auto _ : state) {
    int rc = mpi_pow_mod(r.get(), o.b.get(), secure ? o.e_secret.get() : o.e.get(), o.m.get());
    benchmark::DoNotOptimize(rc);
  }
}

void bench_openssl(benchmark::State& state, int bits) {
  operands& o = all_operands().at(bits);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* r = BN_new();
  for (auto _ : state) benchmark::DoNotOptimize(BN_mod_exp(r, o.base, o.exp, o.mod, ctx));
  BN_free(r);
  BN_CTX_free(ctx);
}

// Collects each benchmark's time per iteration for the summary: the median
// when repetitions are asked for, else the single run.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") times[name] = run.GetAdjustedRealTime();
      } else if (!medians.count(name)) {
        times[name] = run.GetAdjustedRealTime();
      }
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") medians.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  secmem_init(32768);
  const int sizes[] = {1024, 1536, 2048, 4096};
  for (int bits : sizes) {
    all_operands().emplace(bits, make_operands(bits));
    // Both results must agree before anything is timed.
    operands& o = all_operands().at(bits);
    mpi_ptr r(mpi_alloc(0));
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* want = BN_new();
    BN_mod_exp(want, o.base, o.exp, o.mod, ctx);
    if (mpi_pow_mod(r.get(), o.b.get(), o.e.get(), o.m.get()) != 0 ||
        mpi_cmp(r.get(), from_bn(want, false).get()) != 0) {
      std::fprintf(stderr, "mpi_pow_mod disagrees with BN_mod_exp at %d bits\n", bits);
      return 1;
    }
    BN_free(want);
    BN_CTX_free(ctx);
    std::string n = std::to_string(bits);
    benchmark::RegisterBenchmark(("ovk/" + n).c_str(), bench_ovk, bits, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ovk-secret-exp/" + n).c_str(), bench_ovk, bits, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("openssl/" + n).c_str(), bench_openssl, bits)
        ->Unit(benchmark::kMicrosecond);
  }
  // The machine may be busy with other work: by default every benchmark runs
  // five times in random order, so that a change of load hits ovk and
  // OpenSSL alike, and the summary takes the medians. Flags given on the
  // command line come later and win.
  ratio_reporter reporter;
  ovk::bench::run_interleaved(
      argc, argv, &reporter,
      {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"});

  std::printf("\nmpi_pow_mod vs BN_mod_exp, full-size exponent (OpenSSL time / ovk time, goal >= 0.5)\n");
  for (int bits : sizes) {
    std::string n = std::to_string(bits);
    auto& t = reporter.times;
    if (!t.count("ovk/" + n) || !t.count("openssl/" + n)) continue;
    std::printf("%5d bits: ovk %9.1f us, secret exponent %9.1f us, OpenSSL %9.1f us, ratio %.2f (secret %.2f)\n",
                bits, t["ovk/" + n], t["ovk-secret-exp/" + n], t["openssl/" + n],
                t["openssl/" + n] / t["ovk/" + n], t["openssl/" + n] / t["ovk-secret-exp/" + n]);
  }
  for (auto& [bits, o] : all_operands()) {
    BN_free(o.base);
    BN_free(o.exp);
    BN_free(o.mod);
  }
  benchmark::Shutdown();
  return 0;
}
