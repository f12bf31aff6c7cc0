// The property the writer's fuzzing harness checks, shared with the test
// that replays the committed inputs under `make check`: every packet of the
// input that parses and that the key-ring code writes back (session keys,
// signatures, one-pass signatures, keys, user IDs and attributes) is
// written without an internal error, and when the bytes written parse
// again, they are the same type and write back to the same bytes. Nothing
// secret is left in the pool afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "openpgp/build-packet.h"
#include "openpgp/free-packet.h"
#include "openpgp/parse-packet.h"
#include "runtime/iobuf.h"
#include "runtime/secmem.h"

namespace ovk::fuzz {

// Packets of one input at most; every parse consumes at least one byte.
inline constexpr int MAX_WRITE_BACK_PACKETS = 100000;

// An input record over a copy of the bytes, which partial-length filters
// can be pushed onto.
inline iobuf* input_over(const void* data, size_t size) {
  iobuf* a = iobuf_temp();
  (void)iobuf_write(a, data, static_cast<unsigned>(size));
  a->use = IOBUF_USE_INPUT;
  return a;
}

inline bool written_back(int type) {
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

// One packet written to a temp record; NULL when the writer failed.
inline iobuf* write_one(packet* pkt) {
  iobuf* t = iobuf_temp();
  if (build_packet(t, pkt)) {
    (void)iobuf_close(t);
    return nullptr;
  }
  return t;
}

// Whether `pkt` writes, and what it writes reads and writes back the same.
inline bool rewrites_alike(packet* pkt) {
  iobuf* first = write_one(pkt);
  if (!first) return false;
  iobuf* again = input_over(first->d.data, first->d.len);
  packet back;
  init_packet(&back);
  int rc = parse_packet(again, &back, PARSE_ALL, nullptr, nullptr, nullptr, 0, "fuzz", __FILE__,
                        __LINE__);
  bool ok = true;
  // The parser takes bytes after a body's last field and skips them; what
  // remains written without them may be too short for its checks (a zero
  // signature value, say). What does parse again is what it was.
  if (!rc) {
    iobuf* second = back.pkttype == pkt->pkttype ? write_one(&back) : nullptr;
    ok = second && second->d.len == first->d.len &&
         !std::memcmp(second->d.data, first->d.data, first->d.len);
    (void)iobuf_close(second);
  }
  free_packet(&back);
  (void)iobuf_close(again);
  (void)iobuf_close(first);
  return ok;
}

// The property over one input; false at the first packet that breaks it.
// Starts a fresh secure pool of the program's size: the pool never merges
// freed blocks, so a long run of keys of every size would use it up.
inline bool write_back_holds(const uint8_t* data, size_t size) {
  secmem_test_reset();
  secmem_init(32768);
  iobuf* inp = input_over(data, size);
  bool ok = true;
  for (int i = 0; ok && i < MAX_WRITE_BACK_PACKETS; i++) {
    packet pkt;
    init_packet(&pkt);
    int rc = parse_packet(inp, &pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "fuzz", __FILE__,
                          __LINE__);
    // An old comment in the disguise of a subkey leaves an empty key record
    // (version 0), which no writer can give back.
    bool comment = pkt.pkttype == PKT_PUBLIC_SUBKEY && pkt.pkt.public_key &&
                   !pkt.pkt.public_key->version;
    if (!rc && pkt.pkt.generic && written_back(pkt.pkttype) && !comment)
      ok = rewrites_alike(&pkt);
    free_packet(&pkt);
    if (rc == -1) break;
  }
  (void)iobuf_close(inp);
  return ok && !secmem_get_stats().blocks_in_use;
}

}  // namespace ovk::fuzz
