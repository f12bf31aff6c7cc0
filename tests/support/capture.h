// Test helpers shared by every suite: capture of standard output and error,
// paths of the test data, and temporary directories.
#pragma once

#include <string>

namespace ovk::test {

// Redirects descriptor 1 or 2 into a temporary file while it lives; text()
// flushes the C streams and returns what was written so far.
class fd_capture {
 public:
  explicit fd_capture(int fd);
  ~fd_capture();
  fd_capture(const fd_capture&) = delete;
  fd_capture& operator=(const fd_capture&) = delete;
  std::string text();
  // Stops capturing and returns everything written.
  std::string release();

 private:
  int fd_;
  int saved_;
  int file_;
  bool active_;
};

// The path of a file under tests/data.
std::string data_path(const std::string& name);
// Reads a whole file; fails the test when it cannot be read.
std::string read_file(const std::string& path);
// A copy of a new text from the code under test, which is freed (xfree);
// NULL gives "(null)".
std::string take_text(char* text);

// A fresh directory (mode 0700) removed with its contents on destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace ovk::test
