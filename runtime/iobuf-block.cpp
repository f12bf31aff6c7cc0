// OpenPGP partial body lengths (RFC 4880, 4.2.2): on input block_filter
// turns a chunked body back into its bytes and ends at the body's end; on
// output it cuts what is written into power-of-two chunks of at least 512
// bytes and writes the final length when it is released.
#include <cerrno>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/iobuf-private.h"
#include "runtime/iobuf.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

namespace ovk {

namespace {

// Reads the next length of the body into ctx->size; 0 or ERR_FILE_READ.
int read_length(block_filter_ctx* ctx, iobuf* chain) {
  // A nonzero first_length_octet is the octet handed to set_partial_block_mode; it is used once,
  // then cleared, so later lengths come from the chain. Zero means none is waiting.
  int c = ctx->first_length_octet;
  if (c)
    ctx->first_length_octet = 0;
  else if ((c = iobuf_get(chain)) == -1) {
    log_error(_("block_filter: 1st length byte missing\n"));
    return ERR_FILE_READ;
  }
  if (c < 192) {
    ctx->size = static_cast<uint32_t>(c);
    ctx->partial = 2;
  } else if (c < 224) {
    int c2 = iobuf_get(chain);
    if (c2 == -1) {
      log_error(_("block_filter: 2nd length byte missing\n"));
      return ERR_FILE_READ;
    }
    // The octets 192 and 108 give 0 * 256 + 108 + 192 = 300.
    ctx->size = static_cast<uint32_t>((c - 192) * 256 + c2 + 192);
    ctx->partial = 2;
  } else if (c == 255) {
    uint32_t size = 0;
    for (int i = 0; i < 4; i++) {
      int b = iobuf_get(chain);
      if (b == -1) {
        log_error(_("block_filter: invalid 4 byte length\n"));
        return ERR_FILE_READ;
      }
      size = (size << 8) | static_cast<uint32_t>(b);
    }
    ctx->size = size;
    ctx->partial = 2;
  } else {
    // 224 to 254 announce a chunk of a power of two: 0xE9 gives 1 << 9 = 512 bytes. partial is
    // left at 1, so read_body expects another length after this chunk.
    ctx->size = uint32_t{1} << (c & 0x1f);
  }
  return 0;
}

// Fills buffer across chunk borders until *length bytes are there or the body ends. ctx->size
// counts what is left of the current chunk, so a call can stop in the middle of one and the next
// call goes on from there. Returns 0 with bytes, -1 at the end of the body, or ERR_FILE_READ;
// *length becomes the count delivered.
int read_body(block_filter_ctx* ctx, iobuf* chain, unsigned char* buffer, size_t* length) {
  if (!*length) log_bug_here();
  if (ctx->eof) {
    *length = 0;
    return -1;
  }
  size_t wanted = *length;
  size_t delivered = 0;
  int rc = 0;
  while (wanted) {
    if (!ctx->size) {
      if (ctx->partial == 2) {
        ctx->eof = 1;
        // Bytes already gathered are returned with 0 first; the eof flag makes the next call
        // answer -1.
        if (!delivered) rc = -1;
        break;
      }
      if (!ctx->partial) log_bug_here();
      if ((rc = read_length(ctx, chain))) break;
      // A last length of 0 is valid and ends the body here, before a read of 0 bytes is tried.
      if (!ctx->size && ctx->partial == 2) {
        ctx->eof = 1;
        if (!delivered) rc = -1;
        break;
      }
    }
    size_t n = ctx->size < wanted ? ctx->size : wanted;
    int got = iobuf_read(chain, buffer + delivered, static_cast<unsigned>(n));
    size_t arrived = got > 0 ? static_cast<size_t>(got) : 0;
    // The length promised n more bytes, so a chain that ends early is an error, not the end of the
    // body.
    if (arrived < n) {
      log_error(_("block_filter %p: read error (size=%lu,a->size=%lu)\n"), static_cast<void*>(ctx),
                static_cast<unsigned long>(wanted + arrived),
                static_cast<unsigned long>(ctx->size + arrived));
      rc = ERR_FILE_READ;
      break;
    }
    ctx->size -= static_cast<uint32_t>(n);
    wanted -= n;
    delivered += n;
  }
  *length = delivered;
  return rc;
}

unsigned log2_of(size_t power) {
  unsigned k = 0;
  while (power >>= 1) k++;
  return k;
}

// Holds back fewer than OP_MIN_PARTIAL_CHUNK bytes between calls, since the final length can only
// be written once the end is known. With 100 held and 1500 new bytes, the total of 1600 gives a
// chunk of 1024 (100 held, 924 fresh), then one of 512, and 64 bytes stay held.
int write_chunks(block_filter_ctx* ctx, iobuf* chain, const unsigned char* bytes, size_t n) {
  if (!ctx->partial) log_bug_here();
  size_t total = ctx->buflen + n;
  if (!ctx->buffer) ctx->buffer = static_cast<unsigned char*>(xmalloc(OP_MIN_PARTIAL_CHUNK));
  if (total < OP_MIN_PARTIAL_CHUNK) {
    std::memcpy(ctx->buffer + ctx->buflen, bytes, n);
    ctx->buflen += static_cast<unsigned>(n);
    return 0;
  }
  while (total >= OP_MIN_PARTIAL_CHUNK) {
    size_t chunk = OP_MIN_PARTIAL_CHUNK;
    while (chunk * 2 <= total) chunk *= 2;
    // Held bytes are always fewer than the smallest chunk, so this cannot wrap.
    size_t fresh = chunk - ctx->buflen;
    if (iobuf_writebyte(chain, 0xE0 | log2_of(chunk)) ||
        iobuf_write(chain, ctx->buffer, ctx->buflen) ||
        iobuf_write(chain, bytes, static_cast<unsigned>(fresh)))
      return ERR_FILE_WRITE;
    bytes += fresh;
    n -= fresh;
    ctx->buflen = 0;
    total -= chunk;
  }
  std::memcpy(ctx->buffer, bytes, n);
  ctx->buflen = static_cast<unsigned>(n);
  return 0;
}

// Writes the final length and the held bytes.
int write_final(block_filter_ctx* ctx, iobuf* chain) {
  if (!ctx->partial) log_bug_here();
  // Less than one minimum chunk is held here. An empty body still gets its length octet of 0, and
  // the buffer, perhaps never allocated, is then not touched.
  uint32_t n = ctx->buflen;
  unsigned char head[5];
  unsigned k = new_format_length(n, head);
  if (iobuf_write(chain, head, k) || (n && iobuf_write(chain, ctx->buffer, n))) {
    log_error(_("block_filter: write error: %s\n"), system_error_text(errno));
    return ERR_FILE_WRITE;
  }
  return 0;
}

}  // namespace

unsigned new_format_length(uint32_t n, unsigned char out[5]) {
  if (n < 192) {
    out[0] = static_cast<unsigned char>(n);
    return 1;
  }
  if (n < 8384) {
    // For 300, the rest of 108 gives the octets 192 and 108; the largest value here, 8383, gives
    // 223 and 255.
    out[0] = static_cast<unsigned char>((n - 192) / 256 + 192);
    out[1] = static_cast<unsigned char>((n - 192) & 0xff);
    return 2;
  }
  out[0] = 255;
  out[1] = static_cast<unsigned char>(n >> 24);
  out[2] = static_cast<unsigned char>(n >> 16);
  out[3] = static_cast<unsigned char>(n >> 8);
  out[4] = static_cast<unsigned char>(n);
  return 5;
}

int block_filter(void* vctx, int control, iobuf* chain, unsigned char* buffer, size_t* length) {
  auto* ctx = static_cast<block_filter_ctx*>(vctx);
  switch (control) {
    case IOBUFCTRL_INIT:
      if (iobuf_debug_mode) log_debug("init block_filter %p\n", vctx);
      // Only these fields are reset: use, partial, size and first_length_octet were set by
      // set_partial_block_mode before the push.
      ctx->eof = 0;
      ctx->buffer = nullptr;
      ctx->buflen = 0;
      return 0;
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buffer, "block_filter");
      return 0;
    case IOBUFCTRL_UNDERFLOW:
      return read_body(ctx, chain, buffer, length);
    case IOBUFCTRL_FLUSH:
      return write_chunks(ctx, chain, buffer, *length);
    case IOBUFCTRL_FREE: {
      int rc = 0;
      if (ctx->use == IOBUF_USE_OUTPUT) {
        // Must run before the buffer is released, as it writes the held bytes.
        rc = write_final(ctx, chain);
      } else if (ctx->size) {
        log_error(_("block_filter: pending bytes!\n"));
      }
      iobuf_free_buffer(ctx->buffer, OP_MIN_PARTIAL_CHUNK);
      if (iobuf_debug_mode) log_debug("free block_filter %p\n", vctx);
      xfree(ctx);
      return rc;
    }
    default:
      return 0;
  }
}

// A nonzero value pushes block_filter, and on input it is also the first length octet, already
// read by the caller; 0 pops the filter, which on output writes the final length.
int set_partial_block_mode(iobuf* a, int value) {
  if (a->use != IOBUF_USE_INPUT && a->use != IOBUF_USE_OUTPUT) log_bug_here();
  if (!value) {
    if (a->use == IOBUF_USE_INPUT && iobuf_debug_mode)
      log_debug("pop_filter called in set_partial_block_mode - please report\n");
    return pop_filter(a, block_filter);
  }
  auto* ctx = xcalloc_array<block_filter_ctx>(1);
  ctx->use = a->use;
  ctx->partial = 1;
  ctx->size = 0;
  ctx->first_length_octet = value;
  int rc = iobuf_push_filter(a, block_filter, ctx);
  // A failed flush before the push leaves the context unused.
  if (rc && a->filter_ctx != ctx) xfree(ctx);
  return rc;
}

}  // namespace ovk
