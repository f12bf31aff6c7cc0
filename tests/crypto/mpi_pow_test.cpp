// Modular exponentiation: the published cases and Python's values for both
// methods (the binary reference and Montgomery, portable and BMI2/ADX),
// the edge cases of signs, zero and aliasing, and the memory kinds of
// secret powers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/mpi/mpi-internal.h"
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
      const char* name;
      pow_fn fn;
      bool portable;
      bool odd_only;
    };
    std::vector<method> methods = {{"mpi_pow_mod", mpi_pow_mod, false, false},
                                   {"binary", mpi_pow_mod_binary, false, false},
                                   {"montgomery portable", mpi_pow_mod_mont, true, true}};
    if (platform_cpu().bmi2 && platform_cpu().adx)
      methods.push_back({"montgomery bmi2/adx", mpi_pow_mod_mont, false, true});
    bool odd = m->nlimbs && (m->d[0] & 1);
    for (const method& k : methods) {
      if (k.odd_only && !odd) continue;
      SCOPED_TRACE(k.name);
      platform_force_portable(k.portable);
      mpi_ptr r = mpi_fresh();
      EXPECT_EQ(k.fn(r.get(), b.get(), e.get(), m.get()), 0);
      EXPECT_EQ(mpi_to_text(r), mpi_to_text(want));
      EXPECT_EQ(r->sign, 0);
      bool aliases = m->nlimbs <= 32 || k.fn == mpi_pow_mod;
      for (int alias = 0; aliases && alias < 3; alias++) {
        mpi_ptr bb(mpi_copy(b.get())), ee(mpi_copy(e.get())), mm(mpi_copy(m.get()));
        mpi* res = alias == 0 ? bb.get() : alias == 1 ? ee.get() : mm.get();
        EXPECT_EQ(k.fn(res, bb.get(), ee.get(), mm.get()), 0);
        EXPECT_EQ(mpi_to_text(res), mpi_to_text(want)) << "result aliases input " << alias;
      }
      platform_force_portable(false);
    }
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
        list->push_back(nullptr);
      }
      mpi_ptr m = mpi_from_vec(c, "M"), r = mpi_fresh();
      EXPECT_EQ(mpi_multi_pow_mod(r.get(), bases.data(), exps.data(), m.get()), 0);
      EXPECT_EQ(mpi_to_text(r), mpi_to_text(mpi_from_vec(c, "Result")));
      // The result may be one of the bases.
      EXPECT_EQ(mpi_multi_pow_mod(bases[0], bases.data(), exps.data(), m.get()), 0);
      EXPECT_EQ(mpi_to_text(bases[0]), mpi_to_text(mpi_from_vec(c, "Result")));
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
                            pow_case{"7", "5", "0x10000000000000000", "0x41A7"}}) {
    SCOPED_TRACE(std::string(c.b) + "^" + c.e + " mod " + c.m);
    check_pow(mpi_from_text(c.b), mpi_from_text(c.e), mpi_from_text(c.m), mpi_from_text(c.want));
  }

  // y = y^2 mod n with y the result, as the prime tests do.
  mpi_ptr y = mpi_from_text("0x123456789ABCDEF"), n = mpi_from_text("0xFFFFFFFFFFFFFFC5"), two = mpi_from_text("2");
  mpi_ptr separate = mpi_fresh();
  EXPECT_EQ(mpi_pow_mod(separate.get(), y.get(), two.get(), n.get()), 0);
  EXPECT_EQ(mpi_pow_mod(y.get(), y.get(), two.get(), n.get()), 0);
  EXPECT_EQ(mpi_to_text(y), mpi_to_text(separate));

  mpi_ptr r = mpi_fresh(), b = mpi_from_text("2"), e = mpi_from_text("5"), m = mpi_from_text("1000");
  mpi_ptr b2 = mpi_from_text("3"), e2 = mpi_from_text("4");
  mpi* bases[] = {b.get(), b2.get(), nullptr};
  mpi* exps[] = {e.get(), e2.get(), nullptr};
  EXPECT_EQ(mpi_multi_pow_mod(r.get(), bases, exps, m.get()), 0);
  EXPECT_EQ(mpi_to_text(r), "0x250");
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
  mpi_ptr r = mpi_from_text("9");
  mpi* bases[] = {b.get(), nullptr};
  mpi* exps[] = {e.get(), nullptr};
  EXPECT_EQ(mpi_multi_pow_mod(r.get(), bases, exps, zero.get()), ERR_BAD_MPI);
  EXPECT_EQ(mpi_to_text(r), "0x0");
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

// A secret exponent (a private key): intermediates, the squaring scratch
// and the window table come from the secure pool, nothing of them from the
// plain heap, and the pool is back to where it was afterwards.
TEST_F(MpiPowTest, SecretPowersStayInTheSecurePool) {
  mpi_ptr m = mpi_from_text(
      "0xC7F1A4B2E9D3560F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4"
      "B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F00F"
      "1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D"
      "2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A697887963");
  mpi_ptr even(mpi_copy(m.get()));
  mpi_clear_bit(even.get(), 0);
  mpi_ptr base = mpi_from_text("0x1D2C3B4A59687766554433221100FFEEDDCCBBAA99887766554433221100FF"
                               "EEDDCCBBAA998877665544332211");
  mpi_ptr secret_exp(mpi_copy(m.get()));
  mpi_sub_ui(secret_exp.get(), secret_exp.get(), 12345);
  mpi_move_to_secure(secret_exp.get());
  ASSERT_TRUE(secmem_contains(secret_exp->d));

  for (pow_fn fn : {mpi_pow_mod_binary, mpi_pow_mod_mont}) {
    const mpi* mod = fn == mpi_pow_mod_mont ? m.get() : even.get();
    mpi_ptr plain_result = mpi_fresh(), secret_result(mpi_alloc_secure(0));
    EXPECT_EQ(fn(plain_result.get(), base.get(), secret_exp.get(), mod), 0);
    secmem_stats before = secmem_get_stats();
    {
#ifdef OVK_MALLOC_COUNT
      test::malloc_count plain;
#endif
      EXPECT_EQ(fn(secret_result.get(), base.get(), secret_exp.get(), mod), 0);
#ifdef OVK_MALLOC_COUNT
      EXPECT_EQ(plain.count(), 0);
#endif
    }
    secmem_stats after = secmem_get_stats();
    EXPECT_GT(after.peak_bytes, before.bytes_in_use + 1024) << "temporaries in the pool";
    EXPECT_EQ(after.blocks_in_use, before.blocks_in_use + 1) << "only the result's limbs remain";
    EXPECT_TRUE(secmem_contains(secret_result->d));
    EXPECT_EQ(mpi_to_text(secret_result), mpi_to_text(plain_result));

#ifdef OVK_MALLOC_COUNT
    // The same power of plain values does use the plain heap.
    mpi_ptr plain_exp = mpi_fresh();
    mpi_set_value(plain_exp.get(), secret_exp.get());
    mpi_ptr r = mpi_fresh();
    test::malloc_count plain;
    EXPECT_EQ(fn(r.get(), base.get(), plain_exp.get(), mod), 0);
    EXPECT_GT(plain.count(), 0);
#endif
  }
}

}  // namespace
}  // namespace ovk
