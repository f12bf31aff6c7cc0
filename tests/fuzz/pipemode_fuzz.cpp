// libFuzzer harness of pipe mode: every input is read through the pipe-mode
// filter and message processing, stream after stream, as `ovk --pipemode`
// reads standard input (batch mode; every output goes to standard output,
// which points at /dev/null).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "frontend/pipemode.h"
#include "frontend/services.h"
#include "openpgp/parse-packet.h"
#include "runtime/iobuf.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace ovk;

void ignore_garbled() {}

bool set_up() {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 1);
  close(null);
  set_packet_garbled_handler(ignore_garbled);
  return true;

}

// Every escape and state is reached with short inputs; a longer one only
// costs time.
constexpr size_t MAX_FUZZ_INPUT = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  if (size > MAX_FUZZ_INPUT) return 0;
  ovk::fuzz::secure_pool();
  opt = options();
  opt.batch = 1;
  opt.outfile = const_cast<char*>("-");  // data outside the streams goes nowhere
  opt.max_output = 1 << 20;
  iobuf* a = iobuf_temp();
  (void)iobuf_write(a, data, static_cast<unsigned>(size));  // a memory record takes it all
  a->use = IOBUF_USE_INPUT;
  run_pipe_mode_over(a);
  (void)iobuf_close(a);
  return 0;
}
