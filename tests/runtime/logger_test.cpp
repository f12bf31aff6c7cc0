/*
 * Checks the exact text the logger writes and where it goes: standard error, standard output or a
 * file. Most tests set a name, capture a descriptor, log, and compare what the capture releases.
 * Name, pid, strict mode, error count and log target are state that later calls depend on, so a
 * test sets what it needs before it logs. Fatal errors and bugs end the process, so those tests
 * run in a child and match its standard error or read the log file it leaves.
 */
#include "runtime/logger.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/capture.h"

namespace ovk {
namespace {

using test::fd_capture;

// Reset on both sides, so a test neither inherits settings from an earlier one nor leaves its own
// behind.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { log_test_reset(); }
  void TearDown() override { log_test_reset(); }
};

TEST_F(LoggerTest, LevelsAndPrefix) {
  struct row {
    void (*log)(const char*);
    const char* expected;
  };
  const row rows[] = {
      {[](const char* m) { log_info("%s", m); }, "ovk: hello\n"},
      {[](const char* m) { log_error("%s", m); }, "ovk: hello\n"},
      {[](const char* m) { log_debug("%s", m); }, "ovk: DBG: hello\n"},
      {[](const char* m) { log_warning("%s", m); }, "ovk: WARNING: hello\n"},
  };
  log_set_name("ovk");
  for (const auto& r : rows) {
    fd_capture err(2);
    r.log("hello\n");
    EXPECT_EQ(err.release(), r.expected);
  }
  // Of the four levels only the error counted; a warning does not while strict mode is off.
  EXPECT_EQ(log_get_error_count(0), 1);
}

TEST_F(LoggerTest, NoNameGivesQuestionMark) {
  fd_capture err(2);
  log_info("x\n");
  EXPECT_EQ(err.release(), "?: x\n");
}

TEST_F(LoggerTest, PidText) {
  log_set_name("ovk");
  log_set_pid(42);
  fd_capture err(2);
  log_info("x\n");
  log_set_pid(0);
  log_info("y\n");
  EXPECT_EQ(err.release(), "ovk[42]: x\novk: y\n");
}

TEST_F(LoggerTest, ErrorCountAndReset) {
  fd_capture err(2);
  log_error("a\n");
  log_error("b\n");
  EXPECT_EQ(log_get_error_count(0), 2);
  // A nonzero argument returns the count and then clears it, so the next call sees 0.
  EXPECT_EQ(log_get_error_count(1), 2);
  EXPECT_EQ(log_get_error_count(0), 0);
  log_inc_error_count();
  EXPECT_EQ(log_get_error_count(0), 1);
}

TEST_F(LoggerTest, StrictWarningCountsAsError) {
  log_set_name("ovk");
  // The setter returns the previous value: 0 here and 1 when strict mode is switched off again.
  EXPECT_EQ(log_set_strict(1), 0);
  fd_capture err(2);
  log_warning("w\n");
  EXPECT_EQ(err.release(), "ovk: ERROR: w\n");
  EXPECT_EQ(log_get_error_count(0), 1);
  EXPECT_EQ(log_set_strict(0), 1);
}

TEST_F(LoggerTest, HexdumpAndPrefix) {
  log_set_name("ovk");
  fd_capture err(2);
  const unsigned char bytes[] = {0x00, 0xab, 0x10};
  log_hexdump("x:", bytes, sizeof bytes);
  log_print_prefix("DBG: ");
  EXPECT_EQ(err.release(), "ovk: x: 00 AB 10\novk: DBG: ");
}

TEST_F(LoggerTest, SecretsShowOnlyTheirLength) {
  log_set_name("ovk");
  fd_capture err(2);
  log_secret_length("DBG: passphrase:", 11);
  std::string out = err.release();
  EXPECT_EQ(out, "ovk: DBG: passphrase: [11 secret bytes]\n");
}

TEST_F(LoggerTest, LogfileToStdoutAndBack) {
  log_set_name("ovk");
  fd_capture out(1);
  fd_capture err(2);
  log_set_logfile(nullptr, 1);
  log_info("to stdout\n");
  log_set_logfile(nullptr, 2);  // must not close standard output
  log_info("to stderr\n");
  std::printf("still open\n");
  EXPECT_EQ(out.release(), "ovk: to stdout\nstill open\n");
  EXPECT_EQ(err.release(), "ovk: to stderr\n");
}

TEST_F(LoggerTest, LogfileToDescriptorAppends) {
  test::temp_dir dir;
  std::string path = dir.file("log");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  log_set_name("ovk");
  // The logger takes over the descriptor, so the test does not close it. Switching away below
  // closes the stream, which also writes out the text before the file is read.
  log_set_logfile(nullptr, fd);
  log_error("into the file\n");
  log_set_logfile(nullptr, 2);  // closes the file stream
  EXPECT_EQ(test::read_file(path), "ovk: into the file\n");
}

// The second line shows zeros throughout because the child never sets up a secure memory pool.
TEST(LoggerDeathTest, FatalExitsWithTwoAndUsageLine) {
  EXPECT_EXIT(
      {
        log_set_name("ovk");
        log_fatal("boom %d\n", 7);
      },
      ::testing::ExitedWithCode(2),
      "ovk: fatal: boom 7\nsecmem usage: 0/0 bytes in 0/0 blocks of pool 0/0\n");
}

TEST(LoggerDeathTest, BadDescriptorIsFatal) {
  EXPECT_EXIT(
      {
        log_set_name("ovk");
        log_set_logfile(nullptr, 987);
      },
      ::testing::ExitedWithCode(2), "ovk: fatal: can't open fd 987 for logging: Bad file descriptor");
}

TEST(LoggerDeathTest, BugAborts) {
  EXPECT_DEATH(
      {
        log_set_name("ovk");
        log_bug_at("/some/dir/file.cpp", 12, "func");
      },
      "\novk: Ohhhh jeeee: ... this is a bug \\(file.cpp:12:func\\)\n");
}

// Needs no return statement, as log_bug_here does not come back. The return type and parameter are
// there to be stripped: the message must name the bare function.
int check_that_fails(int) {
  log_bug_here();
}

TEST(LoggerDeathTest, BugHereNamesFileLineAndBareFunction) {
  EXPECT_DEATH(
      {
        log_set_name("ovk");
        check_that_fails(0);
      },
      "\novk: Ohhhh jeeee: ... this is a bug \\(logger_test.cpp:[0-9]+:check_that_fails\\)\n");
}

// TestBody is the method that GoogleTest's macro defines around the test's code.
TEST(LoggerDeathTest, BugHereWithTheConditionNamesIt) {
  EXPECT_DEATH(
      {
        log_set_name("ovk");
        log_bug_here("k < 10");
      },
      "\novk: Ohhhh jeeee: Assertion \"k < 10\" failed \\(logger_test.cpp:[0-9]+:TestBody\\)\n");
}

TEST(LoggerDeathTest, BugWritesItsWholeLineToTheLogfile) {
  test::temp_dir dir;
  const std::string log = dir.file("log");
  EXPECT_DEATH(
      {
        int fd = open(log.c_str(), O_CREAT | O_WRONLY, 0600);
        log_set_name("ovk");
        log_set_logfile(nullptr, fd);
        log_bug("inconsistent %d\n", 42);
      },
      "^$");
  // abort need not flush open streams, so the text must be written out before it. The empty
  // pattern above requires that nothing went to standard error.
  EXPECT_EQ(test::read_file(log),
            "\novk: Ohhhh jeeee: inconsistent 42\n"
            "secmem usage: 0/0 bytes in 0/0 blocks of pool 0/0\n");
}

}  // namespace
}  // namespace ovk
