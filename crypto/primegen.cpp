#include "crypto/primegen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"

namespace ovk {

void progress_hook::emit(int c) const {
  if (cb)
    cb(opaque, c);
  else
    std::fputc(c, stderr);
}

namespace {

constexpr size_t SMALL_PRIME_COUNT = 668;

// The odd primes from 3 to 4999, ascending, ended by 0.
constexpr std::array<unsigned short, SMALL_PRIME_COUNT + 1> make_small_primes() {
  std::array<unsigned short, SMALL_PRIME_COUNT + 1> t{};
  size_t k = 0;
  for (unsigned v = 3; v < 5000; v += 2) {
    bool prime = true;
    for (unsigned d = 3; d * d <= v; d += 2)
      if (v % d == 0) {
        prime = false;
        break;
      }
    if (prime) t[k++] = static_cast<unsigned short>(v);
  }
  return t;
}

constexpr auto small_primes = make_small_primes();
static_assert(small_primes[SMALL_PRIME_COUNT - 1] == 4999 && small_primes[SMALL_PRIME_COUNT] == 0);

progress_hook hook;

void progress(int c) { hook.emit(c); }

mpi* alloc_kind(unsigned nlimbs, bool secure) {
  return secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
}

// 1 when 2^(n-1) mod n is 1: the Fermat test to base 2, in the caller's
// working values.
bool fermat_base2(mpi* n, mpi* two, mpi* nminus1, mpi* result) {
  mpi_sub_ui(nminus1, n, 1);
  return !mpi_pow_mod(result, two, nminus1, n) && !mpi_cmp_ui(result, 1);
}

// The whole test of a Lim-Lee candidate: no small factor, then Fermat, then
// Rabin-Miller.
bool check_prime(mpi* prime, mpi* two) {
  for (size_t i = 0; i < SMALL_PRIME_COUNT; i++)
    if (mpi_divisible_ui(prime, small_primes[i])) return false;
  bool secure = mpi_get_flags(prime) & MPI_FLAG_SECURE;
  unsigned nl = mpi_get_nlimbs(prime) + 1;
  mpi_ptr nminus1(alloc_kind(nl, secure)), result(alloc_kind(nl, secure));
  if (!fermat_base2(prime, two, nminus1.get(), result.get())) {
    progress('.');
    return false;
  }
  int count = 0;
  if (!is_prime(prime, &count)) {
    progress('.');
    return false;
  }
  return true;
}

}  // namespace

void primegen_set_progress_handler(progress_callback cb, void* opaque) {
  hook.cb = cb;
  hook.opaque = opaque;
}

bool fermat_base2(mpi* n) {
  if (mpi_cmp_ui(n, 3) < 0) return false;
  unsigned nl = mpi_get_nlimbs(n) + 1;
  mpi_ptr two(mpi_alloc_set_ui(2)), nminus1(mpi_alloc(nl)), result(mpi_alloc(nl));
  return fermat_base2(n, two.get(), nminus1.get(), result.get());
}

int is_prime(mpi* n, int* count) {
  // Rabin-Miller needs an odd n of at least 5: the random bases below
  // 2^(nbits-1) must have room between 1 and n - 1.
  if (mpi_cmp_ui(n, 5) < 0) return mpi_cmp_ui(n, 2) == 0 || mpi_cmp_ui(n, 3) == 0;
  if (!mpi_test_bit(n, 0)) return 0;

  bool secure = mpi_get_flags(n) & MPI_FLAG_SECURE;
  unsigned nl = mpi_get_nlimbs(n) + 1;
  unsigned nbits = mpi_bit_length(n);
  mpi_ptr x_owner(alloc_kind(nl, secure)), y_owner(alloc_kind(nl, secure));
  mpi_ptr z_owner(alloc_kind(nl, secure)), nminus1_owner(alloc_kind(nl, secure));
  mpi_ptr q_owner(alloc_kind(nl, secure));
  mpi *x = x_owner.get(), *y = y_owner.get(), *z = z_owner.get();
  mpi *nminus1 = nminus1_owner.get(), *q = q_owner.get();

  mpi_sub_ui(nminus1, n, 1);
  unsigned k = mpi_trailing_zeros(nminus1);
  mpi_div_2exp(q, nminus1, k);

  int result = 1;
  for (int i = 0; i < 5 && result; i++) {
    ++*count;
    if (!i) {
      mpi_set_ui(x, 2);
    } else {
      // A base below 2^(nbits-1); drawn again until 1 < x < n - 1.
      do {
        pubkey_random_mpi(x, nbits, RANDOM_LEVEL_WEAK, 0);
        mpi_clear_bits_from(x, nbits - 1);
      } while (mpi_cmp(x, nminus1) >= 0 || mpi_cmp_ui(x, 1) <= 0);
    }
    static_cast<void>(mpi_pow_mod(y, x, q, n));
    if (mpi_cmp_ui(y, 1) && mpi_cmp(y, nminus1)) {
      for (unsigned j = 1; j < k && mpi_cmp(y, nminus1); j++) {
        mpi_mul_mod(z, y, y, n);
        mpi_swap(y, z);
        if (!mpi_cmp_ui(y, 1)) {
          result = 0;
          break;
        }
      }
      if (result && mpi_cmp(y, nminus1)) result = 0;
    }
    if (result) progress('+');
  }
  return result;
}

mpi* gen_prime(unsigned nbits, int secret, int level) {
  // Every caller sizes its primes; a size below the sieve's reach is a
  // caller's bug, not something to exit on.
  if (nbits < 16) {
    log_error(_("can't generate a prime with less than %d bits\n"), 16);
    log_bug_here();
  }
  bool secure = secret != 0;
  unsigned nl = mpi_bits_to_nlimbs(nbits) + 1;
  // The residues say which candidates are divisible by a small prime, so
  // for a secret prime they are as secret as the prime itself. The secure
  // pool hands a freed block whole to the next request that fits: the
  // large residue array is taken first and given back first, so that the
  // small values around it reuse small blocks.
  xptr<int> mods(static_cast<int*>(secure ? xcalloc_secure(SMALL_PRIME_COUNT, sizeof(int))
                                          : xcalloc(SMALL_PRIME_COUNT, sizeof(int))));
  mpi_ptr prime(alloc_kind(nl, secure)), ptest(alloc_kind(nl, secure));
  mpi_ptr pminus1(alloc_kind(nl, secure)), result(alloc_kind(nl, secure));
  mpi_ptr two(mpi_alloc_set_ui(2));
  int count = 0;
  for (;;) {
    pubkey_random_mpi(prime.get(), nbits, level, secret);
    mpi_set_top_bit(prime.get(), nbits - 1);
    if (secret) mpi_set_bit(prime.get(), nbits - 2);
    mpi_set_bit(prime.get(), 0);
    for (size_t i = 0; i < SMALL_PRIME_COUNT; i++)
      mods.get()[i] = static_cast<int>(mpi_mod_ui(nullptr, prime.get(), small_primes[i]));

    int failures = 0;
    bool overflow = false;
    for (int step = 0; step < 20000 && !overflow; step += 2) {
      bool divisible = false;
      for (size_t i = 0; i < SMALL_PRIME_COUNT; i++) {
        int s = small_primes[i];
        int& r = mods.get()[i];
        while (r + step >= s) r -= s;
        if (r + step == 0) {
          divisible = true;
          break;
        }
      }
      if (divisible) continue;
      mpi_add_ui(ptest.get(), prime.get(), static_cast<uint32_t>(step));
      if (fermat_base2(ptest.get(), two.get(), pminus1.get(), result.get()) &&
          is_prime(ptest.get(), &count)) {
        if (!mpi_test_bit(ptest.get(), nbits - 1)) {
          progress('\n');
          log_debug("overflow in prime generation\n");
          overflow = true;
          continue;
        }
        // The residues go back first (see above).
        mods.reset();
        return ptest.release();
      }
      if (++failures == 10) {
        progress('.');
        failures = 0;
      }
    }
    progress(':');
  }
}

mpi* generate_public_prime(unsigned nbits) {
  mpi* prime = gen_prime(nbits, 0, RANDOM_LEVEL_VERY_STRONG);
  progress('\n');
  return prime;
}

mpi* generate_secret_prime(unsigned nbits) {
  mpi* prime = gen_prime(nbits, 1, RANDOM_LEVEL_VERY_STRONG);
  progress('\n');
  return prime;
}

void m_out_of_n(char* flags, int ones, int length) {
  if (ones < 1 || ones >= length) return;
  if (ones == 1) {
    for (int i = 0; i < length; i++)
      if (flags[i]) {
        flags[i] = 0;
        flags[(i + 1) % length] = 1;
        return;
      }
    log_bug_here();
  }
  auto flip = [flags](int a, int b) {
    flags[a] = !flags[a];
    flags[b] = !flags[b];
  };
  int L = length;
  bool last = flags[L - 1];
  int j = 1;
  while (j < L - 1 && (flags[L - 1 - j] != 0) == last) j++;
  int t = L - j;
  bool even = (ones & 1) == 0;
  if (!last) {
    if (even)
      flip(t - 1, t);
    else if (flags[t - 1] && flags[t - 2])
      flip(L - 1, t - 2);
    else
      flip(t - 1, t - 2);
  } else if ((j & 1) == (ones & 1)) {
    flip(t - 1, t + 1 < L - 1 ? t + 1 : L - 1);
  } else {
    int f = t - 1;
    while (f >= 1 && !flags[f]) f--;
    if (f >= 1)
      flip(f - 1, flags[f - 1] ? t - 1 : t);
    else
      flip(0, L - ones);
  }
}

namespace {

// The sizes of a Lim-Lee search: n pool factors of fbits bits each and a q
// of qb bits, so that 2 q [q0] f1 ... fn + 1 has about pbits bits.
struct elg_sizes {
  unsigned n, fbits, qb;
};

// n = the largest n with (pbits - qbits - 1) / n >= qbits; mode 1 gives one
// of them to q0. false when there is no factor (or, in mode 1, only q0);
// sizes with no room for a single factor are refused before the
// subtraction could wrap.
bool elg_factor_sizes(int mode, unsigned pbits, unsigned qbits, elg_sizes* s) {
  unsigned n = qbits && pbits > qbits + 1 ? (pbits - qbits - 1) / qbits : 0;
  if (!n || (mode == 1 && n == 1)) return false;
  if (mode == 1) {
    s->n = n - 1;
    s->fbits = (pbits - 2 * qbits - 1) / s->n;
    s->qb = pbits - qbits - s->n * s->fbits;
  } else {
    s->n = n;
    s->fbits = (pbits - qbits - 1) / n;
    s->qb = pbits - n * s->fbits;
  }
  return true;
}

// The pool of factor primes (made as they are first selected) and the
// current selection of n of its m slots.
struct factor_pool {
  unsigned n, m, fbits;
  std::vector<mpi_ptr> slots;
  xptr<char> selection;  // NULL: the pool is renewed on the next draw
  // The chosen primes, and two more entries for the generator check.
  std::vector<mpi*> chosen;

