// Secret-key protection and public-key session-key decryption: unlocking
// the peers' protected keys, protecting and unlocking again in each form,
// wrong passphrases and their retries, damaged protected parts, the frame
// checks of a decrypted session key, the override session key, and the
// peers' messages decrypted with keys from the secret key ring.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/mpi/mpiutil.h"
#include "crypto/pubkey.h"
#include "frontend/misc.h"
#include "frontend/pubkey-enc.h"
#include "frontend/seckey-cert.h"
#include "frontend/status.h"
#include "openpgp/free-packet.h"
#include "openpgp/keydb.h"
#include "openpgp/tdbio.h"
#include "openpgp/trustdb.h"
#include "openpgp/keyid.h"
#include "tests/frontend/mainproc_harness.h"
#include "runtime/ttyio.h"
#include "tests/support/dearmor.h"
#include "tests/support/pty.h"

namespace ovk {
namespace {

using test::has;

// Loads stored keys and messages and drives them through unlocking, protecting, session-key checks
// and whole-message decryption. This loader strips the armor when a file starts with it and yields
// the first block, or an empty string if there is none. Most key tests take a private copy from
// subkey_of, set a passphrase and make the call inside captured(), which leaves its output in log
// and status; the checks on those must therefore follow the call they belong to. Message tests
// first build both key rings with rings() and then run decrypted().
std::string fixture(const std::string& name) {
  std::string data = test::read_file(test::data_path(name));
  if (data.rfind("-----BEGIN", 0) != 0) return data;
  std::vector<std::string> blocks;
  std::string why;
  EXPECT_TRUE(test::dearmor_blocks(data, &blocks, &why)) << why;
  return blocks.empty() ? std::string() : blocks[0];
}

// The key database, the trust database and opt are global to the process, so the set-up and
// tear-down here bring them back to a known state around each test.
class SeckeyTest : public test::message_test {
 protected:
  void SetUp() override {
    message_test::SetUp();
    keydb_test_reset();
    // A signed message asks the trust database about its signer.
    opt.homedir = xstrdup(dir.path().c_str());
    (void)trustdb_set_open_params(1, nullptr);  // always 0
  }
  void TearDown() override {
    keydb_test_reset();
    trustdb_test_reset();
    tdbio_test_reset();
    // The home directory is a heap copy made in SetUp. It is cleared after being freed, so that
    // nothing later follows the old pointer.
    xfree(opt.homedir);
    opt.homedir = nullptr;
    message_test::TearDown();
  }

  // The pubring and secring of the home: every certificate, and the keys
  // named.
  void rings(const std::vector<std::string>& keys) {
    std::string pub, sec;
    // All six certificates go in whichever secret keys are asked for. fixture() has already
    // removed any armor, so the binary blocks can simply be joined into one ring.
    for (const char* c : {"interop/js-alice.cert", "interop/sq-carol.cert", "interop/js-bob.cert",
                          "interop/sq-dave.cert", "seckey/js-erin.cert", "seckey/sq-frank.cert"})
      pub += fixture(c);
    for (const auto& k : keys) sec += fixture(k);
    write(dir.file("pubring.ovk"), pub);
    write(dir.file("secring.ovk"), sec);
    // Drops the rings of an earlier call; a test that calls this in a loop would otherwise
    // register them again on top of the old ones.
    keydb_test_reset();
    ASSERT_EQ(keydb_register_resource(dir.file("pubring.ovk").c_str(), KEYDB_ADD_PRIMARY, 0), 0);
    ASSERT_EQ(keydb_register_resource(dir.file("secring.ovk").c_str(), KEYDB_ADD_PRIMARY, 1), 0);
  }
  static void write(const std::string& path, const std::string& data) {
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_TRUE(fp);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), fp), data.size());
    fclose(fp);
  }

  // A copy of the encryption subkey (else the primary key) of a key file.
  secret_key_ptr subkey_of(const std::string& name) {
    kbnode_ptr kb(test::parse_keyblock(fixture(name)));
    EXPECT_TRUE(kb);
    // The primary key is taken only while nothing has been chosen, and each secret subkey replaces
    // the choice, so the last subkey wins.
    key_node* chosen = nullptr;
    for (key_node* n = kb.get(); n; n = n->next)
      if (n->pkt->pkttype == PKT_SECRET_SUBKEY || (!chosen && n->pkt->pkttype == PKT_SECRET_KEY))
        chosen = n;
    // The node belongs to kb, which is released on return, hence the copy. The result is null when
    // the block holds no secret key.
    return secret_key_ptr(chosen ? copy_secret_key(nullptr, chosen->pkt->pkt.secret_key) : nullptr);
  }

  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
    return n;
  }

  // Runs message processing over a fixture message with the output going to
  // a file; what was written, or "<none>".
  std::string decrypted(const std::string& message, test::processed* p) {
    std::string outfile = dir.file("out");
    unlink(outfile.c_str());
    plaintext_test_reset();
    reset_literal_count();
    // opt only borrows the buffer of the local string, so the pointer must be cleared again before
    // this function returns.
    opt.outfile = outfile.data();
    *p = run(fixture(message));
    opt.outfile = nullptr;
    return access(outfile.c_str(), F_OK) ? "<none>" : test::read_file(outfile);
  }
};

