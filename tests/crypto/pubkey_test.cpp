// The public-key registry: names, MPI counts and usage of every id, the
// usage checks and the disable list, dispatch of every operation by id
// (id 20 as Elgamal), the operations an algorithm lacks, the debug dumps
// that never show secret values, and runs of key generations in the
// program's one secure pool.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/dsa.h"
#include "crypto/mpi/mpicoder.h"
#include "crypto/pubkey.h"
#include "runtime/secmem.h"
#include "runtime/errors.h"
#include "tests/support/capture.h"
#include "tests/support/mpi_array.h"
#include "tests/support/mpi_values.h"
#include "tests/support/secure_pool.h"
#include "tests/support/subprocess.h"

namespace ovk {
namespace {

using test::fd_capture;
using test::free_factor_list;
using test::mpi_array;
using test::mpi_from_text;
using test::mpi_to_text;

// Fixture for tests that change process-wide registry state. The base fixture is a
// secure_pool_test, and its TearDown runs last, after this class has undone its own changes.
class PubkeyTest : public test::secure_pool_test {
 protected:
  void TearDown() override {
    // DisabledIdsStillDispatch ends with DSA still disabled, while other tests in the same process
    // need DSA to pass the checks, so the registry is reset after each test.
    pubkey_test_reset();
    // DebugDumpsShowNoSecrets turns the flag on, and a failing ASSERT there returns before its own
    // line that turns it off.
    crypto_debug_flag = 0;
    secure_pool_test::TearDown();
  }
};

// A fresh key of `algo` through the registry; the factor list is dropped.
void generate(int algo, unsigned nbits, mpi_array& key) {
  mpi** factors = nullptr;
  // A fatal failure here returns from this helper only. The calling test runs on with whatever the
  // key then holds, so look at the first failure when several are reported.
  ASSERT_EQ(pubkey_generate(algo, nbits, key.get(), &factors), 0) << algo;
  free_factor_list(factors);
}

// Walks a table of ids. A null name marks an id the registry does not know: its name is null and
// its four counts are 0. Id ELG is the odd one, with a name and counts like ELG-E but refused by
// the plain check.
TEST_F(PubkeyTest, NamesCountsAndUsage) {
  struct row {
    int algo;
    const char* name;
    int npkey, nskey, nenc, nsig;
    int check;
  };
  const row rows[] = {
      {PUBKEY_ALGO_RSA, "RSA", 2, 6, 1, 1, 0},
      {PUBKEY_ALGO_RSA_E, "RSA-E", 2, 6, 1, 1, 0},
      {PUBKEY_ALGO_RSA_S, "RSA-S", 2, 6, 1, 1, 0},
      {PUBKEY_ALGO_ELG_E, "ELG-E", 3, 4, 2, 2, 0},
      {PUBKEY_ALGO_DSA, "DSA", 4, 5, 0, 2, 0},
      {PUBKEY_ALGO_ELG, "ELG", 3, 4, 2, 2, ERR_UNKNOWN_PUBKEY_ALGORITHM},
      {0, nullptr, 0, 0, 0, 0, ERR_UNKNOWN_PUBKEY_ALGORITHM},
      {99, nullptr, 0, 0, 0, 0, ERR_UNKNOWN_PUBKEY_ALGORITHM},
  };
  for (const auto& r : rows) {
    if (r.name)
      EXPECT_STREQ(pubkey_algo_name(r.algo), r.name);
    else
      EXPECT_EQ(pubkey_algo_name(r.algo), nullptr) << r.algo;
    EXPECT_EQ(pubkey_public_mpi_count(r.algo), r.npkey) << r.algo;
    EXPECT_EQ(pubkey_secret_mpi_count(r.algo), r.nskey) << r.algo;
    EXPECT_EQ(pubkey_enc_mpi_count(r.algo), r.nenc) << r.algo;
    EXPECT_EQ(pubkey_sig_mpi_count(r.algo), r.nsig) << r.algo;
    EXPECT_EQ(pubkey_check_algo(r.algo), r.check) << r.algo;
  }
  // Names match without regard to case, but the whole string has to match: "RSA " with its
  // trailing space gives 0. "ELG" also gives 0, although pubkey_algo_name returns that very name
  // for its id, so a name does not lead back to an id in every case.
  EXPECT_EQ(pubkey_name_to_algo("rsa-e"), PUBKEY_ALGO_RSA_E);
  EXPECT_EQ(pubkey_name_to_algo("RsA-s"), PUBKEY_ALGO_RSA_S);
  EXPECT_EQ(pubkey_name_to_algo("dsa"), PUBKEY_ALGO_DSA);
  EXPECT_EQ(pubkey_name_to_algo("ELG-E"), PUBKEY_ALGO_ELG_E);
  EXPECT_EQ(pubkey_name_to_algo("ELG"), 0);
  EXPECT_EQ(pubkey_name_to_algo("RSA "), 0);
}

// Every usage bit asked for has to be supported: SIGN and ENCRYPT together pass for id 1 but fail
// for id 2. A use of 0 passes for id 3, a known id, but not for id 20, which is accepted for
// encryption alone.
TEST_F(PubkeyTest, UsageChecks) {
  struct row {
    int algo, use, want;
  };
  const row rows[] = {
      {20, PUBKEY_USAGE_ENCRYPT, 0},
      {20, PUBKEY_USAGE_SIGN, ERR_UNKNOWN_PUBKEY_ALGORITHM},
      {20, 0, ERR_UNKNOWN_PUBKEY_ALGORITHM},
      {16, PUBKEY_USAGE_SIGN, ERR_UNUSABLE_PUBKEY_ALGORITHM},
      {16, PUBKEY_USAGE_ENCRYPT, 0},
      {17, PUBKEY_USAGE_ENCRYPT, ERR_UNUSABLE_PUBKEY_ALGORITHM},
      {17, PUBKEY_USAGE_SIGN, 0},
      {1, PUBKEY_USAGE_SIGN | PUBKEY_USAGE_ENCRYPT, 0},
      {2, PUBKEY_USAGE_SIGN | PUBKEY_USAGE_ENCRYPT, ERR_UNUSABLE_PUBKEY_ALGORITHM},
      {3, PUBKEY_USAGE_ENCRYPT, ERR_UNUSABLE_PUBKEY_ALGORITHM},
      {3, PUBKEY_USAGE_SIGN, 0},
      {3, 0, 0},
      {99, 0, ERR_UNKNOWN_PUBKEY_ALGORITHM},
  };
  for (const auto& r : rows)
    EXPECT_EQ(pubkey_check_algo_usage(r.algo, r.use), r.want) << r.algo << "/" << r.use;
}

// Disabling an id changes the answers of the check functions, not the dispatch. The signature is
// made before DSA is disabled and verified afterwards with the same key.
TEST_F(PubkeyTest, DisabledIdsStillDispatch) {
  mpi_array key(5);
  generate(PUBKEY_ALGO_DSA, 1024, key);
  mpi_ptr hash(mpi_from_text("0x1234567890ABCDEF"));
  mpi_array sig(2);
  ASSERT_EQ(pubkey_sign(PUBKEY_ALGO_DSA, sig.get(), hash.get(), key.get()), 0);

  pubkey_disable_algo(PUBKEY_ALGO_DSA);
  EXPECT_EQ(pubkey_check_algo(PUBKEY_ALGO_DSA), ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(pubkey_check_algo_usage(PUBKEY_ALGO_DSA, PUBKEY_USAGE_SIGN),
            ERR_UNKNOWN_PUBKEY_ALGORITHM);
  // Usage is checked before the disable list.
  EXPECT_EQ(pubkey_check_algo_usage(PUBKEY_ALGO_DSA, PUBKEY_USAGE_ENCRYPT),
            ERR_UNUSABLE_PUBKEY_ALGORITHM);
  EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_DSA, hash.get(), sig.get(), key.get()), 0);
  // The disable list works by id, so taking out DSA leaves RSA usable.
  EXPECT_EQ(pubkey_check_algo(PUBKEY_ALGO_RSA), 0);
}

// Overfilling the list ends the process with exit code 2, so the calls run in a child, and the
// parent judges its exit code and what it wrote to stderr.
TEST_F(PubkeyTest, DisableListHoldsTenIds) {
  test::child_result c = test::run_in_child([] {
    pubkey_disable_algo(17);
    // If the repeat took a second slot, 17 twice and 100 to 107 would already make ten, and 108
    // would end the child before it prints "ten held".
    pubkey_disable_algo(17);  // the same slot
    for (int algo = 100; algo < 109; algo++) pubkey_disable_algo(algo);
    // Exit code 3 sets this failure apart from the expected code 2 of the full table.
    if (pubkey_check_algo(17) != ERR_UNKNOWN_PUBKEY_ALGORITHM) std::exit(3);
    std::fprintf(stderr, "ten held\n");
    // Id 17 and the nine ids 100 to 108 fill the ten slots, so this is the eleventh id and the
    // call must not return normally.
    pubkey_disable_algo(1);
  });
  EXPECT_EQ(c.exit_code, 2);
  EXPECT_NE(c.err.find("ten held\n"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("can't disable pubkey algo 1: table full\n"), std::string::npos) << c.err;
}

TEST_F(PubkeyTest, UnknownIdsAreRefusedByEveryDispatch) {
  mpi_array key(6), out(2);
  mpi_ptr data(mpi_from_text("0x10"));
  // The pointer starts non-null on purpose: the later check for null then shows that a refused
  // decryption clears its result. The value itself stays owned by data.
  mpi* result = data.get();
  // Id 20 is refused by these four operations, though it has a name and MPI counts.
  for (int algo : {0, 20, 99}) {
    mpi** factors = nullptr;
    EXPECT_EQ(pubkey_generate(algo, 1024, key.get(), &factors), ERR_UNKNOWN_PUBKEY_ALGORITHM);
    EXPECT_EQ(pubkey_check_secret_key(algo, key.get()), ERR_UNKNOWN_PUBKEY_ALGORITHM);
    EXPECT_EQ(pubkey_sign(algo, out.get(), data.get(), key.get()), ERR_UNKNOWN_PUBKEY_ALGORITHM);
    EXPECT_EQ(pubkey_verify(algo, data.get(), out.get(), key.get()),
              ERR_UNKNOWN_PUBKEY_ALGORITHM);
  }
  // Only 99 is tried here, because encryption and decryption accept id 20 and treat it as ELG-E.
  EXPECT_EQ(pubkey_encrypt(99, out.get(), data.get(), key.get()), ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(pubkey_decrypt(99, &result, out.get(), key.get()), ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(result, nullptr);
  // This function has no error code to return, so an unknown id shows as a size of 0.
  EXPECT_EQ(pubkey_nbits(99, key.get()), 0u);
}

TEST_F(PubkeyTest, MissingOperationsAreRefused) {
  // Reaching an operation the algorithm lacks is refused with
  // ERR_UNUSABLE_PUBKEY_ALGORITHM, whatever the arguments.
  mpi_array key(6), out(2);
  mpi_ptr data(mpi_from_text("0x10"));
  mpi* result = nullptr;
  // Both ids have a nonzero signature MPI count in the table of NamesCountsAndUsage, so that count
  // alone does not tell whether an algorithm can sign.
  for (int algo : {PUBKEY_ALGO_ELG_E, PUBKEY_ALGO_RSA_E}) {
    EXPECT_EQ(pubkey_sign(algo, out.get(), data.get(), key.get()), ERR_UNUSABLE_PUBKEY_ALGORITHM);
    EXPECT_EQ(pubkey_verify(algo, data.get(), out.get(), key.get()),
              ERR_UNUSABLE_PUBKEY_ALGORITHM);
  }
  for (int algo : {PUBKEY_ALGO_DSA, PUBKEY_ALGO_RSA_S}) {
    EXPECT_EQ(pubkey_encrypt(algo, out.get(), data.get(), key.get()),
              ERR_UNUSABLE_PUBKEY_ALGORITHM);
    EXPECT_EQ(pubkey_decrypt(algo, &result, out.get(), key.get()), ERR_UNUSABLE_PUBKEY_ALGORITHM);
    // Here result was null from the start, so this shows that nothing was stored. That a stale
    // pointer is cleared is tested with id 99 above.
    EXPECT_EQ(result, nullptr);
  }
  EXPECT_EQ(out[0], nullptr);
}

// Generates one key per registered id and runs it through the operations its usage allows, then
// drops the secret parts and asks for the size again.
TEST_F(PubkeyTest, EveryRegisteredIdGeneratesAndWorks) {
  struct row {
    int algo;
    unsigned nbits;
  };
  const row rows[] = {{PUBKEY_ALGO_RSA, 512},
                      {PUBKEY_ALGO_RSA_E, 512},
                      {PUBKEY_ALGO_RSA_S, 512},
                      {PUBKEY_ALGO_ELG_E, 512},
                      {PUBKEY_ALGO_DSA, 1024}};
  for (const auto& r : rows) {
    // The secret count includes the public MPIs, which come first in the array: for DSA 5 against
    // 4, so only the last entry is secret.
    int nskey = pubkey_secret_mpi_count(r.algo), npkey = pubkey_public_mpi_count(r.algo);
    mpi_array key(static_cast<size_t>(nskey));
    generate(r.algo, r.nbits, key);
    for (int i = 0; i < nskey; i++) ASSERT_NE(key[static_cast<size_t>(i)], nullptr) << r.algo;
    EXPECT_EQ(pubkey_nbits(r.algo, key.get()), r.nbits);
    EXPECT_EQ(pubkey_check_secret_key(r.algo, key.get()), 0) << r.algo;
    // Secret parts live in the secure pool, public ones do not.
    EXPECT_FALSE(mpi_get_flags(key[0]) & MPI_FLAG_SECURE) << r.algo;
    // The last entry is a secret one for every algorithm in the table: u for RSA, x for Elgamal
    // and DSA.
    EXPECT_TRUE(mpi_get_flags(key[static_cast<size_t>(nskey - 1)]) & MPI_FLAG_SECURE) << r.algo;

    // The value is far below the 512-bit moduli used here. Decryption gives back a residue, so a
    // value as large as the modulus would not return unchanged.
    mpi_ptr value(mpi_from_text("0x0123456789ABCDEF0123456789ABCDEF"));
    // The usage check returns 0 when the use is allowed, hence the negation. Plain RSA passes both
    // checks and runs both blocks; the other ids run one.
    if (!pubkey_check_algo_usage(r.algo, PUBKEY_USAGE_SIGN)) {
      mpi_array sig(2);
      ASSERT_EQ(pubkey_sign(r.algo, sig.get(), value.get(), key.get()), 0);
      EXPECT_EQ(pubkey_verify(r.algo, value.get(), sig.get(), key.get()), 0);
      mpi_add_ui(value.get(), value.get(), 1);
      EXPECT_EQ(pubkey_verify(r.algo, value.get(), sig.get(), key.get()), ERR_BAD_SIGNATURE);
      // Undoes the change made for the bad-signature check, so that value is the original number
      // again for the rest of this pass.
      mpi_sub_ui(value.get(), value.get(), 1);
    }
    if (!pubkey_check_algo_usage(r.algo, PUBKEY_USAGE_ENCRYPT)) {
      mpi_array enc(2);
      ASSERT_EQ(pubkey_encrypt(r.algo, enc.get(), value.get(), key.get()), 0);
      mpi* plain = nullptr;
      ASSERT_EQ(pubkey_decrypt(r.algo, &plain, enc.get(), key.get()), 0);
      mpi_ptr owned(plain);
      EXPECT_EQ(mpi_to_text(plain), mpi_to_text(value));
      // The decrypted value has to come back in secure memory, even though the value that was
      // encrypted is an ordinary one.
      EXPECT_TRUE(mpi_get_flags(plain) & MPI_FLAG_SECURE);
    }
    // A public key of npkey MPIs is enough for the public operations.
    for (size_t i = static_cast<size_t>(npkey); i < key.size(); i++) key.reset(i, nullptr);
    // With the entries from npkey on now null, the size has to come from the public part alone.
    EXPECT_EQ(pubkey_nbits(r.algo, key.get()), r.nbits);
  }
}

TEST_F(PubkeyTest, OldElgamalIdEncryptsAsElgE) {
  mpi_array key(4);
  generate(PUBKEY_ALGO_ELG_E, 512, key);
  EXPECT_EQ(pubkey_nbits(PUBKEY_ALGO_ELG, key.get()), 512u);
  mpi_ptr value(mpi_from_text("0xC0FFEE"));
  mpi_array enc(2);
  // One ciphertext made under the old id is decrypted under both ids, so they have to agree on key
  // layout and arithmetic, not just each work with itself.
  ASSERT_EQ(pubkey_encrypt(PUBKEY_ALGO_ELG, enc.get(), value.get(), key.get()), 0);
  for (int algo : {PUBKEY_ALGO_ELG_E, PUBKEY_ALGO_ELG}) {
    mpi* plain = nullptr;
    ASSERT_EQ(pubkey_decrypt(algo, &plain, enc.get(), key.get()), 0);
    mpi_ptr owned(plain);
    EXPECT_EQ(mpi_to_text(plain), "0xC0FFEE");
  }
  mpi_array sig(2);
  // The old id is an alias for encryption, decryption and the key size only. Signing and the
  // secret-key check refuse it, even with a good ELG-E key.
  EXPECT_EQ(pubkey_sign(PUBKEY_ALGO_ELG, sig.get(), value.get(), key.get()),
            ERR_UNKNOWN_PUBKEY_ALGORITHM);
  EXPECT_EQ(pubkey_check_secret_key(PUBKEY_ALGO_ELG, key.get()), ERR_UNKNOWN_PUBKEY_ALGORITHM);
}

TEST_F(PubkeyTest, DebugDumpsShowNoSecrets) {
  mpi_array key(6);
  generate(PUBKEY_ALGO_RSA, 512, key);
  mpi_ptr value(mpi_from_text("0xABCDEF0123"));
  mpi_array sig(1), enc(1);
  mpi* plain = nullptr;
  crypto_debug_flag = 1;
  // Stderr is captured only after key generation, so the log holds just the output of the three
  // operations below.
  fd_capture err(2);
  ASSERT_EQ(pubkey_sign(PUBKEY_ALGO_RSA, sig.get(), value.get(), key.get()), 0);
  // The signature serves as the plaintext because it is a result modulo n, so it is below n and
  // decrypts to itself. Its digits are then legitimately in the log once, from signing, and a
  // second appearance would betray the encryption input or the decrypted value.
  ASSERT_EQ(pubkey_encrypt(PUBKEY_ALGO_RSA, enc.get(), sig[0], key.get()), 0);
  ASSERT_EQ(pubkey_decrypt(PUBKEY_ALGO_RSA, &plain, enc.get(), key.get()), 0);
  // The capture is released before the EXPECT lines below.
  std::string log = err.release();
  mpi_ptr owned(plain);
  crypto_debug_flag = 0;

  for (const char* line : {"DBG: pubkey_sign: algo=1\n", "  data:ABCDEF0123\n", "   sig:",
                           "DBG: pubkey_encrypt: algo=1\n", "  pkey:", "  encr:",
                           "DBG: pubkey_decrypt: algo=1\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The secret exponent, the primes, u and the decrypted value never appear
  // (the decrypted value is the signature, which was dumped while signing:
  // count its appearances instead).
  for (size_t i = 2; i < 6; i++) {
    // Entries 2 to 5 are d, p, q and u. The leading "0x" is cut off because the dumps print bare
    // hex digits.
    std::string hex = mpi_to_text(key[i]).substr(2);
    EXPECT_EQ(log.find(hex), std::string::npos) << "secret MPI " << i << " in the log";
  }
  std::string sig_hex = mpi_to_text(sig[0]).substr(2);
  size_t count = 0;
  for (size_t at = log.find(sig_hex); at != std::string::npos; at = log.find(sig_hex, at + 1))
    count++;
  // Only "   sig:" shows it: what is encrypted is a framed session key, of
  // which the encryption's dump shows only the length.
  EXPECT_EQ(count, 1u) << log;
  std::string length_line = "  data: [" + std::to_string((mpi_bit_length(sig[0]) + 7) / 8) +
                            " secret bytes]\n";
  EXPECT_NE(log.find(length_line), std::string::npos) << log;
  // Any value flagged secret shows only its length.
  mpi_ptr secret(mpi_alloc_secure(2));
  mpi_set_ui(secret.get(), 0x5ec2e7);
  test::fd_capture err2(2);
  crypto_debug_flag = 1;
  mpi_log_dump("x:", secret.get());
  crypto_debug_flag = 0;
  std::string out = err2.release();
  // Dumps print capital hex digits, as in "data:ABCDEF0123" above, so the search has to use
  // capitals too; the spelling 5ec2e7 would not match even if the value leaked.
  EXPECT_EQ(out.find("5EC2E7"), std::string::npos) << out;
  EXPECT_NE(out.find("x: [4 secret bytes]\n"), std::string::npos) << out;
}

// What key generation does in one run of the program: a primary key and a
// subkey, generated one after the other in the one secure pool of 32768
// bytes that start-up creates, both kept while they sign, decrypt and
// encrypt. The pool reuses freed blocks whole; the exponentiation
// workspaces live on the secure scratch stack so that they cannot leave it
// fragmented. A quarter of the pool stays free for what else the run keeps
// there (passphrases, session keys, cipher contexts).
struct keygen_run {
  const char* name;
  // In order of generation: the primary key first, then the subkey if there is one.
  std::vector<std::pair<int, unsigned>> keys;  // algorithm, bits
};

// GoogleTest finds this function by argument-dependent lookup and uses it to show the parameter.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const keygen_run& run, std::ostream* os) { *os << run.name; }

// PubkeyTest already brings in the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class KeyGenerationInOnePool : public PubkeyTest, public ::testing::WithParamInterface<keygen_run> {};

// A DSA key of 2048 bits gets a 224-bit q, as key generation makes it.
void generate_key(int algo, unsigned nbits, mpi_array& key) {
  // The registry's generate call takes no size for q, so DSA goes to dsa2_generate directly, while
  // the other algorithms use the registry.
  if (algo != PUBKEY_ALGO_DSA) return generate(algo, nbits, key);
  mpi** factors = nullptr;
  ASSERT_EQ(dsa2_generate(PUBKEY_ALGO_DSA, nbits, 224, key.get(), &factors), 0);
  free_factor_list(factors);
}

TEST_P(KeyGenerationInOnePool, KeysAreMadeAndUsedTogether) {
  // The limits checked at the end mean something only for a pool of this size, so the size is
  // checked first.
  ASSERT_EQ(secmem_get_stats().size, 32768u);
  // The keys are held until the test ends, so each later generation has to find room beside the
  // earlier keys.
  std::vector<std::unique_ptr<mpi_array>> keys;
  for (auto [algo, nbits] : GetParam().keys) {
    // Six entries suit the largest key, RSA. DSA fills five of them and ELG-E four.
    keys.push_back(std::make_unique<mpi_array>(6));
    generate_key(algo, nbits, *keys.back());
    ASSERT_EQ(pubkey_nbits(algo, keys.back()->get()), nbits);
  }
  // Later rounds run in a pool whose blocks have been taken and given back before, which would
  // bring out leaks and fragmentation that a single round could miss.
  for (int round = 0; round < 3; round++) {
    for (size_t k = 0; k < keys.size(); k++) {
      int algo = GetParam().keys[k].first;
      mpi** key = keys[k]->get();
      SCOPED_TRACE("key " + std::to_string(k) + ", round " + std::to_string(round));
      // The round number is appended as one more hex digit, so round 2 works on a value ending in
      // EF2 and no two rounds share a value.
      mpi_ptr value(mpi_from_text("0x0123456789ABCDEF0123456789ABCDEF" + std::to_string(round)));
      if (!pubkey_check_algo_usage(algo, PUBKEY_USAGE_SIGN)) {
        mpi_array sig(2);
        ASSERT_EQ(pubkey_sign(algo, sig.get(), value.get(), key), 0);
        EXPECT_EQ(pubkey_verify(algo, value.get(), sig.get(), key), 0);
      }
      if (!pubkey_check_algo_usage(algo, PUBKEY_USAGE_ENCRYPT)) {
        mpi_array enc(2);
        ASSERT_EQ(pubkey_encrypt(algo, enc.get(), value.get(), key), 0);
        mpi* plain = nullptr;
        ASSERT_EQ(pubkey_decrypt(algo, &plain, enc.get(), key), 0);
        mpi_ptr owned(plain);
        EXPECT_EQ(mpi_to_text(plain), mpi_to_text(value));
      }
    }
  }
  // The figures are read while all keys are still alive. Three quarters of 32768 is 24576 bytes,
  // the most the pool may have held at its peak.
  secmem_stats st = secmem_get_stats();
  EXPECT_LE(st.used, 32768u * 3 / 4) << "high-water mark of the pool";
  // Nothing may stay on the scratch stack once all operations have returned.
  EXPECT_EQ(st.scratch_in_use, 0u);
}

// The names become part of the test names, so they have to be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, KeyGenerationInOnePool,
    ::testing::Values(keygen_run{"Rsa2048WithRsa2048Subkey", {{PUBKEY_ALGO_RSA, 2048}, {PUBKEY_ALGO_RSA, 2048}}},
                      keygen_run{"Rsa3072WithRsa3072Subkey", {{PUBKEY_ALGO_RSA, 3072}, {PUBKEY_ALGO_RSA, 3072}}},
                      keygen_run{"Rsa4096", {{PUBKEY_ALGO_RSA, 4096}}},
                      keygen_run{"Dsa2048WithElg2048Subkey", {{PUBKEY_ALGO_DSA, 2048}, {PUBKEY_ALGO_ELG_E, 2048}}}),
    [](const ::testing::TestParamInfo<keygen_run>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovk
