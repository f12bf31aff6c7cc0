// Decrypting a symmetric message made by sq: 64 MiB and 256 MiB of
// plaintext, AES-256, uncompressed, integrity protected. Rows per size: the
// ovk program itself (build/ovk, the passphrase through --passphrase-fd,
// the plaintext to /dev/null), the program with --skip-verify, the same
// decryption through process_packets in this program, and `sq decrypt
// --session-key` over the same file. Each decryption runs in a child
// process, so that its peak resident size is its own; the program prints
// wall time and peak resident size of each, and the program's time as a
// share of sq's. ovk's time includes the S2K of sq's passphrase specifier
// (sq is given the session key); the goal is the program within 0.5 of
// sq's time and a peak resident size that does not grow with the message.
// A second table decrypts the 256 MiB message encrypted by sq to the
// RSA-3072 fixture key sq-carol (uncompressed), with the program next to
// `sq decrypt --recipient-key` over the same file.
//
// Run: build/bench/decrypt_bench (needs sq; makes its files under $TMPDIR).
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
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

#include "bench/child_process.h"
#include "frontend/mainproc.h"
#include "frontend/passphrase.h"
#include "frontend/services.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/secmem.h"

namespace {

using namespace ovk;

constexpr const char* PASSWORD = "bench-pass";

struct measured {
  double seconds;
  long peak_kib;
  int status;
};

// Runs `child` in a forked process; its wall time and peak resident size.
template <typename F>
measured in_child(F child) {
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {s, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// sq asks for passwords only on a terminal: it gets a pty whose every
// "assword" prompt is answered.
bool sq_encrypt(const std::string& in, const std::string& out) {
  int master;
  std::fflush(stdout);
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execlp("sq", "sq", "encrypt", "--symmetric", "--binary", "--compression", "none", "--output",
           out.c_str(), in.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  size_t answered = 0;
  char buf[256];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<size_t>(n));
    size_t count = 0;
    for (size_t at = 0; (at = seen.find("assword", at)) != std::string::npos; at++) count++;
    for (; answered < count; answered++) {
      std::string line = std::string(PASSWORD) + "\n";
      if (write(master, line.data(), line.size()) < 0) break;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return WIFEXITED(status) && !WEXITSTATUS(status);
}

// The ovk side; with `status_path` the session key is written there too.
int ovk_decrypt(const std::string& file, const char* status_path) {
  secmem_init(32768);
  opt.batch = 1;
  opt.quiet = 1;
  opt.answer_yes = 1;
  opt.outfile = const_cast<char*>("/dev/null");
  if (status_path) {
    opt.show_session_key = 1;
    set_status_fd(open(status_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }
  store_static_passphrase(PASSWORD);
  iobuf* in = iobuf_open(file.c_str());
  if (!in) return 3;
  int rc = process_packets(nullptr, in);
  (void)iobuf_close(in);  // an input: closing cannot fail in a way that matters here
  set_status_fd(-1);
  return rc || log_get_error_count(0) ? 1 : 0;
}

// The ovk program over `file` in the home `home`, its passphrase from a pipe.
// `extra` (or NULL) is one more option.
int ovk_program(const std::string& file, const std::string& home, int null,
                const char* extra = nullptr) {
  setenv("ORVIKHOME", home.c_str(), 1);
  int fds[2];
  if (pipe(fds)) return 3;
  std::string line = std::string(PASSWORD) + "\n";
  if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
  close(fds[1]);
  dup2(fds[0], 3);
  dup2(null, 1);
  if (!std::getenv("OVK_BENCH_LOG")) dup2(null, 2);
  if (extra)
    execl(OVK_BIN, "ovk", "--batch", "--quiet", "--yes", "--passphrase-fd", "3", extra, "-o",
          "/dev/null", file.c_str(), static_cast<char*>(nullptr));
  else
    execl(OVK_BIN, "ovk", "--batch", "--quiet", "--yes", "--passphrase-fd", "3", "-o",
          "/dev/null", file.c_str(), static_cast<char*>(nullptr));
  return 127;
}

std::string session_key_of(const std::string& status_path) {
  FILE* f = std::fopen(status_path.c_str(), "r");
  if (!f) return "";
  char line[512];
  std::string key;
  while (std::fgets(line, sizeof line, f))
    if (!std::strncmp(line, "[ORVIK:] SESSION_KEY ", 21)) key.assign(line + 21, std::strcspn(line + 21, "\n"));
  std::fclose(f);
  return key;
}

// Runs argv with its output dropped; the exit status.
int quiet(const std::vector<std::string>& argv, int null) {
  measured m = in_child([&] {
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    return 127;
  });
  return m.status;
}

// 256 MiB encrypted by sq to the RSA-3072 key: the program against sq.
int public_key_rows(const std::string& dir, const std::string& home, int null) {
  std::string data = OVK_TEST_DATA_DIR "/interop/";
  std::string plain = dir + "/plain.bin", msg = dir + "/msg.pgp";
  {
    FILE* f = std::fopen(plain.c_str(), "wb");
    std::vector<unsigned char> block(1 << 20);
    for (size_t i = 0; i < 256; i++) {
      for (size_t j = 0; j < block.size(); j++) block[j] = static_cast<unsigned char>(i + j * 13);
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
  }
  setenv("ORVIKHOME", home.c_str(), 1);
  if (quiet({OVK_BIN, "--batch", "--import", data + "sq-carol.key"}, null) ||
      quiet({"sq", "encrypt", "--binary", "--compression", "none", "--recipient-cert",
             data + "sq-carol.cert", "--output", msg, plain}, null)) {
    std::fprintf(stderr, "setting up the public-key message failed\n");
    return 1;
  }
  std::printf("\n%-10s %-9s %10s %12s\n", "RSA-3072", "tool", "seconds", "peak RSS KiB");
  measured best[2] = {};
  for (int round = 0; round < 2; round++) {
    measured p = in_child([&] { return ovk_program(msg, home, null); });
    measured s = in_child([&] {
      dup2(null, 1);
      dup2(null, 2);
      execlp("sq", "sq", "decrypt", "--recipient-key", (data + "sq-carol.key").c_str(),
             msg.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    if (!round || p.seconds < best[0].seconds) best[0] = p;
    if (!round || s.seconds < best[1].seconds) best[1] = s;
  }
  std::printf("256 MiB   %-9s %10.3f %12ld%s\n", "ovk", best[0].seconds, best[0].peak_kib,
              best[0].status ? "  (failed)" : "");
  std::printf("256 MiB   %-9s %10.3f %12ld%s\n", "sq", best[1].seconds, best[1].peak_kib,
              best[1].status ? "  (failed)" : "");
  std::printf("256 MiB   ovk / sq = %.2f (goal at most 0.50)\n",
              best[1].seconds > 0 ? best[0].seconds / best[1].seconds : 0.0);
  unlink(plain.c_str());
  unlink(msg.c_str());
  return best[0].status | best[1].status;
}

}  // namespace

int main() {
  std::string dir, home;
  if (!ovk::bench::make_scratch_home("ovk-decrypt-bench", &dir, &home)) return 1;
  // The run's own diagnostics stay out of the table.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::printf("%-10s %-9s %10s %12s\n", "size", "tool", "seconds", "peak RSS KiB");
  int failed = 0;
  for (size_t mib : {64u, 256u}) {
    std::string plain = dir + "/plain.bin", msg = dir + "/msg.pgp", status = dir + "/status";
    {
      FILE* f = std::fopen(plain.c_str(), "wb");
      std::vector<unsigned char> block(1 << 20);
      for (size_t i = 0; i < mib; i++) {
        for (size_t j = 0; j < block.size(); j++) block[j] = static_cast<unsigned char>((i * 31 + j * 7) ^ (j >> 9));
        std::fwrite(block.data(), 1, block.size(), f);
      }
      std::fclose(f);
    }
    if (!sq_encrypt(plain, msg)) {
      std::fprintf(stderr, "sq encrypt failed (is sq installed?)\n");
      return 1;
    }
    // The first ovk run finds the session key for sq.
    measured o = in_child([&] {
      if (!std::getenv("OVK_BENCH_LOG")) dup2(null, 2);
      return ovk_decrypt(msg, status.c_str());
    });
    std::string sk = session_key_of(status);
    measured s = in_child([&] {
      dup2(null, 1);
      dup2(null, 2);
      execlp("sq", "sq", "decrypt", "--session-key", sk.c_str(), msg.c_str(),
             static_cast<char*>(nullptr));
      return 127;
    });
    measured o2 = in_child([&] {
      dup2(null, 2);
      return ovk_decrypt(msg, nullptr);
    });
    if (o2.seconds < o.seconds) o = o2;
    // The program, best of two runs (the first also warms the page cache
    // for the second as the in-process runs did for sq).
    measured p = in_child([&] { return ovk_program(msg, home, null); });
    measured p2 = in_child([&] { return ovk_program(msg, home, null); });
    if (p2.seconds < p.seconds) p = p2;
    // Without a signature before the data, the data are hashed with
    // RIPEMD-160, SHA-1 and MD5 for a signature that may follow it;
    // --skip-verify leaves that out and shows its share of the time.
    measured nv = in_child([&] { return ovk_program(msg, home, null, "--skip-verify"); });
    auto row = [&](const char* tool, const measured& m) {
      std::printf("%-4zu MiB   %-9s %10.3f %12ld%s\n", mib, tool, m.seconds, m.peak_kib,
                  m.status ? "  (failed)" : "");
    };
    row("ovk", p);
    row("ovk-nover", nv);
    row("ovk-loop", o);
    row("sq", s);
    std::printf("%-4zu MiB   ovk / sq = %.2f (goal at most 0.50)\n", mib,
                s.seconds > 0 ? p.seconds / s.seconds : 0.0);
    failed |= p.status | nv.status | o.status | s.status;
    unlink(plain.c_str());
    unlink(msg.c_str());
    unlink(status.c_str());
  }
  failed |= public_key_rows(dir, home, null);
  // The keyrings the program created in its home.
  for (const char* ring : {"/pubring.ovk", "/secring.ovk", "/pubring.ovk.lock",
                           "/secring.ovk.lock", "/trustdb.ovk"})
    unlink((home + ring).c_str());
  rmdir(home.c_str());
  rmdir(dir.c_str());
  return failed ? 1 : 0;
}
