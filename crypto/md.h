// The message digest registry and digest handles. The registry maps the
// OpenPGP digest ids to algorithm descriptors (crypto/digests.h); it is
// built once, at the first query, and never changes afterwards.
//
// An md_handle hashes one byte stream with one or several algorithms at
// once, through a small buffer of its own that md_putc fills. Whoever opens
// or copies a handle owns it and frees it with md_close; its algorithm nodes
// belong to it. md_read returns a pointer into the handle, valid until the
// handle is reset or closed. Opening a handle stirs the random pool.
//
// Nothing here returns an error for the caller to pass on: an unknown id is
// logged where the caller cannot be expected to know better (md_enable,
// md_algo_digest_len) and is an internal error where it can (md_read,
// md_digest, md_asn_prefix). Single-threaded; the registry and the debug
// file counter are process-wide.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include "crypto/digests.h"

namespace ovk {

inline constexpr int DIGEST_ALGO_MD5 = 1;
inline constexpr int DIGEST_ALGO_SHA1 = 2;
inline constexpr int DIGEST_ALGO_RIPEMD160 = 3;
inline constexpr int DIGEST_ALGO_SHA256 = 8;
inline constexpr int DIGEST_ALGO_SHA384 = 9;
inline constexpr int DIGEST_ALGO_SHA512 = 10;
inline constexpr int DIGEST_ALGO_SHA224 = 11;

// One algorithm: in the registry list, and copied into each handle that
// enables it, where the algorithm's state (contextsize bytes) follows it.
struct digest_descriptor {
  digest_descriptor* next;
  const char* name;
  int algo;
  const unsigned char* asn_prefix;
  int asn_prefix_len;
  int digest_len;
  digest_init_fn init;
  digest_write_fn write;
  digest_final_fn final;
  digest_read_fn read;
  size_t contextsize;
};

// The state that follows a handle's copy of a descriptor.
inline void* md_node_state(digest_descriptor* node) { return node + 1; }

// Buffer capacities. With its header a secure handle still takes a single
// 544-byte block of the secure pool, the block a 512-byte request gets.
inline constexpr int MD_BUFSIZE_SECURE = 485;
inline constexpr int MD_BUFSIZE_PLAIN = 997;

struct md_handle {
  int secure;               // handle and nodes live in the secure pool
  FILE* debug;              // copy of the hashed bytes, or NULL
  int finalized;
  digest_descriptor* list;  // most recently enabled first
  int bufcount;             // bytes waiting in buffer
  int bufsize;              // MD_BUFSIZE_SECURE or MD_BUFSIZE_PLAIN
  unsigned char buffer[];   // bufsize bytes
};

// ---- the registry ----

// Builds the registry on its first call and returns 1; later calls 0.
int load_digest_module();
// 0 when the id is known, else ERR_UNKNOWN_DIGEST_ALGORITHM.
[[nodiscard]] int md_check_algo(int algo);
// The registered name, or NULL.
const char* md_algo_name(int algo);
// The digest length in bytes; 0 (and a logged warning) for an unknown id.
int md_algo_digest_len(int algo);
// The DER DigestInfo prefix of a signature frame; either out-pointer may be
// NULL. An unknown id is an internal error.
const unsigned char* md_asn_prefix(int algo, int* prefix_len, int* digest_len);
// The id of a registered name (ASCII case ignored), or of "H<number>"
// naming a known id; else 0.
int md_name_to_algo(const char* name);

// ---- handles ----

// A zeroed handle (secure pool when `secure`), with `algo` enabled unless
// it is 0. Stirs the random pool.
md_handle* md_open(int algo, int secure);
// Adds an algorithm; it sees only the bytes still buffered and what comes
// later. An id already enabled does nothing; an unknown one is logged.
void md_enable(md_handle* h, int algo);
// Feeds the buffered bytes, then `bytes`, to every algorithm (and the debug
// copy). md_write(h, NULL, 0) only pushes the buffer.
void md_write(md_handle* h, const void* bytes, size_t len);
inline void md_flush(md_handle* h) { md_write(h, nullptr, 0); }
// One byte through the handle's buffer: the path for byte-wise hashing.
inline void md_putc(md_handle* h, int c) {
  if (h->bufcount == h->bufsize) md_write(h, nullptr, 0);
  h->buffer[h->bufcount++] = static_cast<unsigned char>(c);
}
// Finishes every algorithm; a second call does nothing.
void md_final(md_handle* h);
// The digest of `algo` (0: the first algorithm of the list), meaningful
// after md_final. An algorithm that is not enabled is an internal error.
const unsigned char* md_read(md_handle* h, int algo);
// The id of the first algorithm, 0 for none; logs a warning (an error)
// when there are several.
int md_get_algo(md_handle* h);
bool md_is_enabled(md_handle* h, int algo);
// The digest so far without finalizing the handle: min(digest length,
// buflen) bytes into buf and their number; with buf NULL the digest length.
int md_digest(md_handle* h, int algo, unsigned char* buf, int buflen);
// An independent copy, taken at any point (the source is flushed first).
md_handle* md_copy(md_handle* a);
// Back to the start of a new message with the same algorithms.
void md_reset(md_handle* h);
// Frees the handle; NULL is accepted.
void md_close(md_handle* h);
// Writes every hashed byte also to "dbgmd-NNNNN.<suffix>" in the current
// directory (created new, owner-only), until md_debug_stop or md_close.
void md_debug_start(md_handle* h, const char* suffix);
void md_debug_stop(md_handle* h);

struct md_closer {
  void operator()(md_handle* h) const { md_close(h); }
};
using md_ptr = std::unique_ptr<md_handle, md_closer>;

}  // namespace ovk
