// Prime generation: the primality test against the published primes and
// composites, the sizes and kinds of random primes, the structure of the
// Lim-Lee primes with their factor lists and generators, the combination
// walk of the factor pool, the progress characters and the refused sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "crypto/mpi/mpiutil.h"
#include "crypto/primegen.h"
#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "runtime/secmem.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_array.h"
#include "tests/support/mpi_values.h"
#include "tests/support/secure_pool.h"
#include "tests/support/subprocess.h"
#include "tests/support/vectors.h"

namespace ovk {
namespace {

using test::child_result;
using test::data_path;
using test::factor_count;
using test::fd_capture;
using test::free_factor_list;
using test::mpi_from_text;
using test::mpi_to_text;
using test::run_in_child;

std::string progress_seen;
void record_progress(void* opaque, int c) {
  EXPECT_EQ(opaque, &progress_seen);
  progress_seen += static_cast<char>(c);
}

class PrimegenTest : public test::secure_pool_test {
 protected:
  void SetUp() override {
    secure_pool_test::SetUp();
    progress_seen.clear();
    primegen_set_progress_handler(record_progress, &progress_seen);
  }
  void TearDown() override {
    primegen_set_progress_handler(nullptr, nullptr);
    crypto_debug_flag = 0;
    secure_pool_test::TearDown();
  }
};

bool probably_prime(mpi* n) {
  int count = 0;
  return is_prime(n, &count) == 1;
}

// ---- m_out_of_n ----

std::vector<int> set_positions(const std::vector<char>& flags) {
  std::vector<int> out;
  for (size_t i = 0; i < flags.size(); i++)
    if (flags[i]) out.push_back(static_cast<int>(i));
  return out;
}

std::vector<char> first_selection(int ones, int length) {
  std::vector<char> flags(static_cast<size_t>(length), 0);
  std::fill(flags.begin(), flags.begin() + ones, 1);
  return flags;
}

TEST(MOutOfN, PublishedSequences) {
  struct row {
    int ones, length;
    std::vector<std::vector<int>> steps;  // after each call
  };
  const row rows[] = {
      {2, 4, {{0, 2}, {0, 3}, {2, 3}, {1, 2}, {1, 3}, {0, 1}}},
      {3, 5, {{0, 2, 4}, {0, 2, 3}, {0, 3, 4}, {2, 3, 4}, {1, 2, 4}, {1, 2, 3}, {1, 3, 4},
              {0, 1, 4}, {0, 1, 3}, {0, 1, 2}}},
  };
  for (const auto& r : rows) {
    std::vector<char> flags = first_selection(r.ones, r.length);
    for (size_t i = 0; i < r.steps.size(); i++) {
      m_out_of_n(flags.data(), r.ones, r.length);
      EXPECT_EQ(set_positions(flags), r.steps[i]) << r.ones << " of " << r.length << " step " << i;
    }
  }
  // One flag walks along and wraps to the start after `length` calls.
  std::vector<char> flags = first_selection(1, 25);
  for (int i = 1; i <= 25; i++) {
    m_out_of_n(flags.data(), 1, 25);
    EXPECT_EQ(set_positions(flags), std::vector<int>{i % 25});
  }
}

TEST(MOutOfN, VisitsEveryCombinationOnce) {
  auto binomial = [](int n, int k) {
    long long c = 1;
    for (int i = 1; i <= k; i++) c = c * (n - k + i) / i;
    return c;
  };
  const int cases[][2] = {{2, 7}, {3, 8}, {4, 9}, {5, 11}, {4, 25}, {5, 25}, {10, 40}};
  for (const auto& c : cases) {
    int ones = c[0], length = c[1];
    std::vector<char> flags = first_selection(ones, length);
    std::set<std::vector<char>> seen{flags};
    // C(40, 10) is large: that case checks the first 100000 steps.
    long long calls = std::min(binomial(length, ones), 100000LL);
    for (long long i = 1; i <= calls; i++) {
      std::vector<char> before = flags;
      m_out_of_n(flags.data(), ones, length);
      int flipped = 0;
      for (int j = 0; j < length; j++) flipped += before[j] != flags[j];
      ASSERT_EQ(flipped, 2) << ones << " of " << length << " call " << i;
      if (i < binomial(length, ones)) {
        ASSERT_TRUE(seen.insert(flags).second) << ones << " of " << length << " call " << i;
      }
    }
    if (calls == binomial(length, ones)) {
      EXPECT_EQ(flags, first_selection(ones, length)) << ones << " of " << length;
    }
  }
}

TEST(MOutOfN, OutOfRangeAndEmptySelections) {
  std::vector<char> flags = first_selection(3, 3);
  m_out_of_n(flags.data(), 3, 3);  // all set: nothing to move
  EXPECT_EQ(flags, first_selection(3, 3));
  m_out_of_n(flags.data(), 0, 3);
  EXPECT_EQ(flags, first_selection(3, 3));
  EXPECT_DEATH(
      {
        std::vector<char> none(5, 0);
        m_out_of_n(none.data(), 1, 5);
      },
      "this is a bug");
}

// ---- the primality test ----

// The cases of isprime.vec stand one per "X = " line, several without a
// blank line between them, so the file is read line by line.
std::vector<std::pair<std::string, std::string>> primality_cases() {
  std::vector<std::pair<std::string, std::string>> cases;
  std::string text = test::read_file(data_path("pubkey/isprime.vec")), section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > 2 && line.front() == '[') section = line.substr(1, line.find(']') - 1);
    if (line.rfind("X = ", 0) == 0) cases.emplace_back(section, line.substr(4));
  }
  return cases;
}

