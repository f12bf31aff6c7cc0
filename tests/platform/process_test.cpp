// Child processes: exit status, signals, a program that is not there, and
// what the child inherits.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture.h"

namespace ovk {
namespace {

// The words are copied into a vector that ends with a null pointer, which is how an argument
// vector shows its end. A nullptr already in the list, as in the missing-program case, just ends
// it one entry earlier.
int run(std::initializer_list<const char*> args, int* error) {
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  return process_run(argv.data(), error);
}

constexpr const char* python = "/usr/bin/python3";

TEST(ProcessTest, StatusSignalAndMissingProgram) {
  int error = -1;
  EXPECT_EQ(run({python, "-c", "raise SystemExit(42)"}, &error), 42);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(run({python, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGTERM)"}, &error),
            PROCESS_SIGNAL_BASE + SIGTERM);
  EXPECT_EQ(run({"/nonexistent/program", nullptr}, &error), PROCESS_NOT_STARTED);
  EXPECT_EQ(error, ENOENT);
}

// What a child reads of itself in /proc, on standard output.
std::string child_output(std::initializer_list<const char*> args) {
  test::fd_capture out(1);
  int error;
  EXPECT_EQ(run(args, &error), 0);
  return out.release();
}

TEST(ProcessTest, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  int fd = open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, so 41 would show up in the child's listing unless
  // process_run keeps it out.
  ASSERT_EQ(dup2(fd, 41), 41);
  close(fd);
  auto old = signal(SIGPIPE, SIG_IGN);
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // The signal mask and ignored signals survive exec, so both are changed here to show that the
  // child gets neither. They are put back before the checks, so a failed check leaves the test
  // process as it was.
  sigprocmask(SIG_BLOCK, &block, &saved);
  std::string fds = child_output({"/bin/ls", "/proc/self/fd"});
  std::string status = child_output({"/bin/cat", "/proc/self/status"});
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  signal(SIGPIPE, old);
  close(41);
  EXPECT_EQ(fds, "0\n1\n2\n3\n");  // 3: the directory ls reads
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  size_t at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  // The label takes 8 characters and 16 hexadecimal digits follow. Signal n is bit n - 1, so an
  // ignored SIGPIPE (13) would show as 0x1000.
  unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  EXPECT_FALSE(ignored & (1ull << (SIGPIPE - 1))) << status.substr(at, 25);
}

}  // namespace
}  // namespace ovk
