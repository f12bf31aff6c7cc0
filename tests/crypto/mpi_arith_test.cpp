// Signed arithmetic on integers: the published big-number cases, the
// randomized cases computed by Python (tests/data/bn/gen_random.py), and
// the edge cases of signs, aliasing and memory kinds.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "crypto/mpi/limb.h"
#include "crypto/mpi/mpiutil.h"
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

// The canonical form of a value given as text.
std::string canon(const char* text) { return mpi_to_text(mpi_from_text(text)); }

// Runs op(w, x, y) with w a fresh record, w the same record as (a copy
// of) x, and w the same record as y; every form must give `want`.
void check_binary(const std::function<void(mpi*, const mpi*, const mpi*)>& op, const mpi_ptr& x,
                  const mpi_ptr& y, const mpi_ptr& want) {
  mpi_ptr w = mpi_fresh();
  op(w.get(), x.get(), y.get());
  EXPECT_EQ(mpi_to_text(w), mpi_to_text(want)) << "fresh result";
  // Operands are copied before they are overwritten, so x and y stay intact for the next form and
  // for the caller.
  mpi_ptr xa(mpi_copy(x.get()));
  op(xa.get(), xa.get(), y.get());
  EXPECT_EQ(mpi_to_text(xa), mpi_to_text(want)) << "result is the first operand";
  mpi_ptr ya(mpi_copy(y.get()));
  op(ya.get(), x.get(), ya.get());
  EXPECT_EQ(mpi_to_text(ya), mpi_to_text(want)) << "result is the second operand";
}

// Truncating and floor division of n by d in every aliasing form.
void check_division(const mpi_ptr& n, const mpi_ptr& d, const mpi_ptr& q, const mpi_ptr& r,
                    const mpi_ptr& fq, const mpi_ptr& fr) {
  mpi_ptr qq = mpi_fresh(), rr = mpi_fresh();
  mpi_divmod_trunc(qq.get(), rr.get(), n.get(), d.get());
  EXPECT_EQ(mpi_to_text(qq), mpi_to_text(q));
  EXPECT_EQ(mpi_to_text(rr), mpi_to_text(r));
  struct form {
    const char* what;
    bool q_is_n, q_is_d, r_is_n, r_is_d;
  };
  // A routine that writes one result before it has finished reading an operand passes with
  // separate records and fails in one of these forms. Quotient and remainder are never the same
  // record, because both values must survive.
  for (form f : {form{"quotient is numerator", true, false, false, false},
                 form{"quotient is divisor", false, true, false, false},
                 form{"remainder is numerator", false, false, true, false},
                 form{"remainder is divisor", false, false, false, true},
                 form{"quotient numerator, remainder divisor", true, false, false, true}}) {
    SCOPED_TRACE(f.what);
    mpi_ptr nn(mpi_copy(n.get())), dd(mpi_copy(d.get()));
    mpi_ptr qx = mpi_fresh(), rx = mpi_fresh();
    // The flags choose the record that receives each result: the numerator's copy, the divisor's
    // copy or a fresh one.
    mpi* qa = f.q_is_n ? nn.get() : f.q_is_d ? dd.get() : qx.get();
    mpi* ra = f.r_is_n ? nn.get() : f.r_is_d ? dd.get() : rx.get();
    mpi_divmod_trunc(qa, ra, nn.get(), dd.get());
    EXPECT_EQ(mpi_to_text(qa), mpi_to_text(q));
    EXPECT_EQ(mpi_to_text(ra), mpi_to_text(r));
  }
  // The remainder-only call must agree with the full division.
  mpi_rem_trunc(rr.get(), n.get(), d.get());
  EXPECT_EQ(mpi_to_text(rr), mpi_to_text(r));

  // mpi_mod and mpi_div_floor are held to the floor results, not the truncated ones: for -7 and 3
  // that is 2 and -3 instead of -1 and -2.
  check_binary(mpi_mod, n, d, fr);
  check_binary(mpi_div_floor, n, d, fq);
  mpi_ptr nn(mpi_copy(n.get())), dd(mpi_copy(d.get()));
  // Both operands are overwritten at once, the numerator by the quotient and the divisor by the
  // remainder.
  mpi_divmod_floor(nn.get(), dd.get(), nn.get(), dd.get());
  EXPECT_EQ(mpi_to_text(nn), mpi_to_text(fq));
  EXPECT_EQ(mpi_to_text(dd), mpi_to_text(fr));
}

void check_shifts(const mpi_ptr& a, unsigned bits, const mpi_ptr& left, const mpi_ptr& right) {
  mpi_ptr w = mpi_fresh();
  mpi_mul_2exp(w.get(), a.get(), bits);
  EXPECT_EQ(mpi_to_text(w), mpi_to_text(left));
  mpi_ptr x(mpi_copy(a.get()));
  mpi_mul_2exp(x.get(), x.get(), bits);
  EXPECT_EQ(mpi_to_text(x), mpi_to_text(left));
  // mpi_div_2exp shifts the magnitude and leaves the sign of the result.
  mpi_ptr y(mpi_copy(a.get()));
  // The shift runs in place on a copy of a, so the result already carries the right sign; a fresh
  // record would keep its own.
  mpi_div_2exp(y.get(), y.get(), bits);
  EXPECT_EQ(mpi_to_text(y), mpi_to_text(right));
  // mpi_shift_right is only used for less than one 32-bit limb. Unlike mpi_div_2exp it sets the
  // sign itself, so a fresh result works.
  if (bits < 32) {
    mpi_ptr z = mpi_fresh();
    mpi_shift_right(z.get(), a.get(), bits);
    EXPECT_EQ(mpi_to_text(z), mpi_to_text(right));
  }
}

