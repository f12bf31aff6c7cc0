// Internal to crypto/sha2.cpp: the SHA-512 compression with the message
// schedule on vectors, included once per instruction set. The includer
// defines SHA512_TARGET (the target attribute's text) and SHA512_EVEX (1
// where AVX-512VL may be used) and gets sha512_compress_vector in the
// namespace around the include; K512 and ror64 come from there too.
// No include guard: each inclusion is one more variant.

#define VEC __attribute__((target(SHA512_TARGET)))
#define VEC_INLINE inline __attribute__((always_inline, target(SHA512_TARGET)))
#define VEC_LAMBDA __attribute__((always_inline, target(SHA512_TARGET)))

// The few vector operations the schedule needs, for one block (two words
// per vector) and for two blocks side by side.
VEC_INLINE __m128i vadd(__m128i a, __m128i b) { return _mm_add_epi64(a, b); }
VEC_INLINE __m256i vadd(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }
VEC_INLINE __m128i vxor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
VEC_INLINE __m256i vxor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
VEC_INLINE __m128i vor(__m128i a, __m128i b) { return _mm_or_si128(a, b); }
VEC_INLINE __m256i vor(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
VEC_INLINE __m128i vsrl(__m128i a, int n) { return _mm_srli_epi64(a, n); }
VEC_INLINE __m256i vsrl(__m256i a, int n) { return _mm256_srli_epi64(a, n); }
VEC_INLINE __m128i vsll(__m128i a, int n) { return _mm_slli_epi64(a, n); }
VEC_INLINE __m256i vsll(__m256i a, int n) { return _mm256_slli_epi64(a, n); }
// The two words that start one word into the pair `lo`, `hi` (per lane).
VEC_INLINE __m128i vmid(__m128i hi, __m128i lo) { return _mm_alignr_epi8(hi, lo, 8); }
VEC_INLINE __m256i vmid(__m256i hi, __m256i lo) { return _mm256_alignr_epi8(hi, lo, 8); }
VEC_INLINE __m128i kpair(const uint64_t* k, __m128i) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
}
VEC_INLINE __m256i kpair(const uint64_t* k, __m256i) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k)));
}
VEC_INLINE void vstore(uint64_t* p, __m128i v) {
  _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
}
VEC_INLINE void vstore(uint64_t* p, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

// A small sigma: two rotations and a shift, xored. AVX-512VL rotates in
// one instruction and xors three vectors in one.
template <int R1, int R2, int S>
VEC_INLINE __m128i vsigma(__m128i x) {
#if SHA512_EVEX
  return _mm_ternarylogic_epi64(_mm_ror_epi64(x, R1), _mm_ror_epi64(x, R2), _mm_srli_epi64(x, S),
                                0x96);
#else
  return vxor(vxor(vor(vsrl(x, R1), vsll(x, 64 - R1)), vor(vsrl(x, R2), vsll(x, 64 - R2))),
              vsrl(x, S));
#endif
}
template <int R1, int R2, int S>
VEC_INLINE __m256i vsigma(__m256i x) {
#if SHA512_EVEX
  return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, R1), _mm256_ror_epi64(x, R2),
                                   _mm256_srli_epi64(x, S), 0x96);
#else
  return vxor(vxor(vor(vsrl(x, R1), vsll(x, 64 - R1)), vor(vsrl(x, R2), vsll(x, 64 - R2))),
              vsrl(x, S));
#endif
}

// Words per stored pair: 2 for one block, 4 (two of each block) for two.
template <typename V>
constexpr size_t pair_stride = sizeof(V) / 8;

// The next two schedule words of x[K] (W[t - 16 .. t - 15] on entry, with
// the other seven vectors holding the words up to W[t - 1]), stored with
// their round constants `kt` added at `out`.
template <size_t K, typename V>
VEC_INLINE void avx_schedule(V (&x)[8], uint64_t* out, const uint64_t* kt) {
  // One term at a time, so that few temporaries are live at once: the two
  // blocks' schedule fills all sixteen vector registers.
  V w15 = vmid(x[(K + 1) % 8], x[K]);
  V t = vadd(x[K], vmid(x[(K + 5) % 8], x[(K + 4) % 8]));
  t = vadd(t, vsigma<1, 8, 7>(w15));
  V w2 = x[(K + 7) % 8];
  x[K] = vadd(t, vsigma<19, 61, 6>(w2));
  vstore(out, vadd(x[K], kpair(kt, V{})));
}

