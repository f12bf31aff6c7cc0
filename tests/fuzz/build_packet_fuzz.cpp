// libFuzzer harness of the packet writer over what the parser accepts: every
// packet of the input that parses and that the key-ring code writes back
// (session keys, signatures, one-pass signatures, keys, user IDs and
// attributes) is written without an internal error, and when the bytes
// written parse again, they are the same type and write back the same.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/secmem.h"

namespace {

using namespace ovk;

constexpr int MAX_PACKETS = 100000;

iobuf* memory_input(const void* data, size_t size) {
  iobuf* a = iobuf_temp();
  (void)iobuf_write(a, data, static_cast<unsigned>(size));
  a->use = IOBUF_USE_INPUT;
  return a;
}

void ignore_garbled() {}

bool set_up() {
  int fd = open("/dev/null", O_WRONLY | O_APPEND);
  log_set_logfile(nullptr, fd);
  set_packet_garbled_handler(ignore_garbled);
  return true;
}

bool written_back(int type) {
  switch (type) {
    case PKT_PUBKEY_ENC:
    case PKT_SIGNATURE:
    case PKT_ONEPASS_SIG:
    case PKT_SECRET_KEY:
    case PKT_PUBLIC_KEY:
    case PKT_SECRET_SUBKEY:
    case PKT_PUBLIC_SUBKEY:
    case PKT_USER_ID:
    case PKT_ATTRIBUTE:
      return true;
    default:
      return false;
  }
}

// The bytes of one packet written to a temp record.
iobuf* write_one(packet* pkt) {
  iobuf* t = iobuf_temp();
  if (build_packet(t, pkt)) std::abort();
  return t;
}

void check_rewrite(packet* pkt) {
  iobuf* first = write_one(pkt);
  iobuf* again = memory_input(first->d.data, first->d.len);
  packet back;
  init_packet(&back);
  int rc = parse_packet(again, &back, PARSE_ALL, nullptr, nullptr, nullptr, 0, "fuzz", __FILE__,
                        __LINE__);
  // The parser takes bytes after a body's last field and skips them; what
  // remains written without them may be too short for its checks (a zero
  // signature value, say). What does parse again is what it was.
  if (!rc) {
    if (back.pkttype != pkt->pkttype) std::abort();
    iobuf* second = write_one(&back);
    if (second->d.len != first->d.len || std::memcmp(second->d.data, first->d.data, first->d.len))
      std::abort();
    (void)iobuf_close(second);
  }
  free_packet(&back);
  (void)iobuf_close(again);
  (void)iobuf_close(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  // A fresh pool for each input: the pool never merges freed blocks, so a
  // long run of keys of every size would use it up in the end.
  secmem_test_reset();
  secmem_init(32768);
  iobuf* inp = memory_input(data, size);
  for (int i = 0; i < MAX_PACKETS; i++) {
    packet pkt;
    init_packet(&pkt);
    int rc = parse_packet(inp, &pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "fuzz", __FILE__,
                          __LINE__);
    // An old comment in the disguise of a subkey leaves an empty key record
    // (version 0), which no writer can give back.
    bool comment = pkt.pkttype == PKT_PUBLIC_SUBKEY && pkt.pkt.public_key &&
                   !pkt.pkt.public_key->version;
    if (!rc && pkt.pkt.generic && written_back(pkt.pkttype) && !comment) check_rewrite(&pkt);
    free_packet(&pkt);
    if (rc == -1) break;
  }
  (void)iobuf_close(inp);
  // Nothing secret is left behind.
  if (secmem_get_stats().blocks_in_use) std::abort();
  return 0;
}