void check_gcd(const mpi_ptr& a, const mpi_ptr& b, const mpi_ptr& g) {
  mpi_ptr w = mpi_fresh();
  int coprime = mpi_gcd(w.get(), a.get(), b.get());
  EXPECT_EQ(mpi_to_text(w), mpi_to_text(g));
  // The return value is 1 exactly when the greatest common divisor is 1.
  EXPECT_EQ(coprime, mpi_cmp_ui(g.get(), 1) == 0);
  mpi_ptr x(mpi_copy(a.get()));
  mpi_gcd(x.get(), x.get(), b.get());
  EXPECT_EQ(mpi_to_text(x), mpi_to_text(g));
}

// An expected inverse of 0 means there is none: the call must fail.
void check_inverse(const mpi_ptr& a, const mpi_ptr& m, const mpi_ptr& inv) {
  bool none = mpi_cmp_ui(inv.get(), 0) == 0;
  mpi_ptr w = mpi_fresh();
  int rc = mpi_inv_mod(w.get(), a.get(), m.get());
  EXPECT_EQ(rc, none ? ERR_BAD_MPI : 0);
  // On failure only the error code is compared here; the edge-case test below also checks what is
  // left in the result.
  if (!none) {
    EXPECT_EQ(mpi_to_text(w), mpi_to_text(inv));
  }
  mpi_ptr x(mpi_copy(a.get()));
  rc = mpi_inv_mod(x.get(), x.get(), m.get());
  EXPECT_EQ(rc, none ? ERR_BAD_MPI : 0);
  if (!none) {
    EXPECT_EQ(mpi_to_text(x), mpi_to_text(inv));
  }
}

// Euclidean division (remainder never negative), as the published division
// cases give it, from the truncating quotient and remainder.
void check_euclidean(const mpi_ptr& n, const mpi_ptr& d, const mpi_ptr& want) {
  mpi_ptr q = mpi_fresh(), r = mpi_fresh();
  mpi_divmod_trunc(q.get(), r.get(), n.get(), d.get());
  mpi_ptr back = mpi_fresh();
  mpi_mul(back.get(), q.get(), d.get());
  mpi_add(back.get(), back.get(), r.get());
  // q * d + r must give n back before the quotient is adjusted, so a wrong remainder can't slip
  // through.
  EXPECT_EQ(mpi_to_text(back), mpi_to_text(n)) << "q * d + r";
  // The limb count is tested too because a zero may carry a sign flag and needs no adjustment.
  if (r->nlimbs && r->sign) {
    // A negative remainder moves the quotient one step away from zero. For -7 and 3, q = -2 and r
    // = -1 become -3 and 2; for -7 and -3, q = 2 and r = -1 become 3 and 2.
    if (d->sign)
      mpi_add_ui(q.get(), q.get(), 1);
    else
      mpi_sub_ui(q.get(), q.get(), 1);
  }
  EXPECT_EQ(mpi_to_text(q), mpi_to_text(want));
}

class MpiArithTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new pool, so block counts don't depend on the tests before it.
    secmem_test_reset();
    secmem_init(32768);
  }
  void TearDown() override { secmem_test_reset(); }
};

