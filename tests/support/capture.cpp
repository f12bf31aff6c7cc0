/*
 * Implements the helpers that catch output and supply files for the tests. An fd_capture points a
 * descriptor at a temporary file; text reads that file back, and release restores the descriptor
 * and ends the capture.
 */
#include "tests/support/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/memory.h"

namespace ovk::test {

fd_capture::fd_capture(int fd) : fd_(fd), saved_(-1), file_(-1), active_(true) {
  std::fflush(stdout);
  std::fflush(stderr);
  char name[] = "/tmp/ovk-capture-XXXXXX";
  file_ = mkstemp(name);
  // The file has no name from here on and vanishes with its last descriptor.
  unlink(name);
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

fd_capture::~fd_capture() { release(); }

std::string fd_capture::text() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::string out;
  // The seek leaves the offset shared with fd_ at the end, and pread does not move it, so later
  // output is still appended.
  off_t end = lseek(file_, 0, SEEK_END);
  if (end <= 0) return out;
  out.resize(static_cast<size_t>(end));
  ssize_t n = pread(file_, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string fd_capture::release() {
  // Lets the destructor run after an explicit release without closing the descriptors twice.
  if (!active_) return {};
  std::string out = text();
  dup2(saved_, fd_);
  close(saved_);
  close(file_);
  active_ = false;
  return out;
}

std::string data_path(const std::string& name) { return std::string(OVK_TEST_DATA_DIR) + "/" + name; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/ovk-test-XXXXXX";
  if (!mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = templ;
}

temp_dir::~temp_dir() {
  // With an error code, remove_all reports file errors without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string take_text(char* text) {
  std::string copy = text ? text : "(null)";
  xfree(text);
  return copy;
}

}  // namespace ovk::test
