// Runs a piece of test code in a forked child and collects what it wrote to
// standard output and error and how it ended, for code that exits (help
// screens, fatal reports) and whose output must be compared whole.
#pragma once

#include <functional>
#include <string>

namespace ovk::test {

struct child_result {
  int exit_code;  // the exit status, or -1 when the child did not exit normally
  int signal;     // the signal that ended the child, else 0
  std::string out;
  std::string err;
};

// The child runs `fn`; when fn returns, the child exits with code 99, so a
// test can tell "returned" from every exit code the code under test uses.
child_result run_in_child(const std::function<void()>& fn);

}  // namespace ovk::test