// ---- unlocking and protecting ----

TEST_F(SeckeyTest, PeersProtectedKeysUnlock) {
  struct row {
    const char* key;
    const char* pass;
  };
  for (const row& r : {row{"interop/js-bob-protected.key", "bob-pass"},
                       row{"interop/sq-dave-protected.key", "dave-pass"},
                       row{"seckey/js-erin-protected.key", "erin-pass"},
                       row{"seckey/sq-frank-protected.key", "frank-pass"}}) {
    SCOPED_TRACE(r.key);
    secret_key_ptr sk = subkey_of(r.key);
    ASSERT_TRUE(sk);
    EXPECT_GT(secret_key_protection(sk.get()), 0);
    // Taken before the wrong passphrase is tried, as the reference for showing that a failed
    // unlock leaves the key unchanged.
    secret_key_ptr before(copy_secret_key(nullptr, sk.get()));

    store_static_passphrase("wrong");
    int rc = 0;
    // Three tries are allowed, but a stored passphrase cannot change between them, so exactly one
    // failure is reported and no "Invalid passphrase" line is logged.
    captured([&] { rc = unlock_secret_key(sk.get(), 3); });
    EXPECT_EQ(rc, ERR_BAD_PASSPHRASE);
    EXPECT_EQ(count(status, "BAD_PASSPHRASE "), 1) << "a run passphrase: one attempt\n" << status;
    EXPECT_FALSE(has(log, "Invalid passphrase"));
    EXPECT_EQ(compare_secret_keys(sk.get(), before.get()), 0) << "the key is as it was";
    EXPECT_TRUE(sk->is_protected);

    store_static_passphrase(r.pass);
    captured([&] { rc = unlock_secret_key(sk.get(), 0); });
    ASSERT_EQ(rc, 0) << log;
    EXPECT_TRUE(has(status, "GOOD_PASSPHRASE"));
    EXPECT_FALSE(sk->is_protected);
    EXPECT_EQ(secret_key_protection(sk.get()), 0);
    EXPECT_EQ(pubkey_check_secret_key(sk->pubkey_algo, sk->skey), 0);
    // The secret numbers occupy the slots from the public count up to the secret count. For RSA, n
    // and e come first and d, p, q and u follow. Each of the secret ones must be in secure memory
    // once decrypted.
    int first = pubkey_public_mpi_count(sk->pubkey_algo);
    for (int i = first; i < pubkey_secret_mpi_count(sk->pubkey_algo); i++)
      EXPECT_TRUE(mpi_get_flags(sk->skey[i]) & MPI_FLAG_SECURE) << "slot " << i;
    EXPECT_FALSE(has(log, r.pass));
  }
}

