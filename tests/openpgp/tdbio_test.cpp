// The trust database file against fixtures computed apart from the
// encoder (tests/data/openpgp/tdbio/, made by make_tdbio_fixtures.py):
// creation, record reads, index growth, conversion of a version-2 file,
// the cache and the lock, refusals and the corruption exit, and injected
// write, fsync and rename failures.
#include "openpgp/tdbio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/services.h"
#include "platform/replace_file.h"
#include "runtime/dotlock.h"
#include "runtime/errors.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "tests/openpgp/trust_keys.h"
#include "tests/support/capture.h"
#include "tests/support/env.h"

namespace ovk {
namespace {

using namespace test;

// Record n starts at byte n * R, so i / R names the record that byte i belongs to.
constexpr size_t R = TDB_RECORD_SIZE;

std::string fixture(const char* name) { return read_file(data_path(std::string("openpgp/tdbio/") + name)); }

// Truncating first keeps a shorter image from leaving the tail of an earlier one. The temporary
// stream closes at the end of the statement, so the bytes are in the file before a caller selects
// it as the database.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The creation time is the one field a fixture cannot know.
std::string masked(std::string bytes) {
  // Input shorter than 16 bytes comes back as it is; replace would throw for a start past the end.
  if (bytes.size() >= 16) bytes.replace(12, 4, 4, '\0');
  return bytes;
}

// Builds 20 bytes: `first`, then 19 bytes counting up from `from`. The first byte alone picks the
// index slot, namely item first % 9 of table record hash_table + first / 9. So 0x11 = 17 leads to
// item 8 of the second table record.
std::string fpr(unsigned char first, unsigned char from) {
  std::string f(1, char(first));
  for (int i = 0; i < 19; i++) f += char(from + i);
  return f;
}

// A, B and C share the first byte and so collide in one slot, which forces a hash list. D takes
// the highest slot: 255 / 9 = 28 and 255 % 9 = 3, item 3 of record 2 + 28 = 30.
const std::string FPR_A = fpr(0x11, 1), FPR_B = fpr(0x11, 0xB1), FPR_C = fpr(0x11, 0xC1),
                  FPR_D = fpr(0xFF, 0xD1);

tdb_record trust(uint32_t recnum, const std::string& f, unsigned char ot) {
  // Zeroing matters because callers set no more than the fingerprint and owner trust; the validity
  // list link must start at 0, meaning none.
  tdb_record t{};
  t.rectype = TDB_REC_TRUST;
  t.recnum = recnum;
  memcpy(t.r.trust.fingerprint, f.data(), 20);
  t.r.trust.ownertrust = ot;
  return t;
}

// Gives 0 when found, -1 when the key is absent and an error code when the index is damaged. The
// tests keep the last two apart.
int find(const std::string& f, tdb_record* rec) {
  return tdbio_find_trust_by_fpr(reinterpret_cast<const unsigned char*>(f.data()), rec);
}

// Whether another open file description sees the lock of `name`.
bool lock_seen_elsewhere(const std::string& name) {
  // A separate open is essential: these locks belong to the open file description, not the
  // process, so a new description conflicts with the lock this same process holds. A lock file
  // that is not there counts as not locked.
  int fd = open((name + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // Zeroing also clears l_pid, which the F_OFD commands require to be 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // The query takes no lock. It rewrites l_type to F_UNLCK when a write lock could be had, and
  // otherwise fills in the lock that stands in the way.
  bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

std::string line_of(const tdb_record& rec) {
  char* text = nullptr;
  size_t len = 0;
  // The stream allocates the buffer itself. text and len are only settled once the stream is
  // closed, so fclose comes before the copy, and the buffer goes back through free.
  FILE* fp = open_memstream(&text, &len);
  tdbio_print_record(&rec, fp);
  fclose(fp);
  std::string line(text, len);
  free(text);
  return line;
}

int handler_calls;
// Returning from the handler lets a test go on after a failure and look at the return code and the
// file.
void count_exit() { handler_calls++; }

class TdbioTest : public testing::Test {
 protected:
  void SetUp() override {
    log_test_reset();
    opt = options();
    // Must be a heap copy, since TearDown hands it to xfree. The assignment of fresh options above
    // drops the old pointer without freeing it, which is why TearDown also sets it to null.
    opt.homedir = xstrdup(home.path().c_str());
    tdbio_test_reset();
    dotlock_test_reset();
    platform_test_replace_reset();
    tdbio_set_exit_handler(nullptr);
    handler_calls = 0;
  }
  void TearDown() override {
    tdbio_set_exit_handler(nullptr);
    tdbio_test_reset();
    platform_test_replace_reset();
    xfree(opt.homedir);
    opt.homedir = nullptr;
  }

  std::string db() const { return home.file("trustdb.ovk"); }

  // Opens a copy of `bytes` as the database.
  void open_copy(const std::string& bytes) {
    write_bytes(db(), bytes);
    // Selecting succeeds for damaged and version 2 files too; the content is looked at on the
    // first record access. Tests can therefore start a capture after this call and still see the
    // messages. A failed ASSERT here leaves this helper only, not the test that called it.
    ASSERT_EQ(tdbio_select_database(nullptr, 0), 0);
  }

  void write_ok(const tdb_record& rec) { ASSERT_EQ(tdbio_write_record(&rec), 0); }

  // The steps that make small.tdb from a new database.
  void build_small() {
    ASSERT_EQ(tdbio_select_database(nullptr, 1), 0);
    // The order of these calls fixes the record numbers in the fixture. A gets 1, and indexing it
    // adds the hash table as records 2 to 30. B gets 31, and its collision with A adds the list at
    // 32. C gets 33, the validity record 34 and D 35, 36 records in all.
    write_ok(trust(tdbio_alloc_recnum(), FPR_A, 6));
    write_ok(trust(tdbio_alloc_recnum(), FPR_B, 4));
    tdb_record c = trust(tdbio_alloc_recnum(), FPR_C, 5);
    write_ok(c);
    tdb_record v{};
    v.rectype = TDB_REC_VALID;
    v.recnum = tdbio_alloc_recnum();
    for (int i = 0; i < 20; i++) v.r.valid.namehash[i] = static_cast<unsigned char>(100 + i);
    v.r.valid.validity = 5;
    v.r.valid.full_count = 2;
    v.r.valid.marginal_count = 1;
    write_ok(v);
    // C is written twice because the number of its validity record is not known until that record
    // has been allocated after it.
    c.r.trust.validlist = v.recnum;
    write_ok(c);
    write_ok(trust(tdbio_alloc_recnum(), FPR_D, 3));
    ASSERT_EQ(tdbio_flush_cache(), 0);
  }

  // gtest builds a new fixture object for each test, so each test has its own directory object.
  temp_dir home;
};

TEST_F(TdbioTest, NewDatabaseIsWrittenByteForByte) {
  fd_capture err(2);
  build_small();
  EXPECT_NE(err.release().find("trustdb.ovk: trustdb created"), std::string::npos);
  // Both sides are masked, so the comparison covers everything but the creation time.
  EXPECT_EQ(masked(read_file(db())), masked(fixture("small.tdb")));
  struct stat st;
  ASSERT_EQ(stat(db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TdbioTest, ReadsRecordsAndFindsKeysOfTheFixture) {
  open_copy(fixture("small.tdb"));
  tdb_record rec;
  ASSERT_EQ(tdbio_fetch_record(0, &rec, TDB_REC_VERSION), 0);
  EXPECT_EQ(rec.r.ver.version, 3);
  EXPECT_EQ(rec.r.ver.hash_table, 2u);
  EXPECT_EQ(rec.r.ver.marginals, 3);
  struct {
    const std::string& f;
    uint32_t recnum;
    int ot;
  } keys[] = {{FPR_A, 1, 6}, {FPR_B, 31, 4}, {FPR_C, 33, 5}, {FPR_D, 35, 3}};
  // A is reached through record 3 and list 32, like B and C; D sits directly in its table slot,
  // with no list between.
  for (auto& k : keys) {
    ASSERT_EQ(find(k.f, &rec), 0);
    EXPECT_EQ(rec.recnum, k.recnum);
    EXPECT_EQ(rec.r.trust.ownertrust, k.ot);
  }
  ASSERT_EQ(find(FPR_C, &rec), 0);
  tdb_record v;
  ASSERT_EQ(tdbio_fetch_record(rec.r.trust.validlist, &v, TDB_REC_VALID), 0);
  EXPECT_EQ(v.r.valid.validity, 5);
  EXPECT_EQ(v.r.valid.full_count, 2);
  EXPECT_EQ(v.r.valid.marginal_count, 1);
  EXPECT_EQ(v.r.valid.namehash[19], 119);

  // Same slot but not in the list, and an empty slot.
  EXPECT_EQ(find(fpr(0x11, 0x50), &rec), -1);
  // 0x12 = 18 maps to item 0 of record 2 + 2 = 4, which holds 0, so the search ends without
  // reading a list.
  EXPECT_EQ(find(fpr(0x12, 0x50), &rec), -1);

  tdb_record untouched{};
  untouched.recnum = 777;
  // The file has records 0 to 35, so 36 is the first past the end. That is reported as -1, and the
  // caller's buffer must stay as it was.
  EXPECT_EQ(tdbio_fetch_record(36, &untouched, 0), -1);
  EXPECT_EQ(untouched.recnum, 777u);
  fd_capture err(2);
  // Record 31 is B's trust record, type 12. Asking for a certain type turns a wrong link into an
  // error, while type 0 accepts whatever is there.
  EXPECT_EQ(tdbio_fetch_record(31, &rec, TDB_REC_VALID), ERR_TRUST_DATABASE);
  EXPECT_NE(err.release().find("31: read expected rec type 13, got 12"), std::string::npos);
}

TEST_F(TdbioTest, SlotsGrowIntoChainedHashLists) {
  ASSERT_EQ(tdbio_select_database(nullptr, 1), 0);
  std::vector<uint32_t> recs;
  // A list holds six numbers, so seven keys in one slot are the fewest that need a second list.
  for (int i = 0; i < 7; i++) {
    recs.push_back(tdbio_alloc_recnum());
    write_ok(trust(recs.back(), fpr(0x42, static_cast<unsigned char>(0x10 * i)), 1));
  }
  tdb_record v, h, list;
  ASSERT_EQ(tdbio_fetch_record(0, &v, TDB_REC_VERSION), 0);
  // 0x42 = 66, so the slot is item 3 of the eighth table record: 66 / 9 = 7 and 66 % 9 = 3.
  ASSERT_EQ(tdbio_fetch_record(v.r.ver.hash_table + 0x42 / 9, &h, TDB_REC_HTBL), 0);
  ASSERT_EQ(tdbio_fetch_record(h.r.htbl.item[0x42 % 9], &list, TDB_REC_HLST), 0);
  EXPECT_EQ(std::vector<uint32_t>(list.r.hlst.rnum, list.r.hlst.rnum + 6),
            std::vector<uint32_t>(recs.begin(), recs.begin() + 6));
  ASSERT_NE(list.r.hlst.next, 0u);
  tdb_record second;
  ASSERT_EQ(tdbio_fetch_record(list.r.hlst.next, &second, TDB_REC_HLST), 0);
  // The seventh number went to a new list at the end of the chain, and the full first list kept
  // its order.
  EXPECT_EQ(second.r.hlst.rnum[0], recs[6]);
  EXPECT_EQ(second.r.hlst.rnum[1], 0u);
  EXPECT_EQ(second.r.hlst.next, 0u);
  for (int i = 0; i < 7; i++) {
    tdb_record t;
    ASSERT_EQ(find(fpr(0x42, static_cast<unsigned char>(0x10 * i)), &t), 0);
    EXPECT_EQ(t.recnum, recs[i]);
  }
  ASSERT_EQ(tdbio_flush_cache(), 0);

  // A record already indexed changes only itself.
  std::string before = read_file(db());
  // The same fingerprint under the same number, with owner trust 5 in place of 1. Indexing it
  // again must not add a second entry, which would show as changed bytes in a list record.
  write_ok(trust(recs[3], fpr(0x42, 0x30), 5));
  ASSERT_EQ(tdbio_flush_cache(), 0);
  std::string after = read_file(db());
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); i++)
    if (before[i] != after[i]) {
      EXPECT_EQ(i / R, recs[3]) << "byte " << i;
    }
}

TEST_F(TdbioTest, TrustRecordsFoundByKey) {
  // Eight keys whose fingerprints share their first byte, so that they
  // share one index slot: seven are stored, the eighth stays absent.
  std::map<unsigned char, std::vector<std::unique_ptr<seeded_key>>> by_slot;
  std::vector<std::unique_ptr<seeded_key>>* same = nullptr;
  // The search must end: with 256 possible first bytes, at most 256 * 7 = 1792 keys fit without a
  // group of eight, so the 1793rd completes one at the latest.
  for (uint32_t seed = 0; !same; seed++) {
    auto k = std::make_unique<seeded_key>(seed);
    auto& group = by_slot[static_cast<unsigned char>(k->fpr20()[0])];
    group.push_back(std::move(k));
    // The pointer stays good because map nodes do not move, and by_slot outlives its use.
    if (group.size() == 8) same = &group;
  }
  seeded_key v3(7, 3);
  // A version 3 fingerprint has 16 bytes; the trust record has room for 20, so the rest is zero.
  // Lookups by key must pad in the same way or they miss the record.
  ASSERT_EQ(v3.fpr20().substr(16), std::string(4, '\0'));

  ASSERT_EQ(tdbio_select_database(nullptr, 1), 0);
  tdb_record rec;
  EXPECT_EQ(tdbio_find_trust_by_key(&(*same)[0]->pk, &rec), -1);  // empty index
  std::vector<uint32_t> recs;
  auto store = [&](seeded_key& k, unsigned char ot) {
    recs.push_back(tdbio_alloc_recnum());
    write_ok(trust(recs.back(), k.fpr20(), ot));
  };
  store(*(*same)[0], 1);
  ASSERT_EQ(tdbio_find_trust_by_key(&(*same)[0]->pk, &rec), 0);
  EXPECT_EQ(rec.recnum, recs[0]);
  // The slot grows into a hash list and then a chain of two.
  for (int i = 1; i < 7; i++) store(*(*same)[size_t(i)], static_cast<unsigned char>(1 + i));
  store(v3, 6);
  tdb_record v, h, list;
  ASSERT_EQ(tdbio_fetch_record(0, &v, TDB_REC_VERSION), 0);
  unsigned char slot = static_cast<unsigned char>((*same)[0]->fpr20()[0]);
  ASSERT_EQ(tdbio_fetch_record(v.r.ver.hash_table + slot / 9, &h, TDB_REC_HTBL), 0);
  ASSERT_EQ(tdbio_fetch_record(h.r.htbl.item[slot % 9], &list, TDB_REC_HLST), 0);
  ASSERT_NE(list.r.hlst.next, 0u);
  // The second run below starts with a reset cache, so what is not flushed here could not be found
  // there.
  ASSERT_EQ(tdbio_flush_cache(), 0);

  // Found from the cache and, in a new run, from the file.
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    if (run) {
      tdbio_test_reset();
      ASSERT_EQ(tdbio_select_database(nullptr, 0), 0);
    }
    for (int i = 0; i < 7; i++) {
      ASSERT_EQ(tdbio_find_trust_by_key(&(*same)[size_t(i)]->pk, &rec), 0) << i;
      EXPECT_EQ(rec.recnum, recs[size_t(i)]);
      EXPECT_EQ(rec.r.trust.ownertrust, 1 + i);
    }
    ASSERT_EQ(tdbio_find_trust_by_key(&v3.pk, &rec), 0);  // through its padded form
    EXPECT_EQ(rec.recnum, recs[7]);
    EXPECT_EQ(tdbio_find_trust_by_key(&(*same)[7]->pk, &rec), -1);  // its slot's whole chain
    for (auto& [first, group] : by_slot) {
      // Only the slots of the eight keys and of the version 3 key hold anything. A key from
      // another group therefore meets an empty slot, and one such probe is enough.
      if (first == slot || first == static_cast<unsigned char>(v3.fpr20()[0])) continue;
      EXPECT_EQ(tdbio_find_trust_by_key(&group[0]->pk, &rec), -1);  // an empty slot
      break;
    }
  }
}

// Lookups remember what the index answered; every change of the index, and
// every write that may land on one of its records, must show in the next
// answer.
TEST_F(TdbioTest, RepeatedLookupsFollowEveryChange) {
  ASSERT_EQ(tdbio_select_database(nullptr, 1), 0);
  // X and Y share slot 0x51 = 81, item 0 of the tenth table record. Z, with 0x52 = 82, is item 1
  // of that same record, so a change to the record touches both slots.
  const std::string X = fpr(0x51, 1), Y = fpr(0x51, 0x41), Z = fpr(0x52, 1);
  tdb_record rec;
  // This miss is asked for on purpose: a remembered "absent" would hide X after it is written.
  EXPECT_EQ(find(X, &rec), -1);
  uint32_t rx = tdbio_alloc_recnum();
  write_ok(trust(rx, X, 4));
  ASSERT_EQ(find(X, &rec), 0);  // absent before, entered now
  EXPECT_EQ(rec.recnum, rx);
  EXPECT_EQ(rec.r.trust.ownertrust, 4);
  write_ok(trust(rx, X, 5));
  ASSERT_EQ(find(X, &rec), 0);
  EXPECT_EQ(rec.r.trust.ownertrust, 5);

  // The record now holds another key: only the new one is found there.
  write_ok(trust(rx, Y, 2));
  EXPECT_EQ(find(X, &rec), -1);
  ASSERT_EQ(find(Y, &rec), 0);
  EXPECT_EQ(rec.recnum, rx);
  // Freeing the record also takes it out of the index, so the key is gone at once.
  ASSERT_EQ(tdbio_free_record(rx), 0);
  EXPECT_EQ(find(Y, &rec), -1);

  // A caller's write of a hash table record changes what the index holds.
  uint32_t rz = tdbio_alloc_recnum();
  write_ok(trust(rz, Z, 6));
  ASSERT_EQ(find(Z, &rec), 0);
  tdb_record v, h;
  ASSERT_EQ(tdbio_fetch_record(0, &v, TDB_REC_VERSION), 0);
  ASSERT_EQ(tdbio_fetch_record(v.r.ver.hash_table + 0x52 / 9, &h, TDB_REC_HTBL), 0);
  ASSERT_EQ(h.r.htbl.item[0x52 % 9], rz);
  // Clearing the slot by hand cuts Z off although its trust record is untouched; putting the
  // number back makes it reachable again.
  h.r.htbl.item[0x52 % 9] = 0;
  write_ok(h);
  EXPECT_EQ(find(Z, &rec), -1);
  h.r.htbl.item[0x52 % 9] = rz;
  write_ok(h);
  ASSERT_EQ(find(Z, &rec), 0);
  EXPECT_EQ(rec.recnum, rz);
  ASSERT_EQ(tdbio_flush_cache(), 0);
}

TEST_F(TdbioTest, ModelsWithoutValidationAreStoredAsPgp) {
  // Indexed by the trust model in the options: 0 and 1 are stored unchanged, 2 to 5 become 1 when
  // the database is created.
  const int stored[] = {0, 1, 1, 1, 1, 1};
  for (int model = 0; model <= 5; model++) {
    SCOPED_TRACE(model);
    tdbio_test_reset();
    // The file has to go, or the next select would open the database of the previous model instead
    // of creating one.
    unlink(db().c_str());
    opt.trust_model = model;
    opt.quiet = 1;
    ASSERT_EQ(tdbio_select_database(nullptr, 1), 0);
    EXPECT_EQ(tdbio_get_trust_model(), stored[model]);
    // Only models 0 and 1 match what was stored; for 2 to 5 the difference is reported as 0.
    EXPECT_EQ(tdbio_options_match(), model == stored[model] ? 1 : 0);
  }
}

TEST_F(TdbioTest, VersionRecordAccessors) {
  open_copy(fixture("small.tdb"));
  EXPECT_EQ(tdbio_get_next_check(), 0u);
  // The result says whether the value changed: 1 the first time, 0 when the same time is set
  // again.
  EXPECT_EQ(tdbio_set_next_check(1234), 1);
  EXPECT_EQ(tdbio_set_next_check(1234), 0);
  EXPECT_EQ(tdbio_get_next_check(), 1234u);
  opt.trust_model = 4;
  opt.marginals_needed = 300;  // stored as its low byte
  ASSERT_EQ(tdbio_refresh_version_record(), 0);
  ASSERT_EQ(tdbio_flush_cache(), 0);
  std::string bytes = read_file(db());
  // 300 % 256 = 44 lands in byte 5, the count of marginals needed.
  EXPECT_EQ(static_cast<unsigned char>(bytes[5]), 300 % 256);
  // Refreshing stores model 4 as it stands, unlike creation, which would turn it into 1.
  EXPECT_EQ(bytes[8], 4);
  EXPECT_NE(masked(bytes).substr(12, 4), bytes.substr(12, 4));  // created is now
  EXPECT_EQ(tdbio_get_trust_model(), 4);
  // The comparison uses the full option value, so 300 against the stored 44 differs even right
  // after a refresh.
  EXPECT_EQ(tdbio_options_match(), 0);  // 300 is never a stored byte
}

TEST_F(TdbioTest, Version2FileIsConvertedAndReplaced) {
  open_copy(fixture("v2.tdb"));
  struct stat old_st;
  ASSERT_EQ(stat(db().c_str(), &old_st), 0);
  fd_capture err(2);
  tdb_record rec;
  // This first access triggers the conversion; selecting the file alone did not, so old_st above
  // still describes the version 2 file.
  ASSERT_EQ(tdbio_fetch_record(0, &rec, TDB_REC_VERSION), 0);
  std::string log = err.release();
  EXPECT_NE(log.find("found 3 ownertrust records"), std::string::npos) << log;
  EXPECT_NE(log.find("migrated 2 version 2 ownertrusts"), std::string::npos) << log;
  EXPECT_EQ(masked(read_file(db())), masked(fixture("v2-converted.tdb")));
  struct stat new_st;
  ASSERT_EQ(stat(db().c_str(), &new_st), 0);
  EXPECT_NE(new_st.st_ino, old_st.st_ino);  // a new file put in place
  EXPECT_EQ(new_st.st_mode & 0777, 0600u);
  EXPECT_FALSE(tdbio_test_locked());
  // The database goes on over the new file.
  ASSERT_EQ(find(fpr(0x21, 0x61), &rec), 0);
  EXPECT_EQ(rec.r.trust.ownertrust, 4);
  write_ok(trust(tdbio_alloc_recnum(), fpr(0x22, 0), 6));
  ASSERT_EQ(tdbio_flush_cache(), 0);
  // The converted file has 32 records: the version record, 29 table records and the two migrated
  // trusts. The new key has a slot of its own and needs no list, so it adds one record.
  EXPECT_EQ(read_file(db()).size(), 33 * R);
}

TEST_F(TdbioTest, FailedConversionLeavesTheOldFile) {
  const std::string v2 = fixture("v2.tdb");
  const replace_step steps[] = {REPLACE_CREATE, REPLACE_WRITE, REPLACE_FSYNC, REPLACE_CLOSE,
                                REPLACE_RENAME, REPLACE_DIRSYNC};
  for (replace_step step : steps) {
    SCOPED_TRACE(step);
    tdbio_test_reset();
    platform_test_replace_reset();
    handler_calls = 0;
    // With a handler that returns, the failed conversion comes back as a return code instead of
    // ending the test process.
    tdbio_set_exit_handler(count_exit);
    open_copy(v2);
    platform_test_fail_replace(step, 1, EIO);
    fd_capture err(2);
    tdb_record rec;
    int rc = tdbio_fetch_record(0, &rec, TDB_REC_VERSION);
    std::string log = err.release();
    std::string now = read_file(db());
    if (step == REPLACE_DIRSYNC) {
      // The new file is in place; only its name may not survive a crash.
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(masked(now), masked(fixture("v2-converted.tdb")));
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(handler_calls, 1);
      EXPECT_NE(log.find("failed to sync"), std::string::npos) << log;
      EXPECT_EQ(now, v2);
    }
    // Holds for failed and completed steps alike: no temporary file may stay behind in the
    // directory.
    EXPECT_EQ(entries(home.path()), (std::set<std::string>{"trustdb.ovk", "trustdb.ovk.lock"}));
  }
}

TEST_F(TdbioTest, FailedFlushLeavesTheFileAsBefore) {
  // A change over several records: two new keys in one slot, an owner
  // trust and the next-check time.
  auto change = [&] {
    tdb_record a;
    ASSERT_EQ(find(FPR_A, &a), 0);
    a.r.trust.ownertrust = 2;
    write_ok(a);
    // The two new keys join A, B and C in list 32, five of its six places, so no further list is
    // needed. The flush must write records 0, 1 and 32 and the two new ones.
    write_ok(trust(tdbio_alloc_recnum(), fpr(0x11, 0x71), 5));
    write_ok(trust(tdbio_alloc_recnum(), fpr(0x11, 0x81), 5));
    ASSERT_EQ(tdbio_set_next_check(1), 1);
  };
  open_copy(fixture("small.tdb"));
  change();
  ASSERT_EQ(tdbio_flush_cache(), 0);
  // The result of an undisturbed run, against which each disturbed run is compared.
  const std::string changed = read_file(db());

  for (int op : {TDBIO_TEST_WRITE, TDBIO_TEST_FSYNC}) {
    // Fails the first call, then the second and so on, each time from a fresh copy. A flush that
    // succeeds means there were fewer than nth calls, so each write and each fsync has had its
    // turn.
    for (int nth = 1;; nth++) {
      SCOPED_TRACE(testing::Message() << "op " << op << " call " << nth);
      tdbio_test_reset();
      open_copy(fixture("small.tdb"));
      change();
      // Read after the change, not before, so that the comparison covers the flush alone.
      const std::string before = read_file(db());
      tdbio_test_fail(op, nth, ENOSPC);
      fd_capture err(2);
      int rc = tdbio_flush_cache();
      (void)err.release();
      if (rc == 0) {
        EXPECT_EQ(read_file(db()), changed);
        EXPECT_FALSE(tdbio_test_locked());
        break;
      }
      EXPECT_EQ(rc, ERR_FILE_WRITE);
      EXPECT_EQ(read_file(db()), before);
      EXPECT_TRUE(tdbio_cache_is_dirty());
      EXPECT_TRUE(tdbio_test_locked());
      // The change is still in memory and a later flush writes it.
      ASSERT_EQ(tdbio_flush_cache(), 0);
      EXPECT_EQ(read_file(db()), changed);
    }
  }
}

TEST_F(TdbioTest, SecondLookupIsServedFromTheCache) {
  open_copy(fixture("small.tdb"));
  tdb_record rec;
  ASSERT_EQ(find(FPR_C, &rec), 0);
  // The counter covers reads of the file only. The repeated lookup and both version record
  // accessors must leave it where it is.
  unsigned long reads = tdbio_test_file_reads();
  EXPECT_GT(reads, 0u);
  ASSERT_EQ(find(FPR_C, &rec), 0);
  EXPECT_EQ(tdbio_get_next_check(), 0u);
  EXPECT_EQ(tdbio_get_trust_model(), 1);
  EXPECT_EQ(tdbio_test_file_reads(), reads);
}

TEST_F(TdbioTest, FullCacheDropsAThirdOfItsCleanEntries) {
  constexpr uint32_t MAX = TDB_CACHE_MAX_ENTRIES;
  constexpr uint32_t KEPT = MAX - MAX / 3;  // the newest third goes
  // The zero bytes are blank records that pad the 36 of the fixture to MAX + 1, so that record MAX
  // can be read.
  open_copy(fixture("small.tdb") + std::string((MAX + 1 - 36) * R, '\0'));
  tdb_record rec;
  for (uint32_t n = 0; n < MAX; n++) ASSERT_EQ(tdbio_fetch_record(n, &rec, 0), 0);
  ASSERT_EQ(tdbio_test_file_reads(), MAX);
  // One record too many: the cache drops MAX / 3 entries to make room. With a maximum of 9 that
  // would be records 6, 7 and 8, leaving 0 to 5 and the new 9.
  ASSERT_EQ(tdbio_fetch_record(MAX, &rec, 0), 0);
  for (uint32_t n = 0; n < KEPT; n++) ASSERT_EQ(tdbio_fetch_record(n, &rec, 0), 0);
  ASSERT_EQ(tdbio_fetch_record(MAX, &rec, 0), 0);
  EXPECT_EQ(tdbio_test_file_reads(), MAX + 1);
  // The lowest number that was dropped, so it costs one more read; those below it were served from
  // memory above.
  ASSERT_EQ(tdbio_fetch_record(KEPT, &rec, 0), 0);
  EXPECT_EQ(tdbio_test_file_reads(), MAX + 2);
}

TEST_F(TdbioTest, UnchangedWriteIsNoChange) {
  open_copy(fixture("small.tdb"));
  tdb_record a;
  ASSERT_EQ(find(FPR_A, &a), 0);
  // Writing back what was just read is compared with the cached record, so it neither marks it
  // dirty nor takes the lock.
  write_ok(a);
  EXPECT_FALSE(tdbio_cache_is_dirty());
  EXPECT_FALSE(tdbio_test_locked());
  ASSERT_EQ(tdbio_flush_cache(), 0);
  EXPECT_FALSE(lock_seen_elsewhere(db()));
}

TEST_F(TdbioTest, LockIsHeldFromTheFirstChangeUntilTheFlush) {
  constexpr uint32_t MAX = TDB_CACHE_MAX_ENTRIES;
  open_copy(fixture("small.tdb") + std::string((MAX + 20 - 36) * R, '\0'));
  tdb_record rec;
  ASSERT_EQ(tdbio_fetch_record(40, &rec, 0), 0);
  EXPECT_FALSE(lock_seen_elsewhere(db()));
  // One dirty record more than the cache holds: the last makes it write a
  // fifth of them, and the lock stays for the rest.
  for (uint32_t n = 1; n <= MAX + 1; n++) {
    tdb_record f{};
    f.rectype = TDB_REC_FREE;
    // Covers records 13 to MAX + 13, inside the MAX + 20 records of the padded file. This
    // overwrites index records, which does no harm as nothing is looked up afterwards.
    f.recnum = 12 + n;
    f.r.free.next = n;
    write_ok(f);
    // Looking at the lock opens a file each time, so only the first, the last and every 4096th
    // write are checked.
    if (n == 1 || n % 4096 == 0 || n == MAX + 1) {
      ASSERT_TRUE(lock_seen_elsewhere(db())) << n;
    }
  }
  auto free_records = [&] {
    std::string bytes = read_file(db());
    uint32_t count = 0;
    // The first byte of a record is its type. The fixture has no free records and the padding is
    // blank, so the count is the number of records written so far.
    for (size_t at = 0; at < bytes.size(); at += R) count += static_cast<unsigned char>(bytes[at]) == TDB_REC_FREE;
    return count;
  };
  EXPECT_EQ(free_records(), MAX / 5);
  EXPECT_TRUE(tdbio_test_locked());
  ASSERT_EQ(tdbio_flush_cache(), 0);
  EXPECT_FALSE(lock_seen_elsewhere(db()));
  EXPECT_EQ(free_records(), MAX + 1);

  // An append alone is a change too; with lock_once the lock stays.
  opt.lock_once = 1;
  (void)tdbio_alloc_recnum();
  EXPECT_TRUE(lock_seen_elsewhere(db()));
  ASSERT_EQ(tdbio_flush_cache(), 0);
  EXPECT_TRUE(lock_seen_elsewhere(db()));
  tdbio_release_lock_at_exit();
  EXPECT_FALSE(lock_seen_elsewhere(db()));
}

TEST_F(TdbioTest, FreedRecordsAreAllocatedAgain) {
  open_copy(fixture("small.tdb"));
  // Takes the middle entry, 31, out of the list of 1, 31 and 33; C behind it must still be found.
  ASSERT_EQ(tdbio_free_record(31), 0);
  tdb_record rec;
  EXPECT_EQ(find(FPR_B, &rec), -1);
  ASSERT_EQ(find(FPR_C, &rec), 0);  // the rest of the list stays
  ASSERT_EQ(tdbio_fetch_record(31, &rec, TDB_REC_FREE), 0);
  EXPECT_EQ(rec.r.free.next, 0u);
  ASSERT_EQ(tdbio_free_record(35), 0);
  EXPECT_EQ(find(FPR_D, &rec), -1);
  // The free list is a stack: 31 was freed first and ends the list with next = 0, then 35 was put
  // in front of it. They come back as 35 and 31, and only then does the file grow.
  EXPECT_EQ(tdbio_alloc_recnum(), 35u);
  EXPECT_EQ(tdbio_alloc_recnum(), 31u);
  EXPECT_EQ(tdbio_alloc_recnum(), 36u);  // the list is empty again
  ASSERT_EQ(tdbio_fetch_record(31, &rec, TDB_REC_BLANK), 0);
}

TEST_F(TdbioTest, RecordLines) {
  open_copy(fixture("small.tdb"));
  // 86400 seconds are one day, so the version line must show 1970-01-02.
  ASSERT_EQ(tdbio_set_next_check(86400), 1);
  struct {
    uint32_t recnum;
    const char* line;
  } cases[] = {
      {0, "rec     0, version, td=2, f=0, m/c/d=3/1/5 tm=1 nc=86400 (1970-01-02)\n"},
      {3, "rec     3, htbl, 0 0 0 0 0 0 0 0 32\n"},
      {32, "rec    32, hlst, next=0, 1 31 33 0 0 0\n"},
      {33, "rec    33, trust 11C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3, ot=5, d=0, vl=34\n"},
      {34, "rec    34, valid 6465666768696A6B6C6D6E6F7071727374757677, v=5, next=0\n"},
  };
  for (auto& c : cases) {
    tdb_record rec;
    ASSERT_EQ(tdbio_fetch_record(c.recnum, &rec, 0), 0);
    EXPECT_EQ(line_of(rec), c.line);
  }
  tdb_record other[3] = {};
  other[1].rectype = TDB_REC_FREE;
  other[1].r.free.next = 7;
  other[2].rectype = 99;
  EXPECT_EQ(line_of(other[0]), "rec     0, blank\n");
  EXPECT_EQ(line_of(other[1]), "rec     0, free, next=7\n");
  EXPECT_EQ(line_of(other[2]), "rec     0, unknown type 99\n");
}

TEST_F(TdbioTest, IndexLinkPastTheEndIsDamageNotAMiss) {
  // An index slot and a list slot naming record 99 of a 36-record file.
  struct {
    size_t at;
    // Binding a temporary here is sound because brace initialization of an aggregate extends its
    // life to that of the array.
    const std::string& probe;
    bool insert_reads_it;  // an insertion reads the slot's record, not a list's items
  } cases[] = {{3 * R + 2 + 4 * 8 + 3, FPR_A, true}, {32 * R + 6 + 4 * 3 + 3, fpr(0x11, 0x90), false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.at);
    tdbio_test_reset();
    std::string bytes = fixture("small.tdb");
    // Numbers are stored with the high byte first, so this sets the lowest byte. The first case
    // turns the link 32 in item 8 of record 3 into 99; the second turns the empty fourth item of
    // list 32 from 0 into 99.
    bytes[c.at] = 99;
    open_copy(bytes);
    fd_capture err(2);
    tdb_record rec;
    // The second probe matches none of the three real entries, so the search goes on to the fourth
    // and must report the bad link instead of -1.
    EXPECT_EQ(find(c.probe, &rec), ERR_TRUST_DATABASE);
    rec = trust(36, fpr(0x11, 0x91), 1);
    if (c.insert_reads_it) {
      EXPECT_EQ(tdbio_write_record(&rec), ERR_TRUST_DATABASE);
    }
    (void)err.release();
  }
}

using TdbioDeathTest = TdbioTest;

// gtest runs suites whose names end in DeathTest before the others, which is what the alias is
// for.
TEST_F(TdbioDeathTest, CorruptionExitPrintsTheHint) {
  env_guard env({"ORVIKHOME"});
  // The expected cd line names this directory, not the temporary one in opt.homedir. The guard
  // restores the variable after the test.
  setenv("ORVIKHOME", "/home/u/.orvik", 1);
  open_copy(fixture("small.tdb"));
  EXPECT_EXIT(tdbio_report_corrupt(), testing::ExitedWithCode(2),
              "Error: The trustdb is corrupted\\.\n.*re-create the trustdb.*\n.*  cd /home/u/\\.orvik\n"
              ".*  ovk --export-ownertrust > otrust\\.tmp\n.*  rm [^\n]*trustdb\\.ovk\n"
              ".*  ovk --import-ownertrust < otrust\\.tmp\n.*consult the manual");
}

TEST_F(TdbioDeathTest, DamagedFilesAreRefusedOnOpening) {
  std::string good = fixture("small.tdb");
  // Alters one byte of a copy, so each case has a single fault. Offset 0 is the record type and
  // offset 4 the file version.
  auto with = [&](size_t at, char byte) {
    std::string s = good;
    s[at] = byte;
    return s;
  };
  struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"", "trustdb\\.ovk: invalid trustdb"},
      {with(2, 'x'), "not a trustdb file.*invalid trustdb"},
      {with(4, 4), "invalid file version 4.*invalid trustdb"},
      {with(0, 12), "read expected rec type 1, got 12.*invalid trustdb"},
      {good.substr(0, 20), "read failed.*invalid trustdb"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    tdbio_test_reset();
    open_copy(c.bytes);
    tdb_record rec;
    // The exit happens in a child process, so the loop goes on. Each pattern wants the particular
    // reason, where there is one, before the general refusal.
    EXPECT_EXIT((void)tdbio_fetch_record(1, &rec, 0), testing::ExitedWithCode(2), c.message);
  }
}

TEST_F(TdbioDeathTest, LoopingHashListEndsAsCorrupt) {
  std::string looped = fixture("small.tdb");
  // Bytes 2 to 5 of a list record hold its next link, high byte first, so setting the lowest is
  // enough.
  looped[32 * R + 5] = 32;  // list 32 names itself as its next
  for (int insert = 0; insert <= 1; insert++) {
    SCOPED_TRACE(insert);
    tdbio_test_reset();
    open_copy(looped);
    // This key is not in the list, so a search cannot stop early. An insertion follows the chain
    // as well, even though list 32 still has free places.
    tdb_record rec = trust(36, fpr(0x11, 0x90), 1);
    if (insert)
      EXPECT_EXIT((void)tdbio_write_record(&rec),
                  testing::ExitedWithCode(2), "loops at record 32.*Error: The trustdb is corrupted");
    else
      EXPECT_EXIT((void)find(fpr(0x11, 0x90), &rec), testing::ExitedWithCode(2),
                  "loops at record 32.*Error: The trustdb is corrupted");
  }
}

TEST_F(TdbioTest, ReadOnlyDatabaseIsReadButNotFlushed) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  open_copy(fixture("small.tdb"));
  tdbio_test_reset();
  // Comes after the copy, which needs to write the file, and after the reset, so that the select
  // below opens it anew with the reduced rights.
  chmod(db().c_str(), 0400);
  ASSERT_EQ(tdbio_select_database(nullptr, 0), 0);
  fd_capture err(2);
  tdb_record a;
  ASSERT_EQ(find(FPR_A, &a), 0);
  a.r.trust.ownertrust = 1;
  // Succeeds because the change stays in the cache; the missing right to write shows only at the
  // flush.
  write_ok(a);
  EXPECT_EQ(tdbio_flush_cache(), ERR_FILE_WRITE);
  EXPECT_NE(err.release().find("NOTE: trustdb not writable"), std::string::npos);
}

}  // namespace
}  // namespace ovk
