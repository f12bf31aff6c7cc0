// Trust values and validity over a real trust database in a scratch home:
// the value table, start-up choices, owner trust stored and read back,
// validity of keys and user IDs, the scheduling notes, and the owner-trust
// text (export, import, its line errors) with the record listing.
#include "openpgp/trustdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/mpi/mpiutil.h"
#include "frontend/services.h"
#include "openpgp/free-packet.h"
#include "openpgp/getkey.h"
#include "openpgp/keyid.h"
#include "openpgp/packet.h"
#include "openpgp/tdbio.h"
#include "runtime/datetime.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/openpgp/trust_keys.h"
#include "tests/support/capture.h"

namespace ovk {
namespace {

using namespace test;

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// opened by name right after. Binary mode keeps CR LF bytes as given.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A version 4 key record whose fingerprint follows from `seed`.
struct test_key : seeded_key {
  using seeded_key::seeded_key;
  // Gives 40 upper-case digits, the form the export writes, so tests can search its text for the
  // result.
  std::string fpr_hex() {
    std::string s;
    char b[3];
    // Without the cast a signed char such as 0x85 would widen to FFFFFF85, and the three-byte
    // buffer would keep only "FF".
    for (char c : fpr20()) snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(c)), s += b;
    return s;
  }
};

// Each test gets its own scratch home and default options. State in the process is dropped by
// restart() while the database file stays, which is how a test tells stored values from cached
// ones.
class TrustdbTest : public testing::Test {
 protected:
  // The options are reset first, since that also clears homedir. The new homedir is a heap copy
  // that TearDown frees.
  void SetUp() override {
    log_test_reset();
    opt = options();
    opt.homedir = xstrdup(home.path().c_str());
    opt.trust_model = TRUST_MODEL_CLASSIC;
    restart();
  }
  // The modules are reset while homedir is still set. The pointer is then cleared so that no freed
  // path stays in the global options. The directory itself is a member and outlives this call.
  void TearDown() override {
    trustdb_test_reset();
    tdbio_test_reset();
    getkey_test_reset();
    xfree(opt.homedir);
    opt.homedir = nullptr;
  }

  // A new run over the same home.
  void restart(int level = 1) {
    // The resets must come before the open parameters: once set, later parameters are ignored
    // until the next reset. A test that changes options for the coming run sets them before its
    // next init_trustdb call.
    trustdb_test_reset();
    tdbio_test_reset();
    getkey_test_reset();
    ASSERT_EQ(trustdb_set_open_params(level, nullptr), 0);
  }

  std::string db() const { return home.file("trustdb.ovk"); }

  // Rewrites two fields of record 0 and keeps the others as read. The database must already be
  // open. Tests use it to put next_check back to 0, so that a later 1 can only come from the call
  // under test.
  void set_version(int model, uint32_t next_check) {
    tdb_record v;
    ASSERT_EQ(tdbio_fetch_record(0, &v, TDB_REC_VERSION), 0);
    v.r.ver.trust_model = static_cast<unsigned char>(model);
    v.r.ver.next_check = next_check;
    ASSERT_EQ(tdbio_write_record(&v), 0);
    ASSERT_EQ(tdbio_flush_cache(), 0);
  }

