// Private to the parser: a reader over one packet body that counts the
// bytes left of a known length, so that every length read from the body
// can be checked against what is left and the rest skipped after an error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/mpi/mpiutil.h"
#include "openpgp/packet.h"
#include "runtime/iobuf.h"

namespace ovk {

struct packet_body {
  iobuf* inp;
  uint32_t left;   // bytes left of a known length
  bool partial;    // length not known: the body ends with the input
  // The end was seen: a pushed partial-length filter reports its end only
  // once, and reads after it would go on below the packet.
  bool ended = false;

  // Whether n more bytes are promised (always for an unknown length).
  bool has(size_t n) const { return partial || left >= n; }
  // The next byte, or -1 at the end of the body or the input.
  int get();
  // The next byte with an end read as 0 (the caller has checked `has`).
  unsigned byte() { return static_cast<unsigned>(get()) & 0xff; }
  uint32_t be32();
  unsigned be16();
  // Up to n bytes into `out`; the number read.
  size_t read(void* out, size_t n);
  // Drops the rest of the body.
  void skip_rest();
  // The rest of the body in a buffer grown as its bytes arrive (never
  // sized by the stated length); NULL for none. More than `max` bytes:
  // the rest is read and dropped and *too_long set.
  uint8_t* read_rest(uint32_t* n, bool secure, uint32_t max, bool* too_long);
  // One MPI in wire form within the bytes left; NULL when it is bad.
  mpi* read_mpi(bool secure);
};

// Logs "packet(%d) too short\n" and gives ERR_INVALID_PACKET.
int packet_too_short(int pkttype);
// The rest of the body as one opaque MPI.
mpi* read_opaque_rest(packet_body& body, bool secure);

int parse_key_body_in(packet_body& body, int pkttype, const uint8_t* hdr, int hdrlen,
                      packet* pkt);
int parse_signature_body_in(packet_body& body, int pkttype, signature* sig);

}  // namespace ovk