TEST_F(SeckeyTest, ProtectThenUnlockInEachForm) {
  struct row {
    const char* what;
    int version;
    int simple;
    int cipher;
  };
  const row rows[] = {
      {"v4, SHA-1 check, AES-128", 4, 0, CIPHER_ALGO_AES},
      {"v4, 16-bit sum, CAST5", 4, 1, CIPHER_ALGO_CAST5},
      {"v3, AES-256", 3, 0, CIPHER_ALGO_AES256},
      {"v3, 3DES", 3, 0, CIPHER_ALGO_3DES},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    secret_key_ptr plain = subkey_of("interop/js-alice.key");
    ASSERT_TRUE(plain);
    // Unlocking an unprotected key only verifies its stored checksum. This makes sure the
    // reference values compared at the end are good before anything is encrypted.
    ASSERT_EQ(unlock_secret_key(plain.get(), 0), 0) << "an unprotected key with a good checksum";
    secret_key_ptr sk(copy_secret_key(nullptr, plain.get()));
    // The version is set before protecting because it decides the layout of the encrypted parts,
    // which is checked further down.
    sk->version = static_cast<uint8_t>(r.version);
    sk->protect.algo = static_cast<uint8_t>(r.cipher);
    sk->protect.s2k.mode = S2K_MODE_ITERATED;
    sk->protect.s2k.hash_algo = DIGEST_ALGO_SHA1;
    std::memcpy(sk->protect.s2k.salt, test::test_salt, 8);
    // Mode, digest, salt and count stored in the key must equal those passed to passphrase_dek
    // below. Unlocking derives its key from the stored ones, and any difference would look like a
    // wrong passphrase.
    sk->protect.s2k.count = 0x60;
    dek_ptr dek = test::passphrase_dek(r.cipher, "new-pass", S2K_MODE_ITERATED, DIGEST_ALGO_SHA1,
                                       test::test_salt, 0x60);
    opt.simple_sk_checksum = r.simple;
    int rc = 0;
    captured([&] { rc = protect_secret_key(sk.get(), dek.get()); });
    ASSERT_EQ(rc, 0);
    // The notice must appear for the row with the 16-bit sum and must be absent from the others.
    EXPECT_EQ(has(log, "generating the deprecated 16-bit checksum"), r.simple == 1);
    EXPECT_EQ(secret_key_protection(sk.get()), r.cipher);
    int first = pubkey_public_mpi_count(sk->pubkey_algo);
    int end = pubkey_secret_mpi_count(sk->pubkey_algo);
    // Version 4 packs all secret numbers into one encrypted block in the first secret slot and
    // leaves the rest null. Version 3 encrypts each number separately, so every slot stays filled.
    if (r.version == 4) {
      EXPECT_EQ(sk->protect.sha1_check, r.simple ? 0 : 1);
      ASSERT_TRUE(mpi_get_flags(sk->skey[first]) & MPI_FLAG_OPAQUE);
      for (int i = first + 1; i < end; i++) EXPECT_EQ(sk->skey[i], nullptr);
    } else {
      for (int i = first; i < end; i++) EXPECT_TRUE(mpi_get_flags(sk->skey[i]) & MPI_FLAG_OPAQUE);
    }
    // A second call must succeed without encrypting again; otherwise the single unlock below could
    // not restore the numbers.
    EXPECT_EQ(protect_secret_key(sk.get(), dek.get()), 0) << "already protected: nothing done";

    store_static_passphrase("new-pass");
    captured([&] { rc = unlock_secret_key(sk.get(), 0); });
    ASSERT_EQ(rc, 0) << log;
    // Closes the round trip: each secret number must equal the one in the untouched copy.
    for (int i = first; i < end; i++) EXPECT_EQ(mpi_cmp(sk->skey[i], plain->skey[i]), 0) << i;
  }
}