TEST_F(MpiArithTest, PublishedCases) {
  using checker = std::function<void(const vec_case&)>;
  auto published = [](const char* in1, const char* in2, const char* out,
                       void (*op)(mpi*, const mpi*, const mpi*)) {
    // The capture is by value because the returned checker outlives this call and its parameters.
    return [=](const vec_case& c) { check_binary(op, mpi_from_vec(c, in1), mpi_from_vec(c, in2), mpi_from_vec(c, out)); };
  };
  // Each vector file is paired with a checker that knows its field names; the loop below runs them
  // all the same way.
  const std::map<std::string, checker> files = {
      {"add.vec", published("In1", "In2", "Output", mpi_add)},
      {"sub.vec", published("In1", "In2", "Output", mpi_sub)},
      {"mul.vec", published("In1", "In2", "Output", mpi_mul)},
      {"mod.vec", published("In1", "In2", "Output", mpi_mod)},
      {"sqr.vec",
       [](const vec_case& c) {
         mpi_ptr a = mpi_from_vec(c, "Input"), w = mpi_fresh();
         // Squaring is a product whose two operands are the same record, and two lines down the
         // result is that record as well.
         mpi_mul(w.get(), a.get(), a.get());
         EXPECT_EQ(mpi_to_text(w), mpi_to_text(mpi_from_vec(c, "Output")));
         mpi_mul(a.get(), a.get(), a.get());
         EXPECT_EQ(mpi_to_text(a), mpi_to_text(mpi_from_vec(c, "Output")));
       }},
      {"divide.vec",
       [](const vec_case& c) { check_euclidean(mpi_from_vec(c, "In1"), mpi_from_vec(c, "In2"), mpi_from_vec(c, "Output")); }},
      {"gcd.vec", [](const vec_case& c) { check_gcd(mpi_from_vec(c, "X"), mpi_from_vec(c, "Y"), mpi_from_vec(c, "GCD")); }},
      {"invmod.vec",
       [](const vec_case& c) {
         check_inverse(mpi_from_vec(c, "Input"), mpi_from_vec(c, "Modulus"), mpi_from_vec(c, "Output"));
       }},
      {"lshift.vec",
       [](const vec_case& c) {
         mpi_ptr a = mpi_from_vec(c, "Value"), w = mpi_fresh();
         // Base 0 lets the shift count be written in decimal or with a 0x prefix.
         mpi_mul_2exp(w.get(), a.get(), static_cast<unsigned>(std::stoul(vec_field(c, "Shift"), nullptr, 0)));
         EXPECT_EQ(mpi_to_text(w), mpi_to_text(mpi_from_vec(c, "Output")));
       }},
      {"rshift.vec",
       [](const vec_case& c) {
         mpi_ptr a = mpi_from_vec(c, "Value");
         // Shifted in place because mpi_div_2exp leaves the sign of the result record alone.
         mpi_div_2exp(a.get(), a.get(), static_cast<unsigned>(std::stoul(vec_field(c, "Shift"), nullptr, 0)));
         EXPECT_EQ(mpi_to_text(a), mpi_to_text(mpi_from_vec(c, "Output")));
       }},
      {"cmp.vec",
       [](const vec_case& c) {
         mpi_ptr x = mpi_from_vec(c, "X"), y = mpi_from_vec(c, "Y");
         int r = mpi_cmp(x.get(), y.get());
         // The section names the relation, and R says whether it holds. A section other than EQ or
         // LT is taken as less-or-equal.
         bool holds = c.section == "EQ" ? r == 0 : c.section == "LT" ? r < 0 : r <= 0;
         EXPECT_EQ(holds, vec_field(c, "R") == "true") << c.section;
       }},
  };
  for (const auto& [file, check] : files) {
    auto cases = test::read_vec_file(test::data_path("bn/" + file));
    // An empty or badly parsed vector file would otherwise pass without a single check.
    EXPECT_GT(cases.size(), 5u) << file;
    for (const auto& c : cases) {
      SCOPED_TRACE(file + ":" + std::to_string(c.line));
      check(c);
    }
  }
}

TEST_F(MpiArithTest, RandomizedAgainstPython) {
  auto cases = test::read_vec_file(test::data_path("bn/random.vec"));
  std::map<std::string, int> seen;
  // The counter is read before and after the run, since earlier tests may already have raised it.
  uint32_t karatsuba_before = limb_test_karatsuba_count();
  for (const auto& c : cases) {
    SCOPED_TRACE("random.vec:" + std::to_string(c.line));
    // Sections without a branch below are counted but not checked; DivAddBack has a test of its
    // own.
    seen[c.section]++;
    if (c.section == "Add") {
      check_binary(mpi_add, mpi_from_vec(c, "A"), mpi_from_vec(c, "B"), mpi_from_vec(c, "Sum"));
      check_binary(mpi_sub, mpi_from_vec(c, "A"), mpi_from_vec(c, "B"), mpi_from_vec(c, "Difference"));
    } else if (c.section == "Mul") {
      check_binary(mpi_mul, mpi_from_vec(c, "A"), mpi_from_vec(c, "B"), mpi_from_vec(c, "Product"));
    } else if (c.section == "Sqr") {
      mpi_ptr a = mpi_from_vec(c, "A"), w = mpi_fresh();
      mpi_mul(w.get(), a.get(), a.get());
      EXPECT_EQ(mpi_to_text(w), mpi_to_text(mpi_from_vec(c, "Square")));
      mpi_mul(a.get(), a.get(), a.get());
      EXPECT_EQ(mpi_to_text(a), mpi_to_text(mpi_from_vec(c, "Square")));
    } else if (c.section == "Div") {
      check_division(mpi_from_vec(c, "N"), mpi_from_vec(c, "D"), mpi_from_vec(c, "Q"), mpi_from_vec(c, "R"), mpi_from_vec(c, "FloorQ"),
                     mpi_from_vec(c, "FloorR"));
    } else if (c.section == "Shift") {
      check_shifts(mpi_from_vec(c, "A"), static_cast<unsigned>(std::stoul(vec_field(c, "Bits"))), mpi_from_vec(c, "Left"),
                   mpi_from_vec(c, "Right"));
    } else if (c.section == "Gcd") {
      check_gcd(mpi_from_vec(c, "A"), mpi_from_vec(c, "B"), mpi_from_vec(c, "Gcd"));
    } else if (c.section == "InvMod") {
      check_inverse(mpi_from_vec(c, "A"), mpi_from_vec(c, "M"), mpi_from_vec(c, "Inverse"));
    }
  }
  // A renamed or missing section shows up here, because the branches above would just skip it.
  for (const char* s : {"Add", "Mul", "Sqr", "Div", "Shift", "Gcd", "InvMod"})
    EXPECT_GT(seen[s], 10) << s;
  // Correct products alone don't show that any operand was long enough for the Karatsuba path.
  EXPECT_GT(limb_test_karatsuba_count(), karatsuba_before) << "no product reached Karatsuba";
}

