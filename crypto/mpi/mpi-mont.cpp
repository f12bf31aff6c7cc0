// Modular powers for odd moduli in Montgomery form: the fast path of
// mpi_pow_mod, mpi_pow_mod_pair and mpi_multi_pow_mod over the engines of
// crypto/mpi/mont.h, and the portable engine itself.
//
// Each computation takes one workspace sized by the modulus (for secrets
// from the secure scratch stack): the modulus in the engine's digits, the
// Montgomery forms, the window table, and the limb buffers that bring
// values into Montgomery form: for public values x * R mod m by one long
// division, for secret ones by a fixed sequence of steps (to_mont_ct).
//
// Powers scan the exponent in fixed windows of w bits from the top, with a
// table of the 2^w powers 1, b, ..., b^(2^w - 1): w squares, then one
// product per window. For secret operands every window takes its product
// (by 1 for a zero window) and the entry is read by the engine's select,
// which touches the whole table, so the sequence of operations and the
// memory touched do not depend on the exponent's bits; public powers skip
// the zero windows and index the table directly.
#define MONT_NAMESPACE mont_portable
#define MONT_ENGINE mont_engine_portable
#define MONT_NAME "portable"
#define MONT_USE_ADX 0
#include "crypto/mpi/mont-engine.h"
#include "crypto/mpi/mpi-internal.h"
#include "platform/platform.h"
#include "runtime/logger.h"
#include "runtime/secmem.h"