  // A trust record for `k` with valid records of the given user IDs,
  // written straight through the file layer.
  void write_trust(test_key& k, unsigned char ot, unsigned char min_ot,
                   const std::vector<std::pair<user_id*, unsigned char>>& valid = {}) {
    // Zeroed records matter here: validlist starts at 0, so the first valid record written gets
    // next = 0, which ends the chain.
    tdb_record t{};
    t.rectype = TDB_REC_TRUST;
    // The trust record takes its number before its valid records do, but is written last, when
    // validlist holds the final head of the chain.
    t.recnum = tdbio_alloc_recnum();
    unsigned char f[20] = {};
    size_t n = 0;
    fingerprint_from_public_key(&k.pk, f, &n);
    memcpy(t.r.trust.fingerprint, f, 20);
    t.r.trust.ownertrust = ot;
    t.r.trust.min_ownertrust = min_ot;
    for (auto& [uid, validity] : valid) {
      tdb_record v{};
      v.rectype = TDB_REC_VALID;
      v.recnum = tdbio_alloc_recnum();
      memcpy(v.r.valid.namehash, user_id_namehash(uid), 20);
      v.r.valid.validity = validity;
      // Each record is put in front of the chain: for {alice, bob} the trust record points to
      // bob's record, bob's to alice's, and alice's to 0.
      v.r.valid.next = t.r.trust.validlist;
      t.r.trust.validlist = v.recnum;
      ASSERT_EQ(tdbio_write_record(&v), 0);
    }
    ASSERT_EQ(tdbio_write_record(&t), 0);
    ASSERT_EQ(tdbio_flush_cache(), 0);
  }

  std::string export_text() {
    fd_capture out(1);
    ownertrust_export_text();
    return out.release();
  }

  // Imports `text` from a file; returns the log.
  std::string import_text(const std::string& text) {
    std::string path = home.file("otrust.txt");
    write_bytes(path, text);
    fd_capture err(2);
    ownertrust_import_text(path.c_str());
    return err.release();
  }

