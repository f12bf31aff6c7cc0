// Answers on the command descriptor: the input goes through a pipe and is
// read as one answer per line by every kind of question in turn (the
// first byte chooses where the turn starts). Exactly as many questions as
// the input has lines are asked, so no end of file is met (the fourth
// would interrupt the run, as it should).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frontend/services.h"
#include "frontend/status.h"
#include "runtime/memory.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

namespace {

// A pipe holds this much without a reader.
constexpr size_t PIPE_INPUT_LIMIT = 60000;

void ask(unsigned kind) {
  const char* kw = "fuzz.question";
  switch (kind % 8) {
    case 0: (void)prompt_yes_no(kw, ""); break;
    case 1: (void)prompt_yes_no_quit(kw, ""); break;
    case 2: (void)prompt_okay_cancel(kw, "", 1); break;
    case 3: xfree(prompt_get_line(kw, "")); break;
    case 4: xfree(prompt_get_line_plain(kw, "")); break;
    case 5: xfree(prompt_get_line_utf8(kw, "")); break;
    case 6: xfree(prompt_get_line("openfile.askoutname", "")); break;
    default: xfree(prompt_get_hidden(kw, "")); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::secure_pool();
  static bool status_on = [] {
    set_status_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return true;
  }();
  (void)status_on;
  if (!size || size > PIPE_INPUT_LIMIT) return 0;
  unsigned kind = data[0];
  int fds[2];
  if (pipe(fds)) std::abort();
  if (write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fds[1]);
  size_t lines = 0;
  for (size_t i = 0; i < size; i++) lines += data[i] == '\n';
  if (data[size - 1] != '\n') lines++;
  opt.command_fd = fds[0];
  for (size_t i = 0; i < lines; i++) ask(kind + i);
  opt.command_fd = -1;
  // Every byte was taken by an answer.
  char extra;
  if (read(fds[0], &extra, 1) != 0) std::abort();
  close(fds[0]);
  fuzz::secure_pool_released();
  return 0;
}
