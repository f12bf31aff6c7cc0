// ASCII armor (RFC 4880, section 6): the radix-64 wrapping of OpenPGP data
// between a BEGIN and an END line, with header lines and a CRC-24 checksum.
//
// armor_filter is an iobuf filter. On output it armors everything written
// through it as the kind in `what`; its close writes the checksum and the
// END line. On input it decodes armored blocks (several in a row become one
// stream), copies unarmored OpenPGP data through unchanged, and turns a
// clear-signed message into a control packet, a literal packet with the
// signed text and the decoded signature.
//
// Ownership: a context with reference count 0 lives in the caller's storage;
// armor_context_new makes a counted one, which push_armor_filter references
// and the filter's close and armor_context_release unreference.
//
// Failures: a checksum mismatch is returned as ERR_INVALID_ARMOR; bad
// characters and header lines are logged and skipped. Nested clear text and
// (in RFC 2440 mode) a bad header line are invalid armor that ends the
// program with exit code 1 after the status line BADARMOR.
#pragma once

#include <cstddef>
#include <cstdint>

#include "openpgp/filters.h"
#include "runtime/iobuf.h"

namespace ovk {

// Longest armor line read whole; longer lines are cut (and counted) or
// skipped, so a line without a newline cannot grow memory without bound.
inline constexpr unsigned MAX_ARMOR_LINE = 20000;
// The room a reader's buffer must have: one 512-byte clear-text chunk and
// its length byte.
inline constexpr unsigned ARMOR_MIN_READ_BUFFER = 513;

// Armor kinds (armor_context::what).
inline constexpr int ARMOR_MESSAGE = 0;
inline constexpr int ARMOR_PUBLIC_KEY = 1;
inline constexpr int ARMOR_SIGNATURE = 2;
inline constexpr int ARMOR_SIGNED_MESSAGE = 3;
inline constexpr int ARMOR_FILE = 4;
inline constexpr int ARMOR_PRIVATE_KEY = 5;
inline constexpr int ARMOR_SECRET_KEY = 6;

// Bits of armor_context::hashes, from "Hash:" headers.
inline constexpr int ARMOR_HASH_RMD160 = 1;
inline constexpr int ARMOR_HASH_SHA1 = 2;
inline constexpr int ARMOR_HASH_MD5 = 4;
inline constexpr int ARMOR_HASH_SHA224 = 8;
inline constexpr int ARMOR_HASH_SHA256 = 16;
inline constexpr int ARMOR_HASH_SHA384 = 32;
inline constexpr int ARMOR_HASH_SHA512 = 64;

// The control code of the clear-text control packet.
inline constexpr int CTRLPKT_CLEARSIGN_START = 1;

// Zeroed by its creator (or made by armor_context_new).
struct armor_context {
  int refcount;
  int what;              // kind to write
  int keyblocks_only;    // input: accept only kinds 1, 5 and 6
  const char* extra_headers;  // further header text, may be NULL
  int no_data_found;     // output of the close: neither armor nor packets seen
  int inp_checked;       // input classified and header section read
  int inp_bypass;        // unarmored input, copied unchanged
  int in_cleartext;
  int not_dash_escaped;
  int hashes;            // ARMOR_HASH_* bits
  int faking;            // 0 off, 1 packets to produce, 2 chunking clear text
  int truncated;         // input lines longer than MAX_ARMOR_LINE
  int qp_detected;
  int pgp2mode;          // a trailing tab of clear text is kept
  char line_end[3];      // writer; LF when empty at init
  unsigned char* buffer;  // current input line (NUL-terminated)
  unsigned buffer_size;
  unsigned buffer_len;
  unsigned buffer_pos;
  unsigned char radbuf[4];
  int idx;
  int idx2;              // writer: groups on the current line
  uint32_t crc;
  int status;            // writer: header written
  int cancel;
  int any_data;          // reader: a block was decoded to its end
  // Clear text, read in pieces of lines of any length: the staging area of
  // the literal packet's chunks, the text waiting for it, the line end held
  // back until another text line follows it, and trailing blanks held until
  // the line shows whether it ends there.
  unsigned char clear_stage[512];
  unsigned clear_stage_len;
  unsigned char* clear_out;
  size_t clear_out_len;
  size_t clear_out_size;
  size_t clear_out_pos;
  char held_line_end[3];
  int clear_line_start;
  int clear_prev_cr;
  int clear_ends_in_line_end;  // the last text byte handed on is a line end
  int clear_text_ended;        // the signature's BEGIN line was read
  held_blanks clear_held;
};

armor_context* armor_context_new();
void armor_context_release(armor_context* ctx);
// Pushes armor_filter, taking a reference on a counted context.
[[nodiscard]] int push_armor_filter(armor_context* ctx, iobuf* a);

int armor_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);

// 1 when the next byte is not the start of an unarmored OpenPGP packet
// (or none is available yet), 0 at end of input or for such a packet.
// Consumes nothing.
int input_looks_armored(iobuf* a);

// The n bytes in radix-64 without pad characters or line breaks; a new
// NUL-terminated string (xfree).
char* radix64_encode_buffer(const unsigned char* bytes, size_t n);

// CRC-24 of RFC 4880, 6.1: crc24_update (CRC24_INIT, ...) over the bytes.
inline constexpr uint32_t CRC24_INIT = 0xB704CE;
uint32_t crc24_update(uint32_t crc, const unsigned char* bytes, size_t n);

// Byte-at-a-time decoder of one armored signature (pipe mode).
struct armor_pump {
  int state;
  int val;
  int pos;
  uint32_t crc;
  uint32_t mycrc;
};
armor_pump* armor_pump_new();
void armor_pump_release(armor_pump* pump);
// 0..255 a decoded byte, ARMOR_PUMP_NOTHING, -1 at the end of the
// signature, ARMOR_PUMP_BAD_CRC after a checksum mismatch.
inline constexpr int ARMOR_PUMP_NOTHING = 256;
inline constexpr int ARMOR_PUMP_BAD_CRC = -3;
int armor_pump_step(armor_pump* pump, int c);

// The kind of a BEGIN line, or -1.
int armor_begin_line_kind(const unsigned char* line, size_t len);

}  // namespace ovk
