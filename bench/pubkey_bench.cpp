// Public-key speed against OpenSSL's libcrypto in the same run, on the same
// keys: the RSA secret operation (CRT) and public operation at 2048 and 4096
// bits, DSA-2048 signing and verification; then key generation (RSA
// 2048/3072/4096 against OpenSSL's RSA key generation, DSA 2048 and
// Elgamal 2048 on their own) over several runs, reported as medians. The
// summary gives the ratios with their goals: RSA operations at least half
// OpenSSL's speed, RSA key generation at most twice OpenSSL's median time.
// Last, the secure pool's high-water marks of the key-generation runs of
// one program (a key and its subkey in one 32768-byte pool).
#include <benchmark/benchmark.h>
#include <openssl/dsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "crypto/dsa.h"
#include "crypto/elgamal.h"
#include "crypto/mpi/mpi-internal.h"
#include "crypto/primegen.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "runtime/secmem.h"
#include "tests/support/openssl_pubkey.h"

namespace {

using namespace ovk;
using test::pkey_ctx_ptr;
using test::pkey_ptr;
using test::rsa_raw_op;

// The program's pool; every key generation gets a fresh one, as a run of
// the program does.
constexpr size_t POOL_SIZE = 32768;

// Whatever still sits in the old pool must be released before this runs, because the pool is
// replaced as a whole.
void fresh_pool() {
  secmem_test_reset();
  secmem_init(POOL_SIZE);
}

void no_progress(void*, int) {}

// Frees the first n slots and nulls them, so an array such as `out` in main can be filled again
// without keeping a stale pointer.
void free_mpis(mpi** a, size_t n) {
  for (size_t i = 0; i < n; i++) {
    mpi_free(a[i]);
    a[i] = nullptr;
  }
}

// A random value of len bytes below any modulus of that length.
std::vector<unsigned char> random_value(size_t len) {
  // The first byte stays zero, which keeps the value below the modulus: with len 256 it is under
  // 2^2040, while a 2048-bit modulus is at least 2^2047. len must be at least 1, or len - 1 would
  // wrap around.
  std::vector<unsigned char> v(len, 0);
  random_fill_buffer(v.data() + 1, len - 1, RANDOM_LEVEL_WEAK);
  return v;
}

// The caller owns the result and releases it with mpi_free().
mpi* mpi_of(const std::vector<unsigned char>& b) {
  mpi* a = mpi_alloc(0);
  mpi_set_from_bytes(a, b.data(), static_cast<unsigned>(b.size()), 0);
  return a;
}

// ---- the keys, shared by ovk and OpenSSL ----

struct rsa_keys {
  pkey_ptr openssl;
  // One slot more than free_keys() releases: six of seven here, five of six for DSA.
  mpi* ovk[7] = {};
  // Length of the modulus, 256 for a 2048-bit key; it sets the operand and buffer sizes in the RSA
  // benchmarks.
  size_t bytes = 0;
};
struct dsa_keys {
  pkey_ptr openssl;
  mpi* ovk[6] = {};
};

// A std::map keeps its elements in place when others are added, so the references rsa_key() hands
// out stay valid.
std::map<int, rsa_keys> rsa_keys_by_size;
dsa_keys the_dsa_key;

// Makes the key on the first call and returns the same one afterwards. OpenSSL generates it and
// its numbers are then copied into the ovk form, so both sides compute with one key. A set
// `openssl` pointer is the only sign that the key exists: after free_keys() this would return an
// entry whose ovk slots are null, so no RSA benchmark may run after that.
rsa_keys& rsa_key(int bits) {
  rsa_keys& k = rsa_keys_by_size[bits];
  if (!k.openssl) {
    k.openssl.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!test::ovk_rsa(k.openssl.get(), k.ovk)) std::abort();
    k.bytes = static_cast<size_t>(EVP_PKEY_get_size(k.openssl.get()));
  }
  return k;
}

