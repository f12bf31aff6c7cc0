// Modular exponentiation: the published cases and Python's values for every
// method (the binary reference and Montgomery with each engine this CPU
// runs: portable, BMI2/ADX, AVX-512 IFMA), the engines against the reference
// at the sizes where their digits and registers turn over, powers in pairs,
// products of powers, the edge cases of signs, zero and aliasing, and the
// memory kinds of secret powers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/mpi/mpi-internal.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/mpi/mpiutil.h"
#include "platform/platform.h"
#include "runtime/errors.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_count.h"
#include "tests/support/mpi_values.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::mpi_fresh;
using test::mpi_from_text;
using test::mpi_from_vec;
using test::mpi_to_text;
using test::vec_field;
using test::vec_case;

using pow_fn = int (*)(mpi*, const mpi*, const mpi*, const mpi*);

std::vector<const mont_engine*> engines() {
  const mont_engine* list[3];
  int n = mont_engines_available(list);
  return {list, list + n};
}

// A random value of `bits` bits (top bit set), odd on request.
mpi_ptr random_mpi(std::mt19937_64& rng, unsigned bits, bool odd) {
  std::vector<unsigned char> bytes((bits + 7) / 8);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  mpi_ptr a = mpi_fresh();
  mpi_set_from_bytes(a.get(), bytes.data(), static_cast<unsigned>(bytes.size()), 0);
  mpi_clear_bits_from(a.get(), bits);
  mpi_set_bit(a.get(), bits - 1);
  if (odd) mpi_set_bit(a.get(), 0);
  mpi_normalize(a.get());
  return a;
}

mpi_ptr secure_copy(const mpi* a) {
  mpi_ptr c(mpi_copy(a));
  mpi_move_to_secure(c.get());
  return c;
}

class MpiPowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secmem_test_reset();
    secmem_init(32768);
  }
  void TearDown() override {
    platform_force_portable(false);
    secmem_test_reset();
  }

  // Every method that applies to the modulus, each with a fresh result and
  // with the result being the base, the exponent and the modulus record
  // (for moduli above 1024 bits only the dispatcher takes the aliased
  // forms, to keep the run short).
  static void check_pow(const mpi_ptr& b, const mpi_ptr& e, const mpi_ptr& m,
                        const mpi_ptr& want) {
    struct method {
      std::string name;
      const mont_engine* engine;  // null: fn
      pow_fn fn;
    };
    std::vector<method> methods = {{"mpi_pow_mod", nullptr, mpi_pow_mod},
                                   {"binary", nullptr, mpi_pow_mod_binary}};
    bool odd = m->nlimbs && (m->d[0] & 1);
    if (odd)
      for (const mont_engine* eng : engines())
        methods.push_back({std::string("montgomery ") + eng->name, eng, nullptr});
    auto run = [](const method& k, mpi* r, const mpi* bb, const mpi* ee, const mpi* mm) {
      return k.engine ? mpi_pow_mod_engine(k.engine, r, bb, ee, mm) : k.fn(r, bb, ee, mm);
    };
    for (const method& k : methods) {
      SCOPED_TRACE(k.name);
      mpi_ptr r = mpi_fresh();
      EXPECT_EQ(run(k, r.get(), b.get(), e.get(), m.get()), 0);
      EXPECT_EQ(mpi_to_text(r), mpi_to_text(want));
      EXPECT_EQ(r->sign, 0);
      bool aliases = m->nlimbs <= 32 || k.fn == mpi_pow_mod;
      for (int alias = 0; aliases && alias < 3; alias++) {
        mpi_ptr bb(mpi_copy(b.get())), ee(mpi_copy(e.get())), mm(mpi_copy(m.get()));
        mpi* res = alias == 0 ? bb.get() : alias == 1 ? ee.get() : mm.get();
        EXPECT_EQ(run(k, res, bb.get(), ee.get(), mm.get()), 0);
        EXPECT_EQ(mpi_to_text(res), mpi_to_text(want)) << "result aliases input " << alias;
      }
    }
  }

  // mpi_multi_pow_mod, the reference method and every engine.
  static void check_multi_pow(std::vector<mpi*> bases, std::vector<mpi*> exps, const mpi* m,
                              const std::string& want) {
    bases.push_back(nullptr);
    exps.push_back(nullptr);
    std::vector<const mont_engine*> methods = engines();
    methods.insert(methods.begin(), nullptr);
    for (const mont_engine* eng : methods) {
      SCOPED_TRACE(eng ? eng->name : "reference");
      mpi_ptr r = mpi_fresh();
      EXPECT_EQ(mpi_multi_pow_mod_engine(eng, r.get(), bases.data(), exps.data(), m), 0);
      EXPECT_EQ(mpi_to_text(r), want);
    }
    mpi_ptr r = mpi_fresh();
    EXPECT_EQ(mpi_multi_pow_mod(r.get(), bases.data(), exps.data(), m), 0);
    EXPECT_EQ(mpi_to_text(r), want);
    // The result may be one of the bases.
    mpi_ptr first(mpi_copy(bases[0]));
    std::vector<mpi*> aliased = bases;
    aliased[0] = first.get();
    EXPECT_EQ(mpi_multi_pow_mod(first.get(), aliased.data(), exps.data(), m), 0);
    EXPECT_EQ(mpi_to_text(first), want);
  }
};

TEST_F(MpiPowTest, PublishedCases) {
  auto cases = test::read_vec_file(test::data_path("bn/powmod.vec"));
  EXPECT_GT(cases.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE("powmod.vec:" + std::to_string(c.line));
    check_pow(mpi_from_vec(c, "Base"), mpi_from_vec(c, "Exponent"), mpi_from_vec(c, "Modulus"), mpi_from_vec(c, "Output"));
  }
}

// 512 to 4096-bit moduli, odd and even, full-size and short exponents,
// negative bases: every method must give Python's value.
TEST_F(MpiPowTest, RandomizedAgainstPython) {
  auto cases = test::read_vec_file(test::data_path("bn/random.vec"));
  int pows = 0, multis = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("random.vec:" + std::to_string(c.line));
    if (c.section == "PowMod") {
      check_pow(mpi_from_vec(c, "B"), mpi_from_vec(c, "E"), mpi_from_vec(c, "M"), mpi_from_vec(c, "Result"));
      pows++;
    } else if (c.section == "MultiPowMod") {
      std::vector<mpi_ptr> owned;
      std::vector<mpi*> bases, exps;
      for (auto [key, list] : {std::pair{"Bases", &bases}, std::pair{"Exps", &exps}}) {
        std::istringstream in(vec_field(c, key));
        std::string word;
        while (in >> word) {
          owned.push_back(mpi_from_text(word));
          list->push_back(owned.back().get());
        }
      }
      check_multi_pow(bases, exps, mpi_from_vec(c, "M").get(),
                      mpi_to_text(mpi_from_vec(c, "Result")));
      multis++;
    }
  }
  EXPECT_GT(pows, 40);
  EXPECT_GE(multis, 5);
}