TEST_F(PrimegenTest, PublishedPrimesAndComposites) {
  int primes = 0, composites = 0;
  for (const auto& [section, value] : primality_cases()) {
    ASSERT_TRUE(section == "Prime" || section == "NonPrime") << section;
    mpi_ptr x = mpi_from_text(value, false);
    int count = 0;
    if (section == "Prime") {
      EXPECT_EQ(is_prime(x.get(), &count), 1) << value;
      if (mpi_cmp_ui(x.get(), 5) >= 0) {
        EXPECT_EQ(count, 5) << value;
      }
      primes++;
    } else {
      // Many of these are strong pseudoprimes to base 2, and some pass for a
      // quarter of all bases: the four random bases of one call miss such a
      // number once in 256 calls, three calls practically never.
      int verdict = 1;
      for (int run = 0; run < 3 && verdict; run++) verdict = is_prime(x.get(), &count);
      EXPECT_EQ(verdict, 0) << value;
      composites++;
    }
  }
  EXPECT_EQ(primes, 25);
  EXPECT_EQ(composites, 107);
  // Five passed trials show as five "+".
  EXPECT_NE(progress_seen.find("+++++"), std::string::npos);
}

// ---- random primes ----

TEST_F(PrimegenTest, FermatTestToBase2) {
  // 341 = 11 * 31 is the smallest composite that passes; 2 is refused with
  // the values below 3.
  const std::pair<const char*, bool> rows[] = {{"0", false},   {"1", false},  {"2", false},
                                               {"3", true},    {"4", false},  {"15", false},
                                               {"341", true},  {"561", true}, {"4999", true},
                                               {"4997", false}};
  for (const auto& [n, passes] : rows) {
    mpi_ptr v(test::mpi_from_text(n));
    EXPECT_EQ(fermat_base2(v.get()), passes) << n;
  }
}

TEST_F(PrimegenTest, PublicPrimesHaveExactSize) {
  for (unsigned nbits : {16u, 17u, 31u, 32u, 33u, 100u}) {
    for (int i = 0; i < 3; i++) {
      mpi_ptr p(gen_prime(nbits, 0, RANDOM_LEVEL_WEAK));
      EXPECT_EQ(mpi_bit_length(p.get()), nbits);
      EXPECT_TRUE(probably_prime(p.get())) << mpi_to_text(p);
      EXPECT_FALSE(mpi_get_flags(p.get()) & MPI_FLAG_SECURE);
    }
  }
}

