// Refreshing 1,000 stored keys from a keyserver that returns them
// unchanged: `ovk --refresh-keys` run from a copy of the program with the
// test helper stand-in beside it as "ovkkeys_hkp" (helper run included;
// the ring must not be written), next to `sq keyring merge` of the same
// ring with the same reply in the same run. The keys come from the test
// key maker, cached under the build directory. The goal: at most 1.5 times
// sq's time. Median of five runs each.
//
// Run: build/bench/refresh_bench (needs sq and /usr/bin/python3).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_keys.h"
#include "bench/child_process.h"
#include "runtime/secmem.h"

namespace {

using ovk::bench::measured;
using ovk::bench::run_program;

double median_seconds(const std::vector<std::string>& argv, const char* home, int* status) {
  std::vector<double> t;
  for (int i = 0; i < 5; i++) {
    measured m = run_program(argv, home);
    *status |= m.status;
    t.push_back(m.seconds);
  }
  std::sort(t.begin(), t.end());
  return t[2];
}

struct stamp {
  off_t size;
  timespec mtime;
  ino_t ino;
};

stamp stamp_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_size, st.st_mtim, st.st_ino};
}

}  // namespace

int main() {
  const int n = 1000;
  ovk::secmem_init(32768);  // the key maker keeps its secret numbers there
  std::string dir, home;
  if (!ovk::bench::make_scratch_home("ovk-refresh-bench", &dir, &home)) return 1;
  std::string keys = ovk::bench::bench_keys_file(n);
  std::string bin = dir + "/bin";
  mkdir(bin.c_str(), 0700);
  std::string ovk = bin + "/ovk", reply = dir + "/reply.asc";
  int failed = 0;
  failed |= run_program({"cp", OVK_BIN, ovk}, nullptr).status;
  // The stand-in runs under the system's Python directly, not through
  // whatever wrapper "env python3" finds first: a real helper is one
  // program.
  failed |= run_program({"sh", "-c", "{ echo '#!/usr/bin/python3'; tail -n +2 '" OVK_SOURCE_DIR
                         "/tests/support/ovkkeys_standin.py'; } > '" + bin + "/ovkkeys_hkp'"},
                        nullptr).status;
  chmod((bin + "/ovkkeys_hkp").c_str(), 0755);
  failed |= run_program({ovk, "--batch", "--import", keys}, home.c_str()).status;
  {
    // The keyserver's answer: every stored key, as exported.
    measured m = run_program({"sh", "-c", "'" + ovk + "' --armor --export > '" + reply + "'"},
                             home.c_str());
    failed |= m.status;
    std::ofstream(bin + "/standin.json")
        << "{\"GET\": {\"reply\": \"VERSION 1\\n\\n\", \"reply_files\": [\"" << reply << "\"]}}";
  }
  if (failed) {
    std::fprintf(stderr, "setting up the refresh failed\n");
    return 1;
  }
  std::string ring = home + "/pubring.ovk";
  stamp before = stamp_of(ring);
  int status = 0;
  double o = median_seconds({ovk, "--batch", "--keyserver", "hkp://keys.example.org",
                             "--refresh-keys"}, home.c_str(), &status);
  stamp after = stamp_of(ring);
  bool unchanged = before.size == after.size && before.ino == after.ino &&
                   before.mtime.tv_sec == after.mtime.tv_sec &&
                   before.mtime.tv_nsec == after.mtime.tv_nsec;
  std::string merged = dir + "/merged.pgp";
  double s = median_seconds({"sh", "-c", "rm -f '" + merged + "' && sq keyring merge --output '" +
                             merged + "' '" + keys + "' '" + reply + "'"}, nullptr, &status);
  std::printf("%d keys  ovk --refresh-keys %8.3f s  (ring %s)\n", n, o,
              unchanged ? "not written" : "WRITTEN");
  std::printf("%d keys  sq keyring merge   %8.3f s\n", n, s);
  std::printf("ovk / sq = %.2f (goal at most 1.50)%s\n", s > 0 ? o / s : 0.0,
              status ? "  (a run failed)" : "");
  (void)run_program({"rm", "-rf", dir}, nullptr);
  return status || !unchanged ? 1 : 0;
}