TEST_F(MpiPowTest, EdgeCases) {
  struct pow_case {
    const char* b;
    const char* e;
    const char* m;
    const char* want;
  };
  for (const pow_case& c : {pow_case{"3", "0", "7", "1"}, pow_case{"5", "0", "1", "0"},
                            pow_case{"0", "5", "7", "0"}, pow_case{"4", "13", "497", "445"},
                            pow_case{"0x10000000000000000000000003", "1", "0x1FFFFFFFFFFFFFFF",
                                     "0x8000000003"},
                            pow_case{"-2", "3", "7", "6"}, pow_case{"-2", "2", "7", "4"},
                            pow_case{"-7", "3", "7", "0"}, pow_case{"5", "-3", "13", "8"},
                            pow_case{"2", "100", "1", "0"}, pow_case{"7", "1", "8", "7"},
                            pow_case{"7", "5", "0x10000000000000000", "0x41A7"},
                            // Powers that vanish modulo a composite: the last
                            // product can come out as m itself.
                            pow_case{"3", "2", "9", "0"},
                            pow_case{"0xFFFFFFFB", "3", "0xFFFFFFF600000019", "0"},
                            pow_case{"0x40F2489D5", "3", "0xA8B8B452291FE821", "0"}}) {
    SCOPED_TRACE(std::string(c.b) + "^" + c.e + " mod " + c.m);
    check_pow(mpi_from_text(c.b), mpi_from_text(c.e), mpi_from_text(c.m), mpi_from_text(c.want));
  }

  // y = y^2 mod n with y the result, as the prime tests do.
  mpi_ptr y = mpi_from_text("0x123456789ABCDEF"), n = mpi_from_text("0xFFFFFFFFFFFFFFC5"), two = mpi_from_text("2");
  mpi_ptr separate = mpi_fresh();
  EXPECT_EQ(mpi_pow_mod(separate.get(), y.get(), two.get(), n.get()), 0);
  EXPECT_EQ(mpi_pow_mod(y.get(), y.get(), two.get(), n.get()), 0);
  EXPECT_EQ(mpi_to_text(y), mpi_to_text(separate));

  // Products of powers: an even modulus, an odd one, a negative base (whose
  // reference table entry stays unreduced), a single base.
  mpi_ptr b2 = mpi_from_text("2"), b3 = mpi_from_text("3"), bm2 = mpi_from_text("-2");
  mpi_ptr e5 = mpi_from_text("5"), e4 = mpi_from_text("4"), e3 = mpi_from_text("3");
  mpi_ptr m1000 = mpi_from_text("1000"), m1001 = mpi_from_text("1001"), m7 = mpi_from_text("7");
  check_multi_pow({b2.get(), b3.get()}, {e5.get(), e4.get()}, m1000.get(), "0x250");
  check_multi_pow({b2.get(), b3.get()}, {e5.get(), e4.get()}, m1001.get(), "0x24E");
  check_multi_pow({bm2.get(), b3.get()}, {e3.get(), b2.get()}, m7.get(), "0x5");
  check_multi_pow({b3.get()}, {e4.get()}, m7.get(), "0x4");
}

// A modulus of zero (say, from a damaged key packet) is an error, not a
// division by zero.
TEST_F(MpiPowTest, ZeroModulusIsAnError) {
  mpi_ptr b = mpi_from_text("3"), e = mpi_from_text("5"), zero = mpi_from_text("0"), zero_exp = mpi_from_text("0");
  for (pow_fn fn : {mpi_pow_mod, mpi_pow_mod_binary, mpi_pow_mod_mont}) {
    mpi_ptr r = mpi_from_text("9");
    EXPECT_EQ(fn(r.get(), b.get(), e.get(), zero.get()), ERR_BAD_MPI);
    EXPECT_EQ(mpi_to_text(r), "0x0");
    EXPECT_EQ(fn(r.get(), b.get(), zero_exp.get(), zero.get()), ERR_BAD_MPI);
  }
  mpi_ptr r = mpi_from_text("9"), r2 = mpi_from_text("9"), seven = mpi_from_text("7");
  mpi* bases[] = {b.get(), nullptr};
  mpi* exps[] = {e.get(), nullptr};
  EXPECT_EQ(mpi_multi_pow_mod(r.get(), bases, exps, zero.get()), ERR_BAD_MPI);
  EXPECT_EQ(mpi_to_text(r), "0x0");
  // A pair with one zero modulus: that error, and the other power done.
  EXPECT_EQ(mpi_pow_mod_pair(r.get(), b.get(), e.get(), seven.get(), r2.get(), b.get(), e.get(),
                             zero.get()),
            ERR_BAD_MPI);
  EXPECT_EQ(mpi_to_text(r), "0x5");
  EXPECT_EQ(mpi_to_text(r2), "0x0");
}

