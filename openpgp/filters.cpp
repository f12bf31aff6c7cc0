// The digest, canonical-text, clear-text copy and progress filters.
#include "openpgp/filters.h"

#include <cstdio>
#include <cstring>

#include "frontend/services.h"
#include "runtime/errors.h"
#include "runtime/datetime.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Sink for strip_trailing_blanks: queues the bytes it lets through in ctx->out, from where
// text_underflow hands them on.
void append_to_text(void* arg, const unsigned char* s, size_t n) {
  auto* ctx = static_cast<text_filter_context*>(arg);
  bytes_append(&ctx->out, &ctx->out_len, &ctx->out_size, s, n);
}

// Sink with the same signature for clearsign_copy_text; here arg is the digest handle itself, not
// a context.
void hash_bytes(void* arg, const unsigned char* s, size_t n) {
  md_write(static_cast<md_handle*>(arg), s, n);
}

// Alternates between handing out queued bytes and refilling the empty queue with one canonical
// piece. A refill may queue nothing, when the piece was all blanks and is held back, so the loop
// reads on until buf is full or the input ends.
int text_underflow(text_filter_context* ctx, iobuf* chain, unsigned char* buf, size_t* length) {
  size_t size = *length;
  if (size <= 10) log_bug("size > 10");
  size_t n = 0;
  while (n < size - 2) {
    if (ctx->out_pos < ctx->out_len) {
      // What does not fit stays queued behind out_pos for the next call. With size 8192, n 4000
      // and 5000 bytes queued, k is 4190 and 810 bytes wait.
      size_t k = std::min(ctx->out_len - ctx->out_pos, size - 2 - n);
      std::memcpy(buf + n, ctx->out + ctx->out_pos, k);
      n += k;
      ctx->out_pos += k;
      continue;
    }
    ctx->out_pos = ctx->out_len = 0;
    unsigned char piece[TEXT_PIECE_SIZE];
    unsigned got = read_line_piece(chain, piece, sizeof piece);
    // Bytes gathered so far are delivered first; -1 comes only from a call that gathered none. A
    // last line without a newline gets no CR LF, and blanks still held at that point are not
    // delivered.
    if (!got) {
      *length = n;
      return n ? 0 : -1;
    }
    bool lf = piece[got - 1] == '\n';
    // Both sets contain CR and LF, so the old line end is stripped whichever form it had and
    // exactly one CR LF is appended below. "a \r\n" becomes "a\r\n" with rfc2440_text and stays "a
    // \r\n" without it.
    strip_trailing_blanks(&ctx->held, piece, got, lf, opt.rfc2440_text ? " \t\r\n" : "\r\n",
                          append_to_text, ctx);
    if (lf) bytes_append(&ctx->out, &ctx->out_len, &ctx->out_size, "\r\n", 2);
  }
  *length = n;
  return 0;
}

}  // namespace

// A line longer than cap comes back over several calls, and only its last piece ends in a newline:
// with cap 4096, a 5000-byte line gives 4096 and then 904 bytes.
unsigned read_line_piece(iobuf* a, unsigned char* buf, unsigned cap) {
  unsigned n = 0;
  while (n < cap) {
    // Whole stretches of the buffer: what a peek shows, up to the newline.
    int k = iobuf_peek(a, buf + n, cap - n);
    if (k <= 0) break;
    auto* nl = static_cast<unsigned char*>(std::memchr(buf + n, '\n', static_cast<size_t>(k)));
    unsigned take = nl ? static_cast<unsigned>(nl - (buf + n)) + 1 : static_cast<unsigned>(k);
    // Consumes only what was taken, so the bytes after the newline stay on the stream for the next
    // call.
    iobuf_skip(a, take, 0);
    n += take;
    if (nl) break;
  }
  return n;
}

// Capacity starts at 256 and doubles until the data fits: 100 bytes added to 200 in a 256-byte
// buffer need 300, so it grows to 512. The buffer may move, so callers must not keep pointers into
// it.
void bytes_append(unsigned char** data, size_t* len, size_t* size, const void* bytes, size_t n) {
  if (*len + n > *size) {
    size_t want = *size ? *size : 256;
    while (want < *len + n) want *= 2;
    *data = static_cast<unsigned char*>(xrealloc(*data, want));
    *size = want;
  }
  if (n) std::memcpy(*data + *len, bytes, n);
  *len += n;
}

// Example with blanks in the set: "ab  " passes "ab" and holds two spaces; a following "c \n" that
// ends the line passes the two spaces, then "c", and drops " \n".
void strip_trailing_blanks(held_blanks* h, const unsigned char* s, size_t n, bool line_ends,
                           const char* set, bytes_sink sink, void* arg) {
  size_t setlen = std::strlen(set);
  size_t keep = n;
  while (keep && std::memchr(set, s[keep - 1], setlen)) keep--;
  // A byte outside the set proves that the held run was inside the line, so the run goes out first
  // to keep the order. A piece made only of set bytes skips this and lengthens the run.
  if (keep) {
    if (h->len) sink(arg, h->bytes, h->len);
    h->len = 0;
    sink(arg, s, keep);
  }
  if (line_ends)
    h->len = 0;
  else
    bytes_append(&h->bytes, &h->len, &h->size, s + keep, n - keep);
}

void held_blanks_free(held_blanks* h) {
  xfree(h->bytes);
  *h = held_blanks{};
}

