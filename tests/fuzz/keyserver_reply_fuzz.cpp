// The reader of keyserver helper replies: the header and the search
// records, with their result pages answered "q" through the command
// descriptor. The first byte picks colon mode and the screen size; the
// rest is the reply file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "frontend/services.h"
#include "keymgmt/keyserver-helper.h"
#include "runtime/iobuf.h"
#include "tests/fuzz/fuzz_input.h"

using namespace ovk;

namespace {

// Answers for the prompts: one "q" per input is all a run can read, since
// "q" ends the pages. Unread answers only pile up to the pipe's size.
int answers_fd() {
  static int fds[2] = {-1, -1};
  if (fds[0] < 0) {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK)) std::abort();
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0 || dup2(devnull, 1) < 0) std::abort();  // the result lines
    close(devnull);
  }
  (void)!write(fds[1], "q\n", 2);  // a full pipe already holds answers
  return fds[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  if (!size) return 0;
  opt.command_fd = answers_fd();
  opt.with_colons = data[0] & 1;
  opt.screen_lines = (data[0] >> 1) & 0x1F;
  opt.screen_columns = data[0] >> 4;
  keyserver_test_reset();
  string_list* words = nullptr;
  string_list_append(&words, "fuzz");
  iobuf* reply = iobuf_temp_with_content(data + 1, size - 1);
  (void)keyserver_read_reply(KEYSERVER_SEARCH, reply, words, nullptr, nullptr);  // reported inside
  (void)iobuf_close(reply);  // memory only
  string_list_free(words);
  keyserver_test_reset();
  return 0;
}
