// The benchmarks that time whole programs (ovk next to sq): each run is a
// child process, so that its peak resident size is its own.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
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
  int status;  // the exit code, -1 when killed
};

// Runs `argv` with its standard streams on /dev/null (OVK_BENCH_LOG keeps
// standard error) and ORVIKHOME set to `home` when given; its wall time,
// peak resident size and exit status.
inline measured run(const std::vector<std::string>& argv, const char* home) {
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (!std::getenv("OVK_BENCH_LOG")) dup2(null, 2);
    if (home) setenv("ORVIKHOME", home, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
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

// `mib` MiB of a fixed pattern in a new file.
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
