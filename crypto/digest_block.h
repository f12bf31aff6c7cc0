// Internal to the digest algorithms: the block buffering, padding and
// length encoding that all seven share, written once over a traits type:
//   using state = digest_state<...>;
//   static constexpr bool big_endian;     // byte order of words and length
//   static constexpr int burn;            // stack bytes a compression leaves
//   static void compress(state*, const unsigned char* blocks, size_t n);
// Full input blocks are compressed straight from the caller's bytes; only a
// partial block is copied into `buf`.
#pragma once

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/bithelp.h"
#include "crypto/digests.h"
#include "platform/platform.h"

namespace ovk::digest_detail {

inline uint64_t load_be64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
template <typename W>
inline void store_word(unsigned char* p, W v, bool big_endian) {
  for (size_t i = 0; i < sizeof(W); i++) {
    size_t shift = big_endian ? 8 * (sizeof(W) - 1 - i) : 8 * i;
    p[i] = static_cast<unsigned char>(v >> shift);
  }
}

constexpr uint64_t ror64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Calls f.template operator()<I>() for I = 0 .. N-1, unrolled at compile
// time, so round constants and message indices become immediates.
template <size_t N, typename F>
inline __attribute__((always_inline)) void unroll(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    (f.template operator()<I>(), ...);
  }(std::make_index_sequence<N>{});
}

template <typename T>
void block_write(void* ctx, const unsigned char* in, size_t len) {
  auto* s = static_cast<typename T::state*>(ctx);
  constexpr size_t B = T::state::block_size;
  bool compressed = false;
  if (s->count == static_cast<int>(B)) {
    T::compress(s, s->buf, 1);
    s->nblocks++;
    s->count = 0;
    compressed = true;
  }
  if (in && len) {
    if (s->count) {
      size_t take = std::min(B - static_cast<size_t>(s->count), len);
      std::memcpy(s->buf + s->count, in, take);
      s->count += static_cast<int>(take);
      in += take;
      len -= take;
      if (s->count == static_cast<int>(B)) {
        T::compress(s, s->buf, 1);
        s->nblocks++;
        s->count = 0;
        compressed = true;
      }
    }
    if (len >= B) {
      size_t n = len / B;
      T::compress(s, in, n);
      s->nblocks += n;
      in += n * B;
      len -= n * B;
      compressed = true;
    }
    if (len) {
      std::memcpy(s->buf, in, len);
      s->count = static_cast<int>(len);
    }
  }
  if (compressed) burn_stack(T::burn);
}

template <typename T>
void block_final(void* ctx) {
  auto* s = static_cast<typename T::state*>(ctx);
  constexpr size_t B = T::state::block_size;
  constexpr size_t L = B == 128 ? 16 : 8;  // bytes of the encoded bit length
  constexpr int block_bits_log2 = B == 128 ? 10 : 9;
  block_write<T>(s, nullptr, 0);

  // The message length in bits; for 128-byte blocks a 128-bit value whose
  // high half comes from the top bits of the block count.
  uint64_t lo = (s->nblocks << block_bits_log2) + (static_cast<uint64_t>(s->count) << 3);
  uint64_t hi = s->nblocks >> (64 - block_bits_log2);

  size_t c = static_cast<size_t>(s->count);
  s->buf[c++] = 0x80;
  if (c > B - L) {
    std::memset(s->buf + c, 0, B - c);
    T::compress(s, s->buf, 1);
    c = 0;
  }
  std::memset(s->buf + c, 0, B - L - c);
  unsigned char* len_at = s->buf + B - L;
  if (T::big_endian) {
    if (L == 16) store_word<uint64_t>(len_at, hi, true);
    store_word<uint64_t>(len_at + L - 8, lo, true);
  } else {
    store_word<uint64_t>(len_at, lo, false);
  }
  T::compress(s, s->buf, 1);
  burn_stack(T::burn);

  for (size_t i = 0; i < T::state::nwords; i++)
    store_word(s->buf + i * sizeof(typename T::state::word), s->h[i], T::big_endian);
}

// init: the chaining words to the standard's initial values, no input yet.
template <typename State, const typename State::word (&IV)[State::nwords]>
void block_init(void* ctx) {
  auto* s = static_cast<State*>(ctx);
  for (size_t i = 0; i < State::nwords; i++) s->h[i] = IV[i];
  s->nblocks = 0;
  s->count = 0;
}

template <typename State>
unsigned char* block_read(void* ctx) {
  return static_cast<State*>(ctx)->buf;
}

// What one algorithm hands to the registry through its get-info function.
struct digest_info {
  int algo;
  const char* name;
  const unsigned char* asn;
  int asn_len;
  int digest_len;
  size_t contextsize;
  digest_init_fn init;
  digest_write_fn write;
  digest_final_fn final;
  digest_read_fn read;
};

inline const char* answer_get_info(const digest_info& d, int algo, size_t* contextsize,
                                   const unsigned char** asn_prefix, int* asn_prefix_len,
                                   int* digest_len, digest_init_fn* init, digest_write_fn* write,
                                   digest_final_fn* final, digest_read_fn* read) {
  if (algo != d.algo) return nullptr;
  *contextsize = d.contextsize;
  *asn_prefix = d.asn;
  *asn_prefix_len = d.asn_len;
  *digest_len = d.digest_len;
  *init = d.init;
  *write = d.write;
  *final = d.final;
  *read = d.read;
  return d.name;
}

// The body of a get-info function over the digest_info named `info`.
#define OVK_DIGEST_GET_INFO(fn, info)                                                      \
  const char* fn(int algo, size_t* contextsize, const unsigned char** asn_prefix,           \
                 int* asn_prefix_len, int* digest_len, digest_init_fn* init,                \
                 digest_write_fn* write, digest_final_fn* final, digest_read_fn* read) {    \
    return digest_detail::answer_get_info(info, algo, contextsize, asn_prefix,              \
                                          asn_prefix_len, digest_len, init, write, final,   \
                                          read);                                            \
  }

}  // namespace ovk::digest_detail