// Divisors whose second limb is 0 and whose lower limbs are all ones make
// the two-limb quotient estimate one too large; the count proves that the
// add-back step ran and the results are still exact.
TEST_F(MpiArithTest, LongDivisionAddBack) {
  auto cases = test::read_vec_file(test::data_path("bn/random.vec"));
  int n = 0;
  for (const auto& c : cases) {
    if (c.section != "DivAddBack") continue;
    SCOPED_TRACE("random.vec:" + std::to_string(c.line));
    uint32_t before = limb_test_addback_count();
    mpi_ptr q = mpi_fresh(), r = mpi_fresh();
    // The temporary operands live until the end of this statement, so their pointers stay valid
    // during the call.
    mpi_divmod_trunc(q.get(), r.get(), mpi_from_vec(c, "N").get(), mpi_from_vec(c, "D").get());
    // The counter must rise for each case, so one that stops reaching the add-back step is noticed
    // even if its quotient is right.
    EXPECT_GT(limb_test_addback_count(), before);
    EXPECT_EQ(mpi_to_text(q), mpi_to_text(mpi_from_vec(c, "Q")));
    EXPECT_EQ(mpi_to_text(r), mpi_to_text(mpi_from_vec(c, "R")));
    n++;
  }
  EXPECT_GE(n, 3);
}

TEST_F(MpiArithTest, SmallOperandsAndSigns) {
  struct ui_case {
    const char* u;
    mpi_limb_t s;
    const char* sum;
    const char* diff;
  };
  // The rows cross zero in both directions and cross a limb boundary: 0xFFFFFFFF + 1 needs a
  // second limb, and 0x100000000 - 1 falls back to one.
  for (const ui_case& c : {ui_case{"0", 5, "5", "-5"}, ui_case{"3", 5, "8", "-2"},
                           ui_case{"-3", 5, "2", "-8"}, ui_case{"-7", 5, "-2", "-12"},
                           ui_case{"0xFFFFFFFF", 1, "0x100000000", "0xFFFFFFFE"},
                           ui_case{"0x100000000", 1, "0x100000001", "0xFFFFFFFF"},
                           ui_case{"-0x100000000", 1, "-0xFFFFFFFF", "-0x100000001"}}) {
    SCOPED_TRACE(c.u);
    mpi_ptr u = mpi_from_text(c.u), w = mpi_fresh();
    mpi_add_ui(w.get(), u.get(), c.s);
    EXPECT_EQ(mpi_to_text(w), canon(c.sum));
    mpi_sub_ui(w.get(), u.get(), c.s);
    EXPECT_EQ(mpi_to_text(w), canon(c.diff));
    // The in-place form runs last because it destroys u.
    mpi_sub_ui(u.get(), u.get(), c.s);
    EXPECT_EQ(mpi_to_text(u), canon(c.diff));
  }

  // Equal magnitudes of opposite signs: zero, keeping the first operand's
  // sign flag; a flagged zero still compares equal to zero.
  mpi_ptr a = mpi_from_text("-5"), b = mpi_from_text("5"), w = mpi_fresh(), z = mpi_from_text("0");
  mpi_add(w.get(), a.get(), b.get());
  EXPECT_EQ(w->nlimbs, 0);
  EXPECT_EQ(w->sign, 1);
  EXPECT_EQ(mpi_cmp(w.get(), z.get()), 0);
  EXPECT_EQ(mpi_cmp(z.get(), w.get()), 0);
  EXPECT_EQ(mpi_cmp_ui(w.get(), 0), 0);
  mpi_ptr one = mpi_from_text("1");
  // The flag must not make this zero compare like a negative number, nor as equal to 1.
  EXPECT_LT(mpi_cmp(w.get(), one.get()), 0);
  mpi_add(w.get(), b.get(), a.get());
  EXPECT_EQ(w->nlimbs, 0);
  EXPECT_EQ(w->sign, 0);

  mpi_ptr small = mpi_from_text("-12"), big = mpi_from_text("0x7FFFFFFFFFFFFFFF");
  mpi_mul_ui(w.get(), small.get(), 7);
  EXPECT_EQ(mpi_to_text(w), canon("-84"));
  // (2^63 - 1) * (2^32 - 1) = 2^95 - 2^63 - 2^32 + 1: the carry runs into a third limb that
  // neither operand has.
  mpi_mul_ui(w.get(), big.get(), 0xFFFFFFFF);
  EXPECT_EQ(mpi_to_text(w), "0x7FFFFFFF7FFFFFFF00000001");
  // A zero factor also clears the sign, although the other operand is negative.
  mpi_mul_ui(w.get(), small.get(), 0);
  EXPECT_EQ(w->nlimbs, 0);
  EXPECT_EQ(w->sign, 0);

  mpi_ptr m = mpi_from_text("7");
  mpi_add_mod(w.get(), mpi_from_text("5").get(), mpi_from_text("4").get(), m.get());
  EXPECT_EQ(mpi_to_text(w), "0x2");
  // 4 - 5 = -1 becomes 6 and, below, -15 becomes 6: modular results lie in 0 to m - 1 and are
  // never negative.
  mpi_sub_mod(w.get(), mpi_from_text("4").get(), mpi_from_text("5").get(), m.get());
  EXPECT_EQ(mpi_to_text(w), "0x6");
  mpi_mul_mod(w.get(), mpi_from_text("-3").get(), mpi_from_text("5").get(), m.get());
  EXPECT_EQ(mpi_to_text(w), "0x6");
}