// Every engine against the binary reference where the vector engine's
// 52-bit digits (R must exceed 4m: 52n - 2 bits) and 8-digit registers and
// the 64-bit engines' words turn over, up to the vector engine's largest
// size (4158 bits) and past it; random and all-ones moduli, bases below,
// at and above the modulus and negative ones, public and secret exponents.
TEST_F(MpiPowTest, EnginesAgreeWhereDigitsAndRegistersTurnOver) {
  std::mt19937_64 rng(20240601);
  std::vector<unsigned> sizes = {3, 17, 63, 64, 65, 1023, 1024, 1025, 2048, 4158, 4159};
  for (unsigned k : {1u, 2u, 7u, 8u, 9u, 16u, 20u, 40u, 79u, 80u})
    for (unsigned d : {2u, 1u, 0u}) sizes.push_back(52 * k - d);
  int checked = 0;
  for (unsigned bits : sizes) {
    for (bool ones : {false, true}) {
      mpi_ptr m = random_mpi(rng, bits, true);
      if (ones) {
        mpi_set_ui(m.get(), 1);
        mpi_mul_2exp(m.get(), m.get(), bits);
        mpi_sub_ui(m.get(), m.get(), 1);
      }
      mpi_ptr below = random_mpi(rng, bits > 2 ? bits - 1 : 1, false);
      mpi_ptr top(mpi_copy(m.get()));
      mpi_sub_ui(top.get(), top.get(), 1);
      mpi_ptr above = random_mpi(rng, 2 * bits + 5, false);
      mpi_ptr negative = random_mpi(rng, bits, false);
      negative->sign = 1;
      mpi_ptr exp = random_mpi(rng, 80, true), all_ones = mpi_from_text("0xFFFFFFFFFFFFFFFFFFFF");
      int c = 0;
      for (const mpi_ptr* b : {&below, &top, &above, &negative, &m}) {
        const mpi_ptr& e = c % 2 ? all_ones : exp;
        SCOPED_TRACE(std::to_string(bits) + " bits, case " + std::to_string(c++));
        mpi_ptr want = mpi_fresh();
        ASSERT_EQ(mpi_pow_mod_binary(want.get(), b->get(), e.get(), m.get()), 0);
        mpi_ptr secret_exp = secure_copy(e.get());
        for (const mont_engine* eng : engines()) {
          SCOPED_TRACE(eng->name);
          mpi_ptr r = mpi_fresh(), rs = mpi_fresh();
          EXPECT_EQ(mpi_pow_mod_engine(eng, r.get(), b->get(), e.get(), m.get()), 0);
          EXPECT_EQ(mpi_to_text(r), mpi_to_text(want));
          EXPECT_EQ(mpi_pow_mod_engine(eng, rs.get(), b->get(), secret_exp.get(), m.get()), 0);
          EXPECT_EQ(mpi_to_text(rs), mpi_to_text(want)) << "secret exponent";
          checked++;
        }
      }
    }
  }
  EXPECT_GT(checked, 100);
}

