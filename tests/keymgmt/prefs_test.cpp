// Preference strings: the lists and flags each sets, the messages of the
// invalid ones (which change nothing), the built-in default list, the
// personal lists of the options and the record of the defaults.
#include "keymgmt/prefs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/extension.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "tests/support/capture.h"
#include "tests/support/packet_fixture.h"

namespace ovk {
namespace {

using ids = std::vector<int>;

// Copies the first n entries into a vector, so that lists are compared with their length and order
// and printed when they differ.
ids list_of(const uint8_t* v, int n) { return ids(v, v + n); }

// The default preferences are one record shared by the whole program. It is reset on both sides of
// a test, so neither an earlier test nor this one leaves settings behind.
class PrefsTest : public test::packet_layer_test {
 protected:
  void SetUp() override {
    packet_layer_test::SetUp();
    prefs_test_reset();
  }
  void TearDown() override {
    xfree(opt.personal_cipher_prefs);
    xfree(opt.personal_digest_prefs);
    xfree(opt.personal_compress_prefs);
    prefs_test_reset();
    packet_layer_test::TearDown();
  }
};

// Algorithm numbers in order of preference, as "S", "H" and "Z" items name them. For example 9 is
// aes256, the digest 2 is sha1 and the compression 2 is zlib.
const ids BUILTIN_SYM = {9, 8, 7, 3, 2};
const ids BUILTIN_HASH = {8, 2, 9, 10, 11};
const ids BUILTIN_ZIP = {2, 1};

TEST_F(PrefsTest, StringsSetTheListsOrFailWithTheirMessage) {
  // A nonzero `rc` only marks a string that must fail. Such a row is checked for its message, and
  // its list and flag fields are not used.
  struct row {
    const char* text;
    int rc;
    ids sym, hash, zip;
    int mdc, ks_modify;
    const char* message;  // a line of the log, or "" for none
  } rows[] = {
      {nullptr, 0, BUILTIN_SYM, BUILTIN_HASH, BUILTIN_ZIP, 1, 0, ""},
      {"default", 0, BUILTIN_SYM, BUILTIN_HASH, BUILTIN_ZIP, 1, 0, ""},
      {"DeFault", 0, BUILTIN_SYM, BUILTIN_HASH, BUILTIN_ZIP, 1, 0, ""},
      {"S9 S8 S7 S3 S2 H8 H2 H9 H10 H11 Z2 Z1", 0, BUILTIN_SYM, BUILTIN_HASH, BUILTIN_ZIP, 1, 0,
       ""},
      {"none", 0, {}, {}, {}, 1, 0, ""},
      {"", 0, {}, {}, {}, 1, 0, ""},
      {"aes256,sha1 zlib", 0, {9}, {2}, {2}, 1, 0, ""},
      {"twofish cast5 h3 md5 z0 no-mdc ks-modify", 0, {10, 3}, {3, 1}, {0}, 0, 1, ""},
      {"none zip", 0, {}, {}, {0, 1}, 1, 0, ""},
      {"no-ks-modify mdc s7", 0, {7}, {}, {}, 1, 0, ""},
      {"S7 AES", 1, {}, {}, {}, 0, 0, "preference `AES' duplicated"},
      {"aes, sha1", 1, {}, {}, {}, 0, 0, "invalid item `' in preference string"},
      {"S7 bogus H2", 1, {}, {}, {}, 0, 0, "invalid item `bogus' in preference string"},
      {"S1", 1, {}, {}, {}, 0, 0, "invalid item `S1' in preference string"},
      {"idea", 1, {}, {}, {}, 0, 0, "faq.html#idea"},
      {"H99", 1, {}, {}, {}, 0, 0, "invalid item `H99' in preference string"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text ? r.text : "(null)");
    prefs_test_reset();
    // A valid earlier setting, which a failing string leaves in force.
    ASSERT_EQ(parse_preference_list("S7 H2 Z1 no-mdc", PREFS_DEFAULT), 0);
    // The setting just made has one item of each kind and the flag off. It differs from the
    // built-in list, so falling back to the defaults cannot pass for leaving it unchanged.
    test::fd_capture err(2);
    int rc = parse_preference_list(r.text, PREFS_DEFAULT);
    std::string log = err.release();
    const keygen_prefs* p = keygen_default_prefs();
    // A string is taken as a whole or not at all. "S7 bogus H2" has a good item before the bad
    // one, and still the lists stay at 7, 2 and 1.
    if (r.rc) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(list_of(p->sym, p->nsym), ids{7});
      EXPECT_EQ(list_of(p->hash, p->nhash), ids{2});
      EXPECT_EQ(list_of(p->zip, p->nzip), ids{1});
      EXPECT_EQ(p->mdc, 0);
      EXPECT_NE(log.find(r.message), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(rc, 0);
    // An accepted string prints nothing, even if it leaves a list empty.
    EXPECT_EQ(log, "");
    EXPECT_EQ(list_of(p->sym, p->nsym), r.sym);
    EXPECT_EQ(list_of(p->hash, p->nhash), r.hash);
    // "none" empties the lists only when it is the whole string. In "none zip" it is the
    // compression item 0, which gives the list 0, 1.
    EXPECT_EQ(list_of(p->zip, p->nzip), r.zip);
    // The flags start afresh with each string: the setting above turned mdc off, and a string that
    // does not mention it turns it on again.
    EXPECT_EQ(p->mdc, r.mdc);
    EXPECT_EQ(p->ks_modify, r.ks_modify);
  }
}

TEST_F(PrefsTest, DefaultListFollowsTheOptionAndIsSetOnFirstUse) {
  // Nothing set yet: the built-in list.
  const keygen_prefs* p = keygen_default_prefs();
  // The pointer leads to the shared record and not to a copy, so the checks further down see the
  // later parses through the same `p`.
  EXPECT_EQ(list_of(p->sym, p->nsym), BUILTIN_SYM);
  EXPECT_EQ(list_of(p->hash, p->nhash), BUILTIN_HASH);
  EXPECT_EQ(list_of(p->zip, p->nzip), BUILTIN_ZIP);
  EXPECT_EQ(p->mdc, 1);
  EXPECT_EQ(p->ks_modify, 0);

  char list[] = "S3 H2";
  opt.def_preference_list = list;
  // "default" and a null string both take the option's list when there is one; without it they
  // mean the built-in list.
  ASSERT_EQ(parse_preference_list("default", PREFS_DEFAULT), 0);
  EXPECT_EQ(list_of(p->sym, p->nsym), ids{3});
  ASSERT_EQ(parse_preference_list(nullptr, PREFS_DEFAULT), 0);
  EXPECT_EQ(list_of(p->hash, p->nhash), ids{2});
  // The option points at a local array and must not outlive it.
  opt.def_preference_list = nullptr;
}

TEST_F(PrefsTest, DefaultListTakesIdeaAfterTripleDesWhenLoaded) {
  // Starts without any cipher module, so that IDEA can only come from the one registered next.
  cipher_test_reset();
  extension_test_reset();
  register_extension_module("ovk", OVK_TEST_PLUGIN_DIR "/idea");
  {
    test::fd_capture err(2);
    // This check is what brings the registered cipher into use; the default list parsed after it
    // takes IDEA in.
    ASSERT_EQ(cipher_check_algo(CIPHER_ALGO_IDEA), 0) << err.release();
  }
  ASSERT_EQ(parse_preference_list("default", PREFS_DEFAULT), 0);
  const keygen_prefs* p = keygen_default_prefs();
  // IDEA has the number 1 and comes last, after 2. The parentheses keep the macro from splitting
  // the braced list at its commas.
  EXPECT_EQ(list_of(p->sym, p->nsym), (ids{9, 8, 7, 3, 2, 1}));
  EXPECT_EQ(list_of(p->hash, p->nhash), BUILTIN_HASH);
  // "S1" and "idea" are two spellings of one cipher, and duplicates are found by number, not by
  // text.
  ASSERT_EQ(parse_preference_list("S1 idea", PREFS_DEFAULT), -1);  // one cipher twice
  // Takes the module out again, since the table of strings above expects "S1" and "idea" to be
  // refused.
  cipher_test_reset();
  extension_test_reset();
}

TEST_F(PrefsTest, ThirtyItemsAtMost) {
  uint8_t buf[MAX_PREFS];
  int n = 0;
  // Each value is new to the list, so no item is refused as a duplicate, and `n` grows with each
  // one until the buffer is full.
  for (int i = 1; i <= MAX_PREFS; i++) ASSERT_EQ(set_one_pref(i, PREFS_PERSONAL_DIGEST, "x", buf, &n), 0);
  test::fd_capture err(2);
  // The value 31 is not in the list yet, so only the full buffer can refuse it. The three calls
  // share that buffer; the kind decides the wording of the message.
  EXPECT_EQ(set_one_pref(31, PREFS_PERSONAL_DIGEST, "x", buf, &n), -1);
  EXPECT_EQ(set_one_pref(31, PREFS_PERSONAL_COMPRESS, "x", buf, &n), -1);
  EXPECT_EQ(set_one_pref(31, PREFS_PERSONAL_CIPHER, "x", buf, &n), -1);
  std::string log = err.release();
  EXPECT_NE(log.find("too many digest preferences"), std::string::npos);
  EXPECT_NE(log.find("too many compression preferences"), std::string::npos);
  EXPECT_NE(log.find("too many cipher preferences"), std::string::npos);
  // A refused item leaves the count alone.
  EXPECT_EQ(n, MAX_PREFS);
}

TEST_F(PrefsTest, PersonalListsTakeTheirKindOnly) {
  ASSERT_EQ(parse_preference_list("S9 H8 Z1 S7 H2", PREFS_PERSONAL_DIGEST), 0);
  ASSERT_NE(opt.personal_digest_prefs, nullptr);
  // Items of the other kinds are valid but passed over: of the five only H8 and H2 remain, in
  // their order, and an entry of type PREFTYPE_NONE ends the list.
  const pref_item* d = opt.personal_digest_prefs;
  EXPECT_EQ(d[0].type, PREFTYPE_HASH);
  EXPECT_EQ(d[0].value, 8);
  EXPECT_EQ(d[1].value, 2);
  EXPECT_EQ(d[2].type, PREFTYPE_NONE);
  ASSERT_EQ(parse_preference_list("S9 S7", PREFS_PERSONAL_CIPHER), 0);
  EXPECT_EQ(opt.personal_cipher_prefs[1].type, PREFTYPE_SYM);
  EXPECT_EQ(opt.personal_cipher_prefs[1].value, 7);
  // No item of the kind: no list; the defaults are not touched.
  ASSERT_EQ(parse_preference_list("S9", PREFS_PERSONAL_COMPRESS), 0);
  EXPECT_EQ(opt.personal_compress_prefs, nullptr);
  ASSERT_EQ(parse_preference_list("H2", PREFS_PERSONAL_DIGEST), 0);
  // A new string replaces the personal list and does not add to it: 2 is now first, where 8 was.
  EXPECT_EQ(opt.personal_digest_prefs[0].value, 2);
  EXPECT_EQ(list_of(keygen_default_prefs()->sym, keygen_default_prefs()->nsym), BUILTIN_SYM);
}

TEST_F(PrefsTest, CurrentPrefsAsAUserIdRecord) {
  ASSERT_EQ(parse_preference_list("S8 H10 Z2 ks-modify", PREFS_DEFAULT), 0);
  // Makes a user ID record with one reference, which the caller gives back with release_user_id.
  user_id* uid = keygen_current_prefs();
  const pref_item* p = uid->preferences;
  EXPECT_EQ(uid->ref, 1);
  // The three lists are joined into one, ciphers first, then digests, then compression, with an
  // end entry behind them.
  EXPECT_EQ(p[0].type, PREFTYPE_SYM);
  EXPECT_EQ(p[0].value, 8);
  EXPECT_EQ(p[1].type, PREFTYPE_HASH);
  EXPECT_EQ(p[1].value, 10);
  EXPECT_EQ(p[2].type, PREFTYPE_ZIP);
  EXPECT_EQ(p[2].value, 2);
  EXPECT_EQ(p[3].type, PREFTYPE_NONE);
  // The string names only ks-modify; the MDC flag is there because it is on unless "no-mdc" is
  // given.
  EXPECT_EQ(uid->uid_flags, UID_FLAG_MDC | UID_FLAG_KS_MODIFY);
  release_user_id(uid);
}

}  // namespace
}  // namespace ovk