TEST_F(PrimegenTest, SecretPrimesHaveTwoTopBitsAndDoubleSizedProducts) {
  for (unsigned nbits : {16u, 33u, 64u, 129u}) {
    mpi_ptr p(gen_prime(nbits, 1, RANDOM_LEVEL_WEAK));
    mpi_ptr q(generate_secret_prime(nbits));
    for (mpi* x : {p.get(), q.get()}) {
      EXPECT_EQ(mpi_bit_length(x), nbits);
      EXPECT_TRUE(mpi_test_bit(x, nbits - 1) && mpi_test_bit(x, nbits - 2));
      EXPECT_TRUE(mpi_get_flags(x) & MPI_FLAG_SECURE);
      EXPECT_TRUE(probably_prime(x));
    }
    mpi_ptr n(mpi_alloc(0));
    mpi_mul(n.get(), p.get(), q.get());
    EXPECT_EQ(mpi_bit_length(n.get()), 2 * nbits);
  }
}

TEST_F(PrimegenTest, SecretSearchStaysInTheSecurePool) {
  // A public prime leaves the pool untouched; a secret one keeps its
  // candidates and the sieve's residues (668 words, the largest block) there.
  mpi_ptr pub(gen_prime(256, 0, RANDOM_LEVEL_WEAK));
  EXPECT_EQ(secmem_get_stats().peak_bytes, 0u);
  mpi_ptr sec(gen_prime(256, 1, RANDOM_LEVEL_WEAK));
  EXPECT_GE(secmem_get_stats().peak_bytes, 668u * sizeof(int));
  sec.reset();
  EXPECT_EQ(secmem_get_stats().blocks_in_use, 0u);
}

TEST_F(PrimegenTest, TooSmallSizeIsAnInternalError) {
  // The callers size their primes: a size below 16 is their bug, not a
  // reason for the prime generator to end the program itself.
  child_result r = run_in_child([] { mpi_free(gen_prime(15, 0, RANDOM_LEVEL_WEAK)); });
  EXPECT_NE(r.signal, 0);
  EXPECT_NE(r.err.find("can't generate a prime with less than 16 bits\n"), std::string::npos);
  EXPECT_NE(r.err.find("this is a bug"), std::string::npos) << r.err;
}

TEST_F(PrimegenTest, ProgressGoesToTheHookOrStandardError) {
  mpi_ptr p(generate_public_prime(128));
  ASSERT_FALSE(progress_seen.empty());
  EXPECT_EQ(progress_seen.back(), '\n');
  EXPECT_EQ(progress_seen.substr(progress_seen.size() - 6), "+++++\n");
  EXPECT_EQ(progress_seen.find_first_not_of(".:+\n"), std::string::npos) << progress_seen;

  primegen_set_progress_handler(nullptr, nullptr);
  fd_capture err(2);
  mpi_ptr q(generate_public_prime(64));
  std::string text = err.release();
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), "+++++\n");
}

// ---- primes with factored p - 1 ----

// p - 1 divided by 2 and every listed factor; fails when one does not divide.
mpi_ptr cofactor(mpi* p, mpi** factors, size_t count) {
  mpi_ptr rest(mpi_alloc(0)), rem(mpi_alloc(0));
  mpi_sub_ui(rest.get(), p, 1);
  EXPECT_EQ(mpi_mod_ui(nullptr, rest.get(), 2), 0u);
  mpi_div_2exp(rest.get(), rest.get(), 1);
  for (size_t i = 0; i < count; i++) {
    mpi_divmod_trunc(rest.get(), rem.get(), rest.get(), factors[i]);
    EXPECT_EQ(mpi_cmp_ui(rem.get(), 0), 0) << "factor " << i;
  }
  return rest;
}