// Secret powers bring their values into Montgomery form and back without
// long division (the division counter stays put) and agree with the binary
// reference: moduli of every engine's sizes (one bit, limb and digit
// boundaries, a top limb of 1, past the vector engine's largest size),
// random, all-ones and 2^k + 1 moduli; bases 0, 1, m - 1, m, m + 1, four
// times the modulus's length and negative; the exponent, the modulus or
// the base secret; every engine, and the dispatcher with only the portable
// code. The same public power does divide, so the counter is live.
TEST_F(MpiPowTest, SecretConversionsTakeNoLongDivision) {
  std::mt19937_64 rng(2612);
  int checked = 0;
  for (unsigned bits : {1u, 3u, 33u, 64u, 65u, 1024u, 1025u, 1090u, 2048u, 2049u, 4159u}) {
    for (int kind = 0; kind < 3; kind++) {
      mpi_ptr m = random_mpi(rng, bits, true);
      if (kind == 1) {
        mpi_set_ui(m.get(), 1);
        mpi_mul_2exp(m.get(), m.get(), bits);
        mpi_sub_ui(m.get(), m.get(), 1);
      } else if (kind == 2) {
        if (bits == 1) continue;
        mpi_set_ui(m.get(), 1);
        mpi_mul_2exp(m.get(), m.get(), bits - 1);
        mpi_add_ui(m.get(), m.get(), 1);
      }
      mpi_ptr below(mpi_copy(m.get())), above(mpi_copy(m.get())), negative(mpi_copy(m.get()));
      mpi_sub_ui(below.get(), below.get(), 1);
      mpi_add_ui(above.get(), above.get(), 1);
      negative->sign = 1;
      mpi_ptr bases[] = {mpi_from_text("0"), mpi_from_text("1"), std::move(below),
                         mpi_ptr(mpi_copy(m.get())), std::move(above), random_mpi(rng, 4 * bits + 7, false),
                         std::move(negative)};
      mpi_ptr e = random_mpi(rng, 70, true);
      int c = 0;
      for (const mpi_ptr& b : bases) {
        SCOPED_TRACE(std::to_string(bits) + " bits, modulus " + std::to_string(kind) + ", base " +
                     std::to_string(c++));
        mpi_ptr want = mpi_fresh();
        ASSERT_EQ(mpi_pow_mod_binary(want.get(), b.get(), e.get(), m.get()), 0);
        mpi_ptr se = secure_copy(e.get()), sm = secure_copy(m.get()), sb = secure_copy(b.get());
        const mpi* secret_inputs[3][3] = {{b.get(), se.get(), m.get()},
                                          {b.get(), e.get(), sm.get()},
                                          {sb.get(), e.get(), m.get()}};
        for (const mont_engine* eng : engines()) {
          SCOPED_TRACE(eng->name);
          for (int v = 0; v < 3; v++) {
            mpi_ptr r(mpi_alloc_secure(0));
            uint32_t before = limb_test_divrem_count();
            EXPECT_EQ(mpi_pow_mod_engine(eng, r.get(), secret_inputs[v][0], secret_inputs[v][1],
                                         secret_inputs[v][2]),
                      0);
            EXPECT_EQ(limb_test_divrem_count(), before) << "secret operand " << v;
            EXPECT_EQ(mpi_to_text(r), mpi_to_text(want)) << "secret operand " << v;
            checked++;
          }
        }
        platform_force_portable(true);
        mpi_ptr r(mpi_alloc_secure(0));
        uint32_t before = limb_test_divrem_count();
        EXPECT_EQ(mpi_pow_mod(r.get(), b.get(), se.get(), m.get()), 0);
        EXPECT_EQ(limb_test_divrem_count(), before) << "portable";
        EXPECT_EQ(mpi_to_text(r), mpi_to_text(want)) << "portable";
        platform_force_portable(false);
        if (mpi_limb_size(b.get())) {
          mpi_ptr plain = mpi_fresh();
          before = limb_test_divrem_count();
          EXPECT_EQ(mpi_pow_mod(plain.get(), b.get(), e.get(), m.get()), 0);
          EXPECT_GT(limb_test_divrem_count(), before) << "public";
        }
      }
    }
  }
  EXPECT_GT(checked, 1000);

  // The halves of an RSA secret operation: two secret powers side by side.
  mpi_ptr p = random_mpi(rng, 1024, true), q = random_mpi(rng, 1024, true);
  mpi_ptr c = random_mpi(rng, 2048, false);
  mpi_ptr dp = secure_copy(random_mpi(rng, 1023, true).get());
  mpi_ptr dq = secure_copy(random_mpi(rng, 1022, true).get());
  mpi_ptr want1 = mpi_fresh(), want2 = mpi_fresh();
  ASSERT_EQ(mpi_pow_mod_binary(want1.get(), c.get(), dp.get(), p.get()), 0);
  ASSERT_EQ(mpi_pow_mod_binary(want2.get(), c.get(), dq.get(), q.get()), 0);
  for (const mont_engine* eng : engines()) {
    SCOPED_TRACE(eng->name);
    mpi_ptr r1(mpi_alloc_secure(0)), r2(mpi_alloc_secure(0));
    uint32_t before = limb_test_divrem_count();
    EXPECT_EQ(mpi_pow_mod_pair_engine(eng, r1.get(), c.get(), dp.get(), p.get(), r2.get(), c.get(),
                                      dq.get(), q.get()),
              0);
    EXPECT_EQ(limb_test_divrem_count(), before);
    EXPECT_EQ(mpi_to_text(r1), mpi_to_text(want1));
    EXPECT_EQ(mpi_to_text(r2), mpi_to_text(want2));
  }
}

