// Encrypting to an RSA-3072 key (sq-carol's encryption subkey), no
// compression: 64 MiB and 256 MiB of plaintext. Rows per size: the ovk
// program (build/ovk -z 0 -r carol -e) and `sq encrypt --compression none`
// over the same file, then each encryption followed by its own decryption
// (`ovk -d`, `sq decrypt --recipient-key`). Every run is a child process, so
// that its peak resident size is its own; the program prints wall time and
// peak resident size of each, and ovk's times as a share of sq's. Goals: the
// encryption within 0.5 of sq's time, encryption plus decryption within 0.4,
// and a peak resident size that does not grow with the message. Each row
// is the fastest of RUNS runs.
//
// Run: build/bench/encrypt_bench (needs sq; makes its files under $TMPDIR).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/child_process.h"

namespace {

using ovk::bench::measured;

// The machine is shared: each row is the fastest of a few runs (and the
// largest peak of them).
constexpr int RUNS = 3;

measured run(const std::vector<std::string>& argv, const char* home) {
  measured best = ovk::bench::run_program(argv, home);
  for (int i = 1; i < RUNS; i++) {
    measured m = ovk::bench::run_program(argv, home);
    if (m.seconds < best.seconds) best.seconds = m.seconds;
    if (m.peak_kib > best.peak_kib) best.peak_kib = m.peak_kib;
    if (m.status) best.status = m.status;
  }
  return best;
}

void row(const char* what, const measured& m) {
  std::printf("  %-34s %8.3f s  %8ld KiB peak%s\n", what, m.seconds, m.peak_kib,
              m.status ? "  (FAILED)" : "");
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovk-encrypt-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string home = dir + "/home";
  if (mkdir(home.c_str(), 0700)) return 1;
  std::string key = std::string(OVK_TEST_DATA_DIR) + "/interop/sq-carol.key";
  std::string cert = std::string(OVK_TEST_DATA_DIR) + "/interop/sq-carol.cert";
  if (ovk::bench::run_program({OVK_BIN, "--batch", "--import", key}, home.c_str()).status) {
    std::fprintf(stderr, "encrypt_bench: importing %s failed\n", key.c_str());
    return 1;
  }
  if (ovk::bench::run_program({"sq", "--version"}, nullptr).status) {
    std::fprintf(stderr, "encrypt_bench: sq is not installed (Debian package 'sq')\n");
    return 1;
  }

  for (size_t mib : {64, 256}) {
    std::string plain = dir + "/plain.bin";
    std::string ovk_out = dir + "/msg.ovk";
    std::string sq_out = dir + "/msg.sq";
    if (!ovk::bench::write_pattern(plain, mib)) return 1;
    std::printf("%zu MiB, RSA-3072, uncompressed:\n", mib);
    measured oe = run({OVK_BIN, "--batch", "--always-trust", "--yes", "-z", "0", "-r", "carol",
                       "-o", ovk_out, "-e", plain},
                      home.c_str());
    row("ovk -e", oe);
    measured se = run({"sq", "--force", "encrypt", "--binary", "--compression", "none", "--recipient-cert",
                       cert, "--output", sq_out, plain}, nullptr);
    row("sq encrypt", se);
    measured od = run({OVK_BIN, "--batch", "--quiet", "--yes", "-o", "/dev/null", "-d", ovk_out},
                      home.c_str());
    row("ovk -d", od);
    // Without a one-pass signature, decryption hashes the plaintext for a
    // signature that may follow it; this row shows that share.
    row("ovk -d --skip-verify",
        run({OVK_BIN, "--batch", "--quiet", "--yes", "--skip-verify", "-o", "/dev/null", "-d",
             ovk_out},
            home.c_str()));
    measured sd =
        run({"sq", "--force", "decrypt", "--recipient-key", key, "--output", "/dev/null", sq_out}, nullptr);
    row("sq decrypt", sd);
    std::printf("  encrypt: ovk/sq = %.3f (goal <= 0.5)\n", oe.seconds / se.seconds);
    std::printf("  encrypt + decrypt: ovk/sq = %.3f (goal <= 0.4)\n",
                (oe.seconds + od.seconds) / (se.seconds + sd.seconds));
    unlink(plain.c_str());
    unlink(ovk_out.c_str());
    unlink(sq_out.c_str());
  }
  std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) ? 1 : 0;
}
