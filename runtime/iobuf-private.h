// What the buffer core, the file layer and the partial-length filter share
// and nobody else needs: record allocation, the bottom filters' contexts and
// the debug helpers.
#pragma once

#include <cstdint>

#include "runtime/iobuf.h"

namespace ovk {

// Context of file_filter, made by the openers and freed by the filter at
// IOBUFCTRL_FREE.
struct file_filter_ctx {
  int handle;           // the descriptor
  int keep_open;        // neither closed nor cached at release
  int no_cache;         // closed, not cached, at release
  int eof_seen;         // a read returned no bytes
  int print_only_name;  // `name` is only for display ("[stdin]", "[fd 5]")
  int for_write;        // opened for writing: closed at release, failures reported
  int created;          // the opener made this file (it did not exist before)
  char name[1];         // NUL-terminated, stored inline
};

// Context of sock_filter; `print_only_name` is always set.
struct sock_filter_ctx {
  int sock;
  int keep_open;
  int no_cache;
  int eof_seen;
  int print_only_name;
  char name[1];
};

// Context of block_filter, made zeroed by set_partial_block_mode and freed
// by the filter at IOBUFCTRL_FREE.
struct block_filter_ctx {
  int use;                 // the record's use at the push
  uint32_t size;           // bytes still to read in the current input chunk
  int partial;             // 1 while chunk lengths follow, 2 after a final length
  unsigned char* buffer;   // held-back output, OP_MIN_PARTIAL_CHUNK bytes
  unsigned buflen;         // bytes held in `buffer`, below 512 between calls
  int first_length_octet;  // input: the octet the parser read; 0 once used
  int eof;                 // the final chunk has been delivered
};

// Buffers may hold plaintext or key material: they are wiped when freed.
void iobuf_free_buffer(unsigned char* data, unsigned size);
// A zeroed record of `use` with a buffer of `size` bytes and a new serial.
iobuf* iobuf_alloc(int use, unsigned size);
// Attaches a bottom filter to a fresh record: DESCRIBE, then INIT.
void iobuf_attach_bottom(iobuf* a, iobuf_filter_fn filter, void* ctx);
// The record at the bottom of a's chain.
iobuf* iobuf_bottom(iobuf* a);
// The description for debug lines: "?" when there is none.
const char* iobuf_desc(const iobuf* a);
// Restarts the chain counter (iobuf_test_reset).
void iobuf_chain_test_reset();

}  // namespace ovk
