// Compressed-data packets (RFC 4880, 5.6): compress_filter writes the
// packet header and deflates everything written through it, or inflates a
// packet body on input. Algorithms: 1 ZIP (raw deflate, RFC 1951), 2 ZLIB
// (RFC 1950); 0 means no filter at all. The work is zlib's.
//
// Ownership: a context pushed with `owned` is freed by the iobuf chain;
// either way its `release` function (when set) is called at the filter's
// close, after zlib's state and the buffers are freed.
//
// Failures: a write error (header or data) is ERR_FILE_WRITE. Corrupt
// input and a stream that ends before its end marker are logged and give
// ERR_INVALID_PACKET after the bytes inflated so far. zlib failing to
// start (memory, version) ends the program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "openpgp/packet.h"
#include "runtime/iobuf.h"

namespace ovk {

inline constexpr int COMPRESS_ALGO_NONE = 0;
inline constexpr int COMPRESS_ALGO_ZIP = 1;
inline constexpr int COMPRESS_ALGO_ZLIB = 2;

// Compressed packets inside compressed packets: each level costs a zlib
// state and a stack of packet loops, and no sender needs more.
inline constexpr int COMPRESS_MAX_NESTING = 32;
// Input buffer of the inflater, refilled once it holds less than the low
// mark (large, so that a refill is rare next to the inflating), and output
// buffer of the deflater.
inline constexpr unsigned COMPRESS_INBUF_SIZE = 16384;
inline constexpr unsigned COMPRESS_INBUF_LOW = 2048;
inline constexpr unsigned COMPRESS_OUTBUF_SIZE = 8192;

struct compress_context {
  int status;             // 0 not started, 1 inflating, 2 deflating
  void* stream;           // zlib's z_stream
  unsigned char* inbuf;
  unsigned inbufsize;
  unsigned char* outbuf;
  unsigned outbufsize;
  int algo;
  int algo1hack;          // unused: raw inflate ends without a dummy byte
  int new_ctb;            // unused by the filter
  void (*release)(compress_context*);
  // Inflating the body of a packet of known length: reads below stop at
  // its end, and whatever follows the end of the compressed stream within
  // it (senders may pad) is dropped, so that the next packet is read whole.
  int known_length;
  uint32_t left;          // bytes of that body not yet read
};

int compress_filter(void* ctx, int control, iobuf* chain, unsigned char* buffer, size_t* length);

// Pushes compress_filter for `algo` (negative: ZIP; 0: nothing). With
// `owned` the chain frees the context. An algorithm above 2 is an internal
// error. 0 or the push's error code.
[[nodiscard]] int push_compress_filter2(iobuf* out, compress_context* zfx, int algo, int owned);
[[nodiscard]] int push_compress_filter(iobuf* out, compress_context* zfx, int algo);

struct packet_context;
using compressed_callback = int (*)(iobuf* stream, void* arg);

// Processes the packets inside a compressed packet: pushes the inflater on
// its stream and runs `callback` (or, when NULL, the front end's packet
// loop) over it. ERR_UNKNOWN_COMPRESS_ALGORITHM for an unusable algorithm,
// ERR_INVALID_PACKET beyond COMPRESS_MAX_NESTING levels. A body of known
// length (`cd->len`) is read to its end and no further, also when it is
// refused. The packet's stream reference is cleared.
[[nodiscard]] int process_compressed_packet(packet_context* ctx, compressed* cd,
                                            compressed_callback callback, void* arg);

}  // namespace ovk
