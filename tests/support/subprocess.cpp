/*
 * Runs a function in a forked child whose standard output and error go to two unlinked temporary
 * files, then waits and reports how the child ended and what it wrote. Files rather than pipes let
 * the parent wait first and read afterwards, as large output cannot fill them and block the child.
 */
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ovk::test {

namespace {

int anonymous_file() {
  char name[] = "/tmp/ovk-child-XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) unlink(name);
  return fd;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t pos = 0;
  // The child's writes moved the file offset that both processes share, so reading by explicit
  // position starts at the beginning regardless.
  while ((n = pread(fd, buf, sizeof buf, pos)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  return text;
}

}  // namespace

child_result run_in_child(const std::function<void()>& fn) {
  child_result r{-1, 0, {}, {}};
  // Text still buffered here would be copied by fork and show up in the child's capture.
  std::fflush(stdout);
  std::fflush(stderr);
  int out = anonymous_file();
  int err = anonymous_file();
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "cannot create capture files";
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(99);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "fork or wait failed";
  } else if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  r.out = read_all(out);
  r.err = read_all(err);
  close(out);
  close(err);
  return r;
}

}  // namespace ovk::test