int md_filter(void* opaque, int control, iobuf* chain, unsigned char* buf, size_t* length) {
  auto* ctx = static_cast<md_filter_context*>(opaque);
  if (control == IOBUFCTRL_DESCRIBE) {
    iobuf_describe_as(buf, "md_filter");
    return 0;
  }
  // Nothing is released at IOBUFCTRL_FREE, so the caller can still read the digests after the
  // filter is gone.
  if (control != IOBUFCTRL_UNDERFLOW) return 0;
  size_t size = *length;
  if (ctx->maxbuf_size && size > ctx->maxbuf_size) size = ctx->maxbuf_size;
  int got = iobuf_read(chain, buf, static_cast<unsigned>(size));
  size_t n = got > 0 ? static_cast<size_t>(got) : 0;
  if (n) {
    md_write(ctx->md, buf, n);
    if (ctx->md2) md_write(ctx->md2, buf, n);
  }
  *length = n;
  return n ? 0 : -1;
}

void md_filter_release_context(md_filter_context* ctx) {
  md_close(ctx->md);
  md_close(ctx->md2);
  ctx->md = nullptr;
  ctx->md2 = nullptr;
  ctx->maxbuf_size = 0;
}

int text_filter(void* opaque, int control, iobuf* chain, unsigned char* buf, size_t* length) {
  auto* ctx = static_cast<text_filter_context*>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW:
      return text_underflow(ctx, chain, buf, length);
    case IOBUFCTRL_FREE:
      xfree(ctx->out);
      ctx->out = nullptr;
      ctx->out_size = ctx->out_len = ctx->out_pos = 0;
      held_blanks_free(&ctx->held);
      return 0;
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buf, "text_filter");
      return 0;
    default:
      return 0;
  }
}

// The output keeps each line's blanks and line end as read, while the digest of escaped text
// leaves them out. "a \nb\n" is written unchanged but hashed as "a", CR LF, "b".
int clearsign_copy_text(iobuf* out, iobuf* in, md_handle* md, int escape_dash, int escape_from,
                        int pgp2mode) {
  pgp2mode = pgp2mode && opt.pgp2_compat;
  escape_from = escape_from && escape_dash;
  const char* blanks = pgp2mode ? " \r\n" : " \t\r\n";
  emit_status(STATUS_BEGIN_SIGNING);
  held_blanks held{};
  bool line_start = true;
  bool last_lf = false;
  int rc = 0;
  unsigned char piece[TEXT_PIECE_SIZE];
  for (;;) {
    unsigned n = read_line_piece(in, piece, sizeof piece);
    if (!n) break;
    bool lf = piece[n - 1] == '\n';
    if (line_start && escape_dash) {
      // The line end is hashed only once another line follows, which keeps the last line's end out
      // of the digest.
      if (last_lf) md_write(md, "\r\n", 2);
      // Tested only on the first piece of a line. The "- " goes to the output alone and is never
      // hashed.
      if (piece[0] == '-' || (escape_from && n > 4 && !std::memcmp(piece, "From ", 5))) {
        if (iobuf_write(out, "- ", 2)) {
          rc = ERR_FILE_WRITE;
          break;
        }
      }
    }
    if (escape_dash)
      strip_trailing_blanks(&held, piece, n, lf, blanks, hash_bytes, md);
    else
      md_write(md, piece, n);
    if (iobuf_write(out, piece, n)) {
      rc = ERR_FILE_WRITE;
      break;
    }
    line_start = lf;
    last_lf = lf;
  }
  // last_lf starts false, so empty input gets a line end as well.
  if (!rc && !last_lf) {
    if (iobuf_write(out, "\r\n", 2)) rc = ERR_FILE_WRITE;
    if (!escape_dash) md_putc(md, '\n');
  }
  held_blanks_free(&held);
  return rc;
}

// Returns 0 without pushing when reports are off. The total and the name must be set before the
// push, because the filter's first report prints them.
int push_progress_filter(progress_filter_context* ctx, iobuf* inp, const char* name) {
  if (!opt.enable_progress_filter || !status_enabled()) return 0;
  if (!name || !*name || iobuf_is_special_filename(name))
    ctx->total = opt.set_filesize;
  else
    ctx->total = iobuf_get_filelength(inp, nullptr);
  ctx->what = xstrdup(name ? name : "stdin");
  return iobuf_push_filter(inp, progress_filter, ctx);
}

namespace {

void report_progress(progress_filter_context* ctx) {
  char text[100];
  // Capping the name at 20 characters bounds the text: with 20-digit numbers it takes 64
  // characters and the terminator.
  std::snprintf(text, sizeof text, "%.20s ? %lu %lu", ctx->what ? ctx->what : "?", ctx->offset,
                ctx->total);
  emit_status_text(STATUS_PROGRESS, text);
}

}  // namespace

int progress_filter(void* opaque, int control, iobuf* chain, unsigned char* buf, size_t* length) {
  auto* ctx = static_cast<progress_filter_context*>(opaque);
  switch (control) {
    case IOBUFCTRL_INIT:
      ctx->last = 0;
      ctx->offset = 0;
      ctx->last_time = current_time();
      report_progress(ctx);
      return 0;
    case IOBUFCTRL_UNDERFLOW: {
      uint32_t now = current_time();
      int got = iobuf_read(chain, buf, static_cast<unsigned>(*length));
      int rc = 0;
      if (got <= 0) {
        *length = 0;
        rc = -1;
      } else {
        *length = static_cast<size_t>(got);
        ctx->offset += static_cast<unsigned long>(got);
      }
      // Reports at most once per clock value while data flows, and once more at the end if bytes
      // arrived since the last report.
      if (now != ctx->last_time || (rc == -1 && ctx->offset != ctx->last)) {
        report_progress(ctx);
        ctx->last = ctx->offset;
        ctx->last_time = now;
      }
      return rc;
    }
    case IOBUFCTRL_FREE:
      xfree(ctx->what);
      ctx->what = nullptr;
      return 0;
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buf, "progress_filter");
      return 0;
    default:
      return 0;
  }
}

}  // namespace ovk
