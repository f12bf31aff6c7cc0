// The key database over a ring of 10,000 keys (made at start from the
// peers' certificates, each copy with its own creation times), after one
// full scan: a key-ID lookup that misses and one that hits, a user-ID
// substring search, and inserting 100 keys one by one. The summary prints
// the time per operation, the bytes written per insert against the ring's
// size, whether a miss was answered without opening the ring and whether a
// hit went straight to its block instead of reading the ring from its start.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "openpgp/kbnode.h"
#include "openpgp/keydb.h"
#include "openpgp/keyid.h"
#include "openpgp/keyring.h"
#include "openpgp/keydesc.h"
#include "runtime/secmem.h"
#include "tests/support/key_variants.h"

namespace {

using namespace ovk;

constexpr int kKeys = 10000;
constexpr int kInserts = 100;
const char* const kCerts[] = {"js-alice.cert", "js-bob.cert", "sq-carol.cert", "sq-dave.cert"};

std::string workdir, ring;
std::vector<std::string> certs;
uint32_t hit_keyid[2];
std::map<std::string, double> per_op;  // seconds
// Filled by BM_Insert; insert_bytes stays 0 when that benchmark is filtered out.
double insert_bytes = 0, ring_bytes_before = 0;
// Both flags start at the failing value, so a lookup benchmark that did not run cannot pass as a
// success.
bool miss_opened_ring = true;
bool hit_scanned_ring = true;

// Ends the process, so callers carry on without handling the failed case.
void fail(const char* what) {
  std::fprintf(stderr, "keydb_bench: %s\n", what);
  std::exit(1);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(("cannot read " + path).c_str());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

off_t file_size(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) ? 0 : st.st_size;
}

// The remainder picks the certificate and the quotient its variant number: with four certificates,
// i = 5 gives the second one in variant 1. Needs certs to be loaded.
kbnode_ptr variant(int i, uint32_t extra = 0) {
  kbnode_ptr kb(test::key_variant(certs[i % certs.size()],
                                  static_cast<uint32_t>(i / certs.size()) + extra));
  if (!kb) fail("a fixture certificate does not parse");
  return kb;
}

// The order matters: certificates before variants, the complete ring file before its registration,
// and the scan last, so that the benchmarks start with the key-ID table filled.
void setup() {
  secmem_init(32768);
  char tmpl[] = "/tmp/ovk-keydb-bench-XXXXXX";
  if (!mkdtemp(tmpl)) fail("cannot make a temporary directory");
  workdir = tmpl;
  ring = workdir + "/pubring.ovk";
  for (const char* c : kCerts) certs.push_back(slurp(std::string(OVK_TEST_DATA_DIR) + "/interop/" + c));
  std::string all;
  for (int i = 0; i < kKeys; i++) {
    kbnode_ptr kb = variant(i);
    all += test::ring_bytes(kb.get());
    // Key 5,000 lies half way, so finding it from the start of the ring would mean passing 5,000
    // other blocks.
    if (i == kKeys / 2) keyid_from_public_key(kb->pkt->pkt.public_key, hit_keyid);
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is registered.
  std::ofstream(ring, std::ios::binary) << all;
  if (keydb_register_resource(ring.c_str(), KEYDB_ADD_PRIMARY, 0)) fail("cannot register");
  // The first scan, which fills the key-ID table.
  auto t0 = std::chrono::steady_clock::now();
  keydb_handle_ptr hd(keydb_handle_new(0));
  while (!keydb_search_next(hd.get())) {
  }
  per_op["first scan of the ring (fills the key-ID table)"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename F>
void timed(benchmark::State& state, const char* label, F&& body) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(t);
    total += t;
  }
  per_op[label] = total / static_cast<double>(state.iterations());
}

void BM_KeyidMiss(benchmark::State& state) {
  timed(state, "key-ID lookup, miss", [] {
    // A new handle for each lookup, so that an open stream seen below comes from this search and
    // not from an earlier one.
    keydb_handle_ptr hd(keydb_handle_new(0));
    const uint32_t absent[2] = {0x01020304, 0x05060708};
    // Only -1 means not found; any other result, an error included, stops the run.
    if (keydb_search_long_keyid(hd.get(), absent) != -1) fail("an absent key was found");
    miss_opened_ring = hd->active[0].kr->current.stream != nullptr;
  });
}

void BM_KeyidHit(benchmark::State& state) {
  timed(state, "key-ID lookup, hit after the first scan (key 5,000)", [] {
    keydb_handle_ptr hd(keydb_handle_new(0));
    if (keydb_search_long_keyid(hd.get(), hit_keyid)) fail("a present key was not found");
    // Read before the block is fetched, so the flag tells how the search itself got there.
    hit_scanned_ring = !hd->active[0].kr->current.jumped;
    // The caller owns the block it gets and has to release it.
    key_node* kb = nullptr;
    if (keydb_get_keyblock(hd.get(), &kb)) fail("cannot read the found block");
    key_node_release(kb);
  });
}

void BM_UidSubstring(benchmark::State& state) {
  timed(state, "user-ID substring search (whole ring)", [] {
    keydb_handle_ptr hd(keydb_handle_new(0));
    key_search_desc d{};
    d.mode = DESC_MODE_SUBSTRING;
    // The text matches no user ID, so the search cannot stop early and has to go through the whole
    // ring.
    d.name = "nobody@nowhere.example";
    if (keydb_search2(hd.get(), &d, 1, nullptr) != -1) fail("the substring was found");
  });
}

void BM_Insert(benchmark::State& state) {
  int n = 0;
  double bytes = 0;
  ring_bytes_before = static_cast<double>(file_size(ring));
  timed(state, "insert one key", [&] {
    // Extra 1,000,000 keeps the new keys apart from those in the ring: 100 inserts use variants
    // 1,000,000 to 1,000,024 of each certificate, the ring 0 to 2,499. Making the variant is part
    // of the measured time.
    kbnode_ptr kb = variant(n++, 1000000);
    keydb_handle_ptr hd(keydb_handle_new(0));
    // The handle needs a writable place first; the store is tried only when that succeeds.
    if (keydb_locate_writable(hd.get()) || keydb_store_new_keyblock(hd.get(), kb.get()))
      fail("cannot insert");
    // The whole new ring went through the temporary file.
    bytes += static_cast<double>(file_size(ring));
  });
  // An average of file sizes, not a count of writes. As the ring grows from 10,000 to 10,100 keys,
  // the printed ratio comes out near 1.005.
  insert_bytes = bytes / static_cast<double>(state.iterations());
}

BENCHMARK(BM_KeyidMiss)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyidHit)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UidSubstring)->UseManualTime()->Unit(benchmark::kMillisecond);
// Registered last so that the lookups see the ring as scanned, and with a fixed count because
// every insert changes the ring for the next.
BENCHMARK(BM_Insert)->UseManualTime()->Iterations(kInserts)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setup();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nring of %d keys, %.0f bytes\n", kKeys, ring_bytes_before);
  // The map sorts by label, so the lines do not follow the order of the runs.
  for (auto& [label, t] : per_op) std::printf("%-52s %12.3f ms per operation\n", label.c_str(), t * 1e3);
  if (insert_bytes > 0)
    std::printf("bytes written per insert: %.0f (%.3f times the ring)\n", insert_bytes,
                insert_bytes / ring_bytes_before);
  std::printf("key-ID miss after the first scan opened the ring: %s\n",
              miss_opened_ring ? "yes (FAIL)" : "no");
  std::printf("key-ID hit after the first scan read the ring from its start: %s\n",
              hit_scanned_ring ? "yes (FAIL)" : "no");
  std::filesystem::remove_all(workdir);
  // Only the two flags decide the status; times and byte counts are for reading.
  return miss_opened_ring || hit_scanned_ring ? 1 : 0;
}
