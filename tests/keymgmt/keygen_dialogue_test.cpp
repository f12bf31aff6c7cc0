// The key generation questions: expiry texts as a table (units, dates,
// "seconds=", the end of the 32-bit time), the validity question of keys
// and signatures through the command descriptor and on a terminal with its
// confirmation, and the key editor's new user ID and new subkey on real key
// blocks.
#include "keymgmt/keygen-dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "crypto/pubkey.h"
#include "crypto/random.h"
#include "frontend/passphrase.h"
#include "frontend/services.h"
#include "frontend/status.h"
#include "keymgmt/keygen.h"
#include "keymgmt/prefs.h"
#include "openpgp/free-packet.h"
#include "runtime/datetime.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/ttyio.h"
#include "tests/support/capture.h"
#include "tests/support/openpgp_packets.h"
#include "tests/support/prompt_fixtures.h"

namespace ovk {
namespace {

constexpr uint32_t NOW = 1600000000;  // 2020-09-13
constexpr uint32_t DAY = 86400;

TEST(ExpireStringToSeconds, Table) {
  const uint32_t bad = EXPIRE_INVALID;
  struct row {
    uint32_t ref;
    const char* text;
    uint32_t seconds;
  };
  const row rows[] = {
      {NOW, nullptr, 0},
      {NOW, "", 0},
      {NOW, "0", 0},
      {NOW, "1", DAY},
      {NOW, "007", 7 * DAY},
      {NOW, "10d", 10 * DAY},
      {NOW, "2w", 2 * 604800},
      {NOW, "2W", 2 * 604800},
      {NOW, "3m", 3 * 2592000},
      {NOW, "1y", 31536000},
      {NOW, "1Y", 31536000},
      {NOW, "seconds=3600", 3600},
      {NOW, "seconds=0", 0},
      // Malformed: unknown or doubled unit, no digits, signs and blanks.
      {NOW, "1x", bad},
      {NOW, "1yy", bad},
      {NOW, "y", bad},
      {NOW, "-1", bad},
      {NOW, "+1", bad},
      {NOW, " 1", bad},
      {NOW, "1 ", bad},
      {NOW, "1.5", bad},
      {NOW, "seconds=abc", bad},
      {NOW, "seconds=", bad},
      {NOW, "seconds=12x", bad},
      {NOW, "seconds=-5", bad},
      {NOW, "2020-01-01", bad},  // not later than the reference
      {NOW, "2020-13-01", bad},
      // The end must fit the 32-bit time: 49711 days is no 17 hours.
      {NOW, "49711", bad},
      {NOW, "49711d", bad},
      {0, "49710", 49710u * DAY},
      {NOW, "49710", bad},
      {0, "136y", 136u * 31536000},
      {0, "137y", bad},
      {0, "7101w", 7101u * 604800},
      {0, "7102w", bad},
      {0, "seconds=4294967294", 4294967294u},
      {1, "seconds=4294967294", 4294967294u},
      {2, "seconds=4294967294", bad},
      {NOW, "seconds=99999999999999999999999", bad},
      {NOW, "99999999999999999999999y", bad},
      {0xFFFFFFFEu, "seconds=1", 1},
      {0xFFFFFFFEu, "1", bad},
  };
  for (const row& r : rows)
    EXPECT_EQ(expire_string_to_seconds(r.ref, r.text), r.seconds)
        << (r.text ? r.text : "(null)") << " at " << r.ref;

  // Dates count from the reference to local midnight of the day.
  uint32_t date = parse_date_string("2030-06-15");
  ASSERT_NE(date, 0u);
  EXPECT_EQ(expire_string_to_seconds(NOW, "2030-06-15"), date - NOW);
  EXPECT_EQ(expire_string_to_seconds(date, "2030-06-15"), bad);
  EXPECT_EQ(expire_string_to_seconds(date - 1, "2030-06-15"), 1u);
  // After 2038 and before 2106: a real date, not a wrapped one.
  uint32_t late = parse_date_string("2100-01-01");
  ASSERT_NE(late, 0u);
  EXPECT_EQ(expire_string_to_seconds(NOW, "2100-01-01"), late - NOW);
}

// Answers from the command descriptor with the console off, as in the
// runs that drive the program.
class DescriptorTest : public test::command_fd_test {
 protected:
  void SetUp() override {
    command_fd_test::SetUp();
    tty_set_no_terminal(1);
    passphrase_test_reset();
  }
  void TearDown() override {
    passphrase_test_reset();
    tty_test_reset();
    command_fd_test::TearDown();
  }
  // The questions asked since the last call, "KIND keyword;" each.
  std::string asked() {
    std::string out, all = status();
    size_t at = 0;
    while ((at = all.find("[ORVIK:] GET_", at)) != std::string::npos) {
      size_t end = all.find('\n', at);
      out += all.substr(at + 9, end - at - 9) + ";";
      at = end;
    }
    return out;
  }
};

TEST_F(DescriptorTest, ValidityQuestionOfKeysAndSignatures) {
  struct row {
    const char* what;
    int object;
    const char* def;
    const char* answers;
    uint32_t interval;
    int asked;  // times the question was asked
  };
  const row rows[] = {
      {"empty is no expiry", 0, nullptr, "\n", 0, 1},
      {"two weeks", 0, nullptr, "2w\n", 2 * 604800, 1},
      {"trimmed", 0, nullptr, "  1y \t\n", 31536000, 1},
      {"garbage asks again", 0, nullptr, "soon\n1x\n3\n", 3 * DAY, 3},
      {"wrapping end asks again", 0, nullptr, "49711\n0\n", 0, 2},
      {"past date asks again", 0, nullptr, "2001-01-01\nseconds=60\n", 60, 2},
      {"signature default", 1, "3d", "\n", 3 * DAY, 1},
      {"signature answer", 1, "3d", "0\n", 0, 1},
      {"signature garbage", 1, "3d", "x\n\n", 3 * DAY, 2},
  };
  for (const row& r : rows) {
    answer(r.answers);
    EXPECT_EQ(ask_expire_interval(NOW, r.object, r.def), r.interval) << r.what;
    std::string expect;
    for (int i = 0; i < r.asked; i++)
      expect += r.object ? "GET_LINE siggen.valid;" : "GET_LINE keygen.valid;";
    // No confirmation is asked of a driver.
    EXPECT_EQ(asked(), expect) << r.what;
  }
}

TEST_F(DescriptorTest, ValidityQuestionRefusesAMisuse) {
  EXPECT_DEATH(ask_expire_interval(NOW, 0, "0"), "");
  EXPECT_DEATH(ask_expire_interval(NOW, 1, nullptr), "");
  EXPECT_DEATH(ask_expire_interval(NOW, 2, "0"), "");
}

TEST_F(DescriptorTest, NewUserIdRecord) {
  answer("Alice Example\nalice@example.org\nat work\n");
  user_id* uid = keygen_new_user_id();
  ASSERT_NE(uid, nullptr);
  EXPECT_EQ(uid->ref, 1);
  EXPECT_STREQ(uid->name, "Alice Example (at work) <alice@example.org>");
  EXPECT_EQ(uid->len, static_cast<int>(std::strlen(uid->name)));
  EXPECT_EQ(uid->attribute_data, nullptr);
  release_user_id(uid);
  EXPECT_EQ(asked(), "GET_LINE keygen.name;GET_LINE keygen.email;GET_LINE keygen.comment;");

  // An address in the name with none given: a driver cannot confirm it.
  answer("alice@example.org\n\n\n");
  EXPECT_EQ(keygen_new_user_id(), nullptr);

  // Keys from the quick (insecure) random pool say so in their user ID.
  int quick = random_set_quick_mode(1);
  answer("Alice Example\n\n\n");
  uid = keygen_new_user_id();
  random_set_quick_mode(quick);
  ASSERT_NE(uid, nullptr);
  EXPECT_STREQ(uid->name, "Alice Example (INSECURE!)");
  release_user_id(uid);
}

TEST_F(DescriptorTest, CardKeysAreRefusedInBatchModeBeforeAnyQuestion) {
  test::fd_capture err(2);
  opt.batch = 1;
  keygen_run(nullptr, "D2760001240102000005000012340000", nullptr);
  opt.batch = 0;
  std::string log = err.release();
  EXPECT_NE(log.find("can't do this in batch mode"), std::string::npos) << log;
  EXPECT_EQ(asked(), "");
}

// The console: texts shown and the confirmation of the validity.
class ConsoleTest : public test::console_test {};

TEST_F(ConsoleTest, ValidityIsConfirmed) {
  auto asking = std::async(std::launch::async, [] { return ask_expire_interval(NOW, 0, nullptr); });
  std::string shown = term.read_until("Key is valid for? (0) ");
  EXPECT_NE(shown.find("<n>w = key expires in n weeks"), std::string::npos) << shown;
  term.type("bogus\n");
  shown = term.read_until("Key is valid for? (0) ");
  EXPECT_NE(shown.find("invalid value"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("<n>w"), std::string::npos) << "the help is not repeated: " << shown;
  term.type("2w\n");
  shown = term.read_until("Is this correct? (y/N) ");
  EXPECT_NE(shown.find("Key expires at "), std::string::npos) << shown;
  term.type("n\n");  // back to the question
  shown = term.read_until("Key is valid for? (0) ");
  term.type("0\n");
  shown = term.read_until("Is this correct? (y/N) ");
  EXPECT_NE(shown.find("Key does not expire at all"), std::string::npos) << shown;
  term.type("y\n");
  ASSERT_EQ(asking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(asking.get(), 0u);

  // Signatures, and an end between 2038 and 2106 with its note.
  uint32_t late = parse_date_string("2100-01-01");
  asking = std::async(std::launch::async, [] { return ask_expire_interval(NOW, 1, "5"); });
  shown = term.read_until("Signature is valid for? (5) ");
  EXPECT_NE(shown.find("0 = signature does not expire"), std::string::npos) << shown;
  term.type("2100-01-01\n");
  shown = term.read_until("Is this correct? (y/N) ");
  EXPECT_NE(shown.find("Signature expires at "), std::string::npos) << shown;
  EXPECT_NE(shown.find("correctly handled up to 2106"), std::string::npos) << shown;
  term.type("yes\n");
  ASSERT_EQ(asking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(asking.get(), late - NOW);
}

// ---- the key editor's new subkey ----

key_node* block_of(const std::string& file) {
  return test::parse_keyblock(test::read_file(test::data_path("interop/" + file)));
}

int count_packets(key_node* kb, int type) {
  int n = 0;
  for (key_node* k = kb; k; k = k->next) n += k->pkt->pkttype == type;
  return n;
}

key_node* last_of(key_node* kb, int type) {
  key_node* last = nullptr;
  for (key_node* k = kb; k; k = k->next)
    if (k->pkt->pkttype == type) last = k;
  return last;
}

class NewSubkeyTest : public DescriptorTest {
 protected:
  void SetUp() override {
    DescriptorTest::SetUp();
    prefs_test_reset();
    log_test_reset();
  }
  void TearDown() override {
    prefs_test_reset();
    DescriptorTest::TearDown();
  }
};

TEST_F(NewSubkeyTest, RefusedWithoutUsableSecretPrimaryKey) {
  struct row {
    const char* what;
    std::string secret_block;
    const char* logged;
  };
  std::string v4 = test::v4_rsa_key_body(NOW - 100, 1);
  std::string in_future = test::v4_rsa_key_body(current_time() + 3600, 2);
  std::string v3 = test::v3_rsa_key_body(NOW - 100, std::string(128, '\xC5'));
  const row rows[] = {
      {"public block only", test::new_packet(6, v4), "Oops; secret key not found anymore!"},
      {"created in the future", test::new_packet(5, test::rsa_secret_key_body(in_future, false)),
       "seconds in future (time warp or clock problem)"},
      {"version 3", test::new_packet(5, test::rsa_secret_key_body(v3, false)),
       "creating subkeys for v3 keys is not OpenPGP compliant"},
      {"no secret parts", test::new_packet(5, test::rsa_secret_key_body(v4, true)),
       "Key generation failed: "},
  };
  for (const row& r : rows) {
    kbnode_ptr pub(test::parse_keyblock(test::new_packet(6, v4)));
    kbnode_ptr sec(test::parse_keyblock(r.secret_block));
    ASSERT_TRUE(pub && sec) << r.what;
    test::fd_capture err(2);
    EXPECT_EQ(keygen_new_subkey(pub.get(), sec.get()), 0) << r.what;
    std::string log = err.release();
    EXPECT_NE(log.find(r.logged), std::string::npos) << r.what << ": " << log;
    // Nothing was asked and nothing added.
    EXPECT_EQ(asked(), "") << r.what;
    EXPECT_EQ(count_packets(sec.get(), PKT_SECRET_SUBKEY), 0) << r.what;
  }
  // A clock problem the user accepts goes on to the questions.
  opt.ignore_time_conflict = 1;
  kbnode_ptr pub(test::parse_keyblock(test::new_packet(6, in_future)));
  kbnode_ptr sec(test::parse_keyblock(test::new_packet(5, test::rsa_secret_key_body(in_future, false))));
  answer("1\n4\n");  // "1" is no subkey choice
  answer("1024\n0\n");
  test::fd_capture err(2);
  (void)keygen_new_subkey(pub.get(), sec.get());  // the made-up numbers may not sign
  (void)err.release();
  opt.ignore_time_conflict = 0;
  EXPECT_EQ(asked(), "GET_LINE keygen.algo;GET_LINE keygen.algo;GET_LINE keygen.size;"
                     "GET_LINE keygen.valid;");
}

// Adds a subkey to a real key (OpenPGP.js's), checks both blocks and the
// binding signature; skipped where this build makes no keys.
void add_subkey(const char* secret_file, const char* cert_file, bool protected_key) {
  kbnode_ptr pub(block_of(cert_file));
  kbnode_ptr sec(block_of(secret_file));
  ASSERT_TRUE(pub && sec);
  int pub_subkeys = count_packets(pub.get(), PKT_PUBLIC_SUBKEY);
  int sec_subkeys = count_packets(sec.get(), PKT_SECRET_SUBKEY);
  test::fd_capture err(2);
  int added = keygen_new_subkey(pub.get(), sec.get());
  std::string log = err.release();
  if (!added && log.find(error_code_text(ERR_NOT_SUPPORTED)) != std::string::npos)
    GTEST_SKIP() << "key creation is not part of this build";
  ASSERT_EQ(added, 1) << log;
  EXPECT_EQ(count_packets(pub.get(), PKT_PUBLIC_SUBKEY), pub_subkeys + 1);
  EXPECT_EQ(count_packets(sec.get(), PKT_SECRET_SUBKEY), sec_subkeys + 1);
  // The new subkey is last, followed by its binding in both blocks.
  key_node* psub = last_of(pub.get(), PKT_PUBLIC_SUBKEY);
  key_node* ssub = last_of(sec.get(), PKT_SECRET_SUBKEY);
  ASSERT_TRUE(psub->next && ssub->next);
  EXPECT_EQ(psub->next->pkt->pkttype, PKT_SIGNATURE);
  EXPECT_EQ(psub->next->pkt->pkt.signature->sig_class, 0x18);
  EXPECT_EQ(ssub->next->pkt->pkt.signature->sig_class, 0x18);
  EXPECT_EQ(psub->pkt->pkt.public_key->pubkey_algo, PUBKEY_ALGO_RSA);
  EXPECT_EQ(ssub->pkt->pkt.secret_key->is_protected != 0, protected_key);
}

TEST_F(NewSubkeyTest, AddsAnEncryptionSubkeyToAnUnprotectedKey) {
  answer("6\n1024\n0\n");
  add_subkey("js-alice.key", "js-alice.cert", false);
  if (IsSkipped()) return;
  EXPECT_EQ(asked(), "GET_LINE keygen.algo;GET_LINE keygen.size;GET_LINE keygen.valid;");
}

TEST_F(NewSubkeyTest, ProtectedKeyGivesItsPassphraseToTheSubkey) {
  answer("bob-pass\n4\n1024\n1y\n");
  add_subkey("js-bob-protected.key", "js-bob.cert", true);
  if (IsSkipped()) return;
  // The primary key's passphrase is asked once, for unlocking.
  EXPECT_EQ(asked(), "GET_HIDDEN passphrase.enter;GET_LINE keygen.algo;GET_LINE keygen.size;"
                     "GET_LINE keygen.valid;");
}

}  // namespace
}  // namespace ovk
