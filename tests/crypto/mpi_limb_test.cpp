// The limb layer: carries of the primitives, overlapping operands, the
// Karatsuba paths on both sides of the threshold, and long division.
#include "crypto/mpi/limb.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "runtime/secmem.h"

namespace ovk {
namespace {

using limbs = std::vector<mpi_limb_t>;

limbs random_limbs(std::mt19937& rng, int n) {
  limbs v(static_cast<size_t>(n));
  for (auto& x : v) {
    // A share of extreme limbs so that carries run far.
    switch (rng() % 5) {
      case 0: x = 0xFFFFFFFF; break;
      case 1: x = 0; break;
      default: x = rng();
    }
  }
  return v;
}

// The plain column-by-column product, as the reference.
limbs reference_mul(const limbs& a, const limbs& b) {
  limbs r(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); i++) {
    uint64_t c = 0;
    for (size_t j = 0; j < b.size(); j++) {
      c += static_cast<uint64_t>(a[i]) * b[j] + r[i + j];
      r[i + j] = static_cast<mpi_limb_t>(c);
      c >>= 32;
    }
    r[i + b.size()] = static_cast<mpi_limb_t>(c);
  }
  return r;
}

TEST(MpiLimbTest, PrimitiveCarriesAndBorrows) {
  limbs ones(5, 0xFFFFFFFF), r(5);
  EXPECT_EQ(limb_add_n(r.data(), ones.data(), ones.data(), 5), 1u);
  EXPECT_EQ(r[0], 0xFFFFFFFEu);
  for (int i = 1; i < 5; i++) EXPECT_EQ(r[i], 0xFFFFFFFFu);

  limbs zero(4, 0), one{1, 0, 0, 0};
  EXPECT_EQ(limb_sub_n(r.data(), zero.data(), one.data(), 4), 1u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(r[i], 0xFFFFFFFFu);

  mpi_limb_t x = 0x80000001;
  EXPECT_EQ(limb_lshift(&x, &x, 1, 1), 1u);
  EXPECT_EQ(x, 2u);
  x = 3;
  EXPECT_EQ(limb_rshift(&x, &x, 1, 1), 0x80000000u);
  EXPECT_EQ(x, 1u);

  limbs a{0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_EQ(limb_mul_1(r.data(), a.data(), 2, 0xFFFFFFFF), 0xFFFFFFFEu);
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[1], 0xFFFFFFFFu);
  limbs acc{0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_EQ(limb_addmul_1(acc.data(), a.data(), 2, 0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(acc[0], 0u);
  EXPECT_EQ(acc[1], 0xFFFFFFFFu);
  limbs low{0, 0};
  EXPECT_EQ(limb_submul_1(low.data(), a.data(), 2, 0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(low[0], 0xFFFFFFFFu);
  EXPECT_EQ(low[1], 0u);

  EXPECT_EQ(limb_cmp(a.data(), ones.data(), 2), 0);
  EXPECT_EQ(limb_cmp(zero.data(), one.data(), 4), -1);
  EXPECT_EQ(limb_cmp(one.data(), zero.data(), 4), 1);
  EXPECT_EQ(limb_cmp(one.data(), zero.data(), 0), 0);
}

TEST(MpiLimbTest, ShiftsInPlaceAndOverlapping) {
  // lshift may write above its source, rshift below it: moving by one limb
  // plus some bits in place.
  limbs v{0x89ABCDEF, 0x01234567, 0, 0};
  EXPECT_EQ(limb_lshift(v.data() + 1, v.data(), 2, 4), 0u);
  EXPECT_EQ(v[1], 0x9ABCDEF0u);
  EXPECT_EQ(v[2], 0x12345678u);
  EXPECT_EQ(limb_rshift(v.data(), v.data() + 1, 2, 8), 0xF0000000u);
  EXPECT_EQ(v[0], 0x789ABCDEu);
  EXPECT_EQ(v[1], 0x00123456u);
}

TEST(MpiLimbTest, DivisionByOneLimb) {
  limbs a{0x89ABCDEF, 0x01234567, 0x5}, q(3);
  mpi_limb_t d = 0x10001;
  mpi_limb_t r = limb_divmod_1(q.data(), a.data(), 3, d);
  EXPECT_EQ(r, limb_mod_1(a.data(), 3, d));
  EXPECT_EQ(q[2], 0u) << "top limb below the divisor";
  // q * d + r == a
  limbs back(4);
  back[3] = limb_mul_1(back.data(), q.data(), 3, d);
  limb_add_1(back.data(), back.data(), 4, r);
  EXPECT_EQ(limbs(back.begin(), back.begin() + 3), a);
  EXPECT_EQ(back[3], 0u);
  EXPECT_EQ(limb_mod_1(a.data(), 0, d), 0u);
}

// Products against the reference for the sizes that pick each path:
// schoolbook below 16 limbs, Karatsuba from 16 (odd sizes peel a limb,
// even ones split), unequal sizes in blocks with a remainder.
TEST(MpiLimbTest, ProductsOnBothSidesOfTheThreshold) {
  std::mt19937 rng(7);
  struct shape {
    int u, v;
    bool karatsuba;
  };
  for (shape s : {shape{1, 1, false}, shape{15, 15, false}, shape{16, 16, true},
                  shape{17, 17, true}, shape{32, 32, true}, shape{33, 33, true},
                  shape{64, 64, true}, shape{40, 16, true}, shape{70, 17, true},
                  shape{100, 33, true}, shape{40, 15, false}, shape{16, 1, false}}) {
    SCOPED_TRACE(std::to_string(s.u) + "x" + std::to_string(s.v));
    for (int round = 0; round < 3; round++) {
      limbs a = random_limbs(rng, s.u), b = random_limbs(rng, s.v);
      limbs want = reference_mul(a, b);
      limbs got(want.size());
      uint32_t before = limb_test_karatsuba_count();
      mpi_limb_t top = limb_mul(got.data(), a.data(), s.u, b.data(), s.v);
      EXPECT_EQ(got, want);
      EXPECT_EQ(top, want.back());
      EXPECT_EQ(limb_test_karatsuba_count() > before, s.karatsuba);
      if (s.u == s.v) {
        limb_mul_n(got.data(), a.data(), b.data(), s.u);
        EXPECT_EQ(got, want) << "limb_mul_n";
        limbs square = reference_mul(a, a);
        limb_mul_n(got.data(), a.data(), a.data(), s.u);
        EXPECT_EQ(got, square) << "limb_mul_n square";
        limbs scratch(2 * static_cast<size_t>(s.u));
        if (s.u >= KARATSUBA_THRESHOLD) {
          limb_sqr_karatsuba(got.data(), a.data(), s.u, scratch.data());
          EXPECT_EQ(got, square) << "limb_sqr_karatsuba";
        } else {
          limb_sqr_basecase(got.data(), a.data(), s.u);
          EXPECT_EQ(got, square) << "limb_sqr_basecase";
        }
      }
    }
  }
  limbs none;
  EXPECT_EQ(limb_mul(nullptr, nullptr, 0, none.data(), 0), 0u);
}

// One context reused for several unequal products, with a deep remainder
// that needs the nested context; and scratch from the secure pool when an
// operand lies there.
TEST(MpiLimbTest, KaratsubaContextReuseAndSecureScratch) {
  std::mt19937 rng(11);
  karatsuba_ctx ctx{};
  for (int u : {40, 90, 200}) {
    for (int v : {16, 33, 38}) {
      limbs a = random_limbs(rng, u), b = random_limbs(rng, v);
      limbs got(static_cast<size_t>(u + v));
      limb_mul_karatsuba_case(got.data(), a.data(), u, b.data(), v, &ctx);
      EXPECT_EQ(got, reference_mul(a, b)) << u << "x" << v;
    }
  }
  EXPECT_NE(ctx.next, nullptr) << "a remainder of 16 limbs or more recursed";
  karatsuba_ctx_release(&ctx);
  EXPECT_EQ(ctx.next, nullptr);

  secmem_test_reset();
  secmem_init(32768);
  auto* secret = static_cast<mpi_limb_t*>(secmem_alloc(40 * sizeof(mpi_limb_t)));
  limbs a = random_limbs(rng, 40), b = random_limbs(rng, 20);
  std::copy(a.begin(), a.end(), secret);
  karatsuba_ctx sctx{};
  limbs got(60);
  limb_mul_karatsuba_case(got.data(), secret, 40, b.data(), 20, &sctx);
  EXPECT_EQ(got, reference_mul(a, b));
  EXPECT_TRUE(secmem_contains(sctx.tspace));
  EXPECT_TRUE(secmem_contains(sctx.tp));
  karatsuba_ctx_release(&sctx);
  secmem_free(secret);
  EXPECT_EQ(secmem_get_stats().blocks_in_use, 0u);
  secmem_test_reset();
}

// Long division: q * d + r == n with r < d, for one-, two- and many-limb
// divisors, including a dividend whose top limbs equal the divisor, and
// fraction limbs.
TEST(MpiLimbTest, LongDivision) {
  std::mt19937 rng(3);
  auto check = [](const limbs& n0, const limbs& d, int extra) {
    int nsize = static_cast<int>(n0.size()), dsize = static_cast<int>(d.size());
    limbs n(n0);
    n.push_back(0);
    limbs q(static_cast<size_t>(nsize - dsize + extra + 1), 0);
    mpi_limb_t top = limb_divrem(q.data(), extra, n.data(), nsize, d.data(), dsize);
    q.back() = top;
    limbs r(n.begin(), n.begin() + dsize);
    EXPECT_LT(limb_cmp(r.data(), d.data(), dsize), 0) << "remainder below the divisor";
    // q * d + r == n * B^extra
    limbs back = reference_mul(q, d);
    limbs rr(back.size(), 0);
    std::copy(r.begin(), r.end(), rr.begin());
    limb_add_n(back.data(), back.data(), rr.data(), static_cast<int>(back.size()));
    limbs want(back.size(), 0);
    std::copy(n0.begin(), n0.end(), want.begin() + extra);
    EXPECT_EQ(back, want);
    return top;
  };
  for (int dsize : {1, 2, 3, 5, 20}) {
    for (int extra : {0, 2}) {
      SCOPED_TRACE("dsize " + std::to_string(dsize) + " extra " + std::to_string(extra));
      for (int round = 0; round < 20; round++) {
        limbs d = random_limbs(rng, dsize);
        d.back() |= 0x80000000;
        limbs n = random_limbs(rng, dsize + static_cast<int>(rng() % 6));
        check(n, d, extra);
      }
    }
  }
  // The dividend's top limbs equal the divisor: the top quotient limb is 1.
  for (int dsize : {1, 2, 3, 4}) {
    limbs d = random_limbs(rng, dsize);
    d.back() = 0x80000000;
    limbs n = random_limbs(rng, 2);
    n.insert(n.end(), d.begin(), d.end());
    EXPECT_EQ(check(n, d, 0), 1u) << dsize;
  }
}

}  // namespace
}  // namespace ovk
