// Conversions of the integers of crypto/mpi/mpiutil.h: big-endian byte
// strings, the OpenPGP wire form (RFC 4880, 3.2: a two-byte big-endian bit
// count, then the magnitude, most significant byte first), hexadecimal text
// and the debug dump.
//
// The wire readers take the bit count as stated (leading zero bits are
// accepted and kept in `nbits`) and refuse counts above MPI_MAX_WIRE_BITS;
// the writer always states the real bit length. Byte buffers returned here
// are freed by the caller with xfree; they come from the secure pool when
// the value is secret or the caller asks for it.
#pragma once

#include <cstdio>

#include "crypto/mpi/mpiutil.h"
#include "runtime/iobuf.h"

namespace ovk {

// a = the n big-endian bytes as a magnitude with the given sign; a's limb
// count becomes (n + 3) / 4 (leading zero bytes give zero top limbs).
void mpi_set_from_bytes(mpi* a, const void* bytes, unsigned n, int sign);
// The magnitude without leading zero bytes (length 0 for zero) in a new
// buffer, secure when `force_secure` is set or a is secret.
unsigned char* mpi_get_bytes(const mpi* a, unsigned* n, int* sign, int force_secure);
unsigned char* mpi_to_bytes(const mpi* a, unsigned* n, int* sign);
unsigned char* mpi_to_secure_bytes(const mpi* a, unsigned* n, int* sign);

// Reads one integer in wire form from `inp`, byte by byte. On entry *nread
// is the budget (the bytes left in the packet), on return the bytes
// consumed. NULL when the input ends in the two-byte header (silently),
// when the budget ends first or the count is above the limit (an error is
// logged), and when the input ends inside the magnitude (logged too): the
// caller's packet is then invalid (ERR_INVALID_PACKET). With `secure` the
// limbs come from the secure pool.
[[nodiscard]] mpi* mpi_decode(iobuf* inp, unsigned* nread, int secure);
// Writes a in wire form (the sign is not written): 0, or -1 (not an ERR_*
// code: the packet writers' convention) when a write failed. More than
// MPI_MAX_WIRE_BITS bits is an internal error.
[[nodiscard]] int mpi_encode(iobuf* out, const mpi* a);

// Reads one integer in wire form from `length` bytes; on return `length` is
// the bytes consumed. NULL (with an informational line) when the buffer is
// shorter than 2 bytes (length 0), the count is above the limit (length 0),
// or the buffer ends inside the magnitude (length: the bytes available plus
// one).
[[nodiscard]] mpi* mpi_decode_buffer(const unsigned char* buffer, unsigned* length, int secure);

// Writes "[MPI_NULL]", "[%u bits]" (mode 0) or the value in upper-case hex
// ("-" for negative values, "0" for zero); returns the characters written
// by the formatted prints.
int mpi_print_hex(FILE* fp, const mpi* a, int mode);
// The log prefix with `text`, the value in hex, a newline; for a value
// flagged secret only its length.
void mpi_log_dump(const char* text, const mpi* a);
// Parses ["-"] "0x" hexdigits. 0 on success; 1 (not an ERR_* code) on bad
// syntax: `a` is left unchanged when the prefix is wrong, cleared when a
// digit is bad.
[[nodiscard]] int mpi_parse_hex(mpi* a, const char* text);

}  // namespace ovk
