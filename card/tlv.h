// Small parsers for the bytes the card application exchanges: a tag search
// over BER-TLV data objects as an OpenPGP card returns them, a general BER
// header parser, and a scanner for canonical S-expressions (the form a
// private key takes on its way to the card's key import).
//
// Nothing here keeps state or allocates: every result points into the
// caller's buffer. The searches answer NULL when the tag is absent or the
// data is malformed; the scanners return 0 or an ERR_* code and advance the
// caller's cursor only on success.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovk {

// How deep tlv_find_nested descends into constructed objects; deeper ones
// are still stepped over, so hostile nesting cannot exhaust the stack.
inline constexpr int TLV_MAX_NESTING = 100;

// Searches `buffer` (`length` bytes of concatenated TLV objects, 0x00 and
// 0xFF between them being filler) for `tag`, depth-first through
// constructed objects. Tags of two bytes are numbered (first << 8) |
// (second & 0x7F), e.g. 0x5F52. Returns the value and its length in
// *nbytes, or NULL when the tag is absent, the data malformed, or the value
// does not lie wholly within the buffer.
const uint8_t* tlv_find(const uint8_t* buffer, size_t length, int tag, size_t* nbytes);

// As tlv_find, but the value found may run past the end of the buffer: the
// caller compares *nbytes with what remains.
const uint8_t* tlv_find_unchecked(const uint8_t* buffer, size_t length, int tag, size_t* nbytes);

// The search itself; the two above start it at level 0. Constructed
// objects are searched only below TLV_MAX_NESTING.
const uint8_t* tlv_find_nested(const uint8_t* buffer, size_t length, int tag, size_t* nbytes,
                               int level);

// Scans the next token of a canonical S-expression at *cursor (*remaining
// bytes) and advances both past it. *depth is the caller's count of open
// lists, starting at 0. On return *token and *token_length describe it:
// "(" gives NULL and 0, ")" gives NULL and 1, a string its bytes and length.
// The end of the data gives NULL and 0 and returns 0 only at depth 0.
// Returns ERR_INVALID_ARGUMENT for malformed data (an unbalanced ")", a bad
// length prefix, a string running past the end, a list left open).
[[nodiscard]] int sexp_next_token(const uint8_t** cursor, size_t* remaining, int* depth,
                                  const uint8_t** token, size_t* token_length);

// One BER identifier and length, as ber_parse_header reads them.
struct ber_header {
  int klass;         // 0 universal, 1 application, 2 context-specific, 3 private
  int tag;           // the tag number
  bool constructed;  // the value is itself a sequence of objects
  bool ndef;         // indefinite length (ended by an end-of-contents object)
  size_t length;     // the value length; 0 with ndef
  size_t nhdr;       // bytes of identifier and length
};

// Longest length field read, in bytes: 4 covers any value a card or key
// file can hold and keeps the length within 32 bits.
inline constexpr unsigned BER_MAX_LENGTH_BYTES = 4;
// Largest tag number read: what fits the 31 bits of `ber_header::tag`.
inline constexpr int BER_MAX_TAG = 0x7FFFFFFF;

// Parses the identifier and length at *cursor (*remaining bytes) into *hdr
// and advances both past them. Returns 0; ERR_EOF when the data ends
// inside the header; ERR_GENERAL for a length of more than
// BER_MAX_LENGTH_BYTES bytes, the reserved length byte 0xFF, or a tag
// number above BER_MAX_TAG. On failure the cursor stays.
[[nodiscard]] int ber_parse_header(const uint8_t** cursor, size_t* remaining, ber_header* hdr);

}  // namespace ovk