// A version 4 key with the 16-bit sum whose last two stored bytes, before
// decryption, are the sum of the decrypted data is accepted.
TEST_F(SeckeyTest, SumOverTheStillEncryptedBytesIsAccepted) {
  secret_key_ptr sk = subkey_of("interop/js-alice.key");
  sk->protect.algo = CIPHER_ALGO_AES;
  // The simple mode uses neither salt nor count, so only the passphrase and the digest shape the
  // key.
  sk->protect.s2k.mode = S2K_MODE_SIMPLE;
  sk->protect.s2k.hash_algo = DIGEST_ALGO_SHA1;
  dek_ptr dek = test::passphrase_dek(CIPHER_ALGO_AES, "p", S2K_MODE_SIMPLE, DIGEST_ALGO_SHA1,
                                     test::test_salt, 0);
  // Selects the 16-bit sum, which puts two checksum bytes at the end of the protected data.
  opt.simple_sk_checksum = 1;
  {
    test::fd_capture quiet(2);
    ASSERT_EQ(protect_secret_key(sk.get(), dek.get()), 0);
  }
  int first = pubkey_public_mpi_count(sk->pubkey_algo);
  unsigned n = 0;
  // The returned pointer leads to the key's own buffer, so the two writes below alter the key in
  // place.
  auto* data = static_cast<unsigned char*>(mpi_get_opaque(sk->skey[first], &n));
  // Guards the writes at n - 2 and n - 1, and makes sure some data remains in front of the sum.
  ASSERT_GT(n, 2u);
  // CFB: the last two plain bytes change, their key stream does not.
  data[n - 2] = static_cast<unsigned char>(sk->checksum >> 8);
  // The sum is stored high byte first: 0x1234 would put 0x12 at n - 2 and 0x34 here.
  data[n - 1] = static_cast<unsigned char>(sk->checksum);
  store_static_passphrase("p");
  int rc = 0;
  captured([&] { rc = unlock_secret_key(sk.get(), 0); });
  EXPECT_EQ(rc, 0) << log;
}

TEST_F(SeckeyTest, WrongPassphrasesAskAgainThroughTheCommandDescriptor) {
  secret_key_ptr sk = subkey_of("interop/js-bob-protected.key");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string answers = "one\ntwo\nthree\nbob-pass\n";
  // All four answers fit in the pipe's buffer, so they can be written before anyone reads. Closing
  // the write end then makes the input end after the fourth.
  ASSERT_EQ(::write(fds[1], answers.data(), answers.size()), ssize_t(answers.size()));
  close(fds[1]);
  opt.command_fd = fds[0];
  // Questions are asked only outside batch mode.
  opt.batch = 0;
  test::pty term;  // the console, where the question's header goes
  // Sends console output to the pseudo-terminal instead of the terminal the tests were started
  // from.
  tty_test_reset(term.slave_name().c_str());
  int rc = 0;
  // A count of 0 gives the usual three attempts. They use up "one", "two" and "three", so three
  // failures are reported, but the request to try again appears only twice, since nothing follows
  // the last failure. "bob-pass" stays in the pipe for the next call.
  captured([&] { rc = unlock_secret_key(sk.get(), 0); });
  EXPECT_EQ(rc, ERR_BAD_PASSPHRASE);
  EXPECT_EQ(count(status, "BAD_PASSPHRASE "), 3) << status;
  EXPECT_EQ(count(log, "Invalid passphrase; please try again ..."), 2) << log;
  EXPECT_FALSE(has(status, "GOOD_PASSPHRASE"));
  // The fourth answer fits, asked once with the explanatory header left out.
  captured([&] { rc = unlock_secret_key(sk.get(), -1); });
  EXPECT_EQ(rc, 0) << log;
  EXPECT_TRUE(has(status, "GOOD_PASSPHRASE"));
  (void)term.drain();  // what the console showed is not checked here
  // Detaches the console code from the pseudo-terminal while term still exists; it is destroyed at
  // the end of the test.
  tty_test_reset();
  close(fds[0]);
}

