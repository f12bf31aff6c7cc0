// The Montgomery engines under mpi_pow_mod and mpi_multi_pow_mod: products
// of residues modulo an odd modulus m in Montgomery form (x * R mod m), in
// three builds chosen at run time (crypto/mpi/mpi-mont.cpp): portable C++,
// x86-64 mulx/adcx/adox, and AVX-512 IFMA. This header holds plain records
// and declarations only, so that the AVX-512 file can include it without
// emitting any inline code of the rest of the library.
//
// A residue is `stride` 64-bit words: n digits of the engine's digit_bits,
// least significant first, with the words above n zero. R = 2^(digit_bits
// * n). The 64-bit engines keep residues below m; the IFMA engine keeps
// them below 2m (R > 4m makes that hold for every product), so their
// results need one final comparison with m.
#pragma once

#include <cstdint>

namespace ovk {

struct mont_ctx {
  const uint64_t* m;  // the modulus, one residue
  int n;              // digits
  int stride;         // words per residue
  uint64_t minv;      // -m^-1 mod 2^digit_bits
  uint64_t* scratch;  // 2 * stride words for the engine's products
};

struct mont_engine {
  const char* name;
  unsigned digit_bits;  // 64, or 52
  unsigned slack_bits;  // R > m * 2^slack_bits
  int lane_words;       // the stride is n rounded up to a multiple of this
  int max_digits;       // the largest n served; 0: any
  // r = a * b / R mod m; r may be a or b.
  void (*mul)(uint64_t* r, const uint64_t* a, const uint64_t* b, const mont_ctx& c);
  void (*sqr)(uint64_t* r, const uint64_t* a, const mont_ctx& c);
  // The products of mul for two moduli with the same n at once.
  void (*mul2)(uint64_t* r1, const uint64_t* a1, const uint64_t* b1, const mont_ctx& c1,
               uint64_t* r2, const uint64_t* a2, const uint64_t* b2, const mont_ctx& c2);
  // r = entry `index` of the `count` residues of table, reading every entry
  // the same way whatever the index.
  void (*select)(uint64_t* r, const uint64_t* table, int count, int stride, unsigned index);
};

extern const mont_engine mont_engine_portable;
extern const mont_engine mont_engine_adx;
extern const mont_engine mont_engine_ifma;

}  // namespace ovk
