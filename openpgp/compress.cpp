// The compression filter over zlib, and the processing of compressed
// packets with their nesting limit.
#include "openpgp/compress.h"

#include <zlib.h>

#include <cstring>

#include "frontend/services.h"
#include "openpgp/build-packet.h"
#include "runtime/errors.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

namespace {

// Compressed packets being processed inside one another right now.
int nesting_depth = 0;

bool debug_filter() { return opt.debug & DBG_FILTER_VALUE; }

// Does not return: each log_fatal ends the program, so the tests act as a chain in which zlib's
// own message, when set, wins over the text chosen from the return code.
[[noreturn]] void init_failed(z_stream* zs, int zrc) {
  if (zs->msg) log_fatal(_("zlib problem: %s\n"), zs->msg);
  if (zrc == Z_MEM_ERROR) log_fatal(_("out of core\n"));
  if (zrc == Z_VERSION_ERROR) log_fatal(_("invalid lib version\n"));
  log_fatal(_("unknown error\n"));
}

// A level from 1 to 9 is used as given and -1 quietly means zlib's default. Any other value, 0
// included, is logged and also falls back to the default.
void init_compress(compress_context* zfx, z_stream* zs) {
  if (zfx->algo != COMPRESS_ALGO_ZIP && zfx->algo != COMPRESS_ALGO_ZLIB) log_bug_here();
  int level = Z_DEFAULT_COMPRESSION;
  if (opt.compress_level >= 1 && opt.compress_level <= 9)
    level = opt.compress_level;
  else if (opt.compress_level != -1)
    log_error(_("invalid compression level; using default level\n"));
  // Negative window bits make zlib write raw deflate without header or checksum; 13 gives a window
  // of 2^13 = 8192 bytes, well within the 32768 that init_uncompress allows.
  int zrc = zfx->algo == COMPRESS_ALGO_ZIP
                ? deflateInit2(zs, level, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY)
                : deflateInit(zs, level);
  if (zrc != Z_OK) init_failed(zs, zrc);
  zfx->outbufsize = COMPRESS_OUTBUF_SIZE;
  zfx->outbuf = static_cast<unsigned char*>(xmalloc(zfx->outbufsize));
}

// Runs deflate until the input is used up or, with Z_FINISH, until the stream's end marker is out,
// passing each filled outbuf to the chain. With Z_NO_FLUSH zlib may keep output back, which a
// later call delivers.
int deflate_out(compress_context* zfx, z_stream* zs, int flush, iobuf* chain) {
  // Without input or a flush, deflate could make no progress and would return Z_BUF_ERROR, which
  // is fatal below.
  if (flush == Z_NO_FLUSH && !zs->avail_in) return 0;
  int zrc;
  do {
    zs->next_out = zfx->outbuf;
    zs->avail_out = zfx->outbufsize;
    if (debug_filter())
      log_debug("enter deflate: avail_in=%u, avail_out=%u, flush=%d\n", zs->avail_in,
                zs->avail_out, flush);
    zrc = deflate(zs, flush);
    if (zrc == Z_STREAM_END && flush == Z_FINISH)
      ;
    else if (zrc != Z_OK) {
      if (zs->msg) log_fatal(_("zlib deflate problem: %s\n"), zs->msg);
      log_fatal(_("zlib deflate problem: rc=%d\n"), zrc);
    }
    unsigned n = zfx->outbufsize - zs->avail_out;
    if (debug_filter())
      log_debug("leave deflate: avail_in=%u, avail_out=%u, n=%u, zrc=%d\n", zs->avail_in,
                zs->avail_out, n, zrc);
    if (n && iobuf_write(chain, zfx->outbuf, n)) {
      log_debug("deflate: iobuf_write failed\n");
      return ERR_FILE_WRITE;
    }
  } while (zs->avail_in || (flush == Z_FINISH && zrc != Z_STREAM_END));
  return 0;
}

void init_uncompress(compress_context* zfx, z_stream* zs) {
  // The -15 selects raw deflate with the largest window, so a stream made with any smaller window
  // can be read.
  int zrc = zfx->algo == COMPRESS_ALGO_ZIP ? inflateInit2(zs, -15) : inflateInit(zs);
  if (zrc != Z_OK) init_failed(zs, zrc);
  zfx->inbufsize = COMPRESS_INBUF_SIZE;
  zfx->inbuf = static_cast<unsigned char*>(xmalloc(zfx->inbufsize));
  // Having no input makes the first pass of do_uncompress read from the chain before it inflates.
  zs->avail_in = 0;
}

// Drops what a body of known length holds after the compressed stream.
void skip_rest_of_body(compress_context* zfx, z_stream* zs, iobuf* chain) {
  if (debug_filter())
    log_debug("inflate: %u bytes after the stream's end\n", zs->avail_in + zfx->left);
  // These bytes have already left the chain, so forgetting them is enough; only the `left` bytes
  // still have to be skipped there.
  zs->avail_in = 0;
  if (zfx->left) iobuf_skip(chain, zfx->left, 0);
  zfx->left = 0;
}

// Inflates into buf: 0, -1 at the stream's end, or ERR_INVALID_PACKET for
// corrupt data or a body that ends before the stream does; the bytes
// inflated so far are delivered with each.
int do_uncompress(compress_context* zfx, z_stream* zs, iobuf* chain, unsigned char* buf,
                  size_t* length) {
  zs->next_out = buf;
  zs->avail_out = static_cast<uInt>(*length);
  // When inflating, outbufsize holds the caller's capacity, not the size of an allocated buffer;
  // the count returned at the end is computed from it.
  zfx->outbufsize = static_cast<unsigned>(*length);
  if (debug_filter())
    log_debug("begin inflate: avail_in=%u, avail_out=%u, inbuf=%u\n", zs->avail_in,
              zs->avail_out, zfx->inbufsize);
  bool first = true;
  bool input_ended = false;
  bool want_more = false;
  int rc = 0;
  do {
    // Input left from the previous call is inflated before more is read. Later passes refill below
    // the low mark, or at any level short of a full buffer once inflate has asked for more.
    if ((!first || !zs->avail_in) && !input_ended && zs->avail_in < zfx->inbufsize &&
        (zs->avail_in < COMPRESS_INBUF_LOW || want_more)) {
      unsigned held = zs->avail_in;
      if (held && zs->next_in != zfx->inbuf) std::memmove(zfx->inbuf, zs->next_in, held);
      unsigned room = zfx->inbufsize - held;
      // Keeps the read inside this packet. With 1500 bytes held, room is 16384 - 1500 = 14884; if
      // only 600 bytes of the body are left, 600 are read and avail_in becomes 2100. With none
      // left, room is 0 and the input counts as ended without touching the chain.
      if (zfx->known_length && zfx->left < room) room = zfx->left;
      int got = room ? iobuf_read(chain, zfx->inbuf + held, room) : -1;
      if (got <= 0) {
        got = 0;
        input_ended = true;
      } else if (zfx->known_length) {
        zfx->left -= static_cast<uint32_t>(got);
      }
      zs->next_in = zfx->inbuf;
      zs->avail_in = held + static_cast<unsigned>(got);
    }
    first = false;
    if (debug_filter())
      log_debug("enter inflate: avail_in=%u, avail_out=%u\n", zs->avail_in, zs->avail_out);
    int zrc = inflate(zs, Z_SYNC_FLUSH);
    if (debug_filter())
      log_debug("leave inflate: avail_in=%u, avail_out=%u, zrc=%d\n", zs->avail_in, zs->avail_out,
                zrc);
    if (zrc == Z_STREAM_END) {
      if (zfx->known_length) skip_rest_of_body(zfx, zs, chain);
      // The -1 goes together with the last bytes: the break still passes the line that sets
      // *length.
      rc = -1;
      break;
    }
    want_more = false;
    // Z_BUF_ERROR means that inflate could make no progress. Z_OK with the input ended and used
    // up, yet output space left, means that the stream stops before its end marker.
    if (zrc == Z_BUF_ERROR || (zrc == Z_OK && input_ended && !zs->avail_in && zs->avail_out)) {
      if (!input_ended && zs->avail_in < zfx->inbufsize) {
        want_more = true;
        // Jumps to the loop's test, not to its top; avail_out is still above zero here, so another
        // pass runs and want_more forces a read.
        continue;
      }
      if (input_ended)
        log_error(_("compressed data ended early\n"));
      else
        log_error(_("zlib inflate problem: rc=%d\n"), zrc);
      rc = ERR_INVALID_PACKET;
      break;
    }
    if (zrc != Z_OK) {
      if (zs->msg)
        log_error(_("zlib inflate problem: %s\n"), zs->msg);
      else
        log_error(_("zlib inflate problem: rc=%d\n"), zrc);
      rc = ERR_INVALID_PACKET;
      break;
    }
  } while (zs->avail_out);
  *length = zfx->outbufsize - zs->avail_out;
  if (debug_filter())
    log_debug("do_uncompress: returning %u bytes\n", static_cast<unsigned>(*length));
  return rc;
}

// Allocated zeroed on first use, since zlib takes null allocator fields as a request for its
// default ones.
z_stream* stream_of(compress_context* zfx) {
  if (!zfx->stream) zfx->stream = xcalloc(1, sizeof(z_stream));
  return static_cast<z_stream*>(zfx->stream);
}

// For contexts pushed as not owned by the chain: the filter itself frees them through `release`
// when it closes.
void release_own_context(compress_context* zfx) { xfree(zfx); }

}  // namespace

