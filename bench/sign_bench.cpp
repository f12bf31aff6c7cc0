// Signing a file with an RSA-3072 key: 64 MiB and 256 MiB of data, a
// signed message with the data inside (binary, uncompressed, as sq writes
// it) and a detached signature. Rows per size and kind: the ovk program
// itself (build/ovk with the fixture key sq-carol.key imported into a
// scratch home, output to /dev/null) and `sq sign` with the same key over
// the same file, in the same run. Each signing runs in a child process, so
// that its peak resident size is its own; the program prints the best of
// two runs' wall time and the peak resident size of each, and ovk's time
// as a share of sq's. The goal is ovk within 0.5 of sq's time and a peak
// resident size that does not grow with the data.
//
// Run: build/bench/sign_bench (needs sq; makes its files under $TMPDIR).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/child_process.h"

namespace {

using ovk::bench::measured;

// The better of two runs; the first also warms the page cache.
measured best_of_two(const std::vector<std::string>& argv, const char* home) {
  measured a = ovk::bench::run_program(argv, home);
  measured b = ovk::bench::run_program(argv, home);
  return b.status == 0 && b.seconds < a.seconds ? b : a;
}

}  // namespace

int main() {
  std::string dir, home;
  if (!ovk::bench::make_scratch_home("ovk-sign-bench", &dir, &home)) return 1;
  const std::string key = std::string(OVK_TEST_DATA_DIR) + "/interop/sq-carol.key";
  if (ovk::bench::run_program({OVK_BIN, "--batch", "--import", key}, home.c_str()).status) {
    std::fprintf(stderr, "importing %s failed\n", key.c_str());
    return 1;
  }
  std::printf("%-9s %-9s %-5s %10s %12s\n", "size", "kind", "tool", "seconds", "peak RSS KiB");
  int failed = 0;
  for (size_t mib : {64u, 256u}) {
    std::string data = dir + "/data.bin";
    if (!ovk::bench::write_pattern(data, mib)) {
      std::fprintf(stderr, "cannot write %s\n", data.c_str());
      return 1;
    }
    struct kind {
      const char* name;
      std::vector<std::string> ovk, sq;
    } kinds[] = {
        {"inline",
         {OVK_BIN, "--batch", "--yes", "-u", "carol", "-z", "0", "-s", "-o", "/dev/null", data},
         {"sq", "--force", "sign", "--binary", "--signer-key", key, "--output", "/dev/null",
          data}},
        {"detached",
         {OVK_BIN, "--batch", "--yes", "-u", "carol", "-b", "-o", "/dev/null", data},
         {"sq", "--force", "sign", "--detached", "--binary", "--signer-key", key, "--output",
          "/dev/null", data}},
    };
    for (const auto& k : kinds) {
      measured o = best_of_two(k.ovk, home.c_str());
      measured s = best_of_two(k.sq, nullptr);
      auto row = [&](const char* tool, const measured& m) {
        std::printf("%-4zu MiB  %-9s %-5s %10.3f %12ld%s\n", mib, k.name, tool, m.seconds,
                    m.peak_kib, m.status ? "  (failed)" : "");
      };
      row("ovk", o);
      row("sq", s);
      std::printf("%-4zu MiB  %-9s ovk / sq = %.2f (goal at most 0.50)\n", mib, k.name,
                  s.seconds > 0 ? o.seconds / s.seconds : 0.0);
      failed |= o.status | s.status;
    }
    unlink(data.c_str());
  }
  for (const char* f : {"/pubring.ovk", "/secring.ovk", "/pubring.ovk.lock", "/secring.ovk.lock",
                        "/trustdb.ovk", "/trustdb.ovk.lock", "/pubring.bak", "/secring.bak",
                        "/random_seed"})
    unlink((home + f).c_str());
  rmdir(home.c_str());
  rmdir(dir.c_str());
  return failed ? 1 : 0;
}