// Subtracting a record from itself, with the result being that record or
// another one, is zero.
TEST_F(MpiArithTest, SubtractFromItself) {
  for (const char* v : {"0", "5", "-5", "0x123456789ABCDEF0123456789"}) {
    SCOPED_TRACE(v);
    // The result starts as 99, so a call that writes nothing is noticed.
    mpi_ptr u = mpi_from_text(v), w = mpi_from_text("99");
    mpi_sub(w.get(), u.get(), u.get());
    EXPECT_EQ(mpi_to_text(w), "0x0");
    EXPECT_EQ(mpi_to_text(u), canon(v)) << "the operand is unchanged";
    mpi_sub(u.get(), u.get(), u.get());
    EXPECT_EQ(mpi_to_text(u), "0x0");
  }
}

TEST_F(MpiArithTest, Comparison) {
  struct cmp_case {
    const char* u;
    const char* v;
    int sign;
  };
  // Among negative values the longer magnitude is the smaller number. In the pair starting with
  // 0xFFFFFFFF the top limbs are equal and have their high bit set, so the low limb must decide.
  for (const cmp_case& c : {cmp_case{"-0x10000000000", "-1", -1}, cmp_case{"0x10000000000", "1", 1},
                            cmp_case{"-1", "1", -1}, cmp_case{"1", "-1", 1},
                            cmp_case{"-0x10000000000", "-0x20000000000", 1},
                            cmp_case{"0xFFFFFFFF00000000", "0xFFFFFFFF00000001", -1},
                            cmp_case{"0", "0", 0}, cmp_case{"-7", "-7", 0}}) {
    SCOPED_TRACE(std::string(c.u) + " vs " + c.v);
    mpi_ptr u = mpi_from_text(c.u), v = mpi_from_text(c.v);
    int r = mpi_cmp(u.get(), v.get());
    // Only the sign of mpi_cmp is relied on, so it is reduced to -1, 0 or 1. mpi_cmp_ui is checked
    // below for exactly those values.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  mpi_ptr zero = mpi_from_text("0"), big = mpi_from_text("0x100000000"), seven = mpi_from_text("7"), neg = mpi_from_text("-7");
  EXPECT_EQ(mpi_cmp_ui(zero.get(), 0), 0);
  EXPECT_EQ(mpi_cmp_ui(zero.get(), 7), -1);
  EXPECT_EQ(mpi_cmp_ui(big.get(), 7), 1);
  EXPECT_EQ(mpi_cmp_ui(seven.get(), 7), 0);
  EXPECT_EQ(mpi_cmp_ui(seven.get(), 8), -1);
  EXPECT_EQ(mpi_cmp_ui(neg.get(), 0), -1);
  // Zero top limbs do not count.
  mpi_ptr padded = mpi_from_text("7");
  // Room for the extra limbs is made before they are written directly and counted in nlimbs.
  mpi_resize(padded.get(), 4);
  padded->d[1] = padded->d[2] = 0;
  padded->nlimbs = 3;
  EXPECT_EQ(mpi_cmp(padded.get(), seven.get()), 0);
  // The comparison also trims the operand itself: a record's limb count can change in a call that
  // only seems to read it.
  EXPECT_EQ(padded->nlimbs, 1);
}

TEST_F(MpiArithTest, DivisionSignsAndSmallDivisors) {
  mpi_ptr q = mpi_fresh(), r = mpi_fresh(), n = mpi_from_text("-7"), d = mpi_from_text("3");
  // Truncation gives -7 = 3 * -2 - 1, while the floor forms below give -7 = 3 * -3 + 2.
  mpi_divmod_trunc(q.get(), r.get(), n.get(), d.get());
  EXPECT_EQ(mpi_to_text(q), "-0x2");
  EXPECT_EQ(mpi_to_text(r), "-0x1");
  mpi_mod(r.get(), n.get(), d.get());
  EXPECT_EQ(mpi_to_text(r), "0x2");
  mpi_div_floor(q.get(), n.get(), d.get());
  EXPECT_EQ(mpi_to_text(q), "-0x3");
  // The remainder record may be null when only the return value is wanted. The result is the floor
  // remainder, 2, not -1.
  EXPECT_EQ(mpi_mod_ui(nullptr, n.get(), 3), 2u);
  mpi_ptr rem = mpi_fresh();
  // A power of 16 always ends in the decimal digit 6, so adding 7 leaves a last digit of 3.
  EXPECT_EQ(mpi_mod_ui(rem.get(), mpi_from_text("0x100000000000000007").get(), 10), 3u);
  EXPECT_EQ(mpi_to_text(rem), "0x3");
  // A negative multiple leaves 0, not the divisor.
  EXPECT_EQ(mpi_mod_ui(rem.get(), mpi_from_text("-6").get(), 3), 0u);
  EXPECT_EQ(mpi_to_text(rem), "0x0");
  EXPECT_EQ(mpi_divisible_ui(mpi_from_text("0x1000000000000000000").get(), 4096), 1);
  EXPECT_EQ(mpi_divisible_ui(mpi_from_text("0x1000000000000000001").get(), 3), 0);

  // The floor quotient must not take the sign that the truncating division
  // has just given the dividend's record.
  mpi_ptr x = mpi_from_text("7"), neg3 = mpi_from_text("-3");
  // 7 / -3 truncates to -2 with remainder 1, and the floor is -3. The correction depends on the
  // signs of the original operands, one of which is in the record being overwritten.
  mpi_div_floor(x.get(), x.get(), neg3.get());
  EXPECT_EQ(mpi_to_text(x), "-0x3");
  mpi_ptr y = mpi_from_text("7"), z = mpi_from_text("-3");
  // The remainder takes the divisor's sign, 7 = -3 * -3 - 2, though z receives that remainder
  // while it still supplies the divisor.
  mpi_divmod_floor(y.get(), z.get(), y.get(), z.get());
  EXPECT_EQ(mpi_to_text(y), "-0x3");
  EXPECT_EQ(mpi_to_text(z), "-0x2");

  // A divisor whose top limb is zero (as read from a padded wire form).
  mpi_ptr padded = mpi_from_text("0x100000001");
  mpi_resize(padded.get(), 3);
  padded->d[2] = 0;
  // Long division works from the divisor's top limb, so a zero there must be dropped before the
  // quotient is estimated.
  padded->nlimbs = 3;
  mpi_divmod_trunc(q.get(), r.get(), mpi_from_text("0x123456789ABCDEF0123").get(), padded.get());
  EXPECT_EQ(mpi_to_text(q), "0x12345678888");
  EXPECT_EQ(mpi_to_text(r), "0x8887789B");
}

TEST(MpiArithDeathTest, DivisionByZeroIsAnInternalError) {
  mpi_ptr n = mpi_from_text("5"), zero = mpi_from_text("0"), q = mpi_fresh(), r = mpi_fresh();
  // Death tests run the call in a child process, so ending the program there doesn't stop the
  // other tests.
  EXPECT_DEATH(mpi_divmod_trunc(q.get(), r.get(), n.get(), zero.get()), "division by zero");
  EXPECT_DEATH(mpi_mod(r.get(), n.get(), zero.get()), "division by zero");
  EXPECT_DEATH(mpi_mod_ui(nullptr, n.get(), 0), "division by zero");
}

TEST_F(MpiArithTest, BitsAndShifts) {
  mpi_ptr a = mpi_from_text("0x10000000000000005"), w = mpi_fresh();
  // Shifts by 32 and 64 move whole limbs with no bits left over, and 96 goes past the top bit,
  // which must give a proper zero without limbs.
  mpi_div_2exp(w.get(), a.get(), 32);
  EXPECT_EQ(mpi_to_text(w), "0x100000000");
  mpi_div_2exp(w.get(), a.get(), 64);
  EXPECT_EQ(mpi_to_text(w), "0x1");
  mpi_div_2exp(w.get(), a.get(), 96);
  EXPECT_EQ(w->nlimbs, 0);

  // Limbs added to reach a high bit are cleared, whatever the limb space
  // held before.
  mpi_ptr b = mpi_from_text("1");
  mpi_resize(b.get(), 8);
  // Rubbish is put into the space above the one limb in use. Bit 200 is bit 8 of limb 6, so limbs
  // 1 to 6 come into use and must be zeroed first.
  for (int i = 1; i < 8; i++) b->d[i] = 0xDEADBEEF;
  mpi_set_bit(b.get(), 200);
  EXPECT_EQ(mpi_to_text(b), canon("0x100000000000000000000000000000000000000000000000001"));
  mpi_ptr c = mpi_from_text("3");
  mpi_resize(c.get(), 8);
  for (int i = 1; i < 8; i++) c->d[i] = 0xFFFFFFFF;
  // mpi_set_top_bit makes the given bit the highest one: it grows a short value, here into limb 3,
  // and cuts a longer one.
  mpi_set_top_bit(c.get(), 100);
  EXPECT_EQ(mpi_to_text(c), canon("0x10000000000000000000000003"));
  mpi_ptr d = mpi_from_text("0xFFFFFFFFFFFFFFFFFFFF");
  // 80 one bits are cut to bits 0 to 40, that is 41 ones.
  mpi_set_top_bit(d.get(), 40);
  EXPECT_EQ(mpi_to_text(d), "0x1FFFFFFFFFF");
  // Bit 31 is the last bit of limb 0, so the cut falls exactly on a limb boundary.
  mpi_set_top_bit(d.get(), 31);
  EXPECT_EQ(mpi_to_text(d), "0xFFFFFFFF");

  EXPECT_EQ(mpi_test_bit(d.get(), 31), 1);
  EXPECT_EQ(mpi_test_bit(d.get(), 32), 0);
  // Bits beyond the value read as 0, and clearing one of them below changes nothing.
  EXPECT_EQ(mpi_test_bit(d.get(), 5000), 0);
  mpi_clear_bit(d.get(), 0);
  mpi_clear_bit(d.get(), 5000);
  EXPECT_EQ(mpi_to_text(d), "0xFFFFFFFE");
  mpi_ptr e = mpi_from_text("0xFFFFFFFFFFFFFFFFFFFF");
  // Bits 0 to 35 stay, which are nine hex digits of F.
  mpi_clear_bits_from(e.get(), 36);
  EXPECT_EQ(mpi_to_text(e), "0xFFFFFFFFF");
  mpi_clear_bits_from(e.get(), 500);
  EXPECT_EQ(mpi_to_text(e), "0xFFFFFFFFF");

  mpi_ptr f = mpi_from_text("-0x123456789ABCDEF");
  // The magnitude is shifted and the sign kept, so this rounds toward zero; a floor shift would
  // end in DF.
  mpi_shift_right(f.get(), f.get(), 4);
  EXPECT_EQ(mpi_to_text(f), "-0x123456789ABCDE");
  mpi_ptr g = mpi_from_text("0x300000002");
  mpi_shift_right_limbs(g.get(), 1);
  EXPECT_EQ(mpi_to_text(g), "0x3");
  // Shifting out more limbs than there are gives zero.
  mpi_shift_right_limbs(g.get(), 5);
  EXPECT_EQ(g->nlimbs, 0);
  mpi_ptr h = mpi_from_text("0x5");
  mpi_shift_left_limbs(h.get(), 2);
  EXPECT_EQ(mpi_to_text(h), "0x50000000000000000");
  mpi_ptr zero = mpi_from_text("0");
  // Shifting zero must not create limbs, however long the shift.
  mpi_mul_2exp(zero.get(), zero.get(), 77);
  EXPECT_EQ(zero->nlimbs, 0);
  EXPECT_EQ(zero->sign, 0);

  mpi_ptr t = mpi_from_text("0x200000000");
  // The value is 2^33: 33 zero bits below the one set bit, and a length of 34.
  EXPECT_EQ(mpi_trailing_zeros(t.get()), 33u);
  EXPECT_EQ(mpi_bit_length(t.get()), 34u);
  mpi_ptr zeros = mpi_from_text("0");
  EXPECT_EQ(mpi_trailing_zeros(zeros.get()), 0u);
  mpi_resize(zeros.get(), 2);
  zeros->d[0] = zeros->d[1] = 0;
  zeros->nlimbs = 2;
  // Trailing zeros are counted over the limbs in use, two of 32 bits here. This has to come before
  // mpi_bit_length, which trims the zero limbs away.
  EXPECT_EQ(mpi_trailing_zeros(zeros.get()), 64u);
  EXPECT_EQ(mpi_bit_length(zeros.get()), 0u);
  EXPECT_EQ(zeros->nlimbs, 0);

  uint32_t out[2];
  // The limbs are 7, 8 and 9 from the lowest up. The call returns the lowest and stores the low
  // two with the higher first, so the 9 is dropped.
  mpi_ptr k = mpi_from_text("0x900000008" "00000007");
  EXPECT_EQ(mpi_get_low64(k.get(), out), 7u);
  EXPECT_EQ(out[0], 8u);
  EXPECT_EQ(out[1], 7u);
  // A value without limbs must still overwrite both words, which hold 8 and 7 from the call
  // before.
  EXPECT_EQ(mpi_get_low64(zeros.get(), out), 0u);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0u);
}