// The first underflow or flush fixes the direction in `status`, and IOBUFCTRL_FREE uses it to
// choose how zlib is shut down.
int compress_filter(void* opaque, int control, iobuf* chain, unsigned char* buf, size_t* length) {
  auto* zfx = static_cast<compress_context*>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW: {
      z_stream* zs = stream_of(zfx);
      if (!zfx->status) {
        init_uncompress(zfx, zs);
        zfx->status = 1;
      }
      return do_uncompress(zfx, zs, chain, buf, length);
    }
    case IOBUFCTRL_FLUSH: {
      z_stream* zs = stream_of(zfx);
      if (!zfx->status) {
        if (zfx->algo != COMPRESS_ALGO_ZIP && zfx->algo != COMPRESS_ALGO_ZLIB) log_bug_here();
        compressed cd{};
        cd.algorithm = static_cast<uint8_t>(zfx->algo);
        packet pkt;
        pkt.pkttype = PKT_COMPRESSED;
        pkt.pkt.compressed = &cd;
        // The header goes out before zlib starts. If it fails, status stays 0, so closing the
        // filter neither finishes a stream nor calls deflateEnd.
        if (build_packet(chain, &pkt)) {
          log_error(_("build_packet(PKT_COMPRESSED) failed\n"));
          return ERR_FILE_WRITE;
        }
        init_compress(zfx, zs);
        zfx->status = 2;
      }
      zs->next_in = buf;
      zs->avail_in = static_cast<uInt>(*length);
      return deflate_out(zfx, zs, Z_NO_FLUSH, chain);
    }
    case IOBUFCTRL_FREE: {
      int rc = 0;
      auto* zs = static_cast<z_stream*>(zfx->stream);
      if (zfx->status == 1) {
        inflateEnd(zs);
      } else if (zfx->status == 2) {
        // After a failed write, zlib may still point at unread bytes of an earlier caller's
        // buffer. Clearing both fields makes the finish emit only what zlib holds itself.
        zs->next_in = nullptr;
        zs->avail_in = 0;
        rc = deflate_out(zfx, zs, Z_FINISH, chain);
        deflateEnd(zs);
      }
      xfree(zfx->stream);
      xfree(zfx->inbuf);
      xfree(zfx->outbuf);
      zfx->stream = nullptr;
      zfx->inbuf = zfx->outbuf = nullptr;
      zfx->status = 0;
      // Must come last, as it may free zfx; the result is therefore kept in a local.
      if (zfx->release) zfx->release(zfx);
      return rc;
    }
    case IOBUFCTRL_DESCRIBE:
      iobuf_describe_as(buf, "compress_filter");
      return 0;
    default:
      return 0;
  }
}

