// libFuzzer harness of the packet writer over what the parser accepts (the
// property is in build_packet_check.h); its committed inputs under
// tests/fuzz/build_packet/ are replayed by tests/openpgp/roundtrip_test.cpp.
#include <fcntl.h>

#include <cstdlib>

#include "runtime/logger.h"
#include "tests/fuzz/build_packet_check.h"

namespace {

void ignore_garbled() {}

bool set_up() {
  int fd = open("/dev/null", O_WRONLY | O_APPEND);
  ovk::log_set_logfile(nullptr, fd);
  ovk::set_packet_garbled_handler(ignore_garbled);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  if (!ovk::fuzz::write_back_holds(data, size)) std::abort();
  return 0;
}
