// Stream components around signed and literal data: md_filter hashes what
// is read through it, text_filter makes canonical text (lines ending in
// CR LF), clearsign_copy_text writes the dash-escaped text of a clear
// signature while hashing it, progress_filter reports a long read as
// PROGRESS status lines.
//
// Lines of any length are handled whole: they are read in pieces, and
// only the trailing-blank rule and the line-start tests look at where a
// line begins and ends. A run of trailing blanks is held until the line
// shows whether it ends there.
//
// Ownership: the contexts belong to the caller (zeroed before the push);
// each filter frees what it allocated at IOBUFCTRL_FREE. The digest
// handles of md_filter are the caller's until md_filter_release_context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/md.h"
#include "runtime/iobuf.h"

namespace ovk {

// The piece of a line read at once; a longer line is handled piece by piece.
inline constexpr unsigned TEXT_PIECE_SIZE = 4096;

struct md_filter_context {
  md_handle* md;
  md_handle* md2;         // may be NULL
  uint32_t maxbuf_size;   // read cap per call, 0 for none
};

int md_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);
// Closes both digests and clears the context.
void md_filter_release_context(md_filter_context* ctx);

// Blanks at the end of a piece that may still be followed by more of the
// same line.
struct held_blanks {
  unsigned char* bytes;
  size_t len;
  size_t size;
};

// Reads up to `cap` bytes of the current line, up to and including its
// newline: their number, 0 at end of input.
unsigned read_line_piece(iobuf* a, unsigned char* buf, unsigned cap);
// Appends n bytes to a growing buffer.
void bytes_append(unsigned char** data, size_t* len, size_t* size, const void* bytes, size_t n);
// Passes a piece of a line to `sink` without its trailing run of bytes from
// `set`: the run is held until more of the line follows, and dropped when
// the line ends with this piece (`line_ends`).
using bytes_sink = void (*)(void* arg, const unsigned char* bytes, size_t n);
void strip_trailing_blanks(held_blanks* h, const unsigned char* s, size_t n, bool line_ends,
                           const char* set, bytes_sink sink, void* arg);
void held_blanks_free(held_blanks* h);

struct text_filter_context {
  unsigned char* out;     // canonical bytes not yet handed out
  size_t out_size;
  size_t out_len;
  size_t out_pos;
  held_blanks held;
};

int text_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);

// Copies the text of a clear-signed message from `in` to `out`, escaping
// dashes (and "From " lines) when asked, and hashes it into `md` by the
// clear-text rules. 0 or ERR_FILE_WRITE.
[[nodiscard]] int clearsign_copy_text(iobuf* out, iobuf* in, md_handle* md, int escape_dash,
                                      int escape_from, int pgp2mode);

struct progress_filter_context {
  char* what;             // owned by the filter
  uint32_t last_time;
  unsigned long last;
  unsigned long offset;
  unsigned long total;
};

int progress_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);
// Pushes progress_filter on `inp` when progress reports are asked for and
// status output is on; `name` is the file's name or NULL for standard input.
// 0 or the push's error code.
[[nodiscard]] int push_progress_filter(progress_filter_context* ctx, iobuf* inp, const char* name);

}  // namespace ovk
