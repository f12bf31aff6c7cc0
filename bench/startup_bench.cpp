// Start-up and digest throughput of the ovk program against the system's
// tools, in the same run: the median wall time from spawn to exit of
// `ovk --version` and of `ovk --print-md SHA256` on an empty file next to
// `sha256sum` on it (goal: within 3 times), and the throughput of
// `ovk --print-md SHA256` on a large file next to `openssl dgst -sha256`
// (goal: at least 0.9 of it).
//
//   startup_bench [--runs N] [--size-mib N] [--rounds N]
//
// The programs' output goes to /dev/null. The large file is written to a
// fresh directory under $TMPDIR (or /tmp) and removed at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/spawn_timed.h"

namespace {

using ovk::bench::spawn_timed;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs every command `runs` times, interleaved so that a change of the
// machine's load hits all alike; the median of each, or exits on a failure.
std::vector<double> medians(const std::vector<std::vector<std::string>>& commands, int runs) {
  std::vector<std::vector<double>> times(commands.size());
  for (int r = 0; r < runs; r++) {
    for (size_t c = 0; c < commands.size(); c++) {
      double t = spawn_timed(commands[c]);
      if (t < 0) {
        std::fprintf(stderr, "startup_bench: `%s' failed\n", commands[c][0].c_str());
        std::exit(2);
      }
      times[c].push_back(t);
    }
  }
  std::vector<double> result;
  for (auto& t : times) result.push_back(median(t));
  return result;
}

// `mib` MiB of cheap pseudo-random bytes (xorshift), so that nothing in
// the file is compressible or sparse.
bool write_big_file(const std::string& path, unsigned mib) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (unsigned i = 0; i < mib && ok; i++) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    ok = std::fwrite(block.data(), sizeof block[0], block.size(), f) == block.size();
  }
  return std::fclose(f) == 0 && ok;
}

const char* verdict(bool met) { return met ? "goal met" : "GOAL MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  int runs = 100, rounds = 3;
  unsigned size_mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs"))
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--size-mib"))
      size_mib = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    else if (!std::strcmp(argv[i], "--rounds"))
      rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovk-startup-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("startup_bench: mkdtemp");
    return 2;
  }
  const std::string dir = templ;
  // A fresh home, so that no configuration file of the user's is read.
  setenv("ORVIKHOME", dir.c_str(), 1);
  const std::string ovk = OVK_BIN;
  const std::string empty = dir + "/empty";
  const std::string big = dir + "/big";
  std::fclose(std::fopen(empty.c_str(), "wb"));

  std::vector<double> start = medians({{ovk, "--version"},
                                       {ovk, "--print-md", "SHA256", empty},
                                       {"sha256sum", empty}},
                                      runs);
  double version_ratio = start[0] / start[2], md_ratio = start[1] / start[2];
  std::printf("start-up to exit, median of %d runs:\n", runs);
  std::printf("  ovk --version                    %8.3f ms\n", start[0] * 1e3);
  std::printf("  ovk --print-md SHA256 (empty)    %8.3f ms\n", start[1] * 1e3);
  std::printf("  sha256sum (empty)                %8.3f ms\n", start[2] * 1e3);
  std::printf("  ratio --version / sha256sum:     %8.2f (goal: at most 3; %s)\n", version_ratio,
              verdict(version_ratio <= 3));
  std::printf("  ratio --print-md / sha256sum:    %8.2f (goal: at most 3; %s)\n", md_ratio,
              verdict(md_ratio <= 3));

  if (!write_big_file(big, size_mib)) {
    std::fprintf(stderr, "startup_bench: cannot write %s\n", big.c_str());
    std::filesystem::remove_all(dir);
    return 2;
  }
  std::vector<double> digest = medians(
      {{ovk, "--print-md", "SHA256", big}, {"openssl", "dgst", "-sha256", big}}, rounds);
  double ovk_rate = size_mib / digest[0], openssl_rate = size_mib / digest[1];
  double rate_ratio = ovk_rate / openssl_rate;
  std::printf("SHA-256 of a %u MiB file, median of %d runs:\n", size_mib, rounds);
  std::printf("  ovk --print-md SHA256            %8.1f MiB/s\n", ovk_rate);
  std::printf("  openssl dgst -sha256             %8.1f MiB/s\n", openssl_rate);
  std::printf("  ratio ovk / openssl:             %8.2f (goal: at least 0.9; %s)\n", rate_ratio,
              verdict(rate_ratio >= 0.9));
  std::filesystem::remove_all(dir);
  return 0;
}