int push_compress_filter2(iobuf* out, compress_context* zfx, int algo, int owned) {
  if (algo < 0) algo = COMPRESS_ALGO_ZIP;
  // Nothing is pushed for algorithm 0, so the context stays with the caller even when `owned` is
  // set.
  if (!algo) return 0;
  if (algo > COMPRESS_ALGO_ZLIB) log_bug_here();
  zfx->algo = algo;
  return iobuf_push_filter2(out, compress_filter, zfx, owned);
}

int push_compress_filter(iobuf* out, compress_context* zfx, int algo) {
  return push_compress_filter2(out, zfx, algo, 0);
}

int process_compressed_packet(packet_context* ctx, compressed* cd, compressed_callback callback,
                              void* arg) {
  iobuf* stream = cd->source;
  // Cleared before any check, so refused packets also leave without their stream reference.
  cd->source = nullptr;
  // The length counts the algorithm byte, which the parser has read.
  uint32_t body_left = cd->len ? cd->len - 1 : 0;
  int rc = compress_algo_test(cd->algorithm);
  // The depth counts the compressed packets around this one: values 0 to 31 pass, and a 33rd level
  // is refused.
  if (!rc && nesting_depth >= COMPRESS_MAX_NESTING) {
    log_error(_("compressed packets nested too deeply\n"));
    rc = ERR_INVALID_PACKET;
  }
  if (rc) {
    // A refused body of known length is passed over, not read as packets.
    if (body_left && stream) iobuf_skip(stream, body_left, 0);
    return rc;
  }
  if (cd->algorithm != COMPRESS_ALGO_NONE) {
    auto* zfx = static_cast<compress_context*>(xcalloc(1, sizeof(compress_context)));
    zfx->release = release_own_context;
    zfx->known_length = cd->len != 0;
    zfx->left = body_left;
    if ((rc = push_compress_filter(stream, zfx, cd->algorithm))) {
      // No filter took the context, so it is freed here; after a successful push that is left to
      // release_own_context.
      xfree(zfx);
      return rc;
    }
  }
  // Raised only after the last early return, so each increment meets its decrement. Nested packets
  // come back into this function through the call below and see the higher count.
  nesting_depth++;
  rc = callback ? callback(stream, arg) : process_packets(ctx, stream);
  nesting_depth--;
  return rc;
}

}  // namespace ovk