TEST_F(SeckeyTest, KeysThatNeedNoQuestionOrCannotBeUnlocked) {
  secret_key_ptr sk = subkey_of("interop/js-alice.key");
  int rc = 0;

  // Each case works on its own copy of the same unprotected key, so a change made for one cannot
  // affect the next.
  secret_key_ptr card(copy_secret_key(nullptr, sk.get()));
  card->is_protected = 1;
  card->protect.s2k.mode = S2K_MODE_DIVERT_TO_CARD;
  // Negative values mark protection that is not a cipher: -2 for a key on a card, -3 for a stub
  // without secret parts. Callers that test for a value above 0 must allow for them.
  EXPECT_EQ(secret_key_protection(card.get()), -2);
  captured([&] { rc = unlock_secret_key(card.get(), 0); });
  // A card key counts as unlocked, because its secret is not in this key to be decrypted.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(status, "") << "a card key: no question, no status";

  secret_key_ptr stub(copy_secret_key(nullptr, sk.get()));
  stub->is_protected = 1;
  stub->protect.s2k.mode = S2K_MODE_DUMMY;
  EXPECT_EQ(secret_key_protection(stub.get()), -3);
  captured([&] { rc = unlock_secret_key(stub.get(), 3); });
  EXPECT_EQ(rc, ERR_GENERAL);
  // Three tries were allowed, yet the message appears once: a passphrase cannot bring back missing
  // parts, so there is no retry and no question.
  EXPECT_EQ(count(log, "secret key parts are not available"), 1) << log;
  EXPECT_FALSE(has(status, "NEED_PASSPHRASE"));

  secret_key_ptr bad_sum(copy_secret_key(nullptr, sk.get()));
  // The key is unprotected, so this one-off sum is the only thing wrong with it, and the error is
  // a checksum error instead of a bad passphrase.
  bad_sum->checksum++;
  EXPECT_EQ(unlock_secret_key(bad_sum.get(), 0), ERR_CHECKSUM);

  secret_key_ptr idea(copy_secret_key(nullptr, sk.get()));
  idea->is_protected = 1;
  // The digest set below is a supported one, so the cipher is the only reason to refuse the key.
  // The case after this one turns that round, with a good cipher and digest 99.
  idea->protect.algo = CIPHER_ALGO_IDEA;
  idea->protect.s2k.hash_algo = DIGEST_ALGO_SHA1;
  captured([&] { rc = unlock_secret_key(idea.get(), 3); });
  EXPECT_EQ(rc, ERR_UNKNOWN_CIPHER_ALGORITHM);
  EXPECT_TRUE(has(log, "protection algorithm 1 (IDEA) is not supported")) << log;
  EXPECT_TRUE(has(status, "RSA_OR_IDEA"));

  secret_key_ptr digest(copy_secret_key(nullptr, sk.get()));
  digest->is_protected = 1;
  digest->protect.algo = CIPHER_ALGO_AES;
  digest->protect.s2k.hash_algo = 99;
  captured([&] { rc = unlock_secret_key(digest.get(), 3); });
  EXPECT_EQ(rc, ERR_UNKNOWN_DIGEST_ALGORITHM);
  EXPECT_TRUE(has(log, "protection digest 99 is not supported")) << log;
}

