// Looking up every key of a trust database of 50,000 keys twice, as a
// validation pass does. A lookup walks its slot's list, about a hundred
// records here; the first pass still reads each record of the file only
// once and the second reads nothing (the counters give file reads per
// lookup).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "openpgp/tdbio.h"
#include "runtime/errors.h"
#include "runtime/memory.h"

namespace {

using namespace ovk;

constexpr int KEYS = 50000;

std::vector<std::string> fingerprints() {
  std::vector<std::string> f;
  uint32_t x = 2463534242u;
  for (int i = 0; i < KEYS; i++) {
    std::string fpr(20, '\0');
    for (char& c : fpr) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    f.push_back(fpr);
  }
  return f;
}

std::string home;

// A database of KEYS trust records in a new temporary home.
const std::vector<std::string>& database() {
  static std::vector<std::string> fprs = [] {
    char templ[] = "/tmp/ovk-tdbio-bench-XXXXXX";
    if (!mkdtemp(templ)) abort();
    home = templ;
    opt.homedir = xstrdup(templ);
    opt.quiet = 1;
    std::vector<std::string> f = fingerprints();
    if (tdbio_select_database(nullptr, 1)) abort();
    for (const std::string& fpr : f) {
      tdb_record t{};
      t.rectype = TDB_REC_TRUST;
      t.recnum = tdbio_alloc_recnum();
      memcpy(t.r.trust.fingerprint, fpr.data(), 20);
      if (tdbio_write_record(&t)) abort();
    }
    if (tdbio_flush_cache()) abort();
    return f;
  }();
  return fprs;
}

void BM_LookupEveryKeyTwice(benchmark::State& state) {
  const std::vector<std::string>& fprs = database();
  unsigned long first = 0, second = 0;
  for (auto _ : state) {
    tdbio_test_reset();
    if (tdbio_select_database(nullptr, 0)) abort();
    for (int pass = 0; pass < 2; pass++) {
      for (const std::string& fpr : fprs) {
        tdb_record rec;
        if (tdbio_find_trust_by_fpr(reinterpret_cast<const unsigned char*>(fpr.data()), &rec))
          abort();
      }
      (pass ? second : first) = tdbio_test_file_reads() - (pass ? first : 0);
    }
  }
  state.counters["reads_per_lookup_first_pass"] = double(first) / KEYS;
  state.counters["reads_per_lookup_second_pass"] = double(second) / KEYS;
}
BENCHMARK(BM_LookupEveryKeyTwice)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tdbio_test_reset();
  if (!home.empty()) {
    unlink((home + "/trustdb.ovk").c_str());
    unlink((home + "/trustdb.ovk.lock").c_str());
    rmdir(home.c_str());
  }
  return 0;
}