TEST_F(MpiArithTest, GcdAndInverseEdgeCases) {
  mpi_ptr g = mpi_fresh();
  EXPECT_EQ(mpi_gcd(g.get(), mpi_from_text("12").get(), mpi_from_text("18").get()), 0);
  EXPECT_EQ(mpi_to_text(g), "0x6");
  EXPECT_EQ(mpi_gcd(g.get(), mpi_from_text("35").get(), mpi_from_text("12").get()), 1);
  // The divisor of 0 and 0 is 0, and the pair doesn't count as coprime.
  EXPECT_EQ(mpi_gcd(g.get(), mpi_from_text("0").get(), mpi_from_text("0").get()), 0);
  EXPECT_EQ(mpi_to_text(g), "0x0");

  struct inv_case {
    const char* a;
    const char* n;
    int rc;
    const char* x;
  };
  // 3 * 5 = 15 = 2 * 7 + 1 gives the first row. Operands outside the modulus are reduced first: -3
  // counts as 4, with 4 * 2 = 8, and 10 counts as 3.
  for (const inv_case& c : {inv_case{"3", "7", 0, "0x5"}, inv_case{"2", "9", 0, "0x5"},
                            inv_case{"3", "8", 0, "0x3"}, inv_case{"-3", "7", 0, "0x2"},
                            inv_case{"10", "7", 0, "0x5"},
                            // No inverse: the call ends and says so.
                            inv_case{"0", "7", ERR_BAD_MPI, "0x0"},
                            inv_case{"14", "7", ERR_BAD_MPI, "0x0"},
                            inv_case{"6", "9", ERR_BAD_MPI, "0x0"},
                            inv_case{"4", "8", ERR_BAD_MPI, "0x0"},
                            inv_case{"5", "0", ERR_BAD_MPI, "0x0"},
                            inv_case{"5", "1", ERR_BAD_MPI, "0x0"},
                            inv_case{"5", "-7", ERR_BAD_MPI, "0x0"}}) {
    SCOPED_TRACE(std::string(c.a) + " mod " + c.n);
    // The result starts as 77, so the failing rows prove that it is set to 0 and no old value
    // remains.
    mpi_ptr x = mpi_from_text("77");
    EXPECT_EQ(mpi_inv_mod(x.get(), mpi_from_text(c.a).get(), mpi_from_text(c.n).get()), c.rc);
    EXPECT_EQ(mpi_to_text(x), c.x);
  }
}