  temp_dir home;
};

TEST(TrustValues, NamesLettersLabelsAndModels) {
  struct row {
    int value;
    const char* name;
    char letter;
  };
  // 7 and 15 have no name and give the error forms. 0x85 is 5 with the disabled flag 0x80 set, and
  // the flag must not change the name or letter.
  const row rows[] = {{0, "unknown", '-'},  {1, "expired", 'e'}, {2, "undefined", 'q'},
                      {3, "never", 'n'},    {4, "marginal", 'm'}, {5, "full", 'f'},
                      {6, "ultimate", 'u'}, {7, "err", '?'},     {15, "err", '?'},
                      {0x85, "full", 'f'}};
  for (const row& r : rows) {
    EXPECT_STREQ(trust_value_name(r.value), r.name) << r.value;
    EXPECT_EQ(trust_value_letter(r.value), r.letter) << r.value;
  }
  // Parsing ignores case and is narrower than naming: "unknown" and "expired" are names of values
  // 0 and 1 but are refused as input with -1.
  EXPECT_EQ(trust_value_from_name("FuLL"), 5);
  EXPECT_EQ(trust_value_from_name("undefined"), 2);
  EXPECT_EQ(trust_value_from_name("ultimate"), 6);
  EXPECT_EQ(trust_value_from_name("unknown"), -1);
  EXPECT_EQ(trust_value_from_name("expired"), -1);
  EXPECT_EQ(trust_value_from_name(""), -1);
  const char* models[] = {"classic", "PGP", "external", "always", "direct", "unknown", "unknown"};
  for (int m = 0; m < 7; m++) EXPECT_STREQ(trust_model_name(m), models[m]);
  // With neither key nor user ID the function returns the label width as text. The bracketed
  // labels, such as "[marginal]" and "[  full  ]", are 10 characters wide.
  EXPECT_EQ(atoi(uid_trust_string_fixed(nullptr, nullptr)), 10);
}

TEST_F(TrustdbTest, OwnerTrustStoredAndReadBack) {
  test_key k(1);
  EXPECT_EQ(trustdb_read_ownertrust(&k.pk), 0u);
  EXPECT_EQ(trustdb_ownertrust_letter(&k.pk), '-');
  EXPECT_STREQ(trustdb_ownertrust_name(&k.pk), "unknown");
  EXPECT_EQ(trustdb_key_disabled(&k.pk), 0);
  EXPECT_EQ(k.pk.disabled, 0);  // no record: nothing cached
  EXPECT_EQ(tdbio_get_next_check(), 0u);

  trustdb_store_ownertrust(&k.pk, OWNERTRUST_FLAG_DISABLED | TRUST_VALUE_FULL);
  // A next check time of 1 lies far in the past, so the check counts as pending from now on.
  EXPECT_EQ(tdbio_get_next_check(), 1u);  // due at once
  EXPECT_TRUE(trustdb_is_check_pending());

  // The new run makes sure that the values below come from the file and not from memory.
  restart();
  EXPECT_EQ(trustdb_read_ownertrust(&k.pk), 0x85u);
  EXPECT_EQ(trustdb_ownertrust_letter(&k.pk), 'f');
  EXPECT_EQ(trustdb_key_disabled(&k.pk), 1);
  // The lookup leaves its answer in the key: 0 means nothing cached, 2 means known to be disabled.
  EXPECT_EQ(k.pk.disabled, 2);

  // The same byte again changes nothing and schedules nothing.
  set_version(TRUST_MODEL_CLASSIC, 0);
  trustdb_store_ownertrust(&k.pk, 0x85);
  EXPECT_EQ(tdbio_get_next_check(), 0u);

  // The result says whether anything was cleared, so the second call gives 0. A real change
  // schedules a check again, as storing does.
  EXPECT_EQ(trustdb_clear_ownertrust(&k.pk), 1);
  EXPECT_EQ(trustdb_clear_ownertrust(&k.pk), 0);
  EXPECT_EQ(trustdb_read_ownertrust(&k.pk), 0u);
  EXPECT_EQ(tdbio_get_next_check(), 1u);
}

TEST_F(TrustdbTest, MinimumOwnerTrustCountsWhenHigher) {
  test_key k(2);
  // write_trust works below the trust layer and opens nothing itself, so the database has to be
  // opened first.
  init_trustdb();
  write_trust(k, TRUST_VALUE_MARGINAL, TRUST_VALUE_FULL);
  EXPECT_EQ(trustdb_read_min_ownertrust(&k.pk), 5u);
  // Owner trust is 4 and the minimum 5; letter and name follow the higher of the two. Clearing
  // below must reset both, or the minimum would go on counting.
  EXPECT_EQ(trustdb_ownertrust_letter(&k.pk), 'f');
  EXPECT_STREQ(trustdb_ownertrust_name(&k.pk), "full");
  EXPECT_EQ(trustdb_clear_ownertrust(&k.pk), 1);
  EXPECT_EQ(trustdb_read_min_ownertrust(&k.pk), 0u);
}

TEST_F(TrustdbTest, ValidityOfKeysAndUserIds) {
  test_key k(3), none(4);
  user_id* alice = make_uid("Alice <a@example.org>");
  user_id* bob = make_uid("Bob <b@example.org>");
  user_id* other = make_uid("Other");
  init_trustdb();
  write_trust(k, TRUST_VALUE_FULL, 0, {{alice, TRUST_VALUE_MARGINAL}, {bob, TRUST_VALUE_FULL}});

  // Without a user ID the key takes the highest validity in its list, here 5 out of 4 and 5. With
  // one, only the record with the same name hash counts, and no match gives 0.
  EXPECT_EQ(trustdb_key_validity(&k.pk, nullptr), 5u);
  EXPECT_EQ(trustdb_key_validity(&k.pk, alice), 4u);
  EXPECT_EQ(trustdb_key_validity(&k.pk, other), 0u);
  EXPECT_STREQ(uid_trust_string_fixed(&k.pk, alice), "[marginal]");
  EXPECT_STREQ(uid_trust_string_fixed(&k.pk, bob), "[  full  ]");
  EXPECT_EQ(trustdb_validity_letter(&k.pk, bob), 'f');
  EXPECT_STREQ(trustdb_validity_name(&k.pk, alice), "marginal");
  EXPECT_EQ(trustdb_key_validity(&none.pk, nullptr), 0u);
  EXPECT_STREQ(uid_trust_string_fixed(&none.pk, other), "[ unknown]");
  // A missing key is an error value, distinct from the unknown of a key that has no record.
  EXPECT_EQ(trustdb_validity_letter(nullptr, nullptr), '?');
  EXPECT_STREQ(trustdb_validity_name(nullptr, nullptr), "err");

  // A revoked user ID shows as revoked whatever its validity.
  bob->revoked = 1;
  EXPECT_STREQ(uid_trust_string_fixed(&k.pk, bob), "[ revoked]");
  // Cleared again so that the next label can only come from the expired state.
  bob->revoked = 0;
  bob->expired = 1;
  EXPECT_STREQ(uid_trust_string_fixed(&k.pk, bob), "[ expired]");

  // Flags: revoked key, expired key (value 1, flags kept), disabled.
  k.pk.revocation_state = 1;
  // The key is now revoked and expired at once. Expiry replaces alice's 4 with 1, the revoked flag
  // is added to it, and letter and name show the revocation.
  k.pk.expired_at = 5;
  EXPECT_EQ(trustdb_key_validity(&k.pk, alice), unsigned(VALIDITY_FLAG_REVOKED | TRUST_VALUE_EXPIRED));
  EXPECT_EQ(trustdb_validity_letter(&k.pk, alice), 'r');
  EXPECT_STREQ(trustdb_validity_name(&k.pk, alice), "revoked");
  k.pk.revocation_state = 0;
  k.pk.expired_at = 0;
  trustdb_store_ownertrust(&k.pk, OWNERTRUST_FLAG_DISABLED | TRUST_VALUE_FULL);
  // Storing the owner trust made a check due, so the pending flag joins the disabled flag. The
  // validity itself is still alice's 4, since no pass has run.
  EXPECT_EQ(trustdb_key_validity(&k.pk, alice),
            unsigned(OWNERTRUST_FLAG_DISABLED | VALIDITY_FLAG_PENDING_CHECK | TRUST_VALUE_MARGINAL));
  EXPECT_EQ(k.pk.disabled, 2);

  release_user_id(alice);
  release_user_id(bob);
  release_user_id(other);
}

TEST_F(TrustdbTest, LoopingValidListIsACorruptDatabase) {
  test_key k(17);
  user_id* uid = make_uid("Loop");
  init_trustdb();
  write_trust(k, TRUST_VALUE_FULL, 0, {{uid, TRUST_VALUE_FULL}});
  tdb_record t;
  ASSERT_EQ(tdbio_find_trust_by_key(&k.pk, &t), 0);
  tdb_record v;
  ASSERT_EQ(tdbio_fetch_record(t.r.trust.validlist, &v, TDB_REC_VALID), 0);
  // The only valid record now links to itself. A lookup without a user ID walks the whole list for
  // its maximum, so it meets the loop even though the first record is already full.
  v.r.valid.next = v.recnum;
  ASSERT_EQ(tdbio_write_record(&v), 0);
  ASSERT_EQ(tdbio_flush_cache(), 0);
  // The statement runs in a child process, so the exit with code 2 ends only the child and the
  // test can still release its user ID.
  EXPECT_EXIT((void)trustdb_key_validity(&k.pk, nullptr), testing::ExitedWithCode(2),
              "valid list chain loops at record.*Error: The trustdb is corrupted");
  release_user_id(uid);
}

TEST_F(TrustdbTest, DirectModelUsesTheOwnerTrustByte) {
  test_key k(5);
  user_id* uid = make_uid("Direct");
  init_trustdb();
  // Owner trust and validity differ on purpose: 3 against 5 shows which of the two the direct
  // model reads.
  write_trust(k, TRUST_VALUE_NEVER, 0, {{uid, TRUST_VALUE_FULL}});
  opt.trust_model = TRUST_MODEL_DIRECT;
  restart();
  EXPECT_EQ(trustdb_key_validity(&k.pk, uid), 3u);
  // Value 3 has a name, "never", but no bracketed label, so the label function gives its error
  // text.
  EXPECT_STREQ(uid_trust_string_fixed(&k.pk, uid), "err");
  release_user_id(uid);
}

TEST_F(TrustdbTest, SubkeyWithoutItsPrimaryIsUnknown) {
  test_key sub(6);
  // A primary key ID other than the key's own makes this record a subkey. No key ring holds that
  // primary, so the lookup fails, and the message shows just the low half of the ID.
  sub.pk.primary_keyid[0] = 0x12345678;
  sub.pk.primary_keyid[1] = 0x9ABCDEF0;
  fd_capture err(2);
  EXPECT_EQ(trustdb_key_validity(&sub.pk, nullptr), 0u);
  EXPECT_NE(err.release().find("error getting main key 9ABCDEF0 of subkey"),
            std::string::npos);
}

TEST_F(TrustdbTest, AutoModelTakesTheStoredOne) {
  struct row {
    int stored, used;
    bool note;
  };
  // Models 0 to 2 are taken as stored; 3 is not usable and falls back to 1 with a note.
  for (row r : {row{0, 0, false}, row{1, 1, false}, row{2, 2, false}, row{3, 1, true}}) {
    init_trustdb();
    set_version(r.stored, 0);
    // Opening replaces AUTO in the global options by the model found, so it has to be set anew in
    // each round.
    opt.trust_model = TRUST_MODEL_AUTO;
    opt.verbose = 1;
    restart();
    fd_capture err(2);
    init_trustdb();
    std::string log = err.release();
    EXPECT_EQ(opt.trust_model, r.used) << r.stored;
    EXPECT_EQ(log.find("unable to use unknown trust model (3) - assuming PGP trust model") !=
                  std::string::npos,
              r.note);
    EXPECT_NE(log.find(std::string("using ") + trust_model_name(r.used) + " trust model"),
              std::string::npos);
    restart();
  }
}

TEST_F(TrustdbTest, OpenLevelsAndUltimatelyTrustedKeys) {
  // Level 0 creates nothing.
  opt.trust_model = TRUST_MODEL_ALWAYS;
  restart(0);
  init_trustdb();
  // A non-zero result means that the file does not exist.
  EXPECT_NE(access(db().c_str(), F_OK), 0);
  // Later open parameters are ignored.
  EXPECT_EQ(trustdb_set_open_params(1, "other.ovk"), 0);
  // The ignored call still returned 0; the name stays NULL, as restart set it.
  EXPECT_EQ(trustdb_open_name(), nullptr);

  opt.trust_model = TRUST_MODEL_CLASSIC;
  restart(1);
  test_key u(7), f(8);
  init_trustdb();
  EXPECT_EQ(access(db().c_str(), F_OK), 0);
  write_trust(u, TRUST_VALUE_ULTIMATE, 0);
  write_trust(f, TRUST_VALUE_FULL, 0);

  // Level 0 does not load them; level 1 does, with the trusted-key entries.
  restart(0);
  init_trustdb();
  EXPECT_EQ(trustdb_ultimate_keys(), nullptr);
  restart(1);
  uint32_t missing[2] = {0x01020304, 0x05060708};
  fd_capture err(2);
  // The first two entries name the same key, with and without the 0x prefix, and must give one
  // list item. The third has 8 digits where 16 are needed and is refused.
  trustdb_add_trusted_key_string("0x0102030405060708");
  trustdb_add_trusted_key_string("0102030405060708");
  trustdb_add_trusted_key_string("01020304");
  // The last 16 of the 40 fingerprint digits are the long key ID of a version 4 key.
  trustdb_add_trusted_key_string(u.fpr_hex().substr(24).c_str());  // already ultimate
  init_trustdb();
  std::string log = err.release();
  EXPECT_TRUE(trustdb_is_ultimate_keyid(u.pk.primary_keyid));
  EXPECT_FALSE(trustdb_is_ultimate_keyid(f.pk.primary_keyid));
  // The key ID is listed as ultimate although its public key cannot be found; only the key's use
  // is skipped with a note.
  EXPECT_TRUE(trustdb_is_ultimate_keyid(missing));
  int n = 0;
  for (trust_key_item* k = trustdb_ultimate_keys(); k; k = k->next) n++;
  // One item for u, read from its trust record, and one for the missing key. The duplicate and the
  // refused entry add none.
  EXPECT_EQ(n, 2);
  EXPECT_NE(log.find("`01020304' is not a valid long keyID"), std::string::npos);
  EXPECT_NE(log.find("key 05060708: no public key for trusted key - skipped"),
            std::string::npos);
  // Once for the missing key, never for the one already in the database.
  const std::string marked = "marked as ultimately trusted";
  size_t first = log.find("key 05060708 " + marked);
  EXPECT_NE(first, std::string::npos);
  // "key 05060708 " is 13 characters long, so the first mark in the log is the one on this key's
  // line. The search after it proves that there is no second.
  EXPECT_EQ(log.find(marked), first + 13);
  EXPECT_EQ(log.find(marked, first + 13 + marked.size()), std::string::npos);
}

TEST_F(TrustdbTest, ChangedOptionsMakeACheckPending) {
  init_trustdb();
  EXPECT_FALSE(trustdb_is_check_pending());
  // The database was created with the default count. On the next opening the options no longer
  // match it, and that alone makes a check due.
  opt.marginals_needed = 2;
  restart();
  init_trustdb();
  EXPECT_TRUE(trustdb_is_check_pending());
  test_key k(9);
  // The key has no trust record, so the value is 0 and only the pending flag is left.
  EXPECT_EQ(trustdb_key_validity(&k.pk, nullptr), unsigned(VALIDITY_FLAG_PENDING_CHECK));
}

TEST_F(TrustdbTest, WhenTheValidationPassRuns) {
  init_trustdb();
  // One day ahead, so the check is not due yet and the command only reports the date.
  uint32_t later = current_time() + 86400;
  set_version(TRUST_MODEL_CLASSIC, later);
  opt.batch = 1;
  {
    fd_capture err(2);
    trustdb_check_command();
    EXPECT_NE(err.release().find(std::string("next trustdb check due at ") + utc_date_string(later)),
              std::string::npos);
    EXPECT_EQ(tdbio_get_next_check(), later);
  }
  // Answering yes forces the pass before its time. With no key that expires later, it leaves
  // next_check at 0, meaning that nothing is scheduled.
  opt.answer_yes = 1;
  trustdb_check_command();
  EXPECT_EQ(tdbio_get_next_check(), 0u);  // the pass ran
  opt.answer_yes = 0;
  {
    fd_capture err(2);
    trustdb_check_command();
    EXPECT_NE(err.release().find("no need for a trustdb check\n"), std::string::npos);
  }

  // The automatic check once per run, or the note with the option.
  set_version(TRUST_MODEL_CLASSIC, 1);
  opt.no_auto_check_trustdb = 1;
  // The stale check acts once per run, so each of the two cases below needs a new run.
  restart();
  {
    fd_capture err(2);
    trustdb_check_if_stale();
    trustdb_check_if_stale();
    std::string log = err.release();
    size_t at = log.find("please do a --check-trustdb");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(log.find("please do a --check-trustdb", at + 1), std::string::npos);
    // The note does not replace the pass: the check stays due.
    EXPECT_TRUE(trustdb_is_check_pending());
  }
  opt.no_auto_check_trustdb = 0;
  restart();
  {
    fd_capture err(2);
    trustdb_check_if_stale();
    EXPECT_NE(err.release().find("checking the trustdb"), std::string::npos);
    EXPECT_EQ(tdbio_get_next_check(), 0u);
  }

  opt.trust_model = TRUST_MODEL_ALWAYS;
  restart();
  fd_capture err(2);
  trustdb_update_command();
  trustdb_check_command();
  std::string log = err.release();
  EXPECT_NE(log.find("no need for a trustdb update with `always' trust model"), std::string::npos);
  EXPECT_NE(log.find("no need for a trustdb check with `always' trust model"), std::string::npos);
}

// ---- owner-trust text ----

TEST_F(TrustdbTest, OwnerTrustExportImportRoundTrip) {
  test_key a(10), b(11);
  trustdb_store_ownertrust(&a.pk, OWNERTRUST_FLAG_DISABLED | TRUST_VALUE_FULL);
  trustdb_store_ownertrust(&b.pk, TRUST_VALUE_MARGINAL);
  test_key zero(12);
  // The minimum of 4 is set to show that the export looks at the owner trust alone.
  write_trust(zero, 0, 4);  // no owner trust: not written
  std::string text = export_text();
  // rfind with position 0 can match only at the start, so this tests the first line of the text.
  EXPECT_EQ(text.rfind("# List of assigned trustvalues, created ", 0), 0u);
  EXPECT_NE(text.find("\n# (Use \"ovk --import-ownertrust\" to restore them)\n"), std::string::npos);
  // Values are written in decimal with their flags: 0x80 + 5 = 133.
  EXPECT_NE(text.find(a.fpr_hex() + ":133:\n"), std::string::npos);
  EXPECT_NE(text.find(b.fpr_hex() + ":4:\n"), std::string::npos);
  EXPECT_EQ(text.find(zero.fpr_hex()), std::string::npos);

  // Into a new database, with CR LF line ends and lower-case digits.
  unlink(db().c_str());
  restart();
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += char(tolower(c));
  }
  // The comment lines were changed to lower case as well, which does no harm because the import
  // skips them.
  std::string log = import_text(crlf);
  EXPECT_NE(log.find("inserting ownertrust of 133"), std::string::npos);
  EXPECT_EQ(trustdb_read_ownertrust(&a.pk), 0x85u);
  EXPECT_EQ(trustdb_read_ownertrust(&b.pk), 4u);
  EXPECT_EQ(tdbio_get_next_check(), 1u);

