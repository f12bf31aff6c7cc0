// Key generation from parameter lists: the size rules of the key maker,
// the digests of a new key's signatures in every compliance mode, the
// values a checked list holds (the passphrase only in the secure pool and
// wiped), and failed ring writes that leave the key pair or nothing.
#include "keymgmt/keygen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "crypto/md.h"
#include "crypto/pubkey.h"
#include "frontend/passphrase.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/prefs.h"
#include "openpgp/free-packet.h"
#include "platform/replace_file.h"
#include "runtime/secmem.h"
#include "tests/keymgmt/import_fixture.h"

namespace ovk {
namespace {

using test::read_file;
using test::shape;

class KeygenTest : public test::import_home {
 protected:
  void SetUp() override {
    import_home::SetUp();
    prefs_test_reset();
    passphrase_test_reset();
  }
  void TearDown() override {
    opt.compliance = COMPLIANCE_DEFAULT;
    opt.expert = 0;
    platform_test_replace_reset();
    import_home::TearDown();
  }

  // Runs `fn` with the status lines going to a file; the log and the
  // status lines, prefixes cut.
  template <typename F>
  test::import_run with_status(F fn) {
    int fd = open(home.file("status").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    set_status_fd(fd);
    test::fd_capture err(2);
    test::import_run r;
    r.rc = fn();
    set_status_fd(-1);
    r.log = cut(err.release(), "?: ");
    r.status = cut(read_file(home.file("status")), "[ORVIK:] ");
    return r;
  }

  // Runs the parameter file `text`; its log and KEY_ status lines.
  test::import_run generate(const std::string& text) {
    std::string in = home.file("params");
    std::ofstream(in, std::ios::binary) << text;
    test::import_run r = with_status([&] {
      keygen_read_param_file(in.c_str());
      return 0;
    });
    // The generation's own lines; progress and passphrase lines are the
    // generators' and the signer's.
    std::string all = r.status;
    r.status.clear();
    for (size_t at = 0, end; at < all.size(); at = end + 1) {
      end = all.find('\n', at);
      if (!all.compare(at, 4, "KEY_")) r.status += all.substr(at, end + 1 - at);
    }
    return r;
  }

  // The digests of the signatures in the public ring, in order.
  std::vector<int> ring_digests() {
    std::vector<int> out;
    kbnode_ptr kb(test::parse_keyblock(ring_bytes()));
    for (key_node* n = kb.get(); n; n = n->next)
      if (n->pkt->pkttype == PKT_SIGNATURE) out.push_back(n->pkt->pkt.signature->digest_algo);
    return out;
  }
};

TEST_F(KeygenTest, KeySizesAreAdjustedPerAlgorithm) {
  struct row {
    int algo;
    unsigned asked;
    int expert;
    unsigned made;
    unsigned qbits;
    const char* log;
  };
  const char* warn = "WARNING: some OpenPGP programs can't handle a DSA key with this digest size\n";
  std::string dsa_rounded_2048 = std::string("keysize rounded up to 2048 bits\n") + warn;
  std::string dsa_cut_3072 = std::string("keysize invalid; using 3072 bits\n") + warn;
  const row rows[] = {
      {PUBKEY_ALGO_RSA, 2050, 0, 2080, 0, "keysize rounded up to 2080 bits\n"},
      {PUBKEY_ALGO_RSA, 0, 0, 1024, 0, "keysize invalid; using 1024 bits\n"},
      {PUBKEY_ALGO_RSA, 1023, 1, 1024, 0, "keysize invalid; using 1024 bits\n"},
      {PUBKEY_ALGO_RSA, 3072, 0, 3072, 0, ""},
      {PUBKEY_ALGO_RSA, 16384, 0, 16384, 0, ""},
      // No RSA or Elgamal key beyond 16384 bits.
      {PUBKEY_ALGO_RSA, 16385, 0, 16384, 0, "keysize invalid; using 16384 bits\n"},
      {PUBKEY_ALGO_RSA, 4294967295u, 0, 16384, 0, "keysize invalid; using 16384 bits\n"},
      {PUBKEY_ALGO_ELG_E, 511, 0, 1024, 0, "keysize invalid; using 1024 bits\n"},
      {PUBKEY_ALGO_ELG_E, 512, 0, 512, 0, ""},
      {PUBKEY_ALGO_ELG_E, 1048576, 0, 16384, 0, "keysize invalid; using 16384 bits\n"},
      {PUBKEY_ALGO_DSA, 1536, 0, 2048, 256, dsa_rounded_2048.c_str()},
      {PUBKEY_ALGO_DSA, 1536, 1, 1536, 224, warn},
      {PUBKEY_ALGO_DSA, 1024, 0, 1024, 160, ""},
      {PUBKEY_ALGO_DSA, 1000, 0, 1024, 160, "keysize rounded up to 1024 bits\n"},
      {PUBKEY_ALGO_DSA, 511, 0, 1024, 160, "keysize invalid; using 1024 bits\n"},
      {PUBKEY_ALGO_DSA, 4096, 0, 3072, 256, dsa_cut_3072.c_str()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.algo << " " << r.asked << " expert " << r.expert);
    opt.expert = r.expert;
    unsigned q = 99;
    test::fd_capture err(2);
    EXPECT_EQ(keygen_adjust_size(r.algo, r.asked, &q), r.made);
    EXPECT_EQ(cut(err.release(), "?: "), r.log);
    EXPECT_EQ(q, r.qbits);
  }
}

// Every signature of a new key: SHA-256 for RSA, DSA by the size of q,
// SHA-1 where the compliance mode speaks to old programs.
TEST_F(KeygenTest, SignaturesOfANewKeyFollowTheDigestRule) {
  struct row {
    int compliance;
    const char* key;
    int expert;
    int digest;
  };
  const char* rsa = "Key-Type: RSA\nKey-Length: 1024\nSubkey-Type: RSA\nSubkey-Length: 1024\n"
                    "Subkey-Usage: sign\n";
  const row rows[] = {
      {COMPLIANCE_DEFAULT, rsa, 0, DIGEST_ALGO_SHA256},
      {COMPLIANCE_OPENPGP, rsa, 0, DIGEST_ALGO_SHA256},
      {COMPLIANCE_PGP8, rsa, 0, DIGEST_ALGO_SHA256},
      {COMPLIANCE_RFC1991, rsa, 0, DIGEST_ALGO_SHA1},
      {COMPLIANCE_PGP2, rsa, 0, DIGEST_ALGO_SHA1},
      {COMPLIANCE_PGP6, rsa, 0, DIGEST_ALGO_SHA1},
      {COMPLIANCE_PGP7, rsa, 0, DIGEST_ALGO_SHA1},
      {COMPLIANCE_DEFAULT, "Key-Type: DSA\nKey-Length: 1024\n", 0, DIGEST_ALGO_SHA1},
      {COMPLIANCE_DEFAULT, "Key-Type: DSA\nKey-Length: 1536\n", 1, DIGEST_ALGO_SHA224},
      {COMPLIANCE_DEFAULT, "Key-Type: DSA\nKey-Length: 2048\n", 0, DIGEST_ALGO_SHA256},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.key << "compliance " << r.compliance);
    ASSERT_NO_FATAL_FAILURE(register_rings());
    std::ofstream(pubring(), std::ios::trunc).close();
    opt.compliance = r.compliance;
    opt.expert = r.expert;
    auto run = generate(std::string(r.key) + "Name-Real: Digest\n" +
                        "Revoker: 1:" + std::string(40, 'C') + "\n");
    ASSERT_NE(run.status.find("KEY_CREATED"), std::string::npos) << run.log;
    std::vector<int> digests = ring_digests();
    bool sub = std::string(r.key).find("Subkey") != std::string::npos;
    // Direct-key, user-ID and binding signatures (the binding's back
    // signature is embedded).
    EXPECT_EQ(shape(ring_bytes()), sub ? "PSUSKS" : "PSUS");
    EXPECT_EQ(digests, std::vector<int>(sub ? 3 : 2, r.digest));
  }
}

TEST_F(KeygenTest, CheckedListHoldsItsValuesAndNoPassphrase) {
  keygen_param* list = nullptr;
  const char* fpr = "0123456789abcdefABCDEF0123456789ABCDEF01";
  keygen_param_add(&list, PARA_KEY_TYPE, "rsa", 1);
  keygen_param_add(&list, PARA_KEY_USAGE, "sign,, auth", 2);
  keygen_param_add(&list, PARA_SUBKEY_TYPE, "16", 3);
  keygen_param_add(&list, PARA_NAME_EMAIL, "who@example.org", 4);
  keygen_param_add(&list, PARA_NAME_COMMENT, "", 5);
  keygen_param_add(&list, PARA_REVOKER, (std::string("17:") + fpr + " Sensitive").c_str(), 6);
  keygen_param_add(&list, PARA_CREATION_DATE, "seconds=1600000000", 7);
  keygen_param_add(&list, PARA_EXPIRE_DATE, "seconds=100", 8);
  keygen_param_add(&list, PARA_KEYSERVER, "hkp://keys.example.org", 9);
  keygen_param_add(&list, PARA_PASSPHRASE, "s3cret words", 10);
  keygen_param_ptr owner(list);
  keygen_param* pass = keygen_param_find(list, PARA_PASSPHRASE);
  EXPECT_TRUE(secmem_contains(pass));
  EXPECT_FALSE(secmem_contains(keygen_param_find(list, PARA_KEY_TYPE)));

  keygen_output out{};
  out.dryrun = 1;
  char* keyserver_before = opt.def_keyserver_url;
  test::fd_capture err(2);
  ASSERT_EQ(keygen_check_param_block(list, "f", &out, 0), 0);
  EXPECT_EQ(cut(err.release(), "?: "), "dry-run mode - key generation skipped\n");
  EXPECT_EQ(opt.def_keyserver_url, keyserver_before) << "the block's keyserver is its own";

  EXPECT_EQ(param_get_algo(list, PARA_KEY_TYPE), PUBKEY_ALGO_RSA);
  EXPECT_EQ(param_get_u32(list, PARA_KEY_USAGE), unsigned(PUBKEY_USAGE_SIGN | PUBKEY_USAGE_AUTH));
  EXPECT_EQ(param_get_u32(list, PARA_SUBKEY_USAGE), unsigned(PUBKEY_USAGE_ENCRYPT));
  EXPECT_STREQ(keygen_param_value(list, PARA_USER_ID), "<who@example.org>");
  EXPECT_EQ(param_get_u32(list, PARA_CREATION_TIME), 1600000000u);
  EXPECT_EQ(param_get_u32(list, PARA_KEY_EXPIRE), 100u);
  EXPECT_EQ(param_get_u32(list, PARA_SUBKEY_EXPIRE), 100u);
  const revocation_key& rk = keygen_param_find(list, PARA_REVOKER)->u.revkey;
  EXPECT_EQ(rk.rclass, 0xC0);
  EXPECT_EQ(rk.algo, 17);
  EXPECT_EQ(rk.fpr[0], 0x01);
  EXPECT_EQ(rk.fpr[19], 0x01);
  EXPECT_EQ(rk.fpr[5], 0xAB);

  // The passphrase went into the DEK; its text is wiped and no slot keeps it.
  EXPECT_EQ(std::string(pass->value), "");
  DEK* dek = keygen_param_find(list, PARA_PASSPHRASE_DEK)->u.dek;
  ASSERT_TRUE(dek);
  EXPECT_TRUE(secmem_contains(dek));
  EXPECT_EQ(dek->algo, opt.s2k_cipher_algo);
  s2k_params* s2k = keygen_param_find(list, PARA_PASSPHRASE_S2K)->u.s2k;
  EXPECT_EQ(s2k->mode, S2K_MODE_ITERATED);
  EXPECT_EQ(s2k->hash_algo, DIGEST_ALGO_SHA1);
  EXPECT_EQ(take_last_passphrase(), nullptr);
}

// A ring write that fails at any step, of either ring, leaves both rings
// as they were and reports the key as not created.
TEST_F(KeygenTest, FailedRingWritesLeaveTheKeyPairOrNothing) {
  const std::string params = "Key-Type: RSA\nKey-Length: 1024\nName-Real: Faulty\n";
  ASSERT_NE(generate(params).status.find("KEY_CREATED P"), std::string::npos);
  bool secret_failed = false;
  for (int step = REPLACE_CREATE; step <= REPLACE_BACKUP; step++) {
    // The public ring's replacement comes first, then the secret one's;
    // a step may run more than once per replacement.
    for (int nth = 1; nth <= 6; nth++) {
      SCOPED_TRACE(testing::Message() << "step " << step << " of write " << nth);
      std::string pub = ring_bytes(), sec = ring_bytes(true);
      platform_test_fail_replace(static_cast<replace_step>(step), nth, EIO);
      auto r = generate(params);
      platform_test_fail_replace(static_cast<replace_step>(step), 0, 0);
      bool created = r.status.find("KEY_CREATED P") != std::string::npos;
      if (created) {
        EXPECT_EQ(shape(ring_bytes()), shape(pub) + "PUS");
        EXPECT_EQ(shape(ring_bytes(true)), shape(sec) + "pUS");
      } else {
        EXPECT_EQ(ring_bytes(), pub) << r.log;
        EXPECT_EQ(ring_bytes(true), sec) << r.log;
        EXPECT_EQ(r.status, "KEY_NOT_CREATED \n");
        bool pub_failed = r.log.find("error writing public keyring") != std::string::npos;
        bool sec_failed = r.log.find("error writing secret keyring") != std::string::npos;
        EXPECT_NE(pub_failed, sec_failed) << r.log;
        secret_failed |= sec_failed;
        EXPECT_NE(r.log.find("key generation failed: "), std::string::npos) << r.log;
      }
    }
  }
  EXPECT_TRUE(secret_failed) << "no run failed after the public block was stored";
}

// Outside batch mode the terminal gets the entropy hint, the listing of
// the new key and, for a key that cannot encrypt, the note about a subkey;
// a failure is told there too.
TEST_F(KeygenTest, InteractiveRunsTellTheTerminal) {
  struct row {
    const char* params;
    bool note;
  };
  const row rows[] = {
      {"Key-Type: RSA\nKey-Length: 1024\nKey-Usage: sign\nName-Real: Sign Only\n", true},
      {"Key-Type: DSA\nKey-Length: 1024\nName-Real: Dsa Only\n", true},
      {"Key-Type: RSA\nKey-Length: 1024\nName-Real: Default Usage\n", false},
      {"Key-Type: RSA\nKey-Length: 1024\nKey-Usage: sign\nSubkey-Type: RSA\n"
       "Subkey-Length: 1024\nName-Real: With Subkey\n", false},
  };
  opt.batch = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.params);
    std::ofstream(home.file("tty"), std::ios::trunc).close();
    test::fd_capture out(1);
    auto run = generate(r.params);
    std::string listing = out.release();
    ASSERT_NE(run.status.find("KEY_CREATED"), std::string::npos) << run.log;
    std::string tty = read_file(home.file("tty"));
    EXPECT_NE(tty.find("We need to generate a lot of random bytes."), std::string::npos) << tty;
    EXPECT_NE(tty.find("public and secret key created and signed.\n\n"), std::string::npos) << tty;
    EXPECT_NE(listing.find("      Key fingerprint = "), std::string::npos) << listing;
    EXPECT_EQ(tty.find("Note that this key cannot be used for encryption.") != std::string::npos,
              r.note)
        << tty;
  }
  // A failure: the secret ring cannot be replaced.
  std::ofstream(home.file("tty"), std::ios::trunc).close();
  platform_test_fail_replace(REPLACE_RENAME, 2, EIO);
  auto run = generate("Key-Type: RSA\nKey-Length: 1024\nName-Real: Fails\n");
  EXPECT_EQ(run.status, "KEY_NOT_CREATED \n");
  std::string tty = read_file(home.file("tty"));
  EXPECT_NE(tty.find("Key generation failed: "), std::string::npos) << tty;
  EXPECT_EQ(run.log.find("key generation failed"), std::string::npos) << run.log;
  opt.batch = 1;
}

TEST_F(KeygenTest, NoCardMeansNoKey) {
  keygen_param* list = nullptr;
  keygen_param_add(&list, PARA_KEY_TYPE, "1", 0);
  keygen_param_add(&list, PARA_USER_ID, "Card Holder", 0);
  keygen_param_ptr owner(list);
  keygen_output out{};
  std::string before = ring_bytes();
  auto r = with_status([&] { return keygen_check_param_block(list, "[internal]", &out, 1); });
  EXPECT_EQ(r.rc, 0);
  // No card reader: the card's failure ends the generation.
  EXPECT_NE(r.log.find("key generation failed: "), std::string::npos) << r.log;
  EXPECT_EQ(r.status, "CARDCTRL 5\nKEY_NOT_CREATED \n");  // no reader
  EXPECT_EQ(ring_bytes(), before);
}

TEST_F(KeygenTest, CreatedStatusLine) {
  auto r = with_status([] {
    emit_key_created_status(0, nullptr, nullptr);
    emit_key_created_status(0, nullptr, "a b\nc");
    return 0;
  });
  EXPECT_EQ(r.status, "KEY_NOT_CREATED \nKEY_NOT_CREATED  a_b_c\n");
}

}  // namespace
}  // namespace ovk