// Secret operands: temporaries and the results of secret records stay in
// the secure pool; a plain result of a secret product is plain.
TEST_F(MpiArithTest, SecretValuesStayInTheSecurePool) {
  mpi_ptr s = mpi_from_text("0x123456789ABCDEF0123456789ABCDEF0123456789", true);
  mpi_ptr t = mpi_from_text("0xFEDCBA9876543210FEDCBA98765432", true);
  ASSERT_TRUE(secmem_contains(s->d));
  // Where a result is stored depends on the result's own record, not on its operands: this one is
  // plain and stays plain.
  mpi_ptr plain = mpi_fresh();
  mpi_mul(plain.get(), s.get(), t.get());
  EXPECT_FALSE(secmem_contains(plain->d));
  EXPECT_EQ(plain->flags, 0u);

  mpi_ptr w(mpi_alloc_secure(0));
  // w is captured by reference and its limb pointer read anew at each call, since an operation may
  // move the limbs to another block.
  auto in_pool = [&](const char* what) {
    EXPECT_TRUE(secmem_contains(w->d)) << what;
    EXPECT_EQ(w->flags & MPI_FLAG_SECURE, MPI_FLAG_SECURE) << what;
  };
  mpi_mul(w.get(), s.get(), t.get());
  in_pool("mul");
  mpi_mul(w.get(), w.get(), w.get());
  in_pool("square in place");
  mpi_add(w.get(), w.get(), plain.get());
  in_pool("add");
  mpi_mod(w.get(), w.get(), t.get());
  in_pool("mod");
  // This shift and the bit set below need far more limbs than w has, so the replacement blocks
  // must come from the pool too.
  mpi_mul_2exp(w.get(), w.get(), 3000);
  in_pool("shift");
  mpi_set_bit(w.get(), 9000);
  in_pool("set bit");
  mpi_ptr q(mpi_alloc_secure(0));
  // w is dividend and remainder at once, so its old limbs are still being read when the new value
  // is produced.
  mpi_divmod_trunc(q.get(), w.get(), w.get(), t.get());
  in_pool("remainder");
  EXPECT_TRUE(secmem_contains(q->d));
  int coprime = mpi_gcd(w.get(), s.get(), t.get());
  EXPECT_EQ(coprime, mpi_cmp_ui(w.get(), 1) == 0);
  in_pool("gcd");
  EXPECT_EQ(mpi_inv_mod(w.get(), mpi_from_text("3").get(), t.get()), 0);
  in_pool("inverse");
  // The value is copied but not the plain kind of its source, so w stays secret.
  mpi_set(w.get(), plain.get());
  in_pool("set from a plain value");
  mpi_clear(w.get());
  mpi_set_ui(w.get(), 5);
  in_pool("clear and set_ui");
  // 5000 limbs of 4 bytes are 20000 bytes, which has to fit into the 32768-byte pool beside the
  // other values of this test.
  mpi_resize(w.get(), 5000);
  in_pool("resize");

  // A fresh secret record without limbs gets them from the pool.
  mpi_ptr empty(mpi_alloc_secure(0));
  // Allocated with size 0, the record has only its secure flag to tell where its first limbs
  // belong.
  mpi_resize(empty.get(), 3);
  EXPECT_TRUE(secmem_contains(empty->d));
  mpi_ptr other(mpi_alloc_secure(0));
  mpi_set_ui(other.get(), 1);
  EXPECT_TRUE(secmem_contains(other->d));

  // Setting a plain record from a secret value moves it into the pool.
  mpi_ptr p = mpi_from_text("0x1234");
  mpi_set(p.get(), s.get());
  EXPECT_TRUE(secmem_contains(p->d));
  EXPECT_EQ(mpi_to_text(p), mpi_to_text(s));

  // Secret operands with secret results: the temporaries of division,
  // gcd, inverse and modular products never touch the plain heap, and the
  // pool is back where it was afterwards.
  mpi_ptr x = mpi_from_text("0x1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF"
                            "1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF",
                            true);
  mpi_ptr m = mpi_from_text("0xFEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA987654323", true);
  mpi_ptr y(mpi_alloc_secure(0)), r(mpi_alloc_secure(0));
  // A first round lets the results grow before the counters are read, so that the measured round
  // shows the temporaries rather than this growth.
  mpi_mul_mod(y.get(), x.get(), x.get(), m.get());
  mpi_divmod_trunc(y.get(), r.get(), x.get(), m.get());
  secmem_stats before = secmem_get_stats();
  {
#ifdef OVK_MALLOC_COUNT
    // This counts plain allocations within the block, in builds that have the counter, and hides
    // the mpi of the same name above.
    test::malloc_count plain;
#endif
    mpi_mul_mod(y.get(), x.get(), x.get(), m.get());
    mpi_divmod_trunc(y.get(), r.get(), x.get(), m.get());
    mpi_divmod_floor(y.get(), r.get(), x.get(), m.get());
    mpi_mod(r.get(), x.get(), m.get());
    EXPECT_EQ(mpi_inv_mod(r.get(), x.get(), m.get()), 0);
    mpi_gcd(r.get(), x.get(), m.get());
    mpi_mul(y.get(), y.get(), x.get());
#ifdef OVK_MALLOC_COUNT
    // Read before any test helper runs, since turning a value into text could itself allocate
    // plain memory.
    EXPECT_EQ(plain.count(), 0);
#endif
  }
  // The same number of blocks as before means that each temporary taken from the pool was given
  // back.
  EXPECT_EQ(secmem_get_stats().blocks_in_use, before.blocks_in_use);
}

}  // namespace
}  // namespace ovk