  // The same text again writes nothing and schedules nothing.
  set_version(TRUST_MODEL_CLASSIC, 0);
  restart();
  log = import_text(text);
  // An unchanged value is not even logged, so the empty log shows that no line led to a write.
  EXPECT_EQ(log, "");
  EXPECT_EQ(tdbio_get_next_check(), 0u);
}

TEST_F(TrustdbTest, OwnerTrustImportLines) {
  test_key k(13);
  trustdb_store_ownertrust(&k.pk, TRUST_VALUE_FULL);
  std::string f = k.fpr_hex();
  const std::string f16 = "00112233445566778899AABBCCDDEEFF";
  struct row {
    std::string text;
    const char* message;  // NULL: none
  };
  // Lengths of 39 and 41 digits fail as fingerprints. An X at index 10 ends the run of digits
  // early, so what is reported there is the missing colon.
  const row rows[] = {
      {"# comment\n", nullptr},
      {f + ":0:\n", nullptr},  // 0 changes nothing
      {f.substr(1) + ":5:\n", "invalid fingerprint"},
      {f + "0:5:\n", "invalid fingerprint"},
      {f.substr(0, 10) + "X" + f.substr(11) + ":5:\n", "colon missing"},
      {"\n", "colon missing"},
      {f + ":x:\n", "ownertrust value missing"},
  };
  for (const row& r : rows) {
    std::string log = import_text(r.text);
    // The search text starts with the end of the file name, which ties the message to the imported
    // file.
    if (r.message)
      EXPECT_NE(log.find(std::string("otrust.txt': ") + r.message), std::string::npos) << r.text;
    else
      EXPECT_EQ(log, "") << r.text;
    EXPECT_EQ(trustdb_read_ownertrust(&k.pk), 5u) << r.text;
  }

  // Errors are per line; a 32-digit fingerprint is padded; a value above
  // 255 keeps its low 8 bits; an unended last line is refused.
  std::string log = import_text("\n" + f + ":6:\n# x\n" + f16 + ":300:\n" + f + ":4:");
  EXPECT_NE(log.find("changing ownertrust from 5 to 6"), std::string::npos);
  EXPECT_NE(log.find("error in `" + home.file("otrust.txt") + "': line too long"), std::string::npos);
  EXPECT_EQ(trustdb_read_ownertrust(&k.pk), 6u);
  unsigned char fpr[20] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  tdb_record rec;
  ASSERT_EQ(tdbio_find_trust_by_fpr(fpr, &rec), 0);
  // 300 is 256 + 44, so 44 is stored.
  EXPECT_EQ(rec.r.trust.ownertrust, 300 & 0xff);
  // The padding is stored as part of the fingerprint: the export writes 40 digits, of which the
  // last 8 are zeros.
  EXPECT_NE(export_text().find(f16 + "00000000:44:\n"), std::string::npos);

  // A line of 254 characters does not fit the buffer.
  log = import_text(f + ":4:" + std::string(254 - 43, ' ') + "\n");
  EXPECT_NE(log.find("line too long"), std::string::npos);
  EXPECT_EQ(trustdb_read_ownertrust(&k.pk), 6u);

  fd_capture err(2);
  ownertrust_import_text(home.file("missing.txt").c_str());
  EXPECT_NE(err.release().find("can't open `" + home.file("missing.txt") + "'"), std::string::npos);
}

