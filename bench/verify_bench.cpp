// Verifying an inline-signed message made by sq: 256 MiB of binary literal
// data signed by the fixture key sq-carol.key, verified by the ovk program
// (`ovk --verify`, the signer's certificate in a scratch home's key ring)
// and by `sq verify --signer-cert` over the same file. Each verification
// runs in a child process, so that its peak resident size is its own; the
// program prints wall time and peak resident size of both. The goal is ovk
// within half of sq's time and a peak resident size that does not grow
// with the message.
//
// Run: build/bench/verify_bench (needs sq; makes its files under $TMPDIR).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/child_process.h"

namespace {

using ovk::bench::measured;
using ovk::bench::write_pattern;
measured run(const std::vector<std::string>& argv, const char* home) {
  return ovk::bench::run_program(argv, home);
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/ovk-verify-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  std::string data = OVK_TEST_DATA_DIR "/interop/";
  std::string home = dir + "/home";
  std::string plain = dir + "/plain.bin", signed_file = dir + "/signed.pgp";
  if (mkdir(home.c_str(), 0700) ||
      run({"cp", data + "sq-carol.cert", home + "/pubring.ovk"}, nullptr).status) {
    std::fprintf(stderr, "cannot prepare %s\n", home.c_str());
    return 1;
  }
  const size_t mib = 256;
  if (!write_pattern(plain, mib)) return 1;
  if (run({"sh", "-c", "sq sign --binary --signer-key '" + data + "sq-carol.key' '" + plain +
                           "' > '" + signed_file + "'"},
          nullptr).status) {
    std::fprintf(stderr, "sq sign failed (is sq installed?)\n");
    return 1;
  }
  // A first run creates the trust database, so that both runs below only verify.
  (void)run({OVK_BIN, "--verify", signed_file}, home.c_str());
  std::printf("%-10s %-6s %10s %12s\n", "size", "tool", "seconds", "peak RSS KiB");
  measured o = run({OVK_BIN, "--batch", "--verify", signed_file}, home.c_str());
  measured s = run({"sq", "verify", "--signer-cert", data + "sq-carol.cert", signed_file}, nullptr);
  std::printf("%-4zu MiB   %-6s %10.3f %12ld%s\n", mib, "ovk", o.seconds, o.peak_kib,
              o.status ? "  (failed)" : "");
  std::printf("%-4zu MiB   %-6s %10.3f %12ld%s\n", mib, "sq", s.seconds, s.peak_kib,
              s.status ? "  (failed)" : "");
  std::printf("ovk/sq time: %.2f (goal at most 0.5)\n", o.seconds / s.seconds);
  (void)run({"rm", "-rf", dir}, nullptr);
  return 0;
}
