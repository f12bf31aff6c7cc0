#include "crypto/primegen.h"

#include <array>
#include <cstdio>

#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/services.h"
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

// 1 when 2^(n-1) mod n is 1: the Fermat test to base 2.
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
  mpi* nminus1 = alloc_kind(nl, secure);
  mpi* result = alloc_kind(nl, secure);
  bool ok = fermat_base2(prime, two, nminus1, result);
  mpi_free(nminus1);
  mpi_free(result);
  if (!ok) {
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

int is_prime(mpi* n, int* count) {
  // Rabin-Miller needs an odd n of at least 5: the random bases below
  // 2^(nbits-1) must have room between 1 and n - 1.
  if (mpi_cmp_ui(n, 5) < 0) return mpi_cmp_ui(n, 2) == 0 || mpi_cmp_ui(n, 3) == 0;
  if (!mpi_test_bit(n, 0)) return 0;

  bool secure = mpi_get_flags(n) & MPI_FLAG_SECURE;
  unsigned nl = mpi_get_nlimbs(n) + 1;
  unsigned nbits = mpi_bit_length(n);
  mpi* x = alloc_kind(nl, secure);
  mpi* y = alloc_kind(nl, secure);
  mpi* z = alloc_kind(nl, secure);
  mpi* nminus1 = alloc_kind(nl, secure);
  mpi* q = alloc_kind(nl, secure);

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
  mpi_free(x);
  mpi_free(y);
  mpi_free(z);
  mpi_free(nminus1);
  mpi_free(q);
  return result;
}

mpi* gen_prime(unsigned nbits, int secret, int level) {
  if (nbits < 16) {
    log_error(_("can't generate a prime with less than %d bits\n"), 16);
    cleanup_and_exit(2);
  }
  bool secure = secret != 0;
  unsigned nl = mpi_bits_to_nlimbs(nbits) + 1;
  // The residues say which candidates are divisible by a small prime, so
  // for a secret prime they are as secret as the prime itself. The secure
  // pool hands a freed block whole to the next request that fits: the
  // large residue array is taken first and given back first, so that the
  // small values around it reuse small blocks.
  int* mods = static_cast<int*>(secure ? xcalloc_secure(SMALL_PRIME_COUNT, sizeof(int))
                                       : xcalloc(SMALL_PRIME_COUNT, sizeof(int)));
  mpi* prime = alloc_kind(nl, secure);
  mpi* ptest = alloc_kind(nl, secure);
  mpi* pminus1 = alloc_kind(nl, secure);
  mpi* result = alloc_kind(nl, secure);
  mpi* two = mpi_alloc_set_ui(2);
  int count = 0;
  for (;;) {
    pubkey_random_mpi(prime, nbits, level, secret);
    mpi_set_top_bit(prime, nbits - 1);
    if (secret) mpi_set_bit(prime, nbits - 2);
    mpi_set_bit(prime, 0);
    for (size_t i = 0; i < SMALL_PRIME_COUNT; i++)
      mods[i] = static_cast<int>(mpi_mod_ui(nullptr, prime, small_primes[i]));

    int failures = 0;
    bool overflow = false;
    for (int step = 0; step < 20000 && !overflow; step += 2) {
      bool divisible = false;
      for (size_t i = 0; i < SMALL_PRIME_COUNT; i++) {
        int s = small_primes[i];
        while (mods[i] + step >= s) mods[i] -= s;
        if (mods[i] + step == 0) {
          divisible = true;
          break;
        }
      }
      if (divisible) continue;
      mpi_add_ui(ptest, prime, static_cast<uint32_t>(step));
      if (fermat_base2(ptest, two, pminus1, result) && is_prime(ptest, &count)) {
        if (!mpi_test_bit(ptest, nbits - 1)) {
          progress('\n');
          log_debug("overflow in prime generation\n");
          overflow = true;
          continue;
        }
        xfree(mods);
        mpi_free(two);
        mpi_free(result);
        mpi_free(pminus1);
        mpi_free(prime);
        return ptest;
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

mpi* generate_elg_prime(int mode, unsigned pbits, unsigned qbits, mpi* g, mpi*** ret_factors) {
  // n = the number of pool factors: the largest n with
  // (pbits - qbits - 1) / n >= qbits. Sizes with no room for a single factor
  // are refused before the subtraction could wrap.
  unsigned n = qbits && pbits > qbits + 1 ? (pbits - qbits - 1) / qbits : 0;
  if (!n || (mode == 1 && n == 1))
    log_fatal(_("can't gen prime with pbits=%u qbits=%u\n"), pbits, qbits);
  unsigned fbits, qb;
  if (mode == 1) {
    n--;
    fbits = (pbits - 2 * qbits - 1) / n;
    qb = pbits - qbits - n * fbits;
  } else {
    fbits = (pbits - qbits - 1) / n;
    qb = pbits - n * fbits;
  }
  if (crypto_debug_flag)
    log_debug("gen prime: pbits=%u qbits=%u fbits=%u/%u n=%d\n", pbits, qbits, qb, fbits,
              static_cast<int>(n));

  mpi* prime = mpi_alloc(mpi_bits_to_nlimbs(pbits) + 1);
  mpi* q = gen_prime(qb, 0, RANDOM_LEVEL_WEAK);
  mpi* q_factor = mode == 1 ? gen_prime(qbits, 0, RANDOM_LEVEL_WEAK) : nullptr;
  mpi* two = mpi_alloc_set_ui(2);

  unsigned m = n * 3 + 5 + (mode == 1 ? 5 : 0);
  if (m < 25) m = 25;
  mpi** pool = xcalloc_array<mpi*>(m);
  mpi** factors = xcalloc_array<mpi*>(n + 2);
  char* perms = nullptr;
  unsigned count1 = 0, count2 = 0;
  for (;;) {
    if (!perms) {
      for (unsigned i = 0; i < m; i++) {
        mpi_free(pool[i]);
        pool[i] = nullptr;
      }
      perms = static_cast<char*>(xcalloc(1, m));
      for (unsigned i = 0; i < n; i++) {
        perms[i] = 1;
        pool[i] = gen_prime(fbits, 0, RANDOM_LEVEL_WEAK);
        factors[i] = pool[i];
      }
    } else {
      m_out_of_n(perms, static_cast<int>(n), static_cast<int>(m));
      unsigned i = 0, j = 0;
      for (; i < m && j < n; i++)
        if (perms[i]) {
          if (!pool[i]) pool[i] = gen_prime(fbits, 0, RANDOM_LEVEL_WEAK);
          factors[j++] = pool[i];
        }
      if (i == n) {
        // Back at the first selection: every combination has been tried.
        xfree(perms);
        perms = nullptr;
        progress('!');
        continue;
      }
    }

    mpi_set(prime, q);
    mpi_mul_ui(prime, prime, 2);
    if (q_factor) mpi_mul(prime, prime, q_factor);
    for (unsigned i = 0; i < n; i++) mpi_mul(prime, prime, factors[i]);
    mpi_add_ui(prime, prime, 1);
    unsigned nprime = mpi_bit_length(prime);

    if (nprime < pbits) {
      if (++count1 > 20) {
        count1 = 0;
        qb++;
        progress('>');
        mpi_free(q);
        q = gen_prime(qb, 0, RANDOM_LEVEL_WEAK);
        continue;
      }
    } else {
      count1 = 0;
    }
    if (nprime > pbits) {
      if (++count2 > 20) {
        count2 = 0;
        qb--;
        progress('<');
        mpi_free(q);
        q = gen_prime(qb, 0, RANDOM_LEVEL_WEAK);
        continue;
      }
    } else {
      count2 = 0;
    }
    if (nprime == pbits && check_prime(prime, two)) break;
  }

  if (crypto_debug_flag) {
    progress('\n');
    mpi_log_dump("prime    : ", prime);
    mpi_log_dump("factor  q: ", q);
    if (q_factor) mpi_log_dump("factor q0: ", q_factor);
    for (unsigned i = 0; i < n; i++) mpi_log_dump("factor pi: ", factors[i]);
    log_debug("bit sizes: prime=%u, q=%u", mpi_bit_length(prime), mpi_bit_length(q));
    if (q_factor) std::fprintf(stderr, ", q0=%u", mpi_bit_length(q_factor));
    for (unsigned i = 0; i < n; i++)
      std::fprintf(stderr, ", p%d=%u", static_cast<int>(i), mpi_bit_length(factors[i]));
    progress('\n');
  }

  if (ret_factors) {
    mpi** list = xcalloc_array<mpi*>(n + 2);
    unsigned i = 0;
    if (q_factor) list[i++] = mpi_copy(q_factor);
    for (unsigned j = 0; j < n; j++) list[i++] = mpi_copy(factors[j]);
    *ret_factors = list;
  }

  if (g) {
    if (mode == 1) log_bug_here();
    // g generates the whole group when g^((p-1)/f) is not 1 for every prime
    // factor f of p - 1.
    mpi* pmin1 = mpi_alloc(mpi_get_nlimbs(prime));
    mpi* b = mpi_alloc(mpi_get_nlimbs(prime));
    mpi* t = mpi_alloc(mpi_get_nlimbs(prime));
    mpi_sub_ui(pmin1, prime, 1);
    mpi_set_ui(g, 2);
    factors[n] = q;
    factors[n + 1] = two;
    for (;;) {
      mpi_add_ui(g, g, 1);
      if (crypto_debug_flag) {
        log_debug("checking g: ");
        mpi_print_hex(stderr, g, 1);
      } else {
        progress('^');
      }
      bool good = true;
      for (unsigned i = 0; i < n + 2 && good; i++) {
        mpi_div_floor(b, pmin1, factors[i]);
        static_cast<void>(mpi_pow_mod(t, g, b, prime));
        if (!mpi_cmp_ui(t, 1)) good = false;
      }
      if (crypto_debug_flag) progress('\n');
      if (good) break;
    }
    mpi_free(pmin1);
    mpi_free(b);
    mpi_free(t);
  }
  if (!crypto_debug_flag) progress('\n');

  xfree(factors);
  for (unsigned i = 0; i < m; i++) mpi_free(pool[i]);
  xfree(pool);
  xfree(perms);
  mpi_free(q);
  mpi_free(q_factor);
  mpi_free(two);
  return prime;
}

}  // namespace ovk