// Works the other way round from rsa_key(): ovk generates the key (2048-bit p, 256-bit q) and the
// OpenSSL key is built from its numbers. The factors come back as a null-terminated array that the
// caller owns, so each entry is freed and then the array itself.
dsa_keys& dsa_key() {
  dsa_keys& k = the_dsa_key;
  if (!k.openssl) {
    mpi** factors = nullptr;
    if (dsa2_generate(PUBKEY_ALGO_DSA, 2048, 256, k.ovk, &factors)) std::abort();
    for (mpi** f = factors; *f; f++) mpi_free(*f);
    xfree(factors);
    k.openssl = test::openssl_dsa(k.ovk);
  }
  return k;
}

// The ovk halves live in the secure pool that key generation renews.
void free_keys() {
  for (auto& [bits, k] : rsa_keys_by_size) free_mpis(k.ovk, 6);
  free_mpis(the_dsa_key.ovk, 5);
}

// ---- the operations ----

void bm_ovk_rsa(benchmark::State& state, int bits, bool secret) {
  rsa_keys& k = rsa_key(bits);
  // pubkey_decrypt() takes an array of input numbers, pubkey_encrypt() a single one. RSA needs one
  // input, so the second slot stays null. The operand is made once, outside the timed loop.
  mpi* data[2] = {mpi_of(random_value(k.bytes)), nullptr};
  for (auto _ : state) {
    // Each iteration gets a new result and frees it, so ovk's time includes that allocation.
    mpi* out = nullptr;
    int rc = secret ? pubkey_decrypt(PUBKEY_ALGO_RSA, &out, data, k.ovk)
                    : pubkey_encrypt(PUBKEY_ALGO_RSA, &out, data[0], k.ovk);
    if (rc) state.SkipWithError("ovk RSA operation failed");
    mpi_free(out);
  }
  mpi_free(data[0]);
}

void bm_openssl_rsa(benchmark::State& state, int bits, bool secret) {
  rsa_keys& k = rsa_key(bits);
  rsa_raw_op op = secret ? rsa_raw_op::decrypt : rsa_raw_op::encrypt;
  // The context and both buffers are made before the loop, so only the operation is timed. The
  // input is a fresh random value, not the one ovk used; the two sides share the key and the
  // operand length.
  pkey_ctx_ptr ctx = test::rsa_raw_context(k.openssl.get(), op);
  std::vector<unsigned char> in = random_value(k.bytes), out(k.bytes);
  for (auto _ : state)
    if (test::rsa_raw(ctx.get(), op, in.data(), in.size(), out.data(), out.size()) < 0)
      state.SkipWithError("OpenSSL RSA operation failed");
}

void bm_ovk_dsa(benchmark::State& state, bool sign) {
  dsa_keys& k = dsa_key();
  // 32 bytes match the 256-bit q, and the zero top byte keeps the value under 2^248, below q.
  mpi* hash = mpi_of(random_value(32));
  mpi* sig[3] = {};
  // This signature is what the verify benchmark checks in every iteration, so it has to exist
  // before the loop.
  if (pubkey_sign(PUBKEY_ALGO_DSA, sig, hash, k.ovk)) state.SkipWithError("ovk DSA failed");
  for (auto _ : state) {
    if (sign) {
      mpi* fresh[3] = {};
      if (pubkey_sign(PUBKEY_ALGO_DSA, fresh, hash, k.ovk)) state.SkipWithError("ovk DSA failed");
      free_mpis(fresh, 2);
    } else if (pubkey_verify(PUBKEY_ALGO_DSA, hash, sig, k.ovk)) {
      state.SkipWithError("ovk DSA verification failed");
    }
  }
  free_mpis(sig, 2);
  mpi_free(hash);
}