TEST_F(PrimegenTest, ElgamalPrimeWithFactorsAndGenerator) {
  mpi** factors = nullptr;
  mpi_ptr g(mpi_alloc(1));
  mpi_ptr p(generate_elg_prime(0, 512, 120, g.get(), &factors));
  std::string progress = progress_seen;
  EXPECT_NE(progress.find('^'), std::string::npos);
  EXPECT_EQ(progress.back(), '\n');
  EXPECT_EQ(mpi_bit_length(p.get()), 512u);
  EXPECT_TRUE(probably_prime(p.get()));
  // n = (512 - 121) / 120 = 3 factors of 391 / 3 = 130 bits, q of 122 bits.
  ASSERT_EQ(factor_count(factors), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(mpi_bit_length(factors[i]), 130u);
    EXPECT_TRUE(probably_prime(factors[i]));
  }
  mpi_ptr q = cofactor(p.get(), factors, 3);
  EXPECT_TRUE(probably_prime(q.get()));
  EXPECT_GE(mpi_bit_length(q.get()), 120u);

  // g^((p-1)/f) differs from 1 for 2, q and every factor.
  mpi_ptr pm1(mpi_alloc(0)), e(mpi_alloc(0)), t(mpi_alloc(0)), two(mpi_alloc_set_ui(2));
  mpi_sub_ui(pm1.get(), p.get(), 1);
  std::vector<mpi*> all(factors, factors + 3);
  all.push_back(q.get());
  all.push_back(two.get());
  for (mpi* f : all) {
    mpi_div_floor(e.get(), pm1.get(), f);
    ASSERT_EQ(mpi_pow_mod(t.get(), g.get(), e.get(), p.get()), 0);
    EXPECT_NE(mpi_cmp_ui(t.get(), 1), 0) << mpi_to_text(f);
  }
  EXPECT_GE(mpi_cmp_ui(g.get(), 3), 0);
  free_factor_list(factors);
}

TEST_F(PrimegenTest, DsaPrimeListsTheSubgroupFirst) {
  crypto_debug_flag = 1;
  fd_capture err(2);
  mpi** factors = nullptr;
  mpi_ptr p(generate_elg_prime(1, 1024, 160, nullptr, &factors));
  std::string log = err.release();
  EXPECT_NE(log.find("gen prime: pbits=1024 qbits=160 fbits=164/175 n=4\n"), std::string::npos);
  EXPECT_NE(log.find("factor q0: "), std::string::npos);
  EXPECT_EQ(mpi_bit_length(p.get()), 1024u);
  EXPECT_TRUE(probably_prime(p.get()));
  ASSERT_EQ(factor_count(factors), 5u);
  EXPECT_EQ(mpi_bit_length(factors[0]), 160u);
  for (size_t i = 1; i < 5; i++) EXPECT_EQ(mpi_bit_length(factors[i]), 175u);
  for (size_t i = 0; i < 5; i++) EXPECT_TRUE(probably_prime(factors[i]));
  mpi_ptr q = cofactor(p.get(), factors, 5);
  EXPECT_TRUE(probably_prime(q.get()));
  free_factor_list(factors);
}

TEST_F(PrimegenTest, ElgamalSizeLineOfTheDebugMode) {
  crypto_debug_flag = 1;
  fd_capture err(2);
  mpi_ptr g(mpi_alloc(1));
  mpi_ptr p(generate_elg_prime(0, 1024, 166, g.get(), nullptr));
  std::string log = err.release();
  EXPECT_NE(log.find("gen prime: pbits=1024 qbits=166 fbits=169/171 n=5\n"), std::string::npos);
  // The bit sizes and each generator candidate are whole lines of the log,
  // even with a progress hook installed.
  size_t sizes = log.find("DBG: bit sizes: prime=1024, q=");
  ASSERT_NE(sizes, std::string::npos) << log;
  EXPECT_NE(log.find(", p0=171, p1=171, p2=171, p3=171, p4=171\n", sizes), std::string::npos)
      << log;
  EXPECT_NE(log.find("DBG: checking g: 3\n"), std::string::npos) << log;
}

// Scripted entropy: the same bytes in every run.
unsigned script_counter = 0;
int scripted_slow(random_add_fn add, int requester, size_t length, int) {
  std::vector<unsigned char> b(length);
  for (auto& c : b) c = static_cast<unsigned char>(script_counter++ * 37 + 11);
  add(b.data(), b.size(), requester);
  return 0;
}
void silent_fast(random_add_fn, int) {}

