// Timing a child program for the benchmarks that run ovk next to other
// tools: wall time from spawn to exit.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace ovk::bench {

// Wall seconds from spawning `args` (searched along PATH) with standard
// output, and with `quiet_stderr` standard error, on /dev/null and the
// environment `envp` (NULL: this process's) to its exit; negative when it
// could not run or did not exit with 0.
inline double spawn_timed(const std::vector<std::string>& args, char** envp = nullptr,
                          bool quiet_stderr = false) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (quiet_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp ? envp : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status)) return -1;
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace ovk::bench