namespace ovk {

namespace {

// Below this modulus size the vector engine's fixed costs (settling the
// carries, 8-digit registers) outweigh its speed (measured on AMD Zen 4).
constexpr unsigned IFMA_MIN_BITS = 96;
constexpr int MAX_WINDOW = 5;

bool ifma_runs() {
  const cpu_features& f = platform_cpu();
  return f.avx512f && f.avx512vl && f.avx512ifma;
}

bool adx_runs() { return platform_cpu().bmi2 && platform_cpu().adx; }

// -m0^-1 mod 2^64 for odd m0 by Newton's iteration (each step doubles the
// correct low bits; 3*m0 ^ 2 is right in the low five).
uint64_t neg_inverse(uint64_t m0) {
  uint64_t x = (3 * m0) ^ 2;
  for (int i = 0; i < 4; i++) x *= 2 - m0 * x;
  return 0 - x;
}

uint64_t digit_mask(unsigned bits) { return bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// The `stride` digits of `bits` bits of the xsize-limb x (zero beyond).
void limbs_to_digits(uint64_t* w, int stride, unsigned bits, const mpi_limb_t* x, int xsize) {
  unsigned __int128 acc = 0;
  unsigned have = 0;
  int k = 0;
  for (int j = 0; j < stride; j++) {
    while (have < bits && k < xsize) {
      acc |= static_cast<unsigned __int128>(x[k++]) << have;
      have += BITS_PER_LIMB;
    }
    w[j] = static_cast<uint64_t>(acc) & digit_mask(bits);
    acc >>= bits;
    have = have > bits ? have - bits : 0;
  }
}

// The xsize limbs of the value of n digits (which must fit).
void digits_to_limbs(mpi_limb_t* x, int xsize, const uint64_t* w, int n, unsigned bits) {
  unsigned __int128 acc = 0;
  unsigned have = 0;
  int j = 0;
  for (int k = 0; k < xsize; k++) {
    while (have < BITS_PER_LIMB && j < n) {
      acc |= static_cast<unsigned __int128>(w[j++]) << have;
      have += bits;
    }
    x[k] = static_cast<mpi_limb_t>(acc);
    acc >>= BITS_PER_LIMB;
    have = have > BITS_PER_LIMB ? have - BITS_PER_LIMB : 0;
  }
}

bool engine_serves(const mont_engine* e, unsigned mbits) {
  int n = static_cast<int>((mbits + e->slack_bits + e->digit_bits - 1) / e->digit_bits);
  return e->mul && (!e->max_digits || n <= e->max_digits);
}

// An engine asked for by a test that cannot serve this size hands over to
// the best 64-bit one.
const mont_engine* usable_engine(const mont_engine* e, unsigned mbits) {
  if (engine_serves(e, mbits)) return e;
  return adx_runs() ? &mont_engine_adx : &mont_engine_portable;
}

// One odd modulus prepared for an engine, its parts in a workspace.
struct mont_modulus {
  const mont_engine* eng;
  mont_ctx c;
  const mpi_limb_t* md;  // the modulus's own limbs
  int msize;
  unsigned shift;   // leading zero bits of its top limb
  unsigned rbits;   // R = 2^rbits
  bool secret;      // any operand secure: conversions by to_mont_ct
  mpi_limb_t minv32;  // -m^-1 mod 2^32
  mpi_limb_t* mp;   // the modulus shifted left by `shift`
  mpi_limb_t* div;  // division buffer
  uint64_t* one;    // R mod m
  // For secret computations: 2R mod m, and the constant that to_mont_ct
  // multiplies by.
  uint64_t* two;
  uint64_t* conv;
  // Limb buffers of the secret conversions, in the division buffer (which
  // they do not use): a running value, a difference (msize + 1 limbs
  // each), the reduced input (msize) and the reduction of the input (its
  // size or msize, plus 2).
  mpi_limb_t* ct_x;
  mpi_limb_t* ct_tmp;
  mpi_limb_t* ct_y;
  mpi_limb_t* ct_buf;
};

struct mont_shape {
  int n, stride;
  size_t words;  // workspace words of mont_modulus_setup
};

// The digits of a modulus of msize limbs for the engine, and the words that
// its setup takes for values of up to xsize limbs.
mont_shape shape_of(const mont_engine* e, const mpi* mod, int xsize) {
  unsigned mbits = mpi_bit_length_of(mod);
  int msize = mpi_limb_size(mod);
  mont_shape s;
  s.n = static_cast<int>((mbits + e->slack_bits + e->digit_bits - 1) / e->digit_bits);
  s.stride = (s.n + e->lane_words - 1) / e->lane_words * e->lane_words;
  int wide = xsize > msize ? xsize : msize;
  int rlimbs = static_cast<int>(e->digit_bits) * s.n / BITS_PER_LIMB + 2;
  int div_limbs = wide + rlimbs + 1;
  int ct_limbs = 3 * msize + 2 + wide + 2;
  if (div_limbs < ct_limbs) div_limbs = ct_limbs;
  // m, R mod m, the engine's product space, 2R mod m and conv; mp and the
  // division buffer.
  s.words = static_cast<size_t>(6 * s.stride) + static_cast<size_t>(msize + div_limbs + 1) / 2 + 1;
  return s;
}

// Constant-time steps on limb arrays: each runs a sequence of operations
// and memory accesses fixed by the sizes (the limb primitives of limb.h),
// and chooses between results by masks.

// Keeps the compiler from turning a select by the mask into a branch.
inline mpi_limb_t ct_opaque(mpi_limb_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// r = v - m when the value vtop:v (vtop 0 or 1, below 2m) is at least m,
// else v; r may be v, tmp takes size limbs.
void ct_sub_if_ge(mpi_limb_t* r, const mpi_limb_t* v, mpi_limb_t vtop, const mpi_limb_t* m,
                  int size, mpi_limb_t* tmp) {
  mpi_limb_t borrow = limb_sub_n(tmp, v, m, size);
  mpi_limb_t keep = ct_opaque(0 - ((vtop | (borrow ^ 1)) & 1));
  for (int j = 0; j < size; j++) r[j] = (tmp[j] & keep) | (v[j] & ~keep);
}

// v = 2v mod m for v < m.
void ct_double(mpi_limb_t* v, const mpi_limb_t* m, int size, mpi_limb_t* tmp) {
  mpi_limb_t top = limb_lshift(v, v, size, 1);
  ct_sub_if_ge(v, v, top, m, size, tmp);
}

// one = R mod m and two = 2R mod m: 2^(mbits - 1), which is below m
// unless m = 1 (one masked subtraction settles that), doubled
// rbits - mbits + 1 times, and once more.
//
// CT: the steps depend only on the limb count and bit lengths of m and R.
void ct_one_two(const mont_modulus& mm) {
  unsigned mbits = static_cast<unsigned>(BITS_PER_LIMB * mm.msize) - mm.shift;
  mpi_limb_t* v = mm.ct_x;
  mpi_zero_limbs(v, mm.msize);
  v[(mbits - 1) / BITS_PER_LIMB] = mpi_limb_t{1} << ((mbits - 1) % BITS_PER_LIMB);
  ct_sub_if_ge(v, v, 0, mm.md, mm.msize, mm.ct_tmp);
  for (unsigned i = mbits - 1; i < mm.rbits; i++) ct_double(v, mm.md, mm.msize, mm.ct_tmp);
  limbs_to_digits(mm.one, mm.c.stride, mm.eng->digit_bits, v, mm.msize);
  ct_double(v, mm.md, mm.msize, mm.ct_tmp);
  limbs_to_digits(mm.two, mm.c.stride, mm.eng->digit_bits, v, mm.msize);
}

// dst = R * 2^e mod m for a public e >= 1, below m (2m for the vector
// engine): from the Montgomery form of 2, per bit of e below its top one
// Montgomery square (the exponent doubles) and, for a set bit, one product
// by the form of 2.
//
// CT: the steps depend only on e and the sizes of m and the engine.
void ct_mont_pow2(const mont_modulus& mm, uint64_t* dst, unsigned e) {
  for (int j = 0; j < mm.c.stride; j++) dst[j] = mm.two[j];
  for (int b = 30 - static_cast<int>(limb_clz(e)); b >= 0; b--) {
    mm.eng->sqr(dst, dst, mm.c);
    if ((e >> b) & 1) mm.eng->mul(dst, dst, mm.two, mm.c);
  }
}

// ct_y = x / 2^(32j) mod m for the xsize-limb x, fully reduced; returns
// j = max(xsize - msize, 0) + 1. j word-by-word Montgomery steps (each
// adds the multiple of m that clears the lowest limb, then drops it) leave
// a value below x / 2^(32j) + m, and x < 2^(32(msize + j - 1)) <= 2^(32j) * m
// makes that below 2m: one masked subtraction finishes it.
//
// CT: the steps depend only on xsize and the limb count of m.
int ct_reduce(const mont_modulus& mm, const mpi_limb_t* x, int xsize) {
  const int msize = mm.msize;
  int j = (xsize > msize ? xsize - msize : 0) + 1;
  int size = msize + j + 1;  // x + q * m, one limb for its carry
  mpi_limb_t* t = mm.ct_buf;
  mpi_copy_limbs(t, x, xsize);
  mpi_zero_limbs(t + xsize, size - xsize);
  for (int i = 0; i < j; i++) {
    mpi_limb_t carry = limb_addmul_1(t + i, mm.md, msize, t[i] * mm.minv32);
    limb_add_1(t + i + msize, t + i + msize, size - i - msize, carry);
  }
  ct_sub_if_ge(mm.ct_y, t + j, t[j + msize], mm.md, msize, mm.ct_tmp);
  return j;
}

// dst = x * R mod m for a secret x of xsize limbs, negated (m - r) when
// `negative` (a public sign): y = x / 2^(32j) mod m by ct_reduce, then the
// Montgomery product of y and C = R * 2^(rbits + 32j) mod m, which is
// y * 2^(32j) * R = x * R. With y below m and C below 2m the product is
// below m (2m for the vector engine), as the engines' own products are.
//
// CT: no long division, no branch or address on the value of x or m; the
// steps depend only on xsize, the limb count and bit length of m and the
// engine.
void to_mont_ct(const mont_modulus& mm, uint64_t* dst, const mpi_limb_t* x, int xsize,
                bool negative) {
  const int msize = mm.msize;
  int j = ct_reduce(mm, x, xsize);
  mpi_limb_t* y = mm.ct_y;
  if (negative) {
    // m - y lies in (0, m]: m itself becomes 0.
    limb_sub_n(y, mm.md, y, msize);
    ct_sub_if_ge(y, y, 0, mm.md, msize, mm.ct_tmp);
  }
  ct_mont_pow2(mm, mm.conv, mm.rbits + static_cast<unsigned>(BITS_PER_LIMB * j));
  limbs_to_digits(dst, mm.c.stride, mm.eng->digit_bits, y, msize);
  mm.eng->mul(dst, dst, mm.conv, mm.c);
}

void to_mont(const mont_modulus& mm, uint64_t* dst, const mpi_limb_t* x, int xsize,
             bool negative);

// The modulus for values of up to xsize limbs, with mm->one = R mod m.
uint64_t* mont_modulus_setup(mont_modulus* mm, const mont_engine* e, const mpi* mod, int xsize,
                             bool secret, uint64_t* w) {
  mont_shape s = shape_of(e, mod, xsize);
  mm->eng = e;
  mm->md = mod->d;
  mm->msize = mpi_limb_size(mod);
  mm->shift = limb_clz(mod->d[mm->msize - 1]);
  mm->rbits = e->digit_bits * static_cast<unsigned>(s.n);
  mm->secret = secret;
  mm->minv32 = static_cast<mpi_limb_t>(neg_inverse(mod->d[0]));
  uint64_t* m = w;
  mm->one = w + s.stride;
  mm->c.scratch = w + 2 * s.stride;
  mm->two = w + 4 * s.stride;
  mm->conv = w + 5 * s.stride;
  mm->mp = reinterpret_cast<mpi_limb_t*>(w + 6 * s.stride);
  mm->div = mm->mp + mm->msize;
  mm->ct_x = mm->div;
  mm->ct_tmp = mm->ct_x + mm->msize + 1;
  mm->ct_y = mm->ct_tmp + mm->msize + 1;
  mm->ct_buf = mm->ct_y + mm->msize;
  if (mm->shift)
    limb_lshift(mm->mp, mod->d, mm->msize, mm->shift);
  else
    mpi_copy_limbs(mm->mp, mod->d, mm->msize);
  limbs_to_digits(m, s.stride, e->digit_bits, mod->d, mm->msize);
  mm->c.m = m;
  mm->c.n = s.n;
  mm->c.stride = s.stride;
  mm->c.minv = neg_inverse(m[0]) & digit_mask(e->digit_bits);
  if (secret) {
    ct_one_two(*mm);
  } else {
    mpi_limb_t unit = 1;
    to_mont(*mm, mm->one, &unit, 1, false);
  }
  return w + s.words;
}

// dst = x * R mod m for the value of x's limbs, negated (m - r) when
// `negative` and nonzero. Secret computations take to_mont_ct; public
// ones one long division of x * 2^(rbits + shift) by the shifted modulus, whose
// remainder is the wanted one shifted by `shift`.
void to_mont(const mont_modulus& mm, uint64_t* dst, const mpi_limb_t* x, int xsize,
             bool negative) {
  if (mm.secret) {
    to_mont_ct(mm, dst, x, xsize, negative);
    return;
  }
  unsigned total = mm.rbits + mm.shift;
  int whole = static_cast<int>(total / BITS_PER_LIMB);
  unsigned bits = total % BITS_PER_LIMB;
  mpi_limb_t* d = mm.div;
  mpi_zero_limbs(d, whole);
  int size = whole + xsize;
  if (bits && xsize) {
    d[size] = limb_lshift(d + whole, x, xsize, bits);
    size++;
  } else {
    mpi_copy_limbs(d + whole, x, xsize);
  }
  if (size < mm.msize) {
    mpi_zero_limbs(d + size, mm.msize - size);
    size = mm.msize;
  }
  limb_divrem(d + mm.msize, 0, d, size, mm.mp, mm.msize);
  if (mm.shift) limb_rshift(d, d, mm.msize, mm.shift);
  if (negative) {
    int rsize = mm.msize;
    while (rsize > 0 && d[rsize - 1] == 0) rsize--;
    if (rsize) {
      mpi_limb_t borrow = limb_sub_n(d, mm.md, d, rsize);
      limb_sub_1(d + rsize, mm.md + rsize, mm.msize - rsize, borrow);
    }
  }
  limbs_to_digits(dst, mm.c.stride, mm.eng->digit_bits, d, mm.msize);
}

// The limbs of a out of Montgomery form, fully reduced, in the division
// buffer (msize limbs).
//
// CT: a product by 1 and a masked subtraction; the steps depend only on
// the sizes.
mpi_limb_t* from_mont(const mont_modulus& mm, const uint64_t* a, uint64_t* tmp) {
  for (int j = 0; j < mm.c.stride; j++) tmp[j] = 0;
  tmp[0] = 1;
  mm.eng->mul(tmp, a, tmp, mm.c);
  mpi_limb_t* r = mm.div;
  digits_to_limbs(r, mm.msize, tmp, mm.c.n, mm.eng->digit_bits);
  // Below 2m for the vector engine (at most m here): one subtraction.
  ct_sub_if_ge(r, r, 0, mm.md, mm.msize, r + mm.msize);
  return r;
}

// Bits pos .. pos+w-1 of the exponent's limbs (zero beyond them).
unsigned window_at(const mpi_limb_t* e, int esize, int pos, int w) {
  unsigned v = 0;
  for (int b = w - 1; b >= 0; b--) {
    int bit = pos + b;
    int limb = bit / BITS_PER_LIMB;
    unsigned x = limb < esize ? (e[limb] >> (bit % BITS_PER_LIMB)) & 1 : 0;
    v = (v << 1) | x;
  }
  return v;
}

// The window width with the fewest products for an exponent of ebits bits:
// 2^w - 2 to fill the table, one per window after the first (for a public
// exponent only the nonzero ones, 1 - 2^-w of them).
int cheapest_window(int ebits, bool secret) {
  int best = 1;
  double best_cost = 1e300;
  for (int w = 1; w <= MAX_WINDOW; w++) {
    double windows = (ebits + w - 1) / w - 1;
    double share = secret ? 1.0 : 1.0 - 1.0 / (1 << w);
    double cost = (1 << w) - 2 + windows * share;
    if (cost < best_cost) {
      best_cost = cost;
      best = w;
    }
  }
  return best;
}

// One power of a computation that may run two side by side.
struct pow_job {
  mont_modulus mm;
  uint64_t* acc;
  uint64_t* tmp;
  uint64_t* table;
  const mpi_limb_t* e;
  int esize;
};

// Per power: acc, tmp and the table.
size_t job_words(int stride, int window) {
  return static_cast<size_t>(stride) * (2 + (size_t{1} << window));
}

uint64_t* job_setup(pow_job* j, uint64_t* w, int window) {
  int stride = j->mm.c.stride;
  j->acc = w;
  j->tmp = w + stride;
  j->table = w + 2 * stride;
  return w + job_words(stride, window);
}

const uint64_t* entry(const pow_job& j, unsigned k) {
  return j.table + static_cast<size_t>(k) * j.mm.c.stride;
}

void square_all(pow_job* jobs, int k) {
  const mont_engine& e = *jobs[0].mm.eng;
  if (k == 2)
    e.mul2(jobs[0].acc, jobs[0].acc, jobs[0].acc, jobs[0].mm.c, jobs[1].acc, jobs[1].acc,
           jobs[1].acc, jobs[1].mm.c);
  else
    e.sqr(jobs[0].acc, jobs[0].acc, jobs[0].mm.c);
}

// acc *= b[j] for the jobs whose `use` is set; b[j] may be any residue.
void multiply_all(pow_job* jobs, int k, const uint64_t* const* b, const bool* use) {
  const mont_engine& e = *jobs[0].mm.eng;
  if (k == 2 && use[0] && use[1]) {
    e.mul2(jobs[0].acc, jobs[0].acc, b[0], jobs[0].mm.c, jobs[1].acc, jobs[1].acc, b[1],
           jobs[1].mm.c);
    return;
  }
  for (int j = 0; j < k; j++)
    if (use[j]) e.mul(jobs[j].acc, jobs[j].acc, b[j], jobs[j].mm.c);
}

// The tables 1, b, b^2, ... (entry 1 holds b already), then acc = b^e by
// fixed windows of w bits over the longest exponent's `bits`.
void run_powers(pow_job* jobs, int k, int bits, int w, bool secret) {
  const mont_engine& e = *jobs[0].mm.eng;
  int entries = 1 << w;
  int stride = jobs[0].mm.c.stride;
  for (int j = 0; j < k; j++)
    for (int x = 0; x < stride; x++) jobs[j].table[x] = jobs[j].mm.one[x];
  for (int t = 2; t < entries; t++) {
    for (int j = 0; j < k; j++) {
      uint64_t* dst = jobs[j].table + static_cast<size_t>(t) * stride;
      if (t % 2 == 0)
        e.sqr(dst, entry(jobs[j], t / 2), jobs[j].mm.c);
      else
        e.mul(dst, entry(jobs[j], t - 1), entry(jobs[j], 1), jobs[j].mm.c);
    }
  }

  int top = bits % w ? bits % w : w;
  int pos = bits - top;
  for (int j = 0; j < k; j++) {
    unsigned v = window_at(jobs[j].e, jobs[j].esize, pos, top);
    if (secret) {
      e.select(jobs[j].acc, jobs[j].table, entries, stride, v);
    } else {
      const uint64_t* src = entry(jobs[j], v);
      for (int x = 0; x < stride; x++) jobs[j].acc[x] = src[x];
    }
  }
  while (pos > 0) {
    pos -= w;
    for (int s = 0; s < w; s++) square_all(jobs, k);
    const uint64_t* by[2];
    bool use[2];
    for (int j = 0; j < k; j++) {
      unsigned v = window_at(jobs[j].e, jobs[j].esize, pos, w);
      if (secret) {
        e.select(jobs[j].tmp, jobs[j].table, entries, stride, v);
        by[j] = jobs[j].tmp;
        use[j] = true;
      } else {
        by[j] = entry(jobs[j], v);
        use[j] = v != 0;
      }
    }
    multiply_all(jobs, k, by, use);
  }
}

bool any_secure(const mpi* a, const mpi* b, const mpi* c, const mpi* d) {
  return mpi_is_secure(a) || mpi_is_secure(b) || mpi_is_secure(c) || mpi_is_secure(d);
}

// The workspace of k powers with window w: the power parts after the
// modulus parts, both per power.
size_t pow_words(const mont_shape* shapes, int k, int w) {
  size_t words = 0;
  for (int j = 0; j < k; j++) words += shapes[j].words + job_words(shapes[j].stride, w);
  return words;
}

// The window for k powers: the cheapest one, made narrower while a secret
// workspace would not fit the scratch stack (it then comes from the pool,
// so the narrowest is taken).
int pick_window(const mont_shape* shapes, int k, int ebits, bool secure) {
  int w = cheapest_window(ebits, secure);
  if (!secure) return w;
  size_t room = secmem_scratch_room() / sizeof(uint64_t);
  while (w > 1 && pow_words(shapes, k, w) > room) w--;
  return w;
}

// res = base^|exp| mod mod for k = 1 or 2 powers with the same engine and
// digit count; every special case is settled by the caller.
//
// CT: with any operand secure, no step branches on or indexes by the value
// of the base, the exponent or the modulus: conversions by to_mont_ct and
// from_mont, fixed windows read by select. What shows is the limb counts
// of the operands, the bit lengths of the modulus and the exponent, the
// limb count of the result as stored, and (for a negative base only) the
// exponent's parity; a zero base or exponent is settled before, by the
// callers' special cases.
void pow_mont(const mont_engine* eng, int k, mpi* const* res, const mpi* const* base,
              const mpi* const* exp, const mpi* const* mod) {
  bool secure = false;
  int bits = 0;
  mont_shape shapes[2];
  for (int j = 0; j < k; j++) {
    secure = secure || any_secure(res[j], base[j], exp[j], mod[j]);
    int eb = static_cast<int>(mpi_bit_length_of(exp[j]));
    if (eb > bits) bits = eb;
    shapes[j] = shape_of(eng, mod[j], mpi_limb_size(base[j]));
  }
  int w = pick_window(shapes, k, bits, secure);
  mpi_workspace ws(pow_words(shapes, k, w), secure);
  uint64_t* free_words = ws.get();
  pow_job jobs[2];
  for (int j = 0; j < k; j++) {
    free_words = mont_modulus_setup(&jobs[j].mm, eng, mod[j], mpi_limb_size(base[j]), secure,
                                    free_words);
    free_words = job_setup(&jobs[j], free_words, w);
    jobs[j].e = exp[j]->d;
    jobs[j].esize = mpi_limb_size(exp[j]);
    to_mont(jobs[j].mm, jobs[j].table + jobs[j].mm.c.stride, base[j]->d, mpi_limb_size(base[j]),
            false);
  }
  run_powers(jobs, k, bits, w, secure);
  for (int j = 0; j < k; j++) {
    mpi_limb_t* r = from_mont(jobs[j].mm, jobs[j].acc, jobs[j].tmp);
    // The sign first: a positive base does not test the exponent's parity.
    bool negate = base[j]->sign && (exp[j]->d[0] & 1);
    mpi_pow_finish(res[j], r, jobs[j].mm.msize, mod[j], negate);
  }
}

// The cases both methods settle alike; 1 when the power is done.
bool pow_special(int* rc, mpi* res, const mpi* base, const mpi* exp, const mpi* mod) {
  if (!mpi_limb_size(mod)) {
    *rc = mpi_pow_result_zero_modulus(res);
    return true;
  }
  *rc = 0;
  if (!mpi_limb_size(exp)) {
    mpi_pow_result_one(res, mod);
    return true;
  }
  if (!mpi_limb_size(base)) {
    mpi_set_ui(res, 0);
    return true;
  }
  return false;
}

}  // namespace

const mont_engine* mont_best_engine(unsigned mbits) {
  if (ifma_runs() && mbits >= IFMA_MIN_BITS && engine_serves(&mont_engine_ifma, mbits))
    return &mont_engine_ifma;
  return adx_runs() ? &mont_engine_adx : &mont_engine_portable;
}

mpi_workspace::mpi_workspace(size_t words, bool secure) {
  size_t bytes = words * sizeof(uint64_t);
  p_ = nullptr;
  if (secure) p_ = static_cast<uint64_t*>(secmem_scratch_alloc(bytes));
  if (!p_) p_ = static_cast<uint64_t*>(secure ? xmalloc_secure(bytes) : xmalloc(bytes));
}

mpi_workspace::~mpi_workspace() {
  if (secmem_scratch_contains(p_))
    secmem_scratch_free(p_);
  else
    xfree(p_);
}

int mont_engines_available(const mont_engine** list) {
  int count = 0;
  list[count++] = &mont_engine_portable;
  if (adx_runs()) list[count++] = &mont_engine_adx;
  if (ifma_runs()) list[count++] = &mont_engine_ifma;
  return count;
}

int mpi_pow_mod_engine(const mont_engine* eng, mpi* res, const mpi* base, const mpi* exp,
                       const mpi* mod) {
  int rc;
  if (pow_special(&rc, res, base, exp, mod)) return rc;
  if (!(mod->d[0] & 1)) log_bug_here("mod->d[0] & 1");
  const mont_engine* e = usable_engine(eng, mpi_bit_length_of(mod));
  pow_mont(e, 1, &res, &base, &exp, &mod);
  return 0;
}

int mpi_pow_mod_mont(mpi* res, const mpi* base, const mpi* exp, const mpi* mod) {
  return mpi_pow_mod_engine(mont_best_engine(mpi_bit_length_of(mod)), res, base, exp, mod);
}

int mpi_pow_mod_pair_engine(const mont_engine* eng, mpi* res1, const mpi* base1, const mpi* exp1,
                            const mpi* mod1, mpi* res2, const mpi* base2, const mpi* exp2,
                            const mpi* mod2) {
  int rc1, rc2;
  bool odd = mpi_limb_size(mod1) && (mod1->d[0] & 1) && mpi_limb_size(mod2) && (mod2->d[0] & 1);
  if (odd) {
    unsigned bits1 = mpi_bit_length_of(mod1), bits2 = mpi_bit_length_of(mod2);
    const mont_engine* e = usable_engine(eng, bits1 > bits2 ? bits1 : bits2);
    mpi_ptr spare1(mpi_alloc(0)), spare2(mpi_alloc(0));
    bool together = !pow_special(&rc1, spare1.get(), base1, exp1, mod1) &&
                    !pow_special(&rc2, spare2.get(), base2, exp2, mod2) &&
                    shape_of(e, mod1, 0).stride == shape_of(e, mod2, 0).stride &&
                    shape_of(e, mod1, 0).n == shape_of(e, mod2, 0).n;
    if (together) {
      mpi* res[2] = {res1, res2};
      const mpi* base[2] = {base1, base2};
      const mpi* exp[2] = {exp1, exp2};
      const mpi* mod[2] = {mod1, mod2};
      pow_mont(e, 2, res, base, exp, mod);
      return 0;
    }
  }
  rc1 = mpi_pow_mod(res1, base1, exp1, mod1);
  rc2 = mpi_pow_mod(res2, base2, exp2, mod2);
  return rc1 ? rc1 : rc2;
}

int mpi_pow_mod_pair(mpi* res1, const mpi* base1, const mpi* exp1, const mpi* mod1, mpi* res2,
                     const mpi* base2, const mpi* exp2, const mpi* mod2) {
  unsigned bits = mpi_bit_length_of(mod1);
  return mpi_pow_mod_pair_engine(mont_best_engine(bits), res1, base1, exp1, mod1, res2, base2, exp2,
                                 mod2);
}

// The table of the 2^k products of the bases (entry idx: the bases whose
// bit is set in idx), then one square per exponent bit and one product by
// the entry of that bit column.
void mpi_multi_pow_mod_mont(const mont_engine* eng, mpi* res, mpi* const* bases,
                            mpi* const* exps, const mpi* mod, int k, unsigned t) {
  const mont_engine* e = usable_engine(eng, mpi_bit_length_of(mod));
  bool secure = mpi_is_secure(res) || mpi_is_secure(mod);
  int xsize = 0;
  for (int j = 0; j < k; j++) {
    secure = secure || mpi_is_secure(bases[j]) || mpi_is_secure(exps[j]);
    int bsize = mpi_limb_size(bases[j]);
    if (bsize > xsize) xsize = bsize;
  }
  mont_shape s = shape_of(e, mod, xsize);
  int entries = 1 << k;
  mpi_workspace ws(s.words + static_cast<size_t>(s.stride) * (entries + 2), secure);
  mont_modulus mm;
  uint64_t* w = mont_modulus_setup(&mm, e, mod, xsize, secure, ws.get());
  uint64_t* acc = w;
  uint64_t* tmp = w + s.stride;
  uint64_t* table = w + 2 * s.stride;
  auto at = [&](int idx) { return table + static_cast<size_t>(idx) * s.stride; };
  for (int x = 0; x < s.stride; x++) at(0)[x] = mm.one[x];
  for (int j = 0; j < k; j++)
    to_mont(mm, at(1 << j), bases[j]->d, mpi_limb_size(bases[j]), bases[j]->sign != 0);
  for (int idx = 3; idx < entries; idx++) {
    int low = idx & -idx;
    if (idx != low) e->mul(at(idx), at(idx - low), at(low), mm.c);
  }

  auto column = [&](unsigned bit) {
    int idx = 0;
    for (int j = 0; j < k; j++) idx |= mpi_test_bit(exps[j], bit) << j;
    return idx;
  };
  // The top column is nonzero: t is the longest exponent's length.
  const uint64_t* first = at(column(t - 1));
  for (int x = 0; x < s.stride; x++) acc[x] = first[x];
  for (unsigned bit = t - 1; bit-- > 0;) {
    e->sqr(acc, acc, mm.c);
    int idx = column(bit);
    if (idx) e->mul(acc, acc, at(idx), mm.c);
  }
  mpi_limb_t* r = from_mont(mm, acc, tmp);
  int rsize = mm.msize;
  while (rsize > 0 && r[rsize - 1] == 0) rsize--;
  mpi_resize(res, static_cast<unsigned>(rsize));
  mpi_copy_limbs(res->d, r, rsize);
  res->nlimbs = rsize;
  res->sign = 0;
}

}  // namespace ovk