TEST_F(PrimegenTest, SameRandomInputGivesTheSamePrime) {
  // The prime, generator, factors and progress of a fixed random stream,
  // as the search has always found them.
  auto run = [](int mode, unsigned pbits, unsigned qbits) {
    random_test_reset();
    script_counter = 0;
    random_test_set_gatherers(scripted_slow, silent_fast);
    progress_seen.clear();
    mpi** factors = nullptr;
    mpi_ptr g(mode ? nullptr : mpi_alloc(1));
    mpi_ptr p(generate_elg_prime(mode, pbits, qbits, g.get(), &factors));
    std::string out = mpi_to_text(p) + (g ? " " + mpi_to_text(g) : "");
    for (mpi** f = factors; *f; f++) out += " " + mpi_to_text(*f);
    free_factor_list(factors);
    return out + " " + progress_seen;
  };
  std::string first = run(0, 384, 80);
  EXPECT_EQ(run(0, 384, 80), first);
  EXPECT_EQ(first,
            "0x89C82E5E904364CCF1A40464D10F2018AA810906DC0B97C0F2F4B557952B6C41B145F1AAF9D87D"
            "6E6D17511F1A5E47E3 "
            "0x5 "
            "0x13A267752D9061F2BDA2146921 "
            "0x1213498D918465AC3BB2BE832F "
            "0x1FDE0D5150A89C33A88DB2DFC5 "
            "++++++++++.++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++.++++++++"
            "++++++++++++++++++++++++++++++++++++++++++.++++++++++.....+++++^^^\n");
  // Mode 1, where the pool runs through all its combinations once ("!").
  EXPECT_EQ(run(1, 300, 64),
            "0xF4BB8E3CFA734C5BE000B03FE9CA4D674665959A7375BED58C987C1214C7AADE5AA66DD369F "
            "0xE3A267752D906251 "
            "0x18A756A7ADECFDC4777431 "
            "0x1917724AA2449815E7BC29 "
            "++++++++++++++++++++.+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++"
            "++++++++++++++++.+++++++++++++++++++++++++..+++++.++++++++++...................!"
            "+++++.++++++++++++++++++++++++++++++++++++++++++++++++++.+++++++++++++++++++++++"
            "++++++++++++++++++++++++++++++++++++++++++++++++++++\n");
  random_test_reset();
}

TEST_F(PrimegenTest, ImpossibleSizesAreRefusedOrInternalErrors) {
  struct row {
    int mode;
    unsigned pbits, qbits;
    bool possible;
  };
  // No room for a factor, or for two in mode 1, including sizes where
  // pbits - qbits - 1 would wrap and a q size of 0; and the smallest sizes
  // that do have room.
  const row rows[] = {{0, 300, 160, false}, {1, 480, 160, false}, {0, 160, 160, false},
                      {0, 100, 160, false}, {1, 0, 160, false},   {0, 512, 0, false},
                      {1, 161, 160, false}, {0, 321, 160, true},  {1, 481, 160, true},
                      {1, 512, 256, false}, {1, 769, 256, true}};
  for (const auto& r : rows) {
    EXPECT_EQ(elg_prime_sizes_possible(r.mode, r.pbits, r.qbits), r.possible)
        << r.mode << " " << r.pbits << "/" << r.qbits;
    if (r.possible) continue;
    // A caller that asks anyway has a bug: the generator does not exit.
    child_result c = run_in_child(
        [&] { mpi_free(generate_elg_prime(r.mode, r.pbits, r.qbits, nullptr, nullptr)); });
    EXPECT_NE(c.signal, 0) << r.pbits << "/" << r.qbits;
    EXPECT_NE(c.err.find("can't gen prime with pbits=" + std::to_string(r.pbits) +
                         " qbits=" + std::to_string(r.qbits) + "\n"),
              std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("this is a bug"), std::string::npos) << c.err;
  }
}

TEST_F(PrimegenTest, GeneratorOfADsaPrimeIsAnInternalError) {
  child_result c = run_in_child([] {
    mpi_ptr g(mpi_alloc(1));
    mpi_free(generate_elg_prime(1, 512, 160, g.get(), nullptr));
  });
  EXPECT_NE(c.signal, 0);
  EXPECT_NE(c.err.find("this is a bug"), std::string::npos);
}

}  // namespace
}  // namespace ovk
