#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace ovk {

namespace {

// The attributes and file actions of every child: SIGPIPE at its default
// (the parent ignores it), no signal blocked, nothing above descriptor 2.
struct spawn_setup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int error = 0;
  spawn_setup() {
    error = posix_spawnattr_init(&attr);
    if (error) return;
    error = posix_spawn_file_actions_init(&actions);
    if (error) {
      posix_spawnattr_destroy(&attr);
      return;
    }
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    if (!error) error = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (!error) error = posix_spawnattr_setsigmask(&attr, &none);
    if (!error) error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (error) release();
  }
  ~spawn_setup() {
    if (!error) release();
  }
  void release() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
};

}  // namespace

int process_run(char* const argv[], int* error) {
  *error = 0;
  spawn_setup setup;
  if (setup.error) {
    *error = setup.error;
    return PROCESS_NOT_STARTED;
  }
  pid_t pid;
  // A name without a slash is looked up in PATH (set_exec_path).
  int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv, environ);
  if (rc) {
    *error = rc;
    return PROCESS_NOT_STARTED;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      // The child cannot be lost except by a caller that reaps it first.
      *error = errno;
      return PROCESS_NOT_STARTED;
    }
  }
  if (WIFSIGNALED(status)) return PROCESS_SIGNAL_BASE + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace ovk
