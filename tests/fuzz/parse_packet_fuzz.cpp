// libFuzzer harness of the packet parser: every packet of the input is
// parsed and freed, once plainly, once in list mode (the listing goes to a
// scratch stream), and once copied.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/secmem.h"

namespace {

using namespace ovk;

// Packets of a stream at most; every parse consumes at least one byte, so
// this only bounds the work of one input.
constexpr int MAX_PACKETS = 100000;

// An input record over a copy of the bytes, which partial-length filters
// can be pushed onto.
iobuf* memory_input(const uint8_t* data, size_t size) {
  iobuf* a = iobuf_temp();
  (void)iobuf_write(a, data, static_cast<unsigned>(size));
  a->use = IOBUF_USE_INPUT;
  return a;
}

void ignore_garbled() {}

FILE* set_up() {
  secmem_init(32768);
  int fd = open("/dev/null", O_WRONLY | O_APPEND);
  log_set_logfile(nullptr, fd);
  set_packet_garbled_handler(ignore_garbled);
  return std::fopen("/dev/null", "w");
}

void parse_all(const uint8_t* data, size_t size, iobuf* copy_out) {
  iobuf* inp = memory_input(data, size);
  for (int i = 0; i < MAX_PACKETS; i++) {
    packet pkt;
    init_packet(&pkt);
    int rc = parse_packet(inp, &pkt, PARSE_ALL, nullptr, nullptr, copy_out, 0, "fuzz", __FILE__,
                          __LINE__);
    free_packet(&pkt);
    if (rc == -1) break;
  }
  (void)iobuf_close(inp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* scratch = set_up();
  set_packet_list_stream(scratch);
  for (int list = 0; list < 2; list++) {
    (void)set_packet_list_mode(list);
    parse_all(data, size, nullptr);
  }
  (void)set_packet_list_mode(0);
  iobuf* out = iobuf_create("/dev/null");
  parse_all(data, size, out);
  (void)iobuf_close(out);
  return 0;
}