// Two powers side by side give what two mpi_pow_mod calls give: full-size
// secret exponents over moduli of one size (the RSA halves), exponents of
// different lengths, and the cases that fall back to two single powers
// (moduli of different digit counts, an even modulus, a zero exponent or
// base); each result may be one of its own power's inputs.
TEST_F(MpiPowTest, PairsGiveWhatTwoPowersGive) {
  std::mt19937_64 rng(7);
  struct pair_case {
    unsigned mbits1, mbits2, ebits1, ebits2;
    bool even2, secret;
  };
  const pair_case cases[] = {{1024, 1024, 1024, 1023, false, true}, {1024, 1021, 1000, 90, false, false},
                             {512, 1024, 500, 1000, false, true},   {768, 768, 700, 700, true, false},
                             {2048, 2047, 300, 2047, false, true},  {255, 255, 255, 0, false, false}};
  std::vector<const mont_engine*> methods = engines();
  methods.push_back(nullptr);  // mpi_pow_mod_pair
  int k = 0;
  for (const pair_case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(k++));
    mpi_ptr m1 = random_mpi(rng, c.mbits1, true), m2 = random_mpi(rng, c.mbits2, !c.even2);
    mpi_ptr b1 = random_mpi(rng, c.mbits1 + 40, false), b2 = random_mpi(rng, c.mbits2 - 1, false);
    b2->sign = 1;
    mpi_ptr e1 = random_mpi(rng, c.ebits1, true);
    mpi_ptr e2 = c.ebits2 ? random_mpi(rng, c.ebits2, true) : mpi_from_text("0");
    if (c.secret) {
      e1 = secure_copy(e1.get());
      e2 = secure_copy(e2.get());
    }
    mpi_ptr want1 = mpi_fresh(), want2 = mpi_fresh();
    ASSERT_EQ(mpi_pow_mod_binary(want1.get(), b1.get(), e1.get(), m1.get()), 0);
    ASSERT_EQ(mpi_pow_mod_binary(want2.get(), b2.get(), e2.get(), m2.get()), 0);
    for (const mont_engine* eng : methods) {
      SCOPED_TRACE(eng ? eng->name : "mpi_pow_mod_pair");
      mpi_ptr r1 = mpi_fresh(), r2 = mpi_fresh();
      EXPECT_EQ(eng ? mpi_pow_mod_pair_engine(eng, r1.get(), b1.get(), e1.get(), m1.get(),
                                              r2.get(), b2.get(), e2.get(), m2.get())
                    : mpi_pow_mod_pair(r1.get(), b1.get(), e1.get(), m1.get(), r2.get(), b2.get(),
                                       e2.get(), m2.get()),
                0);
      EXPECT_EQ(mpi_to_text(r1), mpi_to_text(want1));
      EXPECT_EQ(mpi_to_text(r2), mpi_to_text(want2));
    }
    mpi_ptr bb1(mpi_copy(b1.get())), ee2(mpi_copy(e2.get()));
    EXPECT_EQ(mpi_pow_mod_pair(bb1.get(), bb1.get(), e1.get(), m1.get(), ee2.get(), b2.get(),
                               ee2.get(), m2.get()),
              0);
    EXPECT_EQ(mpi_to_text(bb1), mpi_to_text(want1));
    EXPECT_EQ(mpi_to_text(ee2), mpi_to_text(want2));
  }
}

