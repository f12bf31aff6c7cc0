// Fixtures of the tests that answer the program's questions: answers on a
// pipe standing in for the command descriptor (the status lines on another
// pipe), or a pseudo-terminal standing in for the user's console. Both run
// on a fresh secure pool, as passphrases are among the answers.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "frontend/services.h"
#include "frontend/status.h"
#include "runtime/ttyio.h"
#include "tests/support/pty.h"
#include "tests/support/secure_pool.h"

namespace ovk::test {

class command_fd_test : public secure_pool_test {
 protected:
  void SetUp() override {
    secure_pool_test::SetUp();
    ASSERT_EQ(pipe(answers_), 0);
    ASSERT_EQ(pipe(status_), 0);
    ASSERT_EQ(fcntl(status_[0], F_SETFL, O_NONBLOCK), 0);
    opt.command_fd = answers_[0];
    set_status_fd(status_[1]);
  }
  void TearDown() override {
    set_status_fd(-1);  // closes status_[1]
    opt.command_fd = -1;
    close(status_[0]);
    close(answers_[0]);
    if (answers_[1] >= 0) close(answers_[1]);
    secure_pool_test::TearDown();
  }
  void answer(const std::string& bytes) {
    ASSERT_EQ(write(answers_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Every status line written since the last call.
  std::string status() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(status_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  void close_answers() {
    close(answers_[1]);
    answers_[1] = -1;
  }

  int answers_[2] = {-1, -1};
  int status_[2] = {-1, -1};
};

class console_test : public secure_pool_test {
 protected:
  void SetUp() override {
    secure_pool_test::SetUp();
    opt.command_fd = -1;
    tty_test_reset(term.slave_name().c_str());
    alarm(20);  // a reading fault must fail the run, not hang it
  }
  void TearDown() override {
    alarm(0);
    tty_test_reset();
    secure_pool_test::TearDown();
  }
  pty term;
};

}  // namespace ovk::test