TEST_F(TrustdbTest, ExportSkipsAnUnreadableRecordAndGoesOn) {
  test_key a(14), b(15);
  trustdb_store_ownertrust(&a.pk, TRUST_VALUE_FULL);
  trustdb_store_ownertrust(&b.pk, TRUST_VALUE_MARGINAL);
  tdb_record ra, rb;
  ASSERT_EQ(tdbio_find_trust_by_key(&a.pk, &ra), 0);
  ASSERT_EQ(tdbio_find_trust_by_key(&b.pk, &rb), 0);
  // The damaged record has to come before the intact one; otherwise finding b in the text would
  // not show that the export went on.
  ASSERT_LT(ra.recnum, rb.recnum);
  // Damage the first trust record's type byte.
  restart();
  {
    FILE* fp = fopen(db().c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    // Records have a fixed size, so record n starts at n * TDB_RECORD_SIZE, and its first byte is
    // the type. The restart above dropped the cached records, so the export reads the damaged
    // byte.
    fseek(fp, long(ra.recnum * TDB_RECORD_SIZE), SEEK_SET);
    fputc(99, fp);
    fclose(fp);
  }
  fd_capture err(2);
  std::string text = export_text();
  std::string log = err.release();
  EXPECT_NE(log.find("trust record " + std::to_string(ra.recnum) + ": skipped"), std::string::npos);
  EXPECT_EQ(text.find(a.fpr_hex()), std::string::npos);
  EXPECT_NE(text.find(b.fpr_hex() + ":4:\n"), std::string::npos);
}

TEST_F(TrustdbTest, DatabaseListing) {
  auto listing = [] {
    fd_capture out(1);
    trustdb_dump_all_records();
    return out.release();
  };
  // "TrustDB: " has 9 characters, so the dashes are as long as the line above them.
  std::string header = "TrustDB: " + db() + "\n" + std::string(db().size() + 9, '-') + "\n";
  std::string fresh = listing();
  EXPECT_EQ(fresh.rfind(header, 0), 0u);
  EXPECT_EQ(fresh.substr(header.size()).rfind("rec     0, version, ", 0), 0u);
  // Two heading lines and the version record: a new database has no other records yet.
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 3);

  test_key k(16);
  trustdb_store_ownertrust(&k.pk, TRUST_VALUE_FULL);
  std::string after = listing();
  // Storing the first owner trust adds the hash table as records 1 to 29 and the trust record as
  // 30. With record 0 that makes 31 lines after the two heading lines.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2 + 31);
  EXPECT_NE(after.find("rec     1, htbl,"), std::string::npos);
  EXPECT_NE(after.find("rec    29, htbl,"), std::string::npos);
  EXPECT_NE(after.find("rec    30, trust " + k.fpr_hex() + ", ot=5, d=0, vl=0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ovk
