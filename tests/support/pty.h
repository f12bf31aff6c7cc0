// A pseudo-terminal for tests of console dialogue: the slave side stands in
// for the user's terminal (point the console at slave_name()), the master
// side plays the person at the keyboard and sees what the terminal shows.
// The helper keeps its own descriptor of the slave open, so the terminal
// stays alive while the code under test opens and closes it.
#pragma once

#include <string>
#include <string_view>

namespace ovk::test {

class pty {
 public:
  pty();  // fails the test when no pty can be made
  ~pty();
  pty(const pty&) = delete;
  pty& operator=(const pty&) = delete;

  const std::string& slave_name() const { return slave_name_; }
  int master_fd() const { return master_; }
  int slave_fd() const { return slave_; }

  // Sends keystrokes, as if typed (the line discipline echoes and edits
  // them as a real terminal would).
  void type(std::string_view keys);
  // What the terminal has shown, read until `needle` has appeared or
  // `timeout_ms` has passed; the text read is returned either way.
  std::string read_until(std::string_view needle, int timeout_ms = 5000);
  // Whether `needle` appears within `timeout_ms` (what comes before it is
  // consumed).
  bool shows(std::string_view needle, int timeout_ms = 5000) {
    return read_until(needle, timeout_ms).find(needle) != std::string::npos;
  }
  // Whatever arrives until nothing more has come for `quiet_ms`.
  std::string drain(int quiet_ms = 100);
  // Whether the terminal echoes typed characters right now.
  bool echo() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
};

}  // namespace ovk::test