// Round T (of a run of sixteen) on W + K at `wk`, stored pairwise with the
// given stride. Ch and Maj take three operations each; `bc` carries b ^ c
// to the next round, where it is a ^ b. The rounds are bound by the chain
// from one e to the next, so its sums are ordered by hand.
template <size_t T, size_t Stride>
VEC_INLINE void avx_round(uint64_t (&v)[8], uint64_t& bc, const uint64_t* wk) {
  uint64_t a = v[(8 * 16 - T) % 8], b = v[(8 * 16 + 1 - T) % 8];
  uint64_t& d = v[(8 * 16 + 3 - T) % 8];
  uint64_t e = v[(8 * 16 + 4 - T) % 8], f = v[(8 * 16 + 5 - T) % 8], g = v[(8 * 16 + 6 - T) % 8];
  uint64_t& h = v[(8 * 16 + 7 - T) % 8];
  // W + K as a memory operand of the add: left to itself the compiler
  // moves each word over from the vector registers, two more operations.
  uint64_t hwk = h;
  __asm__("addq %1, %0" : "+r"(hwk) : "m"(wk[(T / 2) * Stride + T % 2]));
  // The empty statements keep the compiler from reordering the sums: the
  // new e is ((d + h + W + K) + Ch) + Sigma1(e), so that Ch and Sigma1 of
  // this e are each one add from the next (four cycles a round, not six).
  uint64_t x = d + hwk;
  __asm__("" : "+r"(x));
  uint64_t ch = (e & f) ^ (~e & g);
  uint64_t y = x + ch;
  uint64_t t = hwk + ch;
  __asm__("" : "+r"(y), "+r"(t));
  uint64_t s1 = ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41);
  d = y + s1;
  uint64_t ab = a ^ b;
  uint64_t tm = t + s1;
  __asm__("" : "+r"(tm));
  tm += (ab & bc) ^ b;
  __asm__("" : "+r"(tm));
  bc = ab;
  h = tm + (ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39));
}

// Sixteen rounds from `wk`; with a vector set `x`, each round pair is
// followed by the schedule of the pair sixteen rounds on (stored right
// after this run's words, constants from `kt`), so that vector and scalar
// work interleave.
template <size_t Stride, bool Schedule, typename V, size_t... K>
VEC_INLINE void avx_sixteen(std::index_sequence<K...>, uint64_t (&v)[8], uint64_t& bc, uint64_t* wk,
                            V (&x)[8], const uint64_t* kt) {
  auto pair = [&]<size_t P>() VEC_LAMBDA {
    avx_round<2 * P, Stride>(v, bc, wk);
    avx_round<2 * P + 1, Stride>(v, bc, wk);
    if constexpr (Schedule) avx_schedule<P>(x, wk + 8 * Stride + P * Stride, kt + 2 * P);
  };
  (pair.template operator()<K>(), ...);
}

// Eighty rounds over the stored W + K. With `Schedule` (the pair stride of
// `x` is then `Stride`) the schedule of the rest of the block, and of the
// second block in the high lanes, is computed on the way, into `wk`.
template <size_t Stride, bool Schedule, typename V>
VEC_INLINE void avx_eighty(uint64_t* h, uint64_t* wk, V (&x)[8]) {
  uint64_t v[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
  uint64_t bc = v[1] ^ v[2];
  constexpr size_t run = 8 * Stride;  // words of sixteen rounds
  for (const uint64_t* kt = K512 + 16; kt != K512 + 80; kt += 16, wk += run)
    avx_sixteen<Stride, Schedule>(std::make_index_sequence<8>{}, v, bc, wk, x, kt);
  avx_sixteen<Stride, false>(std::make_index_sequence<8>{}, v, bc, wk, x, nullptr);
  for (int i = 0; i < 8; i++) h[i] += v[i];
}

// One block (V = __m128i) or two (__m256i, the second in the high lane):
// the rounds of the first run while the schedule of both is computed; the
// second block's rounds then find all of theirs ready.
template <typename V>
VEC_INLINE void avx_blocks(uint64_t* h, V (&x)[8], uint64_t* wk) {
  constexpr size_t stride = pair_stride<V>;
  for (size_t i = 0; i < 8; i++) vstore(wk + i * stride, vadd(x[i], kpair(K512 + 2 * i, V{})));
  avx_eighty<stride, true>(h, wk, x);
  if constexpr (stride == 4) avx_eighty<4, false>(h, wk + 2, x);
}

VEC void sha512_compress_vector(uint64_t* h, const unsigned char* p, size_t n) {
  const __m128i byteswap = _mm_set_epi64x(0x08090a0b0c0d0e0fULL, 0x0001020304050607ULL);
  auto load = [&](const unsigned char* q) VEC_LAMBDA {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), byteswap);
  };
  alignas(32) uint64_t wk[160];
  for (; n >= 2; n -= 2, p += 256) {
    __m256i x[8];
    for (int i = 0; i < 8; i++) x[i] = _mm256_set_m128i(load(p + 128 + 16 * i), load(p + 16 * i));
    avx_blocks(h, x, wk);
  }
  if (n) {
    __m128i x[8];
    for (int i = 0; i < 8; i++) x[i] = load(p + 16 * i);
    avx_blocks(h, x, wk);
  }
}

#undef VEC_LAMBDA
#undef VEC_INLINE
#undef VEC
#undef SHA512_EVEX
#undef SHA512_TARGET
