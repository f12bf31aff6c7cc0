// Opening a key with 1,000 and 10,000 third-party certifications (issuers
// not in the ring) in the key editor: the ovk program's `--batch
// --edit-key FPR list` and `... check` on a pseudo-terminal, next to
// `sq inspect --certifications` of the same key in the same run. Goal:
// each at most sq's time, and growing about linearly with the count.
//
// The key (one RSA primary, a user ID with its self-signature, the
// certifications, a subkey with its binding) is made once with the test
// key maker and cached under the build directory; the certifications carry
// made-up numbers, which is all a missing issuer lets anyone look at.
//
// Run: build/bench/keyedit_bench (needs sq).
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/key_maker.h"
#include "tests/support/keyring_fixture.h"
#include "tests/support/openpgp_packets.h"

namespace {

using namespace ovk;

constexpr int kRounds = 3;  // the best of these counts
constexpr uint32_t T = 1600000000u;

std::string dir() {
  std::string d = std::string(OVK_BENCH_DIR) + "/keyedit-bench";
  mkdir(d.c_str(), 0700);
  return d;
}

bool exists(const std::string& name) {
  struct stat st {};
  return !stat(name.c_str(), &st) && st.st_size > 0;
}

// The key with n certifications, made on first use; its fingerprint in hex.
std::string key_file(int n, std::string* fpr) {
  std::string name = dir() + "/key-" + std::to_string(n) + ".pgp";
  test::key_maker km(test::read_file(std::string(OVK_TEST_DATA_DIR) + "/interop/js-alice.key"));
  auto primary = km.make_key(T);
  *fpr = test::hex(primary.fpr, 20);
  if (exists(name)) return name;
  auto sub = km.make_key(T + 1);
  const std::string uid = "Bench Key <bench@example.org>";
  std::string out = test::key_maker::key_packet(primary, 6) + test::key_maker::uid_packet(uid) +
                    km.cert(primary, primary, uid, 0x13, T + 10);
  std::string mpi = test::wire_mpi(std::string(256, '\x5a'));
  for (int i = 0; i < n; i++) {
    std::string issuer = test::be32_bytes(0xB0000000u) + test::be32_bytes(static_cast<uint32_t>(i));
    std::string body = test::v4_signature(0x10, 1, test::subpacket(2, test::be32_bytes(T + 100 + i)),
                                          test::subpacket(16, issuer),
                                          mpi);
    out += test::new_packet(2, body);
  }
  out += test::key_maker::key_packet(sub, 14) + km.subkey_sig(primary, sub, 0x18, T + 10);
  std::ofstream(name + ".tmp", std::ios::binary) << out;
  std::rename((name + ".tmp").c_str(), name.c_str());
  return name;
}

struct measured {
  double seconds;
  long peak_kib;
  int status;
  size_t shown;  // bytes the program wrote to its terminal and standard output
};

// Runs `argv` on a pseudo-terminal (its console) with ORVIKHOME=home;
// everything it shows is read and dropped.
measured run(const std::vector<std::string>& argv, const std::string& home) {
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("ORVIKHOME", home.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  size_t shown = 0;
  char buf[65536];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) shown += static_cast<size_t>(n);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  close(master);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {s, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
}

measured best(const std::vector<std::string>& argv, const std::string& home) {
  measured b = run(argv, home);
  for (int i = 1; i < kRounds; i++) {
    measured m = run(argv, home);
    if (m.seconds < b.seconds) b = m;
  }
  return b;
}

}  // namespace

int main() {
  (void)secmem_init(32768);  // the key maker's secret key lives there
  const std::vector<int> counts = {1000, 10000};
  std::printf("%-7s %-22s %10s %12s %10s\n", "certs", "run", "seconds", "peak KiB", "shown");
  std::vector<std::vector<double>> times;  // per count: list, check, sq
  for (int n : counts) {
    std::string fpr;
    std::string file = key_file(n, &fpr);
    std::string home = dir() + "/home-" + std::to_string(n);
    mkdir(home.c_str(), 0700);
    std::ofstream(home + "/pubring.ovk", std::ios::binary) << test::read_file(file);
    // The first run makes the trust database; it is not counted.
    (void)run({OVK_BIN, "--batch", "--edit-key", fpr, "quit"}, home);
    struct row {
      const char* name;
      std::vector<std::string> argv;
    } rows[] = {
        {"ovk --edit-key list", {OVK_BIN, "--batch", "--edit-key", fpr, "list"}},
        {"ovk --edit-key check", {OVK_BIN, "--batch", "--edit-key", fpr, "check"}},
        {"sq inspect --certs", {"sq", "inspect", "--certifications", file}},
    };
    std::vector<double> t;
    for (const row& r : rows) {
      measured m = best(r.argv, home);
      if (m.status) {
        std::fprintf(stderr, "keyedit_bench: %s exited %d\n", r.name, m.status);
        return 1;
      }
      std::printf("%-7d %-22s %10.3f %12ld %10zu\n", n, r.name, m.seconds, m.peak_kib, m.shown);
      t.push_back(m.seconds);
    }
    std::printf("%-7d ovk/sq: list %.2f, check %.2f (goal at most 1)\n", n, t[0] / t[2],
                t[1] / t[2]);
    times.push_back(t);
  }
  double scale = static_cast<double>(counts[1]) / counts[0];
  std::printf("growth from %d to %d certifications (%.0fx): list %.1fx, check %.1fx, sq %.1fx\n",
              counts[0], counts[1], scale, times[1][0] / times[0][0], times[1][1] / times[0][1],
              times[1][2] / times[0][2]);
  return 0;
}
