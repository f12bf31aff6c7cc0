// libFuzzer harness of message processing: every input is processed once
// in packet-list mode and once as a message to decrypt with a fixed
// passphrase (batch mode; the plaintext goes to standard output, which
// points at /dev/null). The first byte chooses whether the input is
// de-armored first.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frontend/mainproc.h"
#include "frontend/passphrase.h"
#include "frontend/plaintext.h"
#include "frontend/services.h"
#include "openpgp/armor.h"
#include "openpgp/parse-packet.h"
#include "runtime/iobuf.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace ovk;

void ignore_garbled() {}

FILE* set_up() {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 1);
  close(null);
  set_packet_garbled_handler(ignore_garbled);
  return std::fopen("/dev/null", "w");
}

// Decompression and the packet loop see no more than this; the limits of
// interest are reached long before.
constexpr size_t MAX_FUZZ_INPUT = 1 << 16;

void process(const uint8_t* data, size_t size, bool armored) {
  iobuf* a = iobuf_temp();
  (void)iobuf_write(a, data, static_cast<unsigned>(size));
  a->use = IOBUF_USE_INPUT;
  armor_context* afx = nullptr;
  if (armored) {
    afx = armor_context_new();
    (void)push_armor_filter(afx, a);
  }
  (void)process_packets(nullptr, a);
  (void)iobuf_close(a);
  armor_context_release(afx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* scratch = set_up();
  if (!size || size > MAX_FUZZ_INPUT) return 0;
  ovk::fuzz::secure_pool();
  bool armored = data[0] & 1;
  data++;
  size--;

  opt = options();
  opt.batch = 1;
  opt.list_packets = 1;
  opt.def_cipher_algo = 7;
  set_packet_list_stream(scratch);
  (void)set_packet_list_mode(1);
  store_static_passphrase("fuzz");
  process(data, size, armored);
  (void)set_packet_list_mode(0);

  opt = options();
  opt.batch = 1;
  opt.outfile = const_cast<char*>("-");
  opt.def_cipher_algo = 7;
  opt.max_output = 1 << 20;
  reset_literal_count();
  process(data, size, armored);

  passphrase_test_reset();
  plaintext_test_reset();
  ovk::fuzz::secure_pool_released();
  return 0;
}
