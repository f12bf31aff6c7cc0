// Import and export of many keys: new keys into an empty ring and the
// same keys again into a ring that holds them (which must write nothing),
// at 1,000 and 10,000 keys (or the counts of --keys=N,...), with the time
// and the ring bytes written per key; the export of the whole ring; and
// sq's keyring merge and join of the same file next to them. The keys (one
// RSA key, user ID and self-signature each, from the test key maker) are
// made once and cached under the build directory.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "keymgmt/export.h"
#include "keymgmt/import.h"
#include "openpgp/getkey.h"
#include "openpgp/keydb.h"
#include "openpgp/trustdb.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "bench/bench_keys.h"
#include "tests/support/key_maker.h"

namespace {

using namespace ovk;

std::string dir() { return bench::bench_keys_dir(); }

size_t file_size(const std::string& name) { return bench::file_size(name); }

std::string keys_file(int n) { return bench::bench_keys_file(n); }

// A home with empty rings, or with `ring` copied in as the public ring.
struct home {
  std::string path;
  explicit home(const std::string& ring_from = "") {
    path = dir() + "/home";
    (void)std::system(("rm -rf '" + path + "' && mkdir -p '" + path + "'").c_str());
    if (!ring_from.empty())
      (void)std::system(("cp '" + ring_from + "' '" + path + "/pubring.ovk'").c_str());
    keydb_test_reset();
    getkey_test_reset();
    trustdb_test_reset();
    xfree(opt.homedir);
    opt.homedir = xstrdup(path.c_str());
    if (keydb_register_resource((path + "/pubring.ovk").c_str(),
                                KEYDB_ADD_PRIMARY | KEYDB_ADD_FORCE_CREATE, 0) ||
        keydb_register_resource((path + "/secring.ovk").c_str(),
                                KEYDB_ADD_PRIMARY | KEYDB_ADD_FORCE_CREATE, 1) ||
        trustdb_set_open_params(1, nullptr))
      std::abort();
  }
  std::string ring() const { return path + "/pubring.ovk"; }
};

void setup_once() {
  static bool done = [] {
    secmem_init(32768);
    opt.quiet = 1;
    opt.batch = 1;
    return true;
  }();
  (void)done;
}

int run_import(const std::string& file) {
  const char* names[] = {file.c_str()};
  test::fd_capture quiet(2);
  return import_key_files(names, 1, nullptr, 0x0C);
}

// A ring holding the n keys: a key ring is the blocks one after the other,
// so the key file itself serves (without the signature cache's trust
// packets, which a read does not need).
std::string full_ring(int n) { return keys_file(n); }

// Bytes this process has handed to write() so far.
uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

void BM_ImportNew(benchmark::State& state) {
  setup_once();
  int n = static_cast<int>(state.range(0));
  std::string file = keys_file(n);
  uint64_t written = 0;
  size_t ring = 0;
  for (auto _ : state) {
    state.PauseTiming();
    home h;
    uint64_t start = bytes_written();
    state.ResumeTiming();
    if (run_import(file)) state.SkipWithError("import failed");
    state.PauseTiming();
    written = bytes_written() - start;
    ring = file_size(h.ring());
    state.ResumeTiming();
  }
  state.counters["s/key"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["written/key"] = static_cast<double>(written) / n;
  state.counters["ring/key"] = static_cast<double>(ring) / n;
}

void BM_Reimport(benchmark::State& state) {
  setup_once();
  int n = static_cast<int>(state.range(0));
  std::string file = keys_file(n);
  std::string ring = full_ring(n);
  uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    home h(ring);
    uint64_t start = bytes_written();
    state.ResumeTiming();
    if (run_import(file)) state.SkipWithError("import failed");
    state.PauseTiming();
    written = bytes_written() - start;
    state.ResumeTiming();
  }
  state.counters["s/key"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["written/key"] = static_cast<double>(written) / n;
}

void BM_ExportAll(benchmark::State& state) {
  setup_once();
  int n = static_cast<int>(state.range(0));
  std::string ring = full_ring(n);
  home h(ring);
  std::string out = h.path + "/exported";
  opt.outfile = xstrdup(out.c_str());
  for (auto _ : state) {
    std::remove(out.c_str());
    test::fd_capture quiet(2);
    if (export_public_keys(nullptr, 0x02)) state.SkipWithError("export failed");
  }
  xfree(opt.outfile);
  opt.outfile = nullptr;
  state.counters["s/key"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["bytes/key"] = static_cast<double>(file_size(out)) / n;
}

// sq over the same file: merge of it with itself (every key already
// present), and join into a new keyring; the process start is included.
void BM_Sq(benchmark::State& state, const char* what) {
  int n = static_cast<int>(state.range(0));
  std::string file = keys_file(n);
  std::string out = dir() + "/sq-out.pgp";
  std::string cmd = std::string("sq keyring ") + what + " --output '" + out + "' '" + file + "'" +
                    (std::string(what) == "merge" ? " '" + file + "'" : "") + " 2>/dev/null";
  if (std::system("command -v sq >/dev/null 2>&1")) {
    state.SkipWithError("sq is not installed (Debian package sq)");
    return;
  }
  for (auto _ : state) {
    std::remove(out.c_str());
    if (std::system(cmd.c_str())) state.SkipWithError("sq failed");
  }
  state.counters["s/key"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

// The key counts come from "--keys=N[,N...]" (default 1000,10000); the
// other arguments are the benchmark library's.
std::vector<int> key_counts(int* argc, char** argv) {
  std::vector<int> counts;
  int out = 1;
  for (int i = 1; i < *argc; i++) {
    const char* a = argv[i];
    if (std::strncmp(a, "--keys=", 7)) {
      argv[out++] = argv[i];
      continue;
    }
    for (const char* p = a + 7; *p;) {
      char* end = nullptr;
      long n = std::strtol(p, &end, 10);
      if (end == p || n <= 0 || n > 1000000) {
        std::fprintf(stderr, "import_bench: bad key count in %s\n", a);
        std::exit(2);
      }
      counts.push_back(static_cast<int>(n));
      p = *end == ',' ? end + 1 : end;
    }
  }
  *argc = out;
  argv[out] = nullptr;
  if (counts.empty()) counts = {1000, 10000};
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = key_counts(&argc, argv);
  std::vector<benchmark::internal::Benchmark*> all = {
      benchmark::RegisterBenchmark("BM_ImportNew", BM_ImportNew),
      benchmark::RegisterBenchmark("BM_Reimport", BM_Reimport),
      benchmark::RegisterBenchmark("BM_ExportAll", BM_ExportAll),
      benchmark::RegisterBenchmark("BM_Sq/merge", BM_Sq, "merge"),
      benchmark::RegisterBenchmark("BM_Sq/join", BM_Sq, "join"),
  };
  for (auto* b : all) {
    for (int n : counts) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
