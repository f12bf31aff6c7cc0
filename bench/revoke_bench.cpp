// A revocation certificate for the RSA-3072 fixture key sq-carol kept in a
// ring of 10,000 other keys: `ovk --gen-revoke` with its answers from the
// command descriptor, next to `sq revoke certificate` on the same key in
// the same run, median of 20 each (goal: at most sq's time). Then the key
// is deleted from that ring by fingerprint in batch mode; the bytes the run
// writes are at most one copy of the ring (the goal: one copy).
//
// Run: build/bench/revoke_bench (needs sq). The 10,000 keys come from the
// test key maker, cached under the build directory.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_keys.h"
#include "bench/child_process.h"
#include "runtime/secmem.h"

namespace {

using ovk::bench::measured;
using ovk::bench::run_program;

constexpr const char* CAROL = "5966E58B87510E82A2C1DEF33EDAB2FF64016B65";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  ovk::secmem_init(32768);  // the key maker keeps its secret numbers there
  std::string keys = ovk::bench::bench_keys_file(10000);
  std::string dir = ovk::bench::bench_keys_dir() + "/revoke-home";
  (void)run_program({"rm", "-rf", dir}, nullptr);
  (void)run_program({"mkdir", "-m", "700", dir}, nullptr);
  std::string data = OVK_TEST_DATA_DIR "/interop/";
  // A key ring is its blocks one after the other: the key file serves.
  int failed = run_program({"cp", keys, dir + "/pubring.ovk"}, nullptr).status;
  failed |= run_program({OVK_BIN, "--batch", "--import", data + "sq-carol.key"}, dir.c_str()).status;
  if (failed) {
    std::fprintf(stderr, "setting up the ring failed\n");
    return 1;
  }
  std::vector<double> o, s;
  int status = 0;
  for (int i = 0; i < 20; i++) {
    const std::string answers = "y\n\n\ny\n";
    measured t = run_program({OVK_BIN, "--no-tty", "--command-fd", "0", "--yes", "-o",
                              "/dev/null", "--gen-revoke", CAROL},
                             dir.c_str(), &answers);
    status |= t.status;
    o.push_back(t.seconds);
    measured q = run_program({"sq", "revoke", "certificate", "--certificate",
                              data + "sq-carol.key", "compromised", "bench"},
                             nullptr);
    status |= q.status;
    s.push_back(q.seconds);
  }
  double om = median(o), sm = median(s);
  std::printf("gen-revoke in a 10,001-key ring  ovk %.4f s  sq %.4f s  ovk / sq = %.2f "
              "(goal at most 1.00)%s\n",
              om, sm, sm > 0 ? om / sm : 0.0, status ? "  (a run failed)" : "");

  long long ring = static_cast<long long>(ovk::bench::file_size(dir + "/pubring.ovk"));
  measured d =
      run_program({OVK_BIN, "--batch", "--delete-secret-and-public-keys", CAROL}, dir.c_str());
  std::printf("delete from the ring: %.3f s, %lld bytes written, ring %lld bytes "
              "(%.2f copies; goal at most 1)%s\n",
              d.seconds, d.written, ring, ring ? static_cast<double>(d.written) / ring : 0.0,
              d.status ? "  (failed)" : "");
  (void)run_program({"rm", "-rf", dir}, nullptr);
  return status || d.status ? 1 : 0;
}
