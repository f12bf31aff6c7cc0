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
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct measured {
  double seconds;
  long peak_kib;
  int status;
};

// Runs `argv` in a child with its output and diagnostics on /dev/null.
measured run(const std::vector<std::string>& argv, int null) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(null, 1);
    if (!std::getenv("OVK_BENCH_LOG")) dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {s, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The better of two runs; the first also warms the page cache.
measured best_of_two(const std::vector<std::string>& argv, int null) {
  measured a = run(argv, null);
  measured b = run(argv, null);
  return b.status == 0 && b.seconds < a.seconds ? b : a;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovk-sign-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string home = dir + "/home";
  if (mkdir(home.c_str(), 0700)) {
    std::perror("mkdir");
    return 1;
  }
  setenv("ORVIKHOME", home.c_str(), 1);
  const std::string key = std::string(OVK_TEST_DATA_DIR) + "/interop/sq-carol.key";
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (run({OVK_BIN, "--batch", "--import", key}, null).status) {
    std::fprintf(stderr, "importing %s failed\n", key.c_str());
    return 1;
  }
  std::printf("%-9s %-9s %-5s %10s %12s\n", "size", "kind", "tool", "seconds", "peak RSS KiB");
  int failed = 0;
  for (size_t mib : {64u, 256u}) {
    std::string data = dir + "/data.bin";
    {
      FILE* f = std::fopen(data.c_str(), "wb");
      std::vector<unsigned char> block(1 << 20);
      for (size_t i = 0; i < mib; i++) {
        for (size_t j = 0; j < block.size(); j++)
          block[j] = static_cast<unsigned char>((i * 31 + j * 7) ^ (j >> 9));
        std::fwrite(block.data(), 1, block.size(), f);
      }
      std::fclose(f);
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
      measured o = best_of_two(k.ovk, null);
      measured s = best_of_two(k.sq, null);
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