  factor_pool(int mode, const elg_sizes& s)
      : n(s.n), m(std::max(s.n * 3 + 5 + (mode == 1 ? 5 : 0), 25u)), fbits(s.fbits), slots(m),
        chosen(s.n + 2) {}
};

// Puts the next selection of n pool primes into pool.chosen. false when the
// selection has come back to the first n slots (every combination has been
// tried): the pool is then renewed by the next call.
bool select_factors(factor_pool& pool) {
  if (!pool.selection) {
    for (auto& slot : pool.slots) slot.reset();
    pool.selection.reset(static_cast<char*>(xcalloc(1, pool.m)));
    for (unsigned i = 0; i < pool.n; i++) {
      pool.selection.get()[i] = 1;
      pool.slots[i].reset(gen_prime(pool.fbits, 0, RANDOM_LEVEL_WEAK));
      pool.chosen[i] = pool.slots[i].get();
    }
    return true;
  }
  char* flags = pool.selection.get();
  m_out_of_n(flags, static_cast<int>(pool.n), static_cast<int>(pool.m));
  unsigned i = 0, j = 0;
  for (; i < pool.m && j < pool.n; i++)
    if (flags[i]) {
      if (!pool.slots[i]) pool.slots[i].reset(gen_prime(pool.fbits, 0, RANDOM_LEVEL_WEAK));
      pool.chosen[j++] = pool.slots[i].get();
    }
  if (i != pool.n) return true;
  pool.selection.reset();
  progress('!');
  return false;
}

// Tries selections of the pool until p = 2 q [q0] f1 ... fn + 1 is a prime
// of exactly pbits bits; after 21 candidates in a row that are too short
// (too long), q is replaced by one a bit longer (shorter). Returns p with
// pool.chosen and q holding its factors.
mpi_ptr search_prime(unsigned pbits, unsigned qb, mpi_ptr& q, const mpi* q0, factor_pool& pool) {
  mpi_ptr prime(mpi_alloc(mpi_bits_to_nlimbs(pbits) + 1));
  mpi_ptr two(mpi_alloc_set_ui(2));
  unsigned short_runs = 0, long_runs = 0;
  for (;;) {
    if (!select_factors(pool)) continue;
    mpi_set(prime.get(), q.get());
    mpi_mul_ui(prime.get(), prime.get(), 2);
    if (q0) mpi_mul(prime.get(), prime.get(), q0);
    for (unsigned i = 0; i < pool.n; i++) mpi_mul(prime.get(), prime.get(), pool.chosen[i]);
    mpi_add_ui(prime.get(), prime.get(), 1);
    unsigned nprime = mpi_bit_length(prime.get());

    short_runs = nprime < pbits ? short_runs + 1 : 0;
    if (short_runs > 20) {
      short_runs = 0;
      progress('>');
      q.reset(gen_prime(++qb, 0, RANDOM_LEVEL_WEAK));
      continue;
    }
    long_runs = nprime > pbits ? long_runs + 1 : 0;
    if (long_runs > 20) {
      long_runs = 0;
      progress('<');
      q.reset(gen_prime(--qb, 0, RANDOM_LEVEL_WEAK));
      continue;
    }
    if (nprime == pbits && check_prime(prime.get(), two.get())) return prime;
  }
}

// g = the first value from 3 up with g^((p - 1) / f) mod p not 1 for every
// f of the count in `tests` (every prime factor of p - 1): a generator of
// the whole group.
void find_generator(mpi* g, mpi* prime, mpi* const* tests, unsigned count) {
  unsigned nl = mpi_get_nlimbs(prime);
  mpi_ptr pmin1(mpi_alloc(nl)), b(mpi_alloc(nl)), t(mpi_alloc(nl));
  mpi_sub_ui(pmin1.get(), prime, 1);
  mpi_set_ui(g, 2);
  for (;;) {
    mpi_add_ui(g, g, 1);
    if (crypto_debug_flag) {
      log_print_prefix("DBG: ");
      std::fputs("checking g: ", log_get_stream());
      mpi_print_hex(log_get_stream(), g, 1);
      std::fputc('\n', log_get_stream());
    } else {
      progress('^');
    }
    bool good = true;
    for (unsigned i = 0; i < count && good; i++) {
      mpi_div_floor(b.get(), pmin1.get(), tests[i]);
      static_cast<void>(mpi_pow_mod(t.get(), g, b.get(), prime));
      if (!mpi_cmp_ui(t.get(), 1)) good = false;
    }
    if (crypto_debug_flag) progress('\n');
    if (good) return;
  }
}

// The debug dump of a found prime and its factors; the bit sizes on one line.
void dump_elg_prime(mpi* prime, mpi* q, mpi* q0, const factor_pool& pool) {
  progress('\n');
  mpi_log_dump("prime    : ", prime);
  mpi_log_dump("factor  q: ", q);
  if (q0) mpi_log_dump("factor q0: ", q0);
  for (unsigned i = 0; i < pool.n; i++) mpi_log_dump("factor pi: ", pool.chosen[i]);
  FILE* log = log_get_stream();
  log_print_prefix("DBG: ");
  std::fprintf(log, "bit sizes: prime=%u, q=%u", mpi_bit_length(prime), mpi_bit_length(q));
  if (q0) std::fprintf(log, ", q0=%u", mpi_bit_length(q0));
  for (unsigned i = 0; i < pool.n; i++)
    std::fprintf(log, ", p%d=%u", static_cast<int>(i), mpi_bit_length(pool.chosen[i]));
  std::fputc('\n', log);
  progress('\n');
}

}  // namespace

bool elg_prime_sizes_possible(int mode, unsigned pbits, unsigned qbits) {
  elg_sizes s;
  return elg_factor_sizes(mode, pbits, qbits, &s);
}

mpi* generate_elg_prime(int mode, unsigned pbits, unsigned qbits, mpi* g, mpi*** ret_factors) {
  elg_sizes sizes;
  // The key generators check the sizes first; reaching here without room
  // for the factors is their bug.
  if (!elg_factor_sizes(mode, pbits, qbits, &sizes)) {
    log_error(_("can't gen prime with pbits=%u qbits=%u\n"), pbits, qbits);
    log_bug_here();
  }
  if (g && mode == 1) log_bug_here();
  if (crypto_debug_flag)
    log_debug("gen prime: pbits=%u qbits=%u fbits=%u/%u n=%d\n", pbits, qbits, sizes.qb,
              sizes.fbits, static_cast<int>(sizes.n));

  mpi_ptr q(gen_prime(sizes.qb, 0, RANDOM_LEVEL_WEAK));
  mpi_ptr q0(mode == 1 ? gen_prime(qbits, 0, RANDOM_LEVEL_WEAK) : nullptr);
  factor_pool pool(mode, sizes);
  mpi_ptr prime = search_prime(pbits, sizes.qb, q, q0.get(), pool);
  if (crypto_debug_flag) dump_elg_prime(prime.get(), q.get(), q0.get(), pool);

  if (ret_factors) {
    mpi** list = xcalloc_array<mpi*>(sizes.n + 2);
    unsigned i = 0;
    if (q0) list[i++] = mpi_copy(q0.get());
    for (unsigned j = 0; j < sizes.n; j++) list[i++] = mpi_copy(pool.chosen[j]);
    *ret_factors = list;
  }

  if (g) {
    mpi_ptr two(mpi_alloc_set_ui(2));
    pool.chosen[sizes.n] = q.get();
    pool.chosen[sizes.n + 1] = two.get();
    find_generator(g, prime.get(), pool.chosen.data(), sizes.n + 2);
  }
  if (!crypto_debug_flag) progress('\n');
  return prime.release();
}

}  // namespace ovk
