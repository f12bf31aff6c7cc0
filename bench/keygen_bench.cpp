// Key generation against sq, in the same run: the median wall time of
// `ovk --batch --gen-key` making an RSA-3072 signing key with an RSA-3072
// encryption subkey and no passphrase, next to `sq key generate -c rsa3k
// --cannot-sign --cannot-authenticate` making the same two keys (a
// certifying primary and one encryption subkey). Each run starts in a
// fresh home / output file. Goal: ovk's median at most sq's.
//
//   keygen_bench [--runs N]   (default 20; needs sq; files under $TMPDIR)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/spawn_timed.h"

namespace {

// Wall seconds of `args` run with ORVIKHOME=`home`; negative on failure.
double run_once(const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, "ORVIKHOME=", 10)) env_strings.emplace_back(*e);
  env_strings.push_back("ORVIKHOME=" + home);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  return ovk::bench::spawn_timed(args, envp.data(), true);
}

struct summary {
  double median, min, max;
};

summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {med, v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovk-keygen-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("keygen_bench: mkdtemp");
    return 2;
  }
  const std::string dir = templ;
  const std::string params = dir + "/params";
  FILE* f = std::fopen(params.c_str(), "w");
  if (!f) {
    std::perror("keygen_bench: params");
    return 2;
  }
  std::fputs("Key-Type: RSA\nKey-Length: 3072\nKey-Usage: sign\nSubkey-Type: RSA\n"
             "Subkey-Length: 3072\nSubkey-Usage: encrypt\nName-Real: x\n%commit\n", f);
  std::fclose(f);

  std::vector<double> ovk_times, sq_times;
  for (int r = 0; r < runs; r++) {
    std::string home = dir + "/home" + std::to_string(r);
    std::filesystem::create_directory(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    std::string sq_out = dir + "/sq" + std::to_string(r) + ".pgp";
    // Alternate which runs first, so that a change of load hits both alike.
    for (int which = 0; which < 2; which++) {
      bool ovk_turn = (which == 0) == (r % 2 == 0);
      double t = ovk_turn ? run_once({OVK_BIN, "--batch", "--gen-key", params}, home)
                          : run_once({"sq", "key", "generate", "--userid", "x", "-c", "rsa3k",
                                      "--cannot-sign", "--cannot-authenticate", "--export", sq_out},
                                     home);
      if (t < 0) {
        std::fprintf(stderr, "keygen_bench: %s failed\n", ovk_turn ? "ovk --gen-key" : "sq");
        std::filesystem::remove_all(dir);
        return 2;
      }
      (ovk_turn ? ovk_times : sq_times).push_back(t);
    }
    std::filesystem::remove_all(home);
  }
  summary o = summarize(ovk_times), s = summarize(sq_times);
  std::printf("RSA-3072 key with an RSA-3072 encryption subkey, %d runs each:\n", runs);
  std::printf("  ovk --batch --gen-key      median %8.1f ms  (min %7.1f, max %7.1f)\n",
              o.median * 1e3, o.min * 1e3, o.max * 1e3);
  std::printf("  sq key generate -c rsa3k   median %8.1f ms  (min %7.1f, max %7.1f)\n",
              s.median * 1e3, s.min * 1e3, s.max * 1e3);
  std::printf("  ratio ovk / sq:            %8.2f (goal: at most 1; %s)\n", o.median / s.median,
              o.median <= s.median ? "goal met" : "GOAL MISSED");
  std::filesystem::remove_all(dir);
  return 0;
}
