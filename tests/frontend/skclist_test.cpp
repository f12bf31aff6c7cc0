// Signer selection over the peers' secret keys: names in order, the
// outcome of the last name, duplicates, unlocking, usage, the default key
// and the faked random generator.
#include "frontend/skclist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/pubkey.h"
#include "frontend/pkclist.h"
#include "crypto/random.h"
#include "runtime/errors.h"
#include "tests/frontend/recipient_fixture.h"
#include "tests/support/dearmor.h"

namespace ovk {
namespace {

// Fixture whose rings hold Alice, Carol and Bob, with a passphrase on Bob's secret key. Ring order
// matters: while no default key is set, the tests expect Alice, whose secret key comes first. The
// three user IDs start with different letters, so one letter is enough to identify a list entry.
class SignerTest : public test::recipient_test {
 protected:
  void SetUp() override {
    recipient_test::SetUp();
    // Alice's public block also holds a user ID marked as insecure.
    peer_rings(test::read_file(test::data_path("interop/js-alice.cert")) +
                   test::key_maker::uid_packet("Alice Test (insecure!)") +
                   test::read_file(test::data_path("interop/sq-carol.cert")) +
                   test::read_file(test::data_path("interop/js-bob.cert")),
               test::read_file(test::data_path("interop/js-alice.key")) + carol_secret_key() +
                   test::read_file(test::data_path("interop/js-bob-protected.key")));
  }
  void TearDown() override {
    (void)random_set_quick_mode(0);  // the previous mode is of no interest
    // opt outlives the single test, and the tests fill this field with xstrdup. Clearing the
    // pointer after the free keeps a later test from reading or freeing the old string.
    xfree(opt.def_secret_key);
    opt.def_secret_key = nullptr;
    recipient_test::TearDown();
  }
  struct outcome {
    int rc;
    std::string list, log;
  };
  // The list as the first letters of the keys' user IDs, in list order.
  outcome build(const std::vector<std::string>& names, bool none, int unlock, unsigned usage) {
    string_list_ptr list;
    // string_list_append works on a plain head pointer, so the list is built on raw and then
    // handed to its owner, which frees it on return. With no names raw stays null.
    string_list* raw = nullptr;
    for (auto& n : names) string_list_append(&raw, n.c_str());
    list.reset(raw);
    test::fd_capture err(2);
    signer_list* result = nullptr;
    outcome o;
    // A null list, as opposed to a list of names, asks for the default key.
    o.rc = build_signer_list(none ? nullptr : list.get(), &result, unlock, usage);
    // The owner takes the result before the loop, so the entries are freed on return while the
    // plain pointer is walked. A null result skips the loop and gives an empty string.
    signer_list_ptr owned(result);
    for (signer_list* s = result; s; s = s->next) {
      EXPECT_EQ(s->mark, 0);
      size_t n = 0;
      xptr<char> uid(getkey_uid_bytes_for_keyid(s->sk->primary_keyid, &n));
      o.list += uid.get()[0];
    }
    o.log = err.release();
    return o;
  }
};

TEST_F(SignerTest, NamesInOrder) {
  struct row {
    const char* what;
    std::vector<std::string> names;
    int unlock;
    unsigned usage;
    int rc;
    const char* list;
    const char* log;
  };
  const unsigned sign = PUBKEY_USAGE_SIGN;
  // The last name decides the outcome. Alice followed by nobody@nowhere fails with no list
  // although Alice exists, while the reverse order succeeds and just logs the missing name. A
  // repeated name is skipped without an error, even in last place. New entries go to the front, so
  // Alice then Carol reads CA.
  const row rows[] = {
      {"one key", {"Alice"}, 0, sign, 0, "A", ""},
      {"two signers: reverse order", {"Alice", "Carol"}, 0, sign, 0, "CA", ""},
      {"the last name is missing", {"Alice", "nobody@nowhere"}, 0, sign,
       ERR_SECRET_KEY_NOT_AVAILABLE, "", "skipped \"nobody@nowhere\": "},
      {"a missing name before a good one", {"nobody@nowhere", "Alice"}, 0, sign, 0, "A",
       "skipped \"nobody@nowhere\": "},
      {"the same name twice", {"Alice", "Carol", "Alice"}, 0, sign, 0, "CA",
       "skipped \"Alice\": duplicated"},
      {"two names of one key", {"Alice", "alice@work.example"}, 0, sign, 0, "A",
       "skipped: secret key already present"},
      {"only a missing name", {"nobody@nowhere"}, 0, sign, ERR_SECRET_KEY_NOT_AVAILABLE, "", ""},
      {"a protected key, not unlocked", {"Bob"}, 0, sign, 0, "B", ""},
      {"a protected key to unlock, no passphrase in batch mode", {"Bob"}, 1, sign,
       ERR_BAD_PASSPHRASE, "", "skipped \"Bob\": "},
      {"an unprotected key to unlock", {"Carol"}, 1, sign, 0, "C", ""},
      {"a key without a usable encryption key", {"Bob"}, 0, PUBKEY_USAGE_ENCRYPT,
       ERR_UNUSABLE_SECRET_KEY, "", "skipped \"Bob\": "},
  };
  opt.batch = 1;  // unlocking asks nothing
  for (const row& r : rows) {
    outcome o = build(r.names, false, r.unlock, r.usage);
    EXPECT_EQ(o.rc, r.rc) << r.what << "\n" << o.log;
    EXPECT_EQ(o.list, r.list) << r.what;
    // The row's text need only occur somewhere in the log. An empty text is found at position 0 of
    // any log, so those rows check nothing about the messages.
    EXPECT_NE(o.log.find(r.log), std::string::npos) << r.what << "\n" << o.log;
  }
}

TEST_F(SignerTest, DefaultKey) {
  outcome o = build({}, true, 0, PUBKEY_USAGE_SIGN);
  EXPECT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(o.list, "A");
  opt.def_secret_key = xstrdup("Carol");
  o = build({}, true, 1, PUBKEY_USAGE_SIGN);
  EXPECT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(o.list, "C");
  // The field owns its string, so the old one is freed before it is replaced; TearDown frees the
  // last.
  xfree(opt.def_secret_key);
  opt.def_secret_key = xstrdup("nobody@nowhere");
  o = build({}, true, 0, PUBKEY_USAGE_SIGN);
  EXPECT_EQ(o.rc, ERR_SECRET_KEY_NOT_AVAILABLE);
  EXPECT_NE(o.log.find("no default secret key: "), std::string::npos) << o.log;
}

TEST_F(SignerTest, FakedRandomGeneratorNeedsInsecureKeys) {
  (void)random_set_quick_mode(1);  // the previous mode is restored in TearDown
  // Carol has no user ID marked as insecure and is skipped. Alice passes through the marked user
  // ID added in SetUp, and one accepted key is enough for success.
  outcome o = build({"Carol", "Alice"}, false, 0, PUBKEY_USAGE_SIGN);
  EXPECT_EQ(o.rc, 0) << o.log;
  EXPECT_EQ(o.list, "A");
  EXPECT_NE(o.log.find("key is not flagged as insecure - can't use it with the faked RNG!"),
            std::string::npos);
  o = build({"Carol"}, false, 0, PUBKEY_USAGE_SIGN);
  // The name was found but its key refused, so the error differs from the one for a missing secret
  // key.
  EXPECT_EQ(o.rc, ERR_NO_SUCH_USER_ID);
  EXPECT_NE(o.log.find("no valid signators"), std::string::npos);
  // The default key goes through the same check as a named one.
  opt.def_secret_key = xstrdup("Carol");
  o = build({}, true, 0, PUBKEY_USAGE_SIGN);
  EXPECT_EQ(o.rc, ERR_NO_SUCH_USER_ID);
  EXPECT_NE(o.log.find("no valid signators"), std::string::npos);
}

// The default recipient's name: the option's text, or with
// default-recipient-self the default secret key's fingerprint.
TEST_F(SignerTest, DefaultRecipientName) {
  EXPECT_EQ(default_recipient_name(), nullptr);
  opt.def_recipient_self = 1;
  xptr<char> name(default_recipient_name());
  ASSERT_TRUE(name);
  // 0x plus the 40 hex digits of a 20-byte fingerprint.
  EXPECT_EQ(strlen(name.get()), 42u);
  EXPECT_EQ(std::string(name.get(), 2), "0x");
  public_key pk{};
  // The name must also work as a lookup key, so it is resolved back to the user ID it came from.
  ASSERT_EQ(getkey_find_pubkey_by_name(&pk, name.get(), nullptr, nullptr, 0), 0);
  size_t n = 0;
  xptr<char> uid(getkey_uid_bytes_for_keyid(pk.primary_keyid, &n));
  EXPECT_EQ(std::string(uid.get()), "Alice <alice@example.org>");
  release_public_key_fields(&pk);
  opt.def_secret_key = xstrdup("nobody@nowhere");
  {
    test::fd_capture err(2);
    EXPECT_EQ(default_recipient_name(), nullptr);
  }
  // def_recipient_self is still 1 and its key cannot be found, so this shows that the option's
  // text comes first. The result is a separate string with its own owner, and the option's string
  // is freed below.
  opt.def_recipient = xstrdup("Someone");
  name.reset(default_recipient_name());
  EXPECT_STREQ(name.get(), "Someone");
  xfree(opt.def_recipient);
  opt.def_recipient = nullptr;
}

}  // namespace
}  // namespace ovk
