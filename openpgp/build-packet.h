// The packet writer: serialises a `packet` record (openpgp/packet.h) to an
// output iobuf in the OpenPGP wire form (RFC 4880, sections 4 and 5).
//
// Bodies of known length are assembled in memory first, so that the header
// carries their exact length. A secret-key body is counted first and then
// assembled in one block of the secure pool of exactly that size, which is
// wiped before it is freed (as any buffer it outgrew would be). Compressed
// and encrypted packets get only their header and leading bytes here: their
// bodies come from the filters the caller pushes next. Literal packets are
// written whole, their data copied from the record's source.
//
// Header forms: the new form (CTB 0xC0 + type) for types above 15 and for
// compressed, encrypted and literal packets whose `new_format` is set; the
// old form (CTB 0x80 + type * 4 + length type) for everything else. A new
// form of unknown length (0) starts partial-body mode with 512-byte chunks
// on the output (set_partial_block_mode); the writer of that body ends it.
//
// Ownership: the writer never frees the record. It changes two fields of a
// literal packet: do_plaintext lowers a `namelen` above 255 to 255, and
// takes the bytes it copied off a known `len` (the bytes still to read from
// the source), so that freeing the record afterwards drains nothing twice.
//
// Failures: a header, body or copy that cannot be written gives
// ERR_FILE_WRITE; output already written stays (the caller cancels the
// output iobuf). A record the writer cannot serialise (a wrong version for
// type 3, missing secret data, an unknown packet type) is an internal error
// that ends the program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "openpgp/packet.h"
#include "runtime/iobuf.h"

namespace ovk {

// The bit that marks a new-form CTB.
inline constexpr int CTB_NEW_FORMAT = 0x40;
// Pieces in which do_plaintext copies literal data from its source.
inline constexpr unsigned PLAINTEXT_COPY_CHUNK = 1000;
// The largest validity of a v2/v3 key in days, the most its 16-bit field
// holds; a longer one is written as this, never cut to its low bits.
inline constexpr uint32_t MAX_V3_VALIDITY_DAYS = 65535;

// Writes the whole packet: 0 or ERR_FILE_WRITE. The payload must be present.
// Trust, old comment and comment packets write nothing and succeed.
[[nodiscard]] int build_packet(iobuf* out, packet* pkt);

// Writes a header with `ctb` (the CTB without the old form's length type)
// for a body of `len` bytes. `hdrlen` is 0 for the shortest form, or the
// header length to keep (old form only): 2 keeps a 1-byte length when it
// fits, 3 a 2-byte length, anything else a 4-byte length. Keeps the
// convention of the packet headers: 0, or -1 on a write error.
[[nodiscard]] int write_packet_header(iobuf* out, int ctb, uint32_t len, int hdrlen);

// A signature packet (type 2): 0 or ERR_FILE_WRITE. A version 2/3 RSA
// signature always gets the old CTB 0x89 with a 2-byte length.
[[nodiscard]] int write_signature_packet(iobuf* out, int ctb, const signature* sig);

// A literal packet (type 11) with its data copied from `pt->source`: 0 or
// ERR_FILE_WRITE. With a known `len` at most that many bytes are copied
// (and taken off `len`), and a source that delivers fewer is logged and
// gives ERR_FILE_WRITE, as the packet written is shorter than its header
// says.
[[nodiscard]] int do_plaintext(iobuf* out, int ctb, plaintext* pt);

// The bytes a literal packet takes, header included; 1 when its data length
// is unknown. Any other packet type is an internal error.
uint32_t calc_packet_length(const packet* pkt);

// Test hook: `fn` sees every buffer that held a secret-key body, after it
// has been wiped and before it is freed; NULL stops watching.
void build_packet_test_watch_freed(void (*fn)(const unsigned char* data, size_t size));

}  // namespace ovk