// Products of up to five powers (five take the reference method on every
// path) over random odd moduli with negative and oversized bases.
TEST_F(MpiPowTest, ProductsOfPowersAgreeWithTheReference) {
  std::mt19937_64 rng(99);
  for (unsigned bits : {61u, 521u, 1040u, 2048u}) {
    for (int k = 1; k <= 5; k++) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(k) + " bases");
      mpi_ptr m = random_mpi(rng, bits, true);
      std::vector<mpi_ptr> owned;
      std::vector<mpi*> bases, exps;
      for (int j = 0; j < k; j++) {
        owned.push_back(random_mpi(rng, j == 1 ? bits + 33 : bits - 1, false));
        if (j == 2) owned.back()->sign = 1;
        bases.push_back(owned.back().get());
        owned.push_back(random_mpi(rng, 160 + 8 * static_cast<unsigned>(j), j != 0));
        exps.push_back(owned.back().get());
      }
      mpi_ptr want = mpi_fresh();
      std::vector<mpi*> b0 = bases, e0 = exps;
      b0.push_back(nullptr);
      e0.push_back(nullptr);
      ASSERT_EQ(mpi_multi_pow_mod_engine(nullptr, want.get(), b0.data(), e0.data(), m.get()), 0);
      // The reference against single powers, once.
      mpi_ptr prod = mpi_from_text("1"), p = mpi_fresh();
      for (int j = 0; j < k; j++) {
        ASSERT_EQ(mpi_pow_mod_binary(p.get(), bases[j], exps[j], m.get()), 0);
        mpi_mul_mod(prod.get(), prod.get(), p.get(), m.get());
      }
      EXPECT_EQ(mpi_to_text(want), mpi_to_text(prod));
      check_multi_pow(bases, exps, m.get(), mpi_to_text(want));
    }
  }
}

TEST(MpiPowDeathTest, MultiPowPreconditions) {
  mpi_ptr b = mpi_from_text("3"), zero = mpi_from_text("0"), m = mpi_from_text("7"), r = mpi_fresh();
  mpi* none[] = {nullptr};
  mpi* one[] = {b.get(), nullptr};
  mpi* zero_exp[] = {zero.get(), nullptr};
  mpi* two[] = {zero.get(), zero.get(), nullptr};
  EXPECT_DEATH((void)mpi_multi_pow_mod(r.get(), none, none, m.get()), "\"k\"");
  EXPECT_DEATH((void)mpi_multi_pow_mod(r.get(), one, two, m.get()), "i == k");
  EXPECT_DEATH((void)mpi_multi_pow_mod(r.get(), one, zero_exp, m.get()), "\"t\"");
  std::vector<mpi*> ten(11, b.get());
  ten[10] = nullptr;
  EXPECT_DEATH((void)mpi_multi_pow_mod(r.get(), ten.data(), ten.data(), m.get()), "k < 10");
}

