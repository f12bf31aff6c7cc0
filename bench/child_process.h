// Shared parts of the benchmarks that run programs (the ovk binary, sq):
// one program run in a child process with its wall time and peak
// resident size, the scratch directory with a home, and the data file of a fixed pattern they work on.
#pragma once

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

namespace ovk::bench {

struct measured {
  double seconds;
  long peak_kib;
  int status;         // exit status, -1 when killed
  long long written;  // bytes written to files (the kernel's block count)
};

// Runs `argv` with standard output and error on /dev/null (error kept with
// OVK_BENCH_LOG set), ORVIKHOME set to `home` when given and `input` (when
// given) on standard input.
inline measured run_program(const std::vector<std::string>& argv, const char* home,
                            const std::string* input = nullptr) {
  int fds[2] = {-1, -1};
  if (input && pipe(fds)) return {0, 0, -1, 0};
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (input) {
      dup2(fds[0], 0);
      close(fds[1]);
    }
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (!std::getenv("OVK_BENCH_LOG")) dup2(null, 2);
    if (home) setenv("ORVIKHOME", home, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (input) {
    close(fds[0]);
    if (!input->empty() && write(fds[1], input->data(), input->size()) < 0) std::perror("write");
    close(fds[1]);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {s, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          static_cast<long long>(ru.ru_oublock) * 512};
}

// A new directory "<TMPDIR or /tmp>/<prefix>-XXXXXX" with a home "home"
// (mode 0700) inside; false (logged) when either cannot be made.
inline bool make_scratch_home(const char* prefix, std::string* dir, std::string* home) {
  const char* tmp = std::getenv("TMPDIR");
  *dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(dir->data())) {
    std::perror("mkdtemp");
    return false;
  }
  *home = *dir + "/home";
  if (mkdir(home->c_str(), 0700)) {
    std::perror("mkdir");
    return false;
  }
  return true;
}

// Writes `mib` MiB of a fixed byte pattern; false when it cannot.
inline bool write_pattern(const std::string& path, size_t mib) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<unsigned char> block(1 << 20);
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
  bool ok = true;
  for (size_t i = 0; i < mib && ok; i++) ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace ovk::bench
