/*
 * Drives both ends of a pseudo-terminal from one test process: keys written to the master become
 * input on the slave, and what the terminal shows is collected from the master by a poll-then-read
 * helper. Both read_until and drain consume what they return, so a later call sees only newer
 * text.
 */
#include "tests/support/pty.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ovk::test {

pty::pty() {
  char name[256];
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
    return;
  }
  slave_name_ = name;
}

pty::~pty() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void pty::type(std::string_view keys) {
  while (!keys.empty()) {
    // One write may take fewer bytes than offered, so the accepted part is cut off and the loop
    // sends the rest.
    ssize_t n = write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write to pty failed: " << std::strerror(errno);
      return;
    }
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Appends what is readable within `ms`; false when nothing came.
bool read_some(int fd, std::string& out, int ms) {
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, ms);
  if (r <= 0) return false;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string pty::read_until(std::string_view needle, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  while (out.find(needle) == std::string::npos) {
    // The wait is recomputed from a fixed deadline, so output that trickles in cannot stretch the
    // total time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    read_some(master_, out, static_cast<int>(left.count()));
  }
  return out;
}

std::string pty::drain(int quiet_ms) {
  std::string out;
  while (read_some(master_, out, quiet_ms)) {
  }
  return out;
}

bool pty::echo() const {
  // A failed query also reads as no echo.
  termios t{};
  if (tcgetattr(slave_, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

}  // namespace ovk::test