// Damaged protected parts of a stored key are errors, never aborts; the
// key stays as it was.
TEST_F(SeckeyTest, DamagedProtectedPartsAreErrors) {
  // This is the correct passphrase for the key, so every failure below comes from the damage.
  store_static_passphrase("bob-pass");
  struct row {
    const char* what;
    // Receives the key and the index of its first secret slot. A plain function pointer is enough
    // because none of the lambdas captures anything.
    void (*damage)(secret_key* sk, int first);
    int rc;
    const char* log;
  };
  // The results fall into two groups. Data that is merely too short for its checksum is reported
  // as a bad passphrase; a structure that makes no sense is an invalid packet. The version 3 row
  // changes no data at all: it relabels the key, so the version 4 block is read under rules that
  // expect a bit count in front of each number.
  const row rows[] = {
      {"v4 opaque data cut to 10 bytes",
       [](secret_key* sk, int first) {
         unsigned n = 0;
         void* d = mpi_get_opaque(sk->skey[first], &n);
         // Ten bytes cannot hold even the 20-byte SHA-1 value that ends the decrypted data. A
         // separate buffer is needed because d points into the value being replaced.
         void* copy = xmalloc(10);
         std::memcpy(copy, d, 10);
         sk->skey[first] = mpi_set_opaque(sk->skey[first], copy, 10);
       },
       ERR_BAD_PASSPHRASE, "not enough bytes for SHA-1 checksum"},
      {"v4 16-bit form cut to 1 byte",
       [](secret_key* sk, int first) {
         // Switches the key to the 16-bit form, whose sum alone takes two bytes, so one byte is
         // too few.
         sk->protect.sha1_check = 0;
         void* copy = xmalloc(1);
         std::memset(copy, 0, 1);
         sk->skey[first] = mpi_set_opaque(sk->skey[first], copy, 1);
       },
       ERR_BAD_PASSPHRASE, "not enough bytes for checksum"},
      {"v4 plain MPI where the opaque one belongs",
       [](secret_key* sk, int first) {
         mpi_free(sk->skey[first]);
         // An ordinary number, not opaque data, so there is no encrypted block to work on.
         sk->skey[first] = mpi_alloc_set_ui(5);
       },
       ERR_INVALID_PACKET, "damaged"},
      {"v3 opaque MPI shorter than its bit count says",
       [](secret_key* sk, int) { sk->version = 3; },
       ERR_INVALID_PACKET, "damaged"},
      {"protected with cipher 0",
       [](secret_key* sk, int) { sk->protect.algo = 0; },
       ERR_INVALID_PACKET, "damaged"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    secret_key_ptr sk = subkey_of("interop/js-bob-protected.key");
    int first = pubkey_public_mpi_count(sk->pubkey_algo);
    r.damage(sk.get(), first);
    // Copied after the damage, so the comparison at the end asks whether unlocking changed the
    // damaged key, not whether it repaired it.
    secret_key_ptr before(copy_secret_key(nullptr, sk.get()));
    int rc = 0;
    captured([&] { rc = unlock_secret_key(sk.get(), 0); });
    EXPECT_EQ(rc, r.rc) << log;
    EXPECT_TRUE(has(log, r.log)) << log;
    EXPECT_EQ(compare_secret_keys(sk.get(), before.get()), 0);
  }
}

// ---- the session key ----

TEST_F(SeckeyTest, OverrideSessionKey) {
  // Two hex digits make a byte: 64 digits give 32 bytes, which is accepted, while 66 give 33,
  // which is refused.
  std::string k64(64, 'a'), k66(66, 'b');
  struct row {
    std::string text;
    int rc;
    int algo;
    int keylen;
  };
  // The text is a cipher number, a colon and hex digits in either case. An odd number of digits, a
  // character that is not hex, a missing colon and a cipher number below 1 are all errors. An
  // empty key after the colon is accepted with length 0, so this parser does not match the length
  // to the cipher.
  const row rows[] = {
      {"9:" + k64, 0, 9, 32},
      {"9:" + k66, ERR_BAD_KEY, 0, 0},
      {"7:0102030", ERR_BAD_KEY, 0, 0},
      {"7:01020g", ERR_BAD_KEY, 0, 0},
      {"7:", 0, 7, 0},
      {"0:00", ERR_BAD_KEY, 0, 0},
      {"-3:00", ERR_BAD_KEY, 0, 0},
      {"7", ERR_BAD_KEY, 0, 0},
      {"x:00", ERR_BAD_KEY, 0, 0},
      {"3:0A0b", 0, 3, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    dek_ptr dek(dek_alloc());
    EXPECT_EQ(parse_override_session_key(dek.get(), r.text.c_str()), r.rc);
    // Cipher and length are compared only on success; the zeros in the failing rows are not looked
    // at.
    if (!r.rc) {
      EXPECT_EQ(dek->algo, r.algo);
      EXPECT_EQ(dek->keylen, r.keylen);
    }
  }
  dek_ptr dek(dek_alloc());
  // A null text is an ordinary error, not a crash.
  EXPECT_EQ(parse_override_session_key(dek.get(), nullptr), ERR_BAD_KEY);
  ASSERT_EQ(parse_override_session_key(dek.get(), "3:0A0b"), 0);
  // Digits pair from the left and case does not matter: "0A0b" becomes the bytes 0A and 0B.
  EXPECT_EQ(dek->key[0], 0x0A);
  EXPECT_EQ(dek->key[1], 0x0B);
}

// A frame: 02, the padding, 00, the algorithm, the key, the 16-bit sum.
std::string frame(int algo, const std::string& key, int sum_delta = 0, size_t padding = 12) {
  // The sum covers the key bytes alone. Sixteen bytes of 0x11 add up to 272, or 0x0110, stored as
  // 01 10; a sum_delta of 1 makes that 01 11.
  unsigned sum = 0;
  for (unsigned char c : key) sum += c;
  sum = (sum + unsigned(sum_delta)) & 0xffff;
  // The padding byte must not be zero, since the first zero marks where the padding ends.
  return std::string(1, '\x02') + std::string(padding, '\x5a') + std::string(1, '\0') +
         std::string(1, char(algo)) + key + test::be16_bytes(sum);
}

TEST_F(SeckeyTest, FrameChecks) {
  std::string key16(16, '\x11');
  std::string good = frame(CIPHER_ALGO_AES, key16);
  // The separator is the only zero in the good frame, so replacing zeros changes just that byte
  // and leaves nothing to end the padding.
  std::string no_zero = good;
  for (char& c : no_zero)
    if (!c) c = '\x01';
  struct row {
    const char* what;
    std::string frame;
    int rc;
    const char* log;  // "" none
  };
  // Each bad row breaks one thing. The 15-byte key carries a correct sum for its 15 bytes, so only
  // its length is wrong. The two rows of type 1 differ in the last byte: a final 02 is recognised
  // as the old encoding, any other ending is a plain wrong key. The row with three bytes after the
  // zero gives its length explicitly, because the literal contains zero bytes.
  const row rows[] = {
      {"good", good, 0, ""},
      {"checksum off by one", frame(CIPHER_ALGO_AES, key16, 1), ERR_WRONG_SECRET_KEY, ""},
      {"no zero byte ends the padding", no_zero, ERR_WRONG_SECRET_KEY, ""},
      {"padding runs to the end", std::string(1, '\x02') + std::string(40, '\x5a'),
       ERR_WRONG_SECRET_KEY, ""},
      {"six bytes", good.substr(0, 6), ERR_WRONG_SECRET_KEY, ""},
      {"old encoding", "\x01" + good.substr(1, good.size() - 2) + "\x02",
       ERR_UNKNOWN_CIPHER_ALGORITHM, "old encoding of the DEK is not supported"},
      {"type 1 otherwise", "\x01" + good.substr(1), ERR_WRONG_SECRET_KEY, ""},
      {"type 3", "\x03" + good.substr(1), ERR_WRONG_SECRET_KEY, ""},
      {"key too short for its cipher", frame(CIPHER_ALGO_AES, key16.substr(1)), ERR_WRONG_SECRET_KEY,
       ""},
      {"three bytes after the zero", std::string("\x02\x5a\x5a\x5a\x00\x07\x00\x00", 8),
       ERR_WRONG_SECRET_KEY, ""},
      {"unknown cipher", frame(99, key16), ERR_UNKNOWN_CIPHER_ALGORITHM,
       "cipher algorithm 99 is unknown or disabled"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    dek_ptr dek(dek_alloc());
    int rc = 0;
    captured([&] {
      rc = check_session_key_frame(reinterpret_cast<const unsigned char*>(r.frame.data()),
                                   r.frame.size(), dek.get());
    });
    EXPECT_EQ(rc, r.rc);
    // Rows with an empty text demand an empty log, so a frame from the wrong key must fail
    // silently.
    if (*r.log)
      EXPECT_TRUE(has(log, r.log)) << log;
    else
      EXPECT_EQ(log, "");
    if (!rc) {
      EXPECT_EQ(dek->algo, CIPHER_ALGO_AES);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(dek->key), size_t(dek->keylen)), key16);
    } else {
      // A refused frame must leave the cipher number at 0, so the key structure does not look
      // usable after an error.
      EXPECT_EQ(dek->algo, 0);
    }
  }
}

TEST_F(SeckeyTest, CipherDebugShowsLengthsOnly) {
  // Turns on the debug output that could print key material.
  opt.debug = DBG_CIPHER_VALUE;
  rings({"interop/js-alice.key"});
  test::processed r;
  EXPECT_TRUE(decrypted("interop/js-enc-alice.pgp", &r) ==
              test::read_file(test::data_path("interop/plain.txt")))
      << r.log;
  EXPECT_TRUE(has(r.log, "DEK frame:")) << r.log;
  EXPECT_TRUE(has(r.log, "DEK is:")) << r.log;
  // A frame starts with 02, so that text after the label would be the beginning of a dump of its
  // contents. The labels themselves must be there, which shows that the debug output was really
  // on.
  EXPECT_FALSE(has(r.log, "DEK frame: 02")) << r.log;
}

// ---- messages through message processing ----

TEST_F(SeckeyTest, PeersMessagesDecrypt) {
  std::string plain = test::read_file(test::data_path("interop/plain.txt"));
  struct row {
    const char* message;
    const char* pass;
    std::string want;
  };
  const row rows[] = {
      {"interop/js-enc-alice.pgp", nullptr, plain},
      {"interop/sq-enc-alice-zlib.pgp", nullptr, plain},
      {"interop/js-enc-sign-carol.asc", nullptr, plain},
      {"interop/sq-enc-sign-dave.pgp", "dave-pass", test::read_file(test::data_path("interop/large.bin"))},
      {"seckey/js-enc-erin.pgp", "erin-pass", plain},
      {"seckey/sq-enc-frank.pgp", "frank-pass", plain},
      {"seckey/sq-enc-alice-hidden.pgp", nullptr, plain},
      {"seckey/js-enc-erin-hidden.pgp", "erin-pass", plain},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    // Forgets the passphrase of the previous row; rows without one must succeed on unprotected
    // keys alone.
    passphrase_test_reset();
    if (r.pass) store_static_passphrase(r.pass);
    // The ring is the same for every row, so the right key must be picked from several, and the
    // hidden-recipient rows must find it by trying.
    rings({"interop/js-alice.key", "interop/sq-carol.key", "interop/sq-dave-protected.key",
           "seckey/js-erin-protected.key", "seckey/sq-frank-protected.key"});
    test::processed p;
    // Compared inside EXPECT_TRUE so that a mismatch prints the log and not the contents, which
    // for large.bin would bury it.
    EXPECT_TRUE(decrypted(r.message, &p) == r.want) << p.log;
    EXPECT_TRUE(has(p.status, "DECRYPTION_OKAY")) << p.status;
  }
}

// A hidden recipient tries every secret key of its algorithm, offering the
// passphrase typed for one key to the next, and ends with "secret key not
// available" when none fits.
TEST_F(SeckeyTest, HiddenRecipientTriesEveryKey) {
  // The message is encrypted to Alice, whose secret key is left out here, so every attempt must
  // fail.
  rings({"interop/sq-dave-protected.key", "seckey/sq-frank-protected.key", "interop/sq-carol.key"});
  packet pkt{};
  {
    // The input is needed for one packet only, the encrypted session key that opens the message,
    // and is closed at the end of this block.
    iobuf_ptr in(test::memory_input(fixture("seckey/sq-enc-alice-hidden.pgp")));
    ASSERT_EQ(parse_packet(in.get(), &pkt, PARSE_ALL, nullptr, nullptr, nullptr, 0, "t", __FILE__,
                           __LINE__),
              0);
  }
  ASSERT_EQ(pkt.pkttype, PKT_PUBKEY_ENC);
  dek_ptr dek(dek_alloc());
  int rc = 0;
  captured([&] { rc = obtain_session_key(pkt.pkt.pubkey_enc, dek.get()); });
  EXPECT_EQ(rc, ERR_SECRET_KEY_NOT_AVAILABLE);
  // Dave's and Frank's primary keys and subkeys, and Carol's: all RSA.
  EXPECT_GE(count(log, "anonymous recipient; trying secret key"), 5) << log;
  EXPECT_FALSE(has(log, "okay, we are the anonymous recipient"));
  // pkt itself is on the stack; this releases the contents that parsing allocated.
  free_packet(&pkt);
}

}  // namespace
}  // namespace ovk