void bm_openssl_dsa(benchmark::State& state, bool sign) {
  dsa_keys& k = dsa_key();
  std::vector<unsigned char> hash = random_value(32), sig(256);
  // An EVP_PKEY_CTX is initialised for one operation at a time, hence one context for signing and
  // one for verifying.
  pkey_ctx_ptr sctx(EVP_PKEY_CTX_new(k.openssl.get(), nullptr));
  pkey_ctx_ptr vctx(EVP_PKEY_CTX_new(k.openssl.get(), nullptr));
  EVP_PKEY_sign_init(sctx.get());
  EVP_PKEY_verify_init(vctx.get());
  // Goes in as the capacity of 256 and comes back as the real length of the encoded signature,
  // which is what EVP_PKEY_verify() must be given.
  size_t siglen = sig.size();
  EVP_PKEY_sign(sctx.get(), sig.data(), &siglen, hash.data(), hash.size());
  for (auto _ : state) {
    if (sign) {
      // EVP_PKEY_sign() overwrites the length, so it starts again from the full capacity in each
      // iteration.
      size_t len = sig.size();
      std::vector<unsigned char> fresh(len);
      if (EVP_PKEY_sign(sctx.get(), fresh.data(), &len, hash.data(), hash.size()) != 1)
        state.SkipWithError("OpenSSL DSA failed");
    } else if (EVP_PKEY_verify(vctx.get(), sig.data(), siglen, hash.data(), hash.size()) != 1) {
      state.SkipWithError("OpenSSL DSA verification failed");
    }
  }
}

// Keeps the best time per iteration of every benchmark while the console
// shows them.
class best_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> best;  // seconds
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With repetitions the library also reports aggregates such as the mean and median; only
      // real, error-free runs count here. The iteration check also keeps the division below from
      // dividing by zero.
      if (r.run_type != Run::RT_Iteration || r.error_occurred || !r.iterations) continue;
      // The accumulated time covers the whole run: 0.3 s over 1,000 iterations gives 300 us each.
      double t = r.real_accumulated_time / static_cast<double>(r.iterations);
      // function_name is the name as registered, without suffixes for minimum time or repeats, so
      // main can look it up by prefix and label.
      std::string name = r.run_name.function_name;
      if (!best.count(name) || t < best[name]) best[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// ---- key generation ----

double median_seconds(int runs, const std::function<void()>& once) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto start = std::chrono::steady_clock::now();
    once();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  // The middle element for an odd count, such as index 7 of 15; an even count would give the upper
  // of the two middle values. runs must be at least 1.
  return t[t.size() / 2];
}

// One ovk key generation in a fresh pool, through `generate`.
void ovk_keygen(const std::function<int(mpi**, mpi***)>& generate) {
  // The renewal of the pool and the frees below fall inside the time median_seconds() takes.
  // Everything is released before returning, so the next call can replace the pool.
  fresh_pool();
  mpi* key[7] = {};
  mpi** factors = nullptr;
  if (generate(key, &factors)) std::abort();
  for (mpi** f = factors; f && *f; f++) mpi_free(*f);
  xfree(factors);
  free_mpis(key, 6);
}

}  // namespace

int main(int argc, char** argv) {
  // The pool must be there before the first key is made, as the ovk keys live in it.
  fresh_pool();
  primegen_set_progress_handler(no_progress, nullptr);
  struct op_row {
    std::string label;
    std::function<void(benchmark::State&)> ovk, openssl;
    double goal;  // speed ratio at least; 0: none
  };
  std::vector<op_row> ops;
  for (int bits : {2048, 4096}) {
    std::string b = std::to_string(bits);
    // `bits` is captured by value because the lambdas run long after this loop has ended.
    ops.push_back({"RSA-" + b + " secret (CRT)",
                   [bits](benchmark::State& s) { bm_ovk_rsa(s, bits, true); },
                   [bits](benchmark::State& s) { bm_openssl_rsa(s, bits, true); }, 0.5});
    ops.push_back({"RSA-" + b + " public",
                   [bits](benchmark::State& s) { bm_ovk_rsa(s, bits, false); },
                   [bits](benchmark::State& s) { bm_openssl_rsa(s, bits, false); }, 0.5});
  }
  // A goal of 0 means the DSA rows are shown but cannot fail the run.
  ops.push_back({"DSA-2048 sign", [](benchmark::State& s) { bm_ovk_dsa(s, true); },
                 [](benchmark::State& s) { bm_openssl_dsa(s, true); }, 0});
  ops.push_back({"DSA-2048 verify", [](benchmark::State& s) { bm_ovk_dsa(s, false); },
                 [](benchmark::State& s) { bm_openssl_dsa(s, false); }, 0});
  // Make the keys before the clock runs.
  rsa_key(2048);
  rsa_key(4096);
  dsa_key();
  for (const auto& o : ops) {
    benchmark::RegisterBenchmark((std::string("ovk/") + o.label).c_str(), o.ovk)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3)
        ->Repetitions(3);
    benchmark::RegisterBenchmark((std::string("openssl/") + o.label).c_str(), o.openssl)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3)
        ->Repetitions(3);
  }
  // A run limited to some operations skips the key generation part.
  bool keygen = true;
  // Only the start of the argument is compared, so any filter value counts. The scan comes before
  // argc and argv are handed on, since the library's own flag parsing removes the flags it
  // recognises.
  for (int i = 1; i < argc; i++)
    if (std::string(argv[i]).rfind("--benchmark_filter", 0) == 0) keygen = false;
  best_reporter reporter;
  ovk::bench::run_interleaved(argc, argv, &reporter);

  bool all_met = true;
  std::printf("\n%-22s %12s %12s %7s %6s\n", "operation", "ovk us", "OpenSSL us", "speed",
              "goal");
  for (const auto& o : ops) {
    // A name that never ran yields 0 from the map, so operations left out by a filter are skipped
    // below and do not count against the goals.
    double a = reporter.best[std::string("ovk/") + o.label];
    double b = reporter.best[std::string("openssl/") + o.label];
    if (!a || !b) continue;
    // Speed is OpenSSL's time over ovk's, so higher is better: 480 us against 800 us gives 0.6,
    // which meets 0.5.
    double ratio = b / a;
    bool met = !o.goal || ratio >= o.goal;
    all_met = all_met && met;
    std::printf("%-22s %12.1f %12.1f %7.3f %6s%s\n", o.label.c_str(), a * 1e6, b * 1e6, ratio,
                o.goal ? ">=0.5" : "-", met ? "" : "  below goal");
  }

  std::printf("(ovk's Montgomery engine here: %s for 1024-bit moduli%s)\n",
              mont_best_engine(1024)->name,
              __builtin_cpu_supports("avx512ifma")
                  ? "; OpenSSL computes both halves of an RSA-2048 secret operation at once "
                    "in AVX-512 IFMA code on this CPU"
                  : "");
  // Has to follow the last operation benchmark and precede the first ovk_keygen(), which replaces
  // the pool these keys live in.
  free_keys();
  if (!keygen) {
    benchmark::Shutdown();
    return 0;
  }
  std::printf("\n%-22s %6s %12s %12s %7s %6s\n", "key generation", "runs", "ovk ms",
              "OpenSSL ms", "time", "goal");
  struct gen_row {
    const char* label;
    int runs;
    std::function<int(mpi**, mpi***)> ovk;
    int openssl_bits;  // 0: no reference
  };
  const gen_row gens[] = {
      {"RSA-2048", 15, [](mpi** k, mpi*** f) { return pubkey_generate(PUBKEY_ALGO_RSA, 2048, k, f); }, 2048},
      {"RSA-3072", 9, [](mpi** k, mpi*** f) { return pubkey_generate(PUBKEY_ALGO_RSA, 3072, k, f); }, 3072},
      {"RSA-4096", 7, [](mpi** k, mpi*** f) { return pubkey_generate(PUBKEY_ALGO_RSA, 4096, k, f); }, 4096},
      {"DSA-2048 (q 160)", 7, [](mpi** k, mpi*** f) { return pubkey_generate(PUBKEY_ALGO_DSA, 2048, k, f); },
       0},
      {"DSA-2048 (q 256)", 7, [](mpi** k, mpi*** f) { return dsa2_generate(PUBKEY_ALGO_DSA, 2048, 256, k, f); },
       0},
      {"ELG-2048", 7, [](mpi** k, mpi*** f) { return pubkey_generate(PUBKEY_ALGO_ELG_E, 2048, k, f); }, 0},
  };
  for (const auto& g : gens) {
    double a = median_seconds(g.runs, [&] { ovk_keygen(g.ovk); });
    if (!g.openssl_bits) {
      std::printf("%-22s %6d %12.0f %12s %7s %6s\n", g.label, g.runs, a * 1e3, "-", "-", "-");
      continue;
    }
    double b = median_seconds(g.runs, [&] {
      EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(g.openssl_bits));
      if (!k) std::abort();
      EVP_PKEY_free(k);
    });
    // Here the ratio is ovk's time over OpenSSL's, the reverse of the table above, so lower is
    // better: 300 ms against 200 ms gives 1.5, within 2.
    double ratio = a / b;
    all_met = all_met && ratio <= 2.0;
    std::printf("%-22s %6d %12.0f %12.0f %7.2f %6s%s\n", g.label, g.runs, a * 1e3, b * 1e3, ratio,
                "<=2", ratio <= 2.0 ? "" : "  above goal");
  }

  // The secure pool of one program run that makes a key and its subkey,
  // both kept while they are used: the high-water mark of the pool (which
  // reuses freed blocks whole), its peak in use, and the scratch stack's
  // peak.
  std::printf("\n%-26s %10s %10s %10s\n", "one pool of 32768 bytes", "high-water", "peak use",
              "scratch");
  struct pool_run {
    const char* label;
    std::vector<std::pair<int, unsigned>> keys;
  };
  const pool_run runs[] = {{"RSA-2048 + RSA-2048", {{PUBKEY_ALGO_RSA, 2048}, {PUBKEY_ALGO_RSA, 2048}}},
                           {"RSA-3072 + RSA-3072", {{PUBKEY_ALGO_RSA, 3072}, {PUBKEY_ALGO_RSA, 3072}}},
                           {"RSA-4096", {{PUBKEY_ALGO_RSA, 4096}}},
                           {"DSA-2048 + ELG-2048", {{PUBKEY_ALGO_DSA, 2048}, {PUBKEY_ALGO_ELG_E, 2048}}}};
  for (const pool_run& r : runs) {
    // A new pool for each row keeps one row's peaks out of the next.
    fresh_pool();
    std::vector<std::vector<mpi*>> keys;
    for (auto [algo, nbits] : r.keys) {
      keys.emplace_back(7, nullptr);
      mpi** factors = nullptr;
      int rc = algo == PUBKEY_ALGO_DSA
                   ? dsa2_generate(PUBKEY_ALGO_DSA, nbits, 224, keys.back().data(), &factors)
                   : pubkey_generate(algo, nbits, keys.back().data(), &factors);
      if (rc) std::abort();
      for (mpi** f = factors; f && *f; f++) mpi_free(*f);
      xfree(factors);
    }
    // Starts only when all keys of the row exist, so the peaks include using one key while the
    // other is still held.
    for (size_t k = 0; k < keys.size(); k++) {
      int algo = r.keys[k].first;
      // 24 bytes with a zero top byte stay under 2^184, below the 224-bit q and every modulus used
      // here.
      mpi* value = mpi_of(random_value(24));
      mpi* out[3] = {};
      // RSA keys go through both this branch and the next, DSA keys only sign, and Elgamal keys
      // only encrypt and decrypt.
      if (algo == PUBKEY_ALGO_DSA || algo == PUBKEY_ALGO_RSA) {
        if (pubkey_sign(algo, out, value, keys[k].data())) std::abort();
        free_mpis(out, 2);
      }
      if (algo != PUBKEY_ALGO_DSA) {
        mpi* plain = nullptr;
        if (pubkey_encrypt(algo, out, value, keys[k].data()) ||
            pubkey_decrypt(algo, &plain, out, keys[k].data()))
          std::abort();
        mpi_free(plain);
        // Two slots cover both cases: an RSA ciphertext is one number, an Elgamal one is two.
        free_mpis(out, 2);
      }
      mpi_free(value);
    }
    secmem_stats st = secmem_get_stats();
    std::printf("%-26s %10u %10u %10u\n", r.label, st.used, st.peak_bytes, st.scratch_peak);
    for (auto& key : keys) free_mpis(key.data(), 6);
  }
  // Only the RSA operations and RSA key generation can change this verdict; the pool figures are
  // informative, and the exit status is 0 either way.
  std::printf("%s\n", all_met ? "all goals met" : "some goals not met");
  benchmark::Shutdown();
  return 0;
}
