// Encrypting to an RSA-3072 key (sq-carol's encryption subkey), no
// compression: 64 MiB and 256 MiB of plaintext. Rows per size: the ovk
// program (build/ovk -z 0 -r carol -e) and `sq encrypt --compression none`
// over the same file, then each encryption followed by its own decryption
// (`ovk -d`, `sq decrypt --recipient-key`). Every run is a child process, so
// that its peak resident size is its own; the program prints wall time and
// peak resident size of each, and ovk's times as a share of sq's. Goals: the
// encryption within 0.5 of sq's time, encryption plus decryption within 0.4,
// and a peak resident size that does not grow with the message.
//
// Run: build/bench/encrypt_bench (needs sq; makes its files under $TMPDIR).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct measured {
  double seconds;
  long peak_kib;
  int status;
};

// Runs argv in a child process with standard output and error on
// /dev/null (OVK_BENCH_LOG keeps standard error); its wall time and peak
// resident size.
measured run(const std::vector<std::string>& argv, const std::string& home = "") {
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!home.empty()) setenv("ORVIKHOME", home.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (!std::getenv("OVK_BENCH_LOG")) dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {s, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool make_plaintext(const std::string& path, size_t mib) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<unsigned char> block(1 << 20);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < mib; i++) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<unsigned char>(x);
    }
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) return false;
  }
  return std::fclose(f) == 0;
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
  if (run({OVK_BIN, "--batch", "--import", key}, home).status) {
    std::fprintf(stderr, "encrypt_bench: importing %s failed\n", key.c_str());
    return 1;
  }
  if (run({"sq", "--version"}).status) {
    std::fprintf(stderr, "encrypt_bench: sq is not installed (Debian package 'sq')\n");
    return 1;
  }

  for (size_t mib : {64, 256}) {
    std::string plain = dir + "/plain.bin";
    std::string ovk_out = dir + "/msg.ovk";
    std::string sq_out = dir + "/msg.sq";
    if (!make_plaintext(plain, mib)) return 1;
    std::printf("%zu MiB, RSA-3072, uncompressed:\n", mib);
    measured oe = run({OVK_BIN, "--batch", "--always-trust", "--yes", "-z", "0", "-r", "carol",
                       "-o", ovk_out, "-e", plain},
                      home);
    row("ovk -e", oe);
    measured se = run({"sq", "encrypt", "--binary", "--compression", "none", "--recipient-cert",
                       cert, "--output", sq_out, plain});
    row("sq encrypt", se);
    measured od = run({OVK_BIN, "--batch", "--quiet", "--yes", "-o", "/dev/null", "-d", ovk_out},
                      home);
    row("ovk -d", od);
    measured sd =
        run({"sq", "--force", "decrypt", "--recipient-key", key, "--output", "/dev/null", sq_out});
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