// A secret exponent (a private key). The binary method keeps its
// intermediates in the secure pool. The Montgomery path takes one workspace
// from the secure scratch stack, with every engine: nothing of it in the
// plain heap or left in the pool, the stack empty and wiped afterwards.
// With the stack full the workspace comes from the pool and goes back.
TEST_F(MpiPowTest, SecretPowersKeepTheirWorkspaceLocked) {
  std::mt19937_64 rng(5);
  mpi_ptr m = random_mpi(rng, 1024, true), base = random_mpi(rng, 1000, false);
  mpi_ptr even(mpi_copy(m.get()));
  mpi_clear_bit(even.get(), 0);
  mpi_ptr plain_exp = random_mpi(rng, 1020, true);

  struct method {
    std::string name;
    const mont_engine* engine;  // null: the binary method
  };
  std::vector<method> methods = {{"binary", nullptr}};
  for (const mont_engine* eng : engines()) methods.push_back({eng->name, eng});
  for (const method& k : methods) {
    SCOPED_TRACE(k.name);
    const mpi* mod = k.engine ? m.get() : even.get();
    auto pow = [&](mpi* r, const mpi* e) {
      return k.engine ? mpi_pow_mod_engine(k.engine, r, base.get(), e, mod)
                      : mpi_pow_mod_binary(r, base.get(), e, mod);
    };
    secmem_test_reset();
    secmem_init(32768);
    mpi_ptr secret_exp = secure_copy(plain_exp.get());
    mpi_ptr plain_result = mpi_fresh(), secret_result(mpi_alloc_secure(0));
    EXPECT_EQ(pow(plain_result.get(), plain_exp.get()), 0);
    secmem_stats before = secmem_get_stats();
    {
#ifdef OVK_MALLOC_COUNT
      test::malloc_count plain;
#endif
      EXPECT_EQ(pow(secret_result.get(), secret_exp.get()), 0);
#ifdef OVK_MALLOC_COUNT
      EXPECT_EQ(plain.count(), 0);
#endif
    }
    secmem_stats after = secmem_get_stats();
    EXPECT_EQ(after.blocks_in_use, before.blocks_in_use + 1) << "only the result's limbs remain";
    EXPECT_TRUE(secmem_contains(secret_result->d));
    EXPECT_EQ(mpi_to_text(secret_result), mpi_to_text(plain_result));
    EXPECT_EQ(after.scratch_in_use, 0u);
    if (k.engine) {
      EXPECT_GT(after.scratch_peak, 4096u) << "the workspace is on the stack";
      EXPECT_LT(after.peak_bytes, before.bytes_in_use + 512) << "and not in the pool";
    } else {
      EXPECT_GT(after.peak_bytes, before.bytes_in_use + 1024) << "temporaries in the pool";
    }
    auto* stack = static_cast<unsigned char*>(secmem_scratch_alloc(SECMEM_SCRATCH_SIZE));
    ASSERT_NE(stack, nullptr);
    size_t nonzero = 0;
    for (size_t i = 0; i < SECMEM_SCRATCH_SIZE; i++) nonzero += stack[i] != 0;
    EXPECT_EQ(nonzero, 0u) << "the stack is wiped";
    secmem_scratch_free(stack);

    if (k.engine) {
      void* hold = secmem_scratch_alloc(SECMEM_SCRATCH_SIZE - 64);
      mpi_ptr r(mpi_alloc_secure(0));
      secmem_stats held = secmem_get_stats();
      EXPECT_EQ(pow(r.get(), secret_exp.get()), 0);
      EXPECT_EQ(mpi_to_text(r), mpi_to_text(plain_result));
      secmem_stats done = secmem_get_stats();
      EXPECT_GT(done.peak_bytes, held.bytes_in_use + 1024) << "the workspace was in the pool";
      EXPECT_EQ(done.blocks_in_use, held.blocks_in_use + 1);
      secmem_scratch_free(hold);
    }

#ifdef OVK_MALLOC_COUNT
    // The same power of plain values does use the plain heap.
    mpi_ptr r = mpi_fresh();
    test::malloc_count plain;
    EXPECT_EQ(pow(r.get(), plain_exp.get()), 0);
    EXPECT_GT(plain.count(), 0);
#endif
  }
}

}  // namespace
}  // namespace ovk
